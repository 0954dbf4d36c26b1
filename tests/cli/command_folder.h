// The command run in-process, and a fixture that gives each test a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace netjac::cli {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome r;
  r.status = runNetjac(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// A fresh folder per test, named by `prefix`, the process id (which keeps builds that test at
// the same time apart) and the test's name; removed after the test.
class CommandFolder : public ::testing::Test {
 protected:
  explicit CommandFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::path(::testing::TempDir()) /
          (prefix_ + std::to_string(getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name)) << content;
    return path(name);
  }
  // The demo's network and data as net.json and data.csv.
  void demoFiles() {
    const Outcome net = run({"demo", "--print-network"});
    ASSERT_EQ(net.status, 0) << net.err;
    write("net.json", net.out);
    const Outcome data = run({"demo", "--write-data", path("data.csv"), "-q"});
    ASSERT_EQ(data.status, 0) << data.err;
  }

  std::filesystem::path dir;

 private:
  std::string prefix_;
};

}  // namespace netjac::cli

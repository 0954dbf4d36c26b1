// The command's thread counts: pinned to k CPUs, a training whose work would keep every core
// busy runs no call on more than k threads; and a training gives the same parameters, bit for
// bit, on 1, 3 and 7 threads and the default.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_folder.h"
#include "engine/pool.h"
#include "numeric/cpus.h"

namespace netjac::cli {
namespace {

class CommandThreads : public CommandFolder {
 protected:
  CommandThreads() : CommandFolder("netjac_threads_") {}
  // x -> `hidden` tanh -> linear out on `samples` rows of a smooth target.
  void problem(int64_t hidden, int64_t samples) {
    write("net.json",
          R"({"inputs": [{"name": "x", "size": 1}],
              "layers": [{"name": "h", "size": )" +
              std::to_string(hidden) + R"(, "transfer": "HyperbolicTangent"},
                         {"name": "out", "transfer": "Linear"}],
              "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "out"}],
              "outputs": [{"layer": "out", "size": 1}]})");
    std::string csv = "x,t\n";
    for (int64_t k = 0; k < samples; ++k) {
      const double x = -2.0 + 4.0 * static_cast<double>(k) / static_cast<double>(samples);
      csv += std::to_string(x) + "," + std::to_string(std::sin(2.0 * x) + 0.1 * x * x) + "\n";
    }
    write("data.csv", csv);
  }
  // The parameters that `netjac train` of net.json on data.csv saves with the given
  // --threads (empty: the default).
  std::vector<double> trainedParams(const std::string& threads, std::vector<std::string> args) {
    const std::string saved = path("trained" + threads + ".json");
    args.insert(args.begin(), {"train", path("net.json"), "--data", path("data.csv")});
    args.insert(args.end(), {"-q", "-o", saved});
    if (!threads.empty()) args.insert(args.end(), {"--threads", threads});
    const Outcome t = run(args);
    EXPECT_EQ(t.status, 0) << t.err;
    std::ifstream in(saved);
    return nlohmann::json::parse(in)["params"].get<std::vector<double>>();
  }
};

TEST_F(CommandThreads, PinnedToKCpusRunsOnAtMostK) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const int64_t k = std::min<int64_t>(2, usableCpus());
  if (largestThreadsRun() > k) GTEST_SKIP() << "threads ran before the pin in this process";
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < k; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &pinned), ++taken;
  ASSERT_EQ(sched_setaffinity(0, sizeof(pinned), &pinned), 0);
  // 601 parameters on 1000 samples: unpinned, the evaluation takes every core.
  problem(200, 1000);
  const Outcome t =
      run({"train", path("net.json"), "--data", path("data.csv"), "--epochs", "2", "-q"});
  sched_setaffinity(0, sizeof(all), &all);
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_GE(largestThreadsRun(), 1);
  EXPECT_LE(largestThreadsRun(), k);
}

TEST_F(CommandThreads, TrainingIsTheSameBitsOnAnyThreadCount) {
  // 91 parameters on 4000 samples (16 blocks of 250, in 6 chunks), then the demo's time-delay
  // network on its series.
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "demo" : "static");
    std::vector<std::string> more = {"--epochs", "15"};
    if (demo) {
      demoFiles();
      more = {"--epochs", "30", "--layout", "series"};
    } else {
      problem(30, 4000);
    }
    const std::vector<double> one = trainedParams("1", more);
    ASSERT_FALSE(one.empty());
    for (const std::string& t : {std::string("3"), std::string("7"), std::string()}) {
      SCOPED_TRACE("threads " + (t.empty() ? std::string("default") : t));
      EXPECT_EQ(trainedParams(t, more), one);
    }
  }
  if (usableCpus() > 1) {
    EXPECT_GT(largestThreadsRun(), 1) << "the calls ran on several threads";
  }
}

}  // namespace
}  // namespace netjac::cli

// The CPUs a process may use: the quota arithmetic, cgroup trees of both versions laid out in
// a folder (a container's view included), and the affinity mask of the test itself, narrowed
// to one and two CPUs, as the count that the evaluation's plan takes.
#include "numeric/cpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/plan.h"
#include "support/network.h"
#include "support/pinned.h"

namespace netjac {
namespace {

namespace fs = std::filesystem;

TEST(Cpus, QuotaRoundsUpAndIgnoresNoLimit) {
  const struct {
    double quota, period;
    int64_t cpus;
  } cases[] = {{100000, 100000, 1},
               {150000, 100000, 2},
               {50000, 100000, 1},
               {1, 100000, 1},
               {400000, 100000, 4},
               {-1, 100000, 0},
               {100000, 0, 0},
               {0, 100000, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(quotaCpus(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

// A fake /proc/self and cgroup mounts under one folder.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) /
           ("netjac_cpus_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "proc");
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string& path, const std::string& text) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  }
  int64_t cpus() const { return cgroupCpus((root / "proc").string(), root.string()); }
  fs::path root;
};

constexpr const char* kV2Mount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST_F(CgroupTree, V2TakesTheTightestQuotaUpTheTree) {
  write("proc/mountinfo", kV2Mount);
  write("proc/cgroup", "0::/jobs/job7\n");
  write("sys/fs/cgroup/jobs/job7/cpu.max", "max 100000\n");
  EXPECT_EQ(cpus(), 0);  // no quota anywhere
  write("sys/fs/cgroup/jobs/cpu.max", "350000 100000\n");
  EXPECT_EQ(cpus(), 4);  // the parent's 3.5 CPUs, rounded up
  write("sys/fs/cgroup/jobs/job7/cpu.max", "200000 100000\n");
  EXPECT_EQ(cpus(), 2);
}

TEST_F(CgroupTree, V1ReadsTheCpuControllerAndAContainersRoot) {
  // The cpu controller mounted together with cpuacct; the mount shows the container's cgroup
  // as its root, and the process sits in a child of it.
  write("proc/mountinfo",
        "40 30 0:35 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro shared:9 - cgroup cgroup "
        "rw,cpu,cpuacct\n"
        "41 30 0:36 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n");
  write("proc/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc/task\n");
  write("sys/fs/cgroup/cpu,cpuacct/task/cpu.cfs_quota_us", "-1\n");
  write("sys/fs/cgroup/cpu,cpuacct/task/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cpus(), 0);
  write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n");
  write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cpus(), 3);
}

TEST_F(CgroupTree, NothingReadableIsNoLimit) {
  EXPECT_EQ(cpus(), 0);  // no files at all
  write("proc/mountinfo", kV2Mount);
  write("proc/cgroup", "garbage\n0::/a\n");
  write("sys/fs/cgroup/a/cpu.max", "lots 100000\n");
  EXPECT_EQ(cpus(), 0);
}

TEST(Cpus, FollowTheAffinityMaskAndBoundThePlan) {
  const int64_t all = usableCpus();
  ASSERT_GE(all, 1);
  EXPECT_LE(all, affinityCpus());
  // A network whose work keeps every thread busy: 20-200-5 on 4000 samples.
  test::NetDefinition net;
  net.inputSizes = {20};
  net.layers.resize(2);
  net.layers[0].size = 200, net.layers[0].transferKind = test::kTanh;
  net.layers[1].size = 5;
  net.inputWeights.resize(1);
  net.layerWeights.resize(1);
  net.layerWeights[0].layer = 1;
  net.outputs.resize(1);
  net.outputs[0].layer = 1;
  const test::NetBlocks blocks = test::assemble(net);
  Description d;
  ASSERT_TRUE(locateSections(blocks.longHints.data(), blocks.doubleHints.data(), d));
  const CallSizes sizes{4000, 1, 1, 256};
  EvalOptions automatic;
  automatic.threads = 0;
  // Unpinned: several threads, at most the CPUs (fewer where the call has fewer chunks).
  const int64_t planned = planEvaluation(d, sizes, automatic).threads;
  EXPECT_LE(planned, all);
  EXPECT_GE(planned, std::min<int64_t>(all, 2));
  for (int64_t k : {int64_t{1}, int64_t{2}}) {
    if (k > all) continue;
    const test::Pinned pin(k);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(affinityCpus(), k);
    EXPECT_EQ(usableCpus(), k);
    EXPECT_EQ(planEvaluation(d, sizes, automatic).threads, k);
  }
  EXPECT_EQ(usableCpus(), all);
}

}  // namespace
}  // namespace netjac

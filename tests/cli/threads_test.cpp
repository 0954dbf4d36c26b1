// The command's thread counts: pinned to k CPUs, a training whose work would keep every core
// busy runs no call on more than k threads.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <string>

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

}  // namespace
}  // namespace netjac::cli

// The library API against the fixed entry: every combination of threads, the symmetric product,
// a memory budget and the way jj is shared gives zevFunction's results to rounding; a threaded
// call repeats bit for bit; concurrent threaded calls leave each other alone; the budget picks
// the largest block that fits the footprint formula.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "engine/plan.h"
#include "engine/workspace.h"
#include "netjac/evaluate.h"
#include "numeric/cpus.h"
#include "support/faults.h"
#include "support/fixtures.h"
#include "support/network.h"
#include "weight/weight.h"

namespace netjac::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Scenario {
  const char* name;
  NetDefinition network;
  int64_t numSamples = 23, numTimeSteps = 1, numMasks = 1;
  double nanRate = 0.0;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<Scenario> scenarios() {
  std::vector<Scenario> v;
  {
    // Two outputs elements, error weights and scale, two masks with NaNs.
    Scenario s{"mlp", {}, 23, 1, 2, 0.1};
    s.network.inputSizes = {3};
    s.network.layers = {layer(5, kTanh), layer(2, kLinear)};
    s.network.inputWeights = {inputWeight(0, 0, {0})};
    s.network.layerWeights = {layerWeight(1, 0)};
    s.network.outputs = {output(1, {}, {0.5, 2.0})};
    s.network.ewGroupRows = {2};
    v.push_back(s);
  }
  {
    // Delays over three time steps, an in-place weight and a frozen layer weight.
    Scenario s{"time_delay", {}, 19, 3, 1, 0.05};
    s.network.inputSizes = {2, 1};
    s.network.delayStates = 2;
    s.network.layers = {layer(3, kTanh), layer(2, kLogistic), layer(1, kLinear)};
    s.network.inputWeights = {inputWeight(0, 0, {0, 1, 2}), inputWeight(1, 1, {1}, 2, true)};
    s.network.layerWeights = {layerWeight(1, 0, 2, false), layerWeight(2, 1), layerWeight(2, 0)};
    s.network.outputs = {output(2)};
    v.push_back(s);
  }
  {
    // Two output layers, one behind processing steps, and a softmax.
    Scenario s{"two_outputs", {}, 17, 2, 1, 0.1};
    s.network.inputSizes = {3};
    s.network.layers = {layer(4, kTanh), layer(2, kLinear), layer(3, kSoftmax)};
    s.network.inputWeights = {inputWeight(0, 0, {0})};
    s.network.layerWeights = {layerWeight(1, 0), layerWeight(2, 0)};
    NetStep affine{2, 2, 2, {2.0, 0.5, -1.0, 0.25, 0.1}, {}};
    s.network.outputs = {output(1, {affine}), output(2)};
    v.push_back(s);
  }
  {
    // Weight kinds with scratch memory and per-column kernels, product net inputs.
    Scenario s{"kind_mix", {}, 21, 2, 1};
    s.network.inputSizes = {4, 2};
    s.network.delayStates = 1;
    s.network.layers = {layer(2, 15), layer(2, 16, 2), layer(3, 9), layer(2, kLinear)};
    s.network.inputWeights = {
        inputWeight(0, 0, {0}, 1), inputWeight(0, 1, {0, 1}, 4), inputWeight(2, 0, {0}, 9)};
    s.network.layerWeights = {
        layerWeight(1, 0, 6), layerWeight(3, 2, 2), layerWeight(3, 1, 8), layerWeight(3, 0, 5)};
    s.network.outputs = {output(3)};
    v.push_back(s);
  }
  {
    // The ring layout: the blocks are part of the input data's layout and stay as given.
    Scenario s{"ring", {}, 20, 3, 1, 0.05};
    s.network.inputSizes = {2};
    s.network.delayStates = 1;
    s.network.inputRing = true;
    s.network.layers = {layer(4, kTanh), layer(1, kLinear)};
    s.network.inputWeights = {inputWeight(0, 0, {0, 1})};
    s.network.layerWeights = {layerWeight(1, 0)};
    s.network.outputs = {output(1)};
    v.push_back(s);
  }
  return v;
}

// Four inputs, a tanh hidden layer and a linear output of `outputs` elements.
Scenario tanhScenario(const char* name, int64_t hidden, int64_t outputs, int64_t numSamples) {
  Scenario s{name, {}, numSamples};
  s.network.inputSizes = {4};
  s.network.layers = {layer(hidden, kTanh), layer(outputs, kLinear)};
  s.network.inputWeights = {inputWeight(0, 0, {0})};
  s.network.layerWeights = {layerWeight(1, 0)};
  s.network.outputs = {output(1)};
  return s;
}

Call callOf(const Scenario& sc, int64_t blockSize, uint32_t seed = 7) {
  const NetBlocks blocks = assemble(sc.network);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), pos(0.25, 2.0), coin(0.0, 1.0);
  Call c;
  const int64_t slots = sc.network.delayStates + sc.numTimeSteps;
  c.inputData.resize(slots * sc.numSamples * blocks.inputRows);
  for (double& x : c.inputData) x = u(rng);
  const int64_t targets = blocks.outputRows * sc.numTimeSteps * sc.numSamples;
  c.targets.resize(targets);
  for (double& x : c.targets) x = coin(rng) < sc.nanRate ? kNaN : u(rng);
  c.masks.resize(targets * sc.numMasks);
  for (double& x : c.masks) x = coin(rng) < sc.nanRate ? kNaN : 1.0;
  if (!sc.network.ewGroupRows.empty()) {
    c.errorWeights.resize(sc.network.ewGroupRows[0]);
    for (double& x : c.errorWeights) x = pos(rng);
  }
  c.params.resize(blocks.numParams);
  for (double& x : c.params) x = u(rng);
  c.numSamples = static_cast<double>(sc.numSamples);
  c.numTimeSteps = static_cast<double>(sc.numTimeSteps);
  c.numMasks = static_cast<double>(sc.numMasks);
  c.blockSize = static_cast<double>(blockSize);
  c.longHints = blocks.longHints, c.doubleHints = blocks.doubleHints;
  return c;
}

// One call through nj_evaluate; without workspaceInputs, inputs 13 and 14 are passed as null.
Result evaluateWith(const Call& c, const nj_options& options, bool workspaceInputs = true) {
  CallInputs x;
  buildInputs(c, x);
  if (!workspaceInputs) x.raw[13] = x.raw[14] = nullptr;
  return runInputs(x.raw, &options);
}

nj_options options(int64_t threads, bool symmetric, int64_t budget = 0, int32_t regime = 0) {
  nj_options o = nj_default_options();
  o.threads = threads, o.symmetric = symmetric ? 1 : 0, o.memory_budget = budget;
  o.regime = regime;
  return o;
}

nj_plan planOf(const Call& c, const nj_options& o) {
  Array desc = description(c.longHints, c.doubleHints);
  nj_plan p = nj_empty_plan();
  EXPECT_EQ(nj_evaluation_plan(desc.get(),
                               static_cast<int64_t>(c.numSamples),
                               static_cast<int64_t>(c.numTimeSteps),
                               static_cast<int64_t>(c.numMasks),
                               static_cast<int64_t>(c.blockSize),
                               &o,
                               &p),
            NJ_OK)
      << nj_last_error_message();
  return p;
}

// The footprint formula of the documentation for a budgeted call, in bytes, from the workspace
// size alone. An insisted regime makes every block a chunk; the test's small calls under the
// chosen regime (0) take one chunk.
int64_t footprint(const Call& c, int32_t regime, int64_t threads, int64_t blockSize) {
  Array desc = description(c.longHints, c.doubleHints);
  const int64_t w = nj_workspace_size(desc.get(), blockSize);
  const auto n = static_cast<int64_t>(c.params.size());
  const auto k = static_cast<int64_t>(c.numMasks);
  const auto q = static_cast<int64_t>(c.numSamples);
  const int64_t blocks = (q + blockSize - 1) / blockSize;
  const bool chunked = regime != NJ_REGIME_SINGLE && blocks > 1;
  if (regime == NJ_REGIME_SHARED) return 8 * (w + (chunked ? n + 2 * k : 0));
  return 8 * (threads * w + (chunked ? 2 * threads * (n * n + n + 2 * k) : 0));
}

enum class Budget { None, Tight, Roomy };

struct Combo {
  int64_t threads;
  bool symmetric;
  Budget budget;
  int32_t regime;
};
// Printed in the case's listing instead of its bytes.
void PrintTo(const Combo& c, std::ostream* os) {
  const char* budgets[] = {"no budget", "a tight budget", "a roomy budget"};
  *os << "threads " << c.threads << (c.symmetric ? ", symmetric, " : ", ")
      << budgets[static_cast<int>(c.budget)] << ", regime " << c.regime;
}

std::vector<Combo> combos() {
  std::vector<Combo> v;
  for (int64_t t : {1, 2, 3, 7})
    for (bool sym : {false, true})
      for (Budget b : {Budget::None, Budget::Tight, Budget::Roomy})
        for (int32_t regime : {NJ_REGIME_PRIVATE, NJ_REGIME_SHARED}) {
          if (t == 1 && regime == NJ_REGIME_SHARED) continue;  // one thread shares nothing
          v.push_back({t, sym, b, regime});
        }
  return v;
}

using Param = std::tuple<Scenario, Combo>;

std::string nameOf(const ::testing::TestParamInfo<Param>& info) {
  const Scenario& s = std::get<0>(info.param);
  const Combo& c = std::get<1>(info.param);
  const char* budget[] = {"caller", "tight", "roomy"};
  return std::string(s.name) + "_t" + std::to_string(c.threads) + (c.symmetric ? "_sym" : "_gemm") +
         "_" + budget[static_cast<int>(c.budget)] +
         (c.regime == NJ_REGIME_SHARED ? "_shared" : "_private");
}

class LibraryAgainstEntry : public ::testing::TestWithParam<Param> {};

TEST_P(LibraryAgainstEntry, SameOutputsToRounding) {
  const auto& [sc, combo] = GetParam();
  const Call entryCall = callOf(sc, 3);
  const Result want = run(entryCall);
  ASSERT_TRUE(want.ok) << want.errorMessage;

  Call c = entryCall;
  int64_t budget = 0;
  // A tight budget fits exactly this block (the ring layout keeps the caller's).
  const int64_t tightBlock = sc.network.inputRing ? 3 : 2;
  if (combo.budget != Budget::None) {
    // The call never reads the caller's workspace under a budget, nor its blockSize in the
    // normal layout.
    c.workspaceSize = 0;
    if (!sc.network.inputRing) c.blockSize = 0;
    // A tight budget holds one thread's workspace and chunk sums of the tight block.
    budget = combo.budget == Budget::Roomy ? int64_t{1} << 30
                                           : footprint(c, combo.regime, 1, tightBlock);
  }
  const nj_options o = options(combo.threads, combo.symmetric, budget, combo.regime);
  const Result got = evaluateWith(c, o);
  ASSERT_TRUE(got.ok) << got.errorId << ": " << got.errorMessage;
  EXPECT_EQ(got.counts, want.counts);
  EXPECT_TRUE(near(got.perfs, want.perfs, 1e-13));
  EXPECT_TRUE(near(got.je, want.je, 1e-12, 1e-14));
  EXPECT_TRUE(near(got.jj, want.jj, 1e-12, 1e-14));
  // Both triangles are returned, equal.
  const auto n = static_cast<int64_t>(got.je.size());
  if (combo.symmetric) {
    for (int64_t a = 0; a < n; ++a)
      for (int64_t b = 0; b < a; ++b) ASSERT_EQ(got.jj[a + b * n], got.jj[b + a * n]);
  }
  if (combo.budget == Budget::Tight) {
    EXPECT_EQ(planOf(c, o).block_size, tightBlock) << "the tight budget fits it exactly";
  }
}

INSTANTIATE_TEST_SUITE_P(Options,
                         LibraryAgainstEntry,
                         ::testing::Combine(::testing::ValuesIn(scenarios()),
                                            ::testing::ValuesIn(combos())),
                         nameOf);

// With threads 1 and neither option nor budget the library runs the entry's own path.
TEST(Library, PlainOptionsAreTheEntryBitForBit) {
  for (const Scenario& sc : scenarios()) {
    const Call c = callOf(sc, 4);
    const Result want = run(c);
    const Result got = evaluateWith(c, options(1, false));
    ASSERT_TRUE(got.ok && want.ok);
    EXPECT_TRUE(identical(got.jj, want.jj)) << sc.name;
    EXPECT_TRUE(identical(got.je, want.je)) << sc.name;
  }
}

TEST(Library, RepeatedThreadedCallsAreBitIdentical) {
  for (const Scenario& sc : scenarios())
    for (int32_t regime : {NJ_REGIME_PRIVATE, NJ_REGIME_SHARED})
      for (bool sym : {false, true}) {
        SCOPED_TRACE(std::string(sc.name) + (sym ? " symmetric" : "") +
                     (regime == NJ_REGIME_SHARED ? " shared" : " private"));
        const Call c = callOf(sc, 2);
        const nj_options o = options(7, sym, 0, regime);
        const Result first = evaluateWith(c, o);
        ASSERT_TRUE(first.ok) << first.errorMessage;
        for (int repeat = 0; repeat < 3; ++repeat) {
          const Result again = evaluateWith(c, o);
          ASSERT_TRUE(again.ok);
          EXPECT_TRUE(identical(again.jj, first.jj));
          EXPECT_TRUE(identical(again.je, first.je));
          EXPECT_TRUE(identical(again.perfs, first.perfs));
        }
      }
}

// Threaded calls from several threads at once, each with its own arrays, give what each gives
// alone (run under ThreadSanitizer too).
TEST(Library, ConcurrentThreadedCallsDoNotInterfere) {
  const std::vector<Scenario> all = scenarios();
  struct Job {
    Call call;
    nj_options o;
    Result alone, together;
  };
  std::vector<Job> jobs;
  for (size_t i = 0; i < 8; ++i) {
    const Scenario& sc = all[i % all.size()];
    Job j{callOf(sc, 2 + static_cast<int64_t>(i % 3), static_cast<uint32_t>(i)),
          options(3, i % 2 == 0, 0, i % 4 < 2 ? NJ_REGIME_PRIVATE : NJ_REGIME_SHARED),
          {},
          {}};
    j.alone = evaluateWith(j.call, j.o);
    ASSERT_TRUE(j.alone.ok) << j.alone.errorMessage;
    jobs.push_back(std::move(j));
  }
  std::vector<std::thread> callers;
  for (Job& j : jobs)
    callers.emplace_back([&j] {
      for (int repeat = 0; repeat < 3; ++repeat) j.together = evaluateWith(j.call, j.o);
    });
  for (std::thread& t : callers) t.join();
  for (const Job& j : jobs) {
    ASSERT_TRUE(j.together.ok) << j.together.errorMessage;
    EXPECT_TRUE(identical(j.together.jj, j.alone.jj));
    EXPECT_TRUE(identical(j.together.je, j.alone.je));
    EXPECT_TRUE(identical(j.together.perfs, j.alone.perfs));
  }
}

// A child of fork has none of its parent's workers: its threaded calls start their own and
// give the parent's results, while the parent keeps calling on other threads at the fork.
TEST(Fork, ChildCallsStartTheirOwnWorkers) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's own allocator lock can be inherited held by a parent thread.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  const Scenario sc = scenarios()[1];
  const Call call = callOf(sc, 2, 3);
  const nj_options o = options(4, true, 0, NJ_REGIME_PRIVATE);
  const Result parent = evaluateWith(call, o);
  ASSERT_TRUE(parent.ok) << parent.errorMessage;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) evaluateWith(call, o);
  });
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);  // a hang ends the child with a signal instead of stalling the test
    const Result r = evaluateWith(call, o);
    _exit(r.ok && r.jj == parent.jj && r.je == parent.je ? 0 : 1);
  }
  stop = true;
  busy.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The budget takes the largest block whose footprint fits one thread: exactly at the formula's
// value for B, and B - 1 one byte below it. More budget buys threads for the same partition.
TEST(Library, BudgetPicksTheLargestBlockThatFits) {
  const Call c = callOf(scenarios()[0], 3);
  for (int32_t regime : {NJ_REGIME_SINGLE, NJ_REGIME_PRIVATE, NJ_REGIME_SHARED}) {
    for (int64_t b : {int64_t{2}, int64_t{5}}) {
      SCOPED_TRACE("regime " + std::to_string(regime) + " block " + std::to_string(b));
      const int64_t bytes = footprint(c, regime, 1, b);
      const nj_plan p = planOf(c, options(3, true, bytes, regime));
      EXPECT_EQ(p.block_size, b);
      EXPECT_EQ(p.threads, 1);
      EXPECT_EQ(p.regime, NJ_REGIME_SINGLE);
      EXPECT_EQ(p.bytes, bytes);
      EXPECT_EQ(planOf(c, options(3, true, bytes - 1, regime)).block_size, b - 1);
    }
  }
  // A roomy budget: blocks of 256 whatever the threads, as many threads as asked (one per
  // chunk at most), allocating what the formula says.
  const Call more = callOf(tanhScenario("more", 3, 1, 2000), 3);
  for (int64_t t : {1, 3, 7, 12}) {
    const nj_plan p = planOf(more, options(t, true, int64_t{1} << 30, NJ_REGIME_PRIVATE));
    EXPECT_EQ(p.block_size, 250);  // 2000 samples in 8 even blocks
    EXPECT_EQ(p.threads, std::min<int64_t>(t, 8));
    EXPECT_EQ(p.bytes, footprint(more, NJ_REGIME_PRIVATE, p.threads, p.block_size));
  }
}

// A sums-only call follows the full call's plan but allocates no Jacobian blocks and no jj
// copies: its plan reports the workspaces up to the Jacobian block and the threads' sums.
TEST(Library, SumsOnlyPlanReportsWhatItAllocates) {
  const Call c = callOf(scenarios()[0], 3);
  const auto n = static_cast<int64_t>(c.params.size());
  const auto k = static_cast<int64_t>(c.numMasks);
  Array desc = description(c.longHints, c.doubleHints);
  for (int32_t regime : {NJ_REGIME_SINGLE, NJ_REGIME_PRIVATE, NJ_REGIME_SHARED}) {
    for (bool budget : {false, true}) {
      const int64_t threads = regime == NJ_REGIME_SINGLE ? 1 : 3;
      SCOPED_TRACE("regime " + std::to_string(regime) + (budget ? " budget" : " no budget"));
      nj_options o = options(threads, true, budget ? footprint(c, regime, threads, 5) : 0, regime);
      const nj_plan full = planOf(c, o);
      o.sums_only = 1;
      const nj_plan sums = planOf(c, o);
      // The same partition; the threads' own workspaces may hold fewer of them in a budget.
      EXPECT_LE(sums.threads, full.threads);
      EXPECT_EQ(sums.block_size, full.block_size);
      const int64_t t = sums.threads;
      const int64_t w = nj_workspace_size(desc.get(), full.block_size) - n * full.block_size;
      EXPECT_EQ(sums.workspace, w);
      const bool chunked = regime != NJ_REGIME_SINGLE && full.block_size < 23;
      EXPECT_EQ(sums.bytes, 8 * ((budget ? t : t - 1) * w + (chunked ? 2 * t : 0) * 2 * k));
      if (budget || t > 1) {
        EXPECT_LT(sums.bytes, full.bytes);
      }
    }
  }
}

// The host's largest matrix bounds each workspace of a budgeted call: the entry passes it in
// the plan's sizes, and the block shrinks until its workspace fits.
TEST(Plan, HostLimitBoundsTheBudgetedWorkspace) {
  const Call c = callOf(scenarios()[0], 3);
  Description d;
  ASSERT_TRUE(locateSections(c.longHints.data(), c.doubleHints.data(), d));
  EvalOptions roomy;
  roomy.memoryBudget = int64_t{1} << 30;
  CallSizes sizes{static_cast<int64_t>(c.numSamples), 1, static_cast<int64_t>(c.numMasks), 3};
  const int64_t unbounded = planEvaluation(d, sizes, roomy).blockSize;
  ASSERT_GT(unbounded, 5);
  for (int64_t b : {int64_t{1}, int64_t{5}}) {
    SCOPED_TRACE("block " + std::to_string(b));
    sizes.largestWorkspace = minimumWorkspaceSize(d, b);
    EvalPlan p = planEvaluation(d, sizes, roomy);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.blockSize, b);
    sizes.largestWorkspace -= 1;
    p = planEvaluation(d, sizes, roomy);
    EXPECT_EQ(p.ok, b > 1);
    EXPECT_EQ(p.blockSize, b - 1);
  }
}

TEST(Library, PlanFollowsTheSizes) {
  // A small call is one chunk: one thread, whatever the count asked.
  const Call small = callOf(scenarios()[0], 4);
  nj_plan p = planOf(small, options(4, false));
  EXPECT_EQ(p.regime, NJ_REGIME_SINGLE);
  EXPECT_EQ(p.threads, 1);
  EXPECT_EQ(p.block_size, 4);
  // Chunks of one block: a thread per chunk at most (23 samples in 6 blocks of 4), on the
  // caller's blocks.
  p = planOf(small, options(4, false, 0, NJ_REGIME_PRIVATE));
  EXPECT_EQ(p.regime, NJ_REGIME_PRIVATE);
  EXPECT_EQ(p.threads, 4);
  p = planOf(small, options(15, false, 0, NJ_REGIME_PRIVATE));
  EXPECT_EQ(p.block_size, 4);
  EXPECT_EQ(p.threads, 6);
  // A caller's block above 256 is split evenly.
  const Call many = callOf(tanhScenario("many", 3, 1, 1000), 1000);
  EXPECT_EQ(planOf(many, options(1, true)).block_size, 250);
  // A large network folds jj in strips: at most one thread per strip.
  const Scenario big = tanhScenario("big", 400, 1, 100);
  const Call large = callOf(big, 10);
  ASSERT_GT(large.params.size(), 2000u);
  p = planOf(large, options(4, true));
  EXPECT_EQ(p.regime, NJ_REGIME_SHARED);
  EXPECT_EQ(p.threads, 4);
  // 2401 parameters: strips of 192 columns (about a sixteenth, in multiples of 64), 13 of them.
  EXPECT_EQ(planOf(large, options(100, true)).threads, 13);
}

TEST(Library, UnsoundOptionsAndSmallBudgetsFailCleanly) {
  const Call c = callOf(scenarios()[0], 3);
  const int64_t before = nj_live_arrays();
  struct Case {
    nj_options o;
    const char* id;
  };
  const int64_t tooSmall = footprint(c, NJ_REGIME_SINGLE, 1, 1) - 1;
  for (const Case& k : {Case{options(-1, false), "netjac:options"},
                        Case{options(2, false, -5), "netjac:options"},
                        Case{options(2, false, 0, 7), "netjac:options"},
                        Case{options(1, false, tooSmall), "netjac:workspace"}}) {
    const Result r = evaluateWith(c, k.o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorId, k.id) << r.errorMessage;
    EXPECT_TRUE(r.allOutputsNull);
  }
  EXPECT_EQ(nj_live_arrays(), before);
  // The decoding checks still apply to the library path.
  Call bad = c;
  bad.params.pop_back();
  const Result r = evaluateWith(bad, options(3, true, int64_t{1} << 26));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorId, "netjac:params") << r.errorMessage;
}

// A scratch failure in one thread ends the call for all, with no outputs, and no thread waits
// forever for it.
TEST(Library, ScratchFailureInThreadsIsOutOfMemory) {
  const Call c = callOf(scenarios()[3], 2);  // a Chebyshev layer weight
  for (int32_t regime : {NJ_REGIME_PRIVATE, NJ_REGIME_SHARED}) {
    failScratchAllocations(true);
    const Result failed = evaluateWith(c, options(3, true, 0, regime));
    failScratchAllocations(false);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.errorId, "netjac:outOfMemory");
    EXPECT_TRUE(failed.allOutputsNull);
  }
  EXPECT_TRUE(evaluateWith(c, options(3, true)).ok);
}

TEST(Library, NoSamplesGiveZeroOutputs) {
  Call c = callOf(scenarios()[0], 3);
  c.numSamples = 0;
  for (int64_t budget : {int64_t{0}, int64_t{1} << 24}) {
    const Result r = evaluateWith(c, options(4, true, budget));
    ASSERT_TRUE(r.ok) << r.errorMessage;
    for (double v : r.jj) EXPECT_EQ(v, 0.0);
    for (double v : r.perfs) EXPECT_EQ(v, 0.0);
  }
}

// The same bits on any number of threads: 1, 2, 3, 7 and the default give identical je, jj,
// perfs and counts (and sums-only calls the full call's perfs), for every scenario (a series
// and the ring layout included), each regime, both products, the caller's small blocks and one
// block of all samples, and with a budget. A larger network takes several chunks of its own
// choosing, and several strips of jj in the Shared regime.
TEST(Library, ThreadCountsGiveTheSameBits) {
  struct Case {
    Scenario sc;
    int64_t blockSize;
  };
  std::vector<Case> cases;
  for (const Scenario& sc : scenarios()) {
    cases.push_back({sc, 2});
    if (!sc.network.inputRing) cases.push_back({sc, sc.numSamples});
  }
  Scenario wide = tanhScenario("wide", 60, 2, 1500);  // 422 parameters: 4 strips
  wide.numMasks = 2;
  cases.push_back({wide, 1500});
  for (const Case& k : cases)
    for (int32_t regime : {NJ_REGIME_SINGLE, NJ_REGIME_PRIVATE, NJ_REGIME_SHARED})
      for (bool sym : {false, true})
        for (int64_t budget : {int64_t{0}, int64_t{1} << 26}) {
          if (k.sc.numSamples > 100 && (budget > 0 || sym == (regime == NJ_REGIME_PRIVATE)))
            continue;  // the wide network: each regime once
          SCOPED_TRACE(std::string(k.sc.name) + " block " + std::to_string(k.blockSize) +
                       " regime " + std::to_string(regime) + (sym ? " symmetric" : "") +
                       (budget > 0 ? " budget" : ""));
          const Call c = callOf(k.sc, k.blockSize);
          const Result one = evaluateWith(c, options(1, sym, budget, regime));
          ASSERT_TRUE(one.ok) << one.errorMessage;
          int64_t most = 1;
          for (int64_t t : {2, 3, 7, 0}) {
            SCOPED_TRACE("threads " + std::to_string(t));
            nj_options o = options(t, sym, budget, regime);
            most = std::max(most, planOf(c, o).threads);
            const Result got = evaluateWith(c, o);
            ASSERT_TRUE(got.ok) << got.errorMessage;
            EXPECT_TRUE(identical(got.jj, one.jj));
            EXPECT_TRUE(identical(got.je, one.je));
            EXPECT_TRUE(identical(got.perfs, one.perfs));
            EXPECT_EQ(got.counts, one.counts);
            o.sums_only = 1;
            const Result sums = evaluateWith(c, o);
            ASSERT_TRUE(sums.ok) << sums.errorMessage;
            EXPECT_TRUE(identical(sums.perfs, one.perfs));
          }
          // Private chunks of one block split even the test's small calls over threads; the
          // wide network takes several chunks and strips of its own.
          if ((regime == NJ_REGIME_PRIVATE && k.blockSize == 2 && budget == 0) ||
              k.sc.numSamples > 100) {
            EXPECT_GT(most, 1);
          }
        }
}

// Threads 0 picks the count from the work: one thread for a small call, several for a large.
TEST(Library, DefaultThreadsFollowTheWork) {
  const Call small = callOf(scenarios()[0], 23);
  EXPECT_EQ(planOf(small, nj_default_options()).threads, 1);
  const Scenario big = tanhScenario("big", 60, 2, 4000);
  const Call large = callOf(big, 4000);
  const int64_t cores = usableCpus();
  // Several threads, never more than the CPUs; fewer than the CPUs where the call has fewer
  // chunks than a machine has cores.
  const int64_t planned = planOf(large, nj_default_options()).threads;
  EXPECT_LE(planned, cores);
  EXPECT_GE(planned, std::min<int64_t>(cores, 2));
  // Sums only follows the full call's plan: the same perfs, bit for bit.
  nj_options sums = nj_default_options();
  sums.sums_only = 1;
  const Result full = evaluateWith(large, nj_default_options());
  const Result trial = evaluateWith(large, sums);
  ASSERT_TRUE(full.ok && trial.ok) << full.errorMessage << trial.errorMessage;
  EXPECT_TRUE(identical(trial.perfs, full.perfs));
  EXPECT_EQ(trial.counts, full.counts);
}

// With a budget, inputs 13 and 14 may be missing; the arguments are checked before the plan,
// so a bad numParams is reported as such; a budget that holds fewer threads than asked gets
// fewer threads.
TEST(Library, BudgetReadsNoWorkspaceAndChecksFirst) {
  const Call c = callOf(scenarios()[0], 3);
  const Result want = run(c);
  ASSERT_TRUE(want.ok);
  const Result got = evaluateWith(c, options(3, false, int64_t{1} << 24), false);
  ASSERT_TRUE(got.ok) << got.errorId << ": " << got.errorMessage;
  EXPECT_TRUE(near(got.jj, want.jj, 1e-12, 1e-14));

  Call bad = c;
  bad.longHints[6 + 1 + 1] = -1;  // numParams: after the control header and one group word
  const Result r = evaluateWith(bad, options(3, false, 1000), false);
  EXPECT_EQ(r.errorId, "netjac:description") << r.errorMessage;

  // Room for one thread's workspace of block 1 only: seven threads asked, one given.
  const int64_t budget = footprint(c, NJ_REGIME_SINGLE, 1, 1);
  const nj_plan one = planOf(c, options(7, true, budget));
  EXPECT_EQ(one.threads, 1);
  const Result fewer = evaluateWith(c, options(7, true, budget), false);
  ASSERT_TRUE(fewer.ok) << fewer.errorId << ": " << fewer.errorMessage;
  EXPECT_TRUE(near(fewer.jj, want.jj, 1e-12, 1e-14));
  EXPECT_EQ(one.block_size, 1);
}

// Calls with nothing to evaluate per block finish at once under every option, however many
// samples they name: no time steps, or no output with elements. No clock is read: a call that
// went through the 2^62 samples' blocks would not end before the test presets' timeout.
TEST(Library, DegenerateCallsDoNoBlockWork) {
  const double huge = 4611686018427387904.0;  // 2^62 samples
  Call noSteps = callOf(scenarios()[0], 1);
  noSteps.numSamples = huge, noSteps.numTimeSteps = 0;
  noSteps.inputData.clear(), noSteps.targets.clear(), noSteps.masks.clear();
  Scenario empty{"no_elements", {}, 1};
  empty.network.inputSizes = {0};
  empty.network.layers = {layer(0, kLinear)};
  empty.network.outputs = {output(0)};
  Call noElements = callOf(empty, 1);
  noElements.numSamples = huge;
  noElements.masks.clear();
  for (const Call* c : {&noSteps, &noElements})
    for (const nj_options& o :
         {options(1, false), options(4, true), options(0, true, int64_t{1} << 20)}) {
      const Result r = evaluateWith(*c, o);
      ASSERT_TRUE(r.ok) << r.errorId << ": " << r.errorMessage;
      for (double v : r.jj) EXPECT_EQ(v, 0.0);
      for (double v : r.perfs) EXPECT_EQ(v, 0.0);
    }
}

// A long call stops when it is interrupted, from another thread, from a signal handler or
// through its options' flag, with every output null and nothing left behind.
std::atomic<int32_t> callerFlag{0};
void interruptFromHandler(int) { nj_interrupt(); }

TEST(Library, InterruptStopsALongCall) {
  // About 1200 parameters and 200000 samples: tens of seconds on one core if left alone.
  const Scenario big = tanhScenario("long", 200, 1, 200000);
  const Call c = callOf(big, 64);
  signal(SIGUSR1, interruptFromHandler);
  enum How { Thread, Handler, Flag };
  for (How how : {Thread, Handler, Flag})
    for (int64_t threads : {1, 3}) {
      SCOPED_TRACE("way " + std::to_string(how) + " threads " + std::to_string(threads));
      nj_options o = options(threads, false, 0, 0);
      o.symmetric = threads > 1;  // threads 1 without options: the entry's own path
      callerFlag = 0;
      if (how == Flag) o.interrupt = reinterpret_cast<volatile int32_t*>(&callerFlag);
      const pthread_t caller = pthread_self();
      // The inputs exist before the interrupter starts: building 200000 samples can outlast its
      // delay on a loaded machine, and an interrupt before the call starts is not the call's.
      CallInputs x;
      buildInputs(c, x);
      const int64_t before = nj_live_arrays();
      // The interrupt comes again every 20 ms until the call returns: one that lands before
      // the call starts is not the call's, and on a loaded machine the call may start late.
      // The call left alone runs for tens of seconds, so it ends interrupted only if it stops
      // between its blocks; no clock is read.
      std::atomic<bool> returned{false};
      std::thread interrupter([&] {
        while (!returned.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (returned.load()) break;
          if (how == Thread) nj_interrupt();
          if (how == Handler) pthread_kill(caller, SIGUSR1);
          if (how == Flag) callerFlag.store(1);
        }
      });
      const Result r = runInputs(x.raw, &o);
      returned.store(true);
      interrupter.join();
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.errorId, "netjac:interrupted") << r.errorMessage;
      EXPECT_TRUE(r.allOutputsNull);
      EXPECT_EQ(nj_live_arrays(), before);
    }
  signal(SIGUSR1, SIG_DFL);
  // An interrupt touches only the calls in flight: the next call runs to its end.
  const Result after = evaluateWith(callOf(scenarios()[0], 3), options(2, true));
  EXPECT_TRUE(after.ok) << after.errorMessage;
}

}  // namespace
}  // namespace netjac::test

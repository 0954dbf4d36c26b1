// Forward-only runs against what they replace, in one run:
// - the network outputs of nj_simulate against the forward simulation's own cost (the engine's
//   block loop with nothing but the layers simulated) and against the former route through two
//   masked sums of squared errors per output value (tests/support/two_sums), on a network of
//   649 parameters and 2000 samples;
// - the sums-only evaluation (perfs and counts for a trial step) against the full evaluation
//   on a 20-200-5 network (5205 parameters, 4000 samples), every thread.
// At the end a table of ratios.
//
//   netjac_simulate_bench [--benchmark_filter=...] [--benchmark_repetitions=5]
//
// With repetitions the ratios take each benchmark's median.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "description/description.h"
#include "engine/engine.h"
#include "engine/workspace.h"
#include "netjac/evaluate.h"
#include "netjac/host.h"
#include "netjac/simulate.h"
#include "numeric/cpus.h"
#include "support/network.h"
#include "support/two_sums.h"

namespace {

constexpr int64_t kBlock = 256;

struct Shape {
  const char* name;
  int64_t inputs, hidden, outputs, samples;
};

const Shape kOutputsNet{"N649", 4, 108, 1, 2000};
const Shape kSumsNet{"N5205", 20, 200, 5, 4000};

// The fifteen inputs of one call, with the drawn arrays kept for the engine-level run.
struct Problem {
  netjac::test::NetBlocks blocks;
  netjac::bench::CallData data;
  int64_t samples = 0;
  netjac::bench::CallInputs inputs;
  explicit Problem(const Shape& s)
      : blocks(netjac::test::assemble(netjac::bench::tanhNetwork(s.inputs, s.hidden, s.outputs))),
        data(netjac::bench::drawCall(blocks, s.samples)),
        samples(s.samples),
        inputs(blocks, data, static_cast<double>(samples), 1.0, kBlock) {}
};

nj_options threadsOf(int64_t threads) {
  nj_options o = nj_default_options();
  o.threads = threads;
  return o;
}

// The forward simulation alone: the block loop over the layers, no errors, no outputs copied,
// on the calling thread in one workspace.
void forwardOnly(benchmark::State& state) {
  Problem p(kOutputsNet);
  netjac::EvalContext ctx{};
  if (!netjac::locateSections(p.blocks.longHints.data(), p.blocks.doubleHints.data(), ctx.d)) {
    state.SkipWithError("the description does not decode");
    return;
  }
  const netjac::WorkspacePlan plan = netjac::planWorkspace(ctx.d, kBlock);
  std::vector<double> workspace(static_cast<size_t>(plan.minimumSize));
  ctx.params = p.data.params.data();
  ctx.inputData = p.data.inputData.data();
  ctx.numSamples = p.samples;
  ctx.numTimeSteps = 1;
  ctx.blockSize = kBlock;
  ctx.ws = netjac::layoutWorkspace(workspace.data(), plan);
  ctx.sumsOnly = true;
  ctx.formErrors = false;
  for (auto _ : state) {
    netjac::runBlocks(ctx, 0, p.samples);
    benchmark::DoNotOptimize(workspace.data());
  }
}

void simulate(benchmark::State& state, int64_t threads) {
  Problem p(kOutputsNet);
  const nj_options evaluation = threadsOf(threads);
  nj_simulate_options o = nj_default_simulate_options();
  o.evaluation = &evaluation;
  netjac::bench::callEachIteration<1>(
      state, 0, [&](nj_array** out) { return nj_simulate(1, out, 15, p.inputs.data(), &o); });
}

void twoSums(benchmark::State& state, int64_t threads) {
  Problem p(kOutputsNet);
  netjac::test::TwoSumsProblem t;
  t.longHints = p.blocks.longHints, t.doubleHints = p.blocks.doubleHints, t.params = p.data.params;
  t.inputData = p.data.inputData;
  t.inputRows = p.blocks.inputRows, t.outputRows = p.blocks.outputRows;
  t.numSamples = p.samples, t.numTimeSteps = 1, t.blockSize = kBlock;
  t.options = threadsOf(threads);
  for (auto _ : state) {
    const std::vector<double> y = netjac::test::twoSumsOutputs(t);
    if (y.empty()) {
      state.SkipWithError(nj_last_error_message());
      return;
    }
    benchmark::DoNotOptimize(y.data());
  }
}

void evaluation(benchmark::State& state, bool sumsOnly) {
  Problem p(kSumsNet);
  nj_options o = threadsOf(0);
  o.sums_only = sumsOnly ? 1 : 0;
  if (netjac::bench::callEachIteration<4>(
          state, 2, [&](nj_array** out) { return nj_evaluate(4, out, 15, p.inputs.data(), &o); }))
    state.counters["params"] = static_cast<double>(p.blocks.numParams);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cores = netjac::usableCpus();
  auto add = [](const std::string& name, auto fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("N649/forward_t1", forwardOnly);
  add("N649/simulate_t1", [](benchmark::State& s) { simulate(s, 1); });
  add("N649/simulate_all", [](benchmark::State& s) { simulate(s, 0); });
  add("N649/two_sums_t1", [](benchmark::State& s) { twoSums(s, 1); });
  add("N649/two_sums_all", [](benchmark::State& s) { twoSums(s, 0); });
  add("N5205/sums_only_all", [](benchmark::State& s) { evaluation(s, true); });
  add("N5205/full_all", [](benchmark::State& s) { evaluation(s, false); });

  benchmark::Initialize(&argc, argv);
  netjac::bench::RatioReporter reporter({56, 10, 2});
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRatios (one run, %lld hardware threads)\n", static_cast<long long>(cores));
  reporter.printRatio(
      "nj_simulate / forward simulation alone (1 thread)", "N649/simulate_t1", "N649/forward_t1");
  reporter.printRatio(
      "two-sums route / nj_simulate (1 thread)", "N649/two_sums_t1", "N649/simulate_t1");
  reporter.printRatio(
      "two-sums route / nj_simulate (every thread)", "N649/two_sums_all", "N649/simulate_all");
  reporter.printRatio("full evaluation / sums only (5205 parameters, every thread)",
                      "N5205/full_all",
                      "N5205/sums_only_all");
  return 0;
}

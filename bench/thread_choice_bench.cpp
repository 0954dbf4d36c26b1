// The thread count the library picks (threads 0) against fixed counts, with the caller's block
// holding all the samples (as the command passes them): a small network, where threads cost
// more than they save, and a large one, where every thread has work only because the library
// splits the caller's one block. Also the calls with nothing to evaluate per block (2^62
// samples, no time steps), which must cost nothing. For the small network also its one-core
// floor (the call's products alone: je += J e and jj += J J^T by dgemm, or the triangle by
// dsyrk, on one block of all samples) and the sums-only call of a training trial. At the end
// a table of ratios.
//
//   netjac_thread_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "netjac/evaluate.h"
#include "netjac/host.h"
#include "numeric/blas.h"
#include "numeric/cpus.h"
#include "support/network.h"

namespace {

struct Network {
  const char* name;
  int64_t inputs, hidden, outputs, samples;
};

// 41 and 5205 parameters.
const Network kNetworks[] = {{"2-10-1", 2, 10, 1, 1000}, {"20-200-5", 20, 200, 5, 4000}};

// The fifteen inputs of a call whose one block holds every sample, or of a degenerate call:
// 2^62 samples and no time steps, so nothing to evaluate.
struct Problem {
  netjac::test::NetBlocks blocks;
  netjac::bench::CallInputs inputs;
  Problem(const Network& net, bool degenerate)
      : blocks(netjac::test::assemble(
            netjac::bench::tanhNetwork(net.inputs, net.hidden, net.outputs))),
        inputs(blocks,
               netjac::bench::drawCall(blocks, degenerate ? 0 : net.samples),
               degenerate ? 4611686018427387904.0 : static_cast<double>(net.samples),
               degenerate ? 0.0 : 1.0,
               degenerate ? 1 : net.samples) {}
};

void runCall(benchmark::State& state, const Problem& p, nj_options o) {
  if (netjac::bench::callEachIteration<4>(
          state, 1, [&](nj_array** out) { return nj_evaluate(4, out, 15, p.inputs.data(), &o); }))
    state.counters["params"] = static_cast<double>(p.blocks.numParams);
}

nj_options threads(int64_t t, bool sumsOnly = false) {
  nj_options o = nj_default_options();
  o.threads = t;
  o.sums_only = sumsOnly ? 1 : 0;
  return o;
}

// The products of the call alone, on one block of all samples and one core.
void runFloor(benchmark::State& state, const Problem& p, int64_t samples, bool symmetric) {
  const int64_t n = p.blocks.numParams, outputs = p.blocks.outputRows;
  std::vector<double> J(static_cast<size_t>(n * samples), 0.5), e(static_cast<size_t>(samples)),
      je(static_cast<size_t>(n)), jj(static_cast<size_t>(n * n));
  for (auto _ : state) {
    for (int64_t o = 0; o < outputs; ++o) {
      netjac::dgemm(
          'N', 'N', n, 1, samples, 1.0, J.data(), n, e.data(), samples, 1.0, je.data(), n);
      if (symmetric)
        netjac::dsyrk('U', 'N', n, samples, 1.0, J.data(), n, 1.0, jj.data(), n);
      else
        netjac::dgemm('N', 'T', n, n, samples, 1.0, J.data(), n, J.data(), n, 1.0, jj.data(), n);
    }
    benchmark::DoNotOptimize(jj.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cores = netjac::usableCpus();
  std::vector<std::unique_ptr<Problem>> problems;
  for (const Network& net : kNetworks) {
    problems.push_back(std::make_unique<Problem>(net, false));
    const Problem* p = problems.back().get();
    std::vector<int64_t> counts = {0, 1, 2, 4, cores};
    for (int64_t t : counts) {
      const std::string name =
          std::string(net.name) + (t == 0 ? "/default" : "/t" + std::to_string(t));
      benchmark::RegisterBenchmark(name.c_str(),
                                   [p, t](benchmark::State& s) { runCall(s, *p, threads(t)); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  const Problem* small = problems.front().get();
  const int64_t smallSamples = kNetworks[0].samples;
  for (bool symmetric : {false, true})
    benchmark::RegisterBenchmark(symmetric ? "2-10-1/floor_syrk" : "2-10-1/floor_gemm",
                                 [small, smallSamples, symmetric](benchmark::State& s) {
                                   runFloor(s, *small, smallSamples, symmetric);
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark(
      "2-10-1/t1_sums", [small](benchmark::State& s) { runCall(s, *small, threads(1, true)); })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  problems.push_back(std::make_unique<Problem>(kNetworks[0], true));
  const Problem* none = problems.back().get();
  for (int64_t t : {int64_t{1}, int64_t{0}})
    benchmark::RegisterBenchmark(("degenerate/t" + std::to_string(t)).c_str(),
                                 [none, t](benchmark::State& s) { runCall(s, *none, threads(t)); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();

  benchmark::Initialize(&argc, argv);
  netjac::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRatios (one run, %lld hardware threads)\n", static_cast<long long>(cores));
  const std::string all = "/t" + std::to_string(cores);
  reporter.printRatio(
      "2-10-1: default threads / one thread (want <= 1.05)", "2-10-1/default", "2-10-1/t1");
  reporter.printRatio("2-10-1: every thread / one thread", "2-10-1" + all, "2-10-1/t1");
  reporter.printRatio(
      "2-10-1: one thread / its dgemm floor (want <= 1.5)", "2-10-1/t1", "2-10-1/floor_gemm");
  reporter.printRatio("2-10-1: one thread / its dsyrk floor", "2-10-1/t1", "2-10-1/floor_syrk");
  reporter.printRatio("2-10-1: sums-only trial / full call", "2-10-1/t1_sums", "2-10-1/t1");
  reporter.printRatio(
      "20-200-5: one thread / default threads (speed-up)", "20-200-5/t1", "20-200-5/default");
  reporter.printRatio(
      "20-200-5: one thread / every thread (speed-up)", "20-200-5/t1", "20-200-5" + all);
  for (size_t i = 0; i < std::size(kNetworks); ++i) {
    const nj_options o = threads(0);
    const netjac::bench::CallInputs& in = problems[i]->inputs;
    nj_plan plan = nj_empty_plan();
    const Network& net = kNetworks[i];
    if (nj_evaluation_plan(in[12], net.samples, 1, 1, net.samples, &o, &plan) == NJ_OK)
      std::printf("  %-52s %8lld (blocks of %lld)\n",
                  (std::string(net.name) + ": threads picked").c_str(),
                  static_cast<long long>(plan.threads),
                  static_cast<long long>(plan.block_size));
  }
  const auto trial = reporter.times.find("2-10-1/t1_sums");
  if (trial != reporter.times.end())
    std::printf("  %-52s %8.1f us\n", "2-10-1: a sums-only trial on one thread", trial->second);
  const auto d = reporter.times.find("degenerate/t1");
  if (d != reporter.times.end())
    std::printf("  %-52s %8.1f us\n", "a call of 2^62 samples and no time steps", d->second);
  benchmark::Shutdown();
  return 0;
}

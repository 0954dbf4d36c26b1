// The thread count the library picks (threads 0) against fixed counts, with the caller's block
// holding all the samples (as the command passes them): a small network, where threads cost
// more than they save, and a large one, where every thread has work only because the library
// splits the caller's one block. Also the calls with nothing to evaluate per block (2^62
// samples, no time steps), which must cost nothing. At the end a table of ratios.
//
//   netjac_thread_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "netjac/evaluate.h"
#include "netjac/host.h"
#include "support/network.h"

namespace {

struct Network {
  const char* name;
  int64_t inputs, hidden, outputs, samples;
};

// 41 and 5205 parameters.
const Network kNetworks[] = {{"2-10-1", 2, 10, 1, 1000}, {"20-200-5", 20, 200, 5, 4000}};

// The fifteen inputs of a call whose one block holds every sample; numSamples and
// numTimeSteps may be replaced (a degenerate call).
struct Problem {
  int64_t numParams = 0;
  std::vector<nj_array*> inputs;
  explicit Problem(const Network& net, double numSamples = 0, double numTimeSteps = 1) {
    const netjac::test::NetBlocks blocks =
        netjac::test::assemble(netjac::bench::tanhNetwork(net.inputs, net.hidden, net.outputs));
    numParams = blocks.numParams;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto draw = [&](int64_t n) {
      std::vector<double> v(static_cast<size_t>(n));
      for (double& x : v) x = u(rng);
      return v;
    };
    nj_array* desc = netjac::bench::description(blocks);
    const int64_t q = net.samples;
    const bool degenerate = numTimeSteps <= 0;
    inputs = {netjac::bench::column(draw(numParams)),
              nj_double_matrix(0, 0),
              nj_double_matrix(0, 0),
              degenerate ? nj_double_matrix(0, 0) : netjac::bench::column(draw(net.inputs * q)),
              nj_double_matrix(0, 0),
              nj_double_matrix(0, 0),
              degenerate ? nj_double_matrix(0, 0) : netjac::bench::column(draw(net.outputs * q)),
              nj_double_matrix(0, 0),
              degenerate ? nj_double_matrix(0, 0)
                         : netjac::bench::column(
                               std::vector<double>(static_cast<size_t>(net.outputs * q), 1.0)),
              nj_double_scalar(numSamples > 0 ? numSamples : static_cast<double>(q)),
              nj_double_scalar(numTimeSteps),
              nj_double_scalar(1.0),
              desc,
              nj_double_matrix(nj_workspace_size(desc, degenerate ? 1 : q), 1),
              nj_double_scalar(degenerate ? 1.0 : static_cast<double>(q))};
  }
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;
  ~Problem() {
    for (nj_array* a : inputs) nj_free(a);
  }
};

void runCall(benchmark::State& state, const Problem& p, nj_options o) {
  for (auto _ : state) {
    nj_array* out[4] = {};
    if (nj_evaluate(4, out, 15, p.inputs.data(), &o) != NJ_OK) {
      state.SkipWithError(nj_last_error_message());
      return;
    }
    benchmark::DoNotOptimize(nj_double_data(out[1]));
    for (nj_array* a : out) nj_free(a);
  }
  state.counters["params"] = static_cast<double>(p.numParams);
}

nj_options threads(int64_t t) {
  nj_options o = nj_default_options();
  o.threads = t;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cores = std::max<int64_t>(1, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Problem>> problems;
  for (const Network& net : kNetworks) {
    problems.push_back(std::make_unique<Problem>(net));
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
  // 2^62 samples and no time steps: nothing to evaluate.
  problems.push_back(std::make_unique<Problem>(kNetworks[0], 4611686018427387904.0, 0.0));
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
  auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
    const auto x = reporter.times.find(a), y = reporter.times.find(b);
    if (x != reporter.times.end() && y != reporter.times.end() && y->second > 0)
      std::printf("  %-52s %8.3f\n", label, x->second / y->second);
  };
  const std::string all = "/t" + std::to_string(cores);
  ratio("2-10-1: default threads / one thread (want <= 1.05)", "2-10-1/default", "2-10-1/t1");
  ratio("2-10-1: every thread / one thread", "2-10-1" + all, "2-10-1/t1");
  ratio("20-200-5: one thread / default threads (speed-up)", "20-200-5/t1", "20-200-5/default");
  ratio("20-200-5: one thread / every thread (speed-up)", "20-200-5/t1", "20-200-5" + all);
  for (size_t i = 0; i < std::size(kNetworks); ++i) {
    const nj_options o = threads(0);
    const std::vector<nj_array*>& in = problems[i]->inputs;
    nj_plan plan{};
    const Network& net = kNetworks[i];
    if (nj_evaluation_plan(in[12], net.samples, 1, 1, net.samples, &o, &plan) == NJ_OK)
      std::printf("  %-52s %8lld (blocks of %lld)\n",
                  (std::string(net.name) + ": threads picked").c_str(),
                  static_cast<long long>(plan.threads),
                  static_cast<long long>(plan.block_size));
  }
  const auto d = reporter.times.find("degenerate/t1");
  if (d != reporter.times.end())
    std::printf("  %-52s %8.1f us\n", "a call of 2^62 samples and no time steps", d->second);
  benchmark::Shutdown();
  return 0;
}

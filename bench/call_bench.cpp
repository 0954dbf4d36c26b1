// Whole calls against the BLAS products that bound them, in one run: zevFunction, the library
// API on one thread and on every thread, with and without the symmetric product, and the
// floors (the dgemm products alone; dsyrk for jj alone) on matrices of the same shapes, and
// the symmetric call on one thread by block size. At the end a table of ratios. Networks: one tanh
// hidden layer between R = 4 inputs and one linear output, sized to about 40, 650 and 5000
// parameters.
//
//   netjac_bench [--benchmark_filter=...]   (the table lists what ran)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

constexpr int64_t kInputs = 4;
// 2 GiB, handed to the library as memory_budget; the runs by block size set it back to 0.
constexpr int64_t kBudget = int64_t{2} << 30;

struct Network {
  const char* name;
  int64_t hidden;
  int64_t samples;
};

// With four inputs and one output, both layers with biases, a network has 6 * hidden + 1
// parameters: 37, 649 and 4999 for hidden 6, 108 and 833.
const Network kNetworks[] = {{"small", 6, 10000}, {"medium", 108, 10000}, {"large", 833, 2000}};

// Member order matters: inputs is built from blocks, so blocks must be declared first.
struct Problem {
  netjac::test::NetBlocks blocks;
  netjac::bench::CallInputs inputs;
  Problem(const Network& net, int64_t blockSize)
      : blocks(netjac::test::assemble(netjac::bench::tanhNetwork(kInputs, net.hidden, 1))),
        inputs(blocks,
               netjac::bench::drawCall(blocks, net.samples),
               static_cast<double>(net.samples),
               1.0,
               blockSize) {}
};

// Either zevFunction (options null) or the library API.
void runCall(benchmark::State& state,
             const Network& net,
             int64_t blockSize,
             const nj_options* options) {
  // Built before the timing loop, so assembling the network and drawing its numbers stay out of
  // the measured time.
  Problem p(net, blockSize);
  const bool ran = netjac::bench::callEachIteration<4>(state, 1, [&](nj_array** out) {
    return options == nullptr ? nj_call(4, out, 15, p.inputs.data())
                              : nj_evaluate(4, out, 15, p.inputs.data(), options);
  });
  // After a failed call the run already carries its error, so the counter is left unset.
  if (ran) state.counters["params"] = static_cast<double>(p.blocks.numParams);
}

// The products of a call alone: per block, je += J e and jj += J J^T (or its upper triangle).
void runFloor(benchmark::State& state, const Network& net, int64_t blockSize, bool symmetric) {
  // The network is assembled just to learn its parameter count, so the floor's matrices have the
  // shapes of the real call.
  const int64_t n =
      netjac::test::assemble(netjac::bench::tanhNetwork(kInputs, net.hidden, 1)).numParams;
  const int64_t q = net.samples;
  // J holds one full block, n rows by blockSize columns, reused for every block. je and jj start
  // at zero and keep accumulating across iterations; their values are not read, and resetting them
  // would add time that is not a product.
  std::vector<double> J(static_cast<size_t>(n * blockSize), 0.5),
      e(static_cast<size_t>(blockSize), 0.25), je(static_cast<size_t>(n)),
      jj(static_cast<size_t>(n * n));
  for (auto _ : state) {
    for (int64_t start = 0; start < q; start += blockSize) {
      const int64_t I = std::min(start + blockSize, q) - start;
      netjac::dgemm('N', 'N', n, 1, I, 1.0, J.data(), n, e.data(), I, 1.0, je.data(), n);
      if (symmetric)
        netjac::dsyrk('U', 'N', n, I, 1.0, J.data(), n, 1.0, jj.data(), n);
      else
        netjac::dgemm('N', 'T', n, n, I, 1.0, J.data(), n, J.data(), n, 1.0, jj.data(), n);
    }
    benchmark::DoNotOptimize(jj.data());
  }
  state.counters["params"] = static_cast<double>(n);
}

// Starts from the library's defaults, so fields not set here keep theirs. The regime stays
// NJ_REGIME_SINGLE unless the caller names another, even for runs on all threads.
nj_options libraryOptions(int64_t threads, bool symmetric, int32_t regime = NJ_REGIME_SINGLE) {
  nj_options o = nj_default_options();
  o.threads = threads, o.symmetric = symmetric ? 1 : 0, o.memory_budget = kBudget;
  o.regime = regime;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cores = netjac::usableCpus();
  std::vector<nj_options> keep;
  // The registered lambdas hold pointers into keep, so it must not reallocate before the
  // benchmarks have run. At most nine entries per network are added, well under 128; raise the
  // figure if the variants grow past it.
  keep.reserve(128);
  for (const Network& net : kNetworks) {
    const std::string base = std::string(net.name) + "/";
    // Registers a run as "<network>/<what>", timed on the wall clock so that threaded calls
    // compare fairly. The reporter strips the suffixes these timing modes add to the name.
    auto add = [&](const std::string& what, auto fn) {
      benchmark::RegisterBenchmark((base + what).c_str(), fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime();
    };
    for (int64_t b : {int64_t{64}, int64_t{256}}) {
      const std::string bs = "/B" + std::to_string(b);
      // The lambdas run long after this loop ends: b is captured by value, while net may be a
      // reference because kNetworks has static storage.
      add("zev" + bs, [&net, b](benchmark::State& s) { runCall(s, net, b, nullptr); });
      add("floor_gemm" + bs, [&net, b](benchmark::State& s) { runFloor(s, net, b, false); });
      add("floor_syrk" + bs, [&net, b](benchmark::State& s) { runFloor(s, net, b, true); });
    }
    struct Variant {
      std::string name;
      nj_options o;
    };
    std::vector<Variant> variants = {{"lib_t1_gemm", libraryOptions(1, false)},
                                     {"lib_t1_sym", libraryOptions(1, true)},
                                     {"lib_all_gemm", libraryOptions(cores, false)},
                                     {"lib_all_sym", libraryOptions(cores, true)}};
    // The large network (hidden 833) is left out, so its private / shared line is missing from the
    // table.
    if (net.hidden < 500) {
      variants.push_back({"lib_all_sym_private", libraryOptions(cores, true, NJ_REGIME_PRIVATE)});
      variants.push_back({"lib_all_sym_shared", libraryOptions(cores, true, NJ_REGIME_SHARED)});
    }
    // The symmetric call on one thread by block size, the caller's workspace.
    for (int64_t b : {int64_t{64}, int64_t{128}, int64_t{256}}) {
      nj_options o = libraryOptions(1, true);
      o.memory_budget = 0;
      keep.push_back(o);
      const nj_options* po = &keep.back();
      add("lib_t1_sym/B" + std::to_string(b),
          [&net, b, po](benchmark::State& s) { runCall(s, net, b, po); });
    }
    for (const Variant& v : variants) {
      // Copied into keep because variants dies at the end of this pass, before anything runs.
      // Block size 0 goes with the memory budget set in libraryOptions.
      keep.push_back(v.o);
      const nj_options* o = &keep.back();
      add(v.name, [&net, o](benchmark::State& s) { runCall(s, net, 0, o); });
    }
  }

  benchmark::Initialize(&argc, argv);
  // 48 is the length of the longest label below, so the values line up. Repetitions count by their
  // median, the reporter's default.
  netjac::bench::RatioReporter reporter({48, 8, 3});
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRatios (one run, %lld hardware threads; lower is better for x/floor)\n",
              static_cast<long long>(cores));
  for (const Network& net : kNetworks) {
    const std::string n = std::string(net.name) + "/";
    std::printf("%s (hidden %lld, %lld samples)\n",
                net.name,
                static_cast<long long>(net.hidden),
                static_cast<long long>(net.samples));
    // The names must match those registered above exactly: a ratio whose runs are missing, by a
    // typing slip or a filter, is dropped without a message.
    reporter.printRatio("zevFunction B64 / dgemm floor B64", n + "zev/B64", n + "floor_gemm/B64");
    reporter.printRatio(
        "zevFunction B256 / dgemm floor B256", n + "zev/B256", n + "floor_gemm/B256");
    reporter.printRatio(
        "dsyrk floor / dgemm floor (B256)", n + "floor_syrk/B256", n + "floor_gemm/B256");
    reporter.printRatio(
        "library 1 thread / dgemm floor B256", n + "lib_t1_gemm", n + "floor_gemm/B256");
    reporter.printRatio(
        "library 1 thread symmetric / dgemm floor B256", n + "lib_t1_sym", n + "floor_gemm/B256");
    // The inverse of the line before, so here higher is better: 1.25 above shows as 0.8.
    reporter.printRatio(
        "dgemm floor / library 1 thread symmetric", n + "floor_gemm/B256", n + "lib_t1_sym");
    // One thread over all threads, so 80 ms against 10 ms prints 8.000.
    reporter.printRatio("speed-up all threads (gemm)", n + "lib_t1_gemm", n + "lib_all_gemm");
    reporter.printRatio("speed-up all threads (symmetric)", n + "lib_t1_sym", n + "lib_all_sym");
    reporter.printRatio(
        "zevFunction B256 / library all threads symmetric", n + "zev/B256", n + "lib_all_sym");
    // Below 1 the private regime was the faster one.
    reporter.printRatio("all threads symmetric: private / shared jj",
                        n + "lib_all_sym_private",
                        n + "lib_all_sym_shared");
  }
  benchmark::Shutdown();
  return 0;
}

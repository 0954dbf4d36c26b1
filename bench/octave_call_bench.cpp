// The Octave host's cost over the C API's: the same call (a small tanh network, one block of
// samples whose workspace is about 32 MB, and a medium network with a 2 MB workspace) through
// nj_call of libnetjac.so and through netjac of netjac.oct in an embedded Octave interpreter,
// the caller's workspace passed in both. For comparison, nj_call with a fresh workspace each
// time (what the oct-file cost when it allocated its private workspace per call). At the end
// the ratios to nj_call.
//
//   netjac_octave_bench <folder of netjac.oct> [--benchmark_repetitions=5 ...]
// (the ratios take the fastest repetition of each).
//
// The program links libnetjac.so and Octave's libraries only: no ILP64 BLAS symbols of its own
// that Octave's 32-bit BLAS users could bind to.
#include <benchmark/benchmark.h>
#include <octave/interpreter.h>
#include <octave/oct-map.h>
#include <octave/oct.h>
#include <octave/parse.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "netjac/host.h"
#include "support/network.h"

namespace {

struct Case {
  const char* name;
  int64_t hidden;
  int64_t workspaceDoubles;  // the block size is the largest whose workspace fits
  int64_t blocks;            // numSamples = blocks * blockSize
};
const Case kCases[] = {{"small_ws32MB", 6, int64_t{4} << 20, 1},
                       {"medium_ws2MB", 108, int64_t{1} << 18, 4}};

// The largest block size whose workspace fits in c.workspaceDoubles.
int64_t fittingBlock(const netjac::test::NetBlocks& blocks, const Case& c) {
  nj_array* desc = netjac::bench::description(blocks);
  const int64_t perSample = nj_workspace_size(desc, 2) - nj_workspace_size(desc, 1);
  const int64_t fixed = nj_workspace_size(desc, 1) - perSample;
  nj_free(desc);
  return (c.workspaceDoubles - fixed) / perSample;
}

Matrix matrix(int64_t rows, int64_t columns, const std::vector<double>& v) {
  Matrix m(static_cast<octave_idx_type>(rows), static_cast<octave_idx_type>(columns));
  std::copy(v.begin(), v.end(), m.fortran_vec());
  return m;
}

// One problem as both hosts' arrays, holding the same numbers.
struct Problem {
  netjac::test::NetBlocks blocks;
  int64_t blockSize = 0, samples = 0;
  netjac::bench::CallData data;
  netjac::bench::CallInputs inputs;
  octave_value_list args;
  int64_t workspace = 0;
  explicit Problem(const Case& c)
      : blocks(netjac::test::assemble(netjac::bench::tanhNetwork(4, c.hidden, 1))),
        blockSize(fittingBlock(blocks, c)),
        samples(blockSize * c.blocks),
        data(netjac::bench::drawCall(blocks, samples)),
        inputs(blocks, data, static_cast<double>(samples), 1.0, blockSize),
        workspace(nj_rows(inputs[13])) {
    const std::vector<int64_t>& lh = blocks.longHints;
    const std::vector<double>& dh = blocks.doubleHints;
    int64NDArray longs(dim_vector(static_cast<octave_idx_type>(lh.size()), 1));
    for (size_t i = 0; i < lh.size(); ++i) longs(static_cast<octave_idx_type>(i)) = lh[i];
    octave_scalar_map d;
    d.assign("long", longs);
    d.assign("double", matrix(static_cast<int64_t>(dh.size()), 1, dh));
    const int64_t q = samples;
    args = ovl(matrix(blocks.numParams, 1, data.params),
               Matrix(),
               Matrix(),
               matrix(4, q, data.inputData),
               Matrix(),
               Matrix(),
               matrix(1, q, data.targets),
               Matrix(),
               matrix(1, q, data.masks),
               static_cast<double>(q),
               1.0,
               1.0,
               d,
               Matrix(static_cast<octave_idx_type>(workspace), 1, 0.0),
               static_cast<double>(blockSize));
  }
};

void cCall(benchmark::State& state, const Case& c, bool freshWorkspace) {
  Problem p(c);
  const bool ran = netjac::bench::callEachIteration<4>(state, 1, [&](nj_array** out) {
    if (freshWorkspace) {
      nj_free(p.inputs[13]);
      p.inputs[13] = nj_double_matrix(p.workspace, 1);
    }
    return nj_call(4, out, 15, p.inputs.data());
  });
  if (ran) state.counters["workspaceMB"] = static_cast<double>(p.workspace) * 8 / (1 << 20);
}

void octaveCall(benchmark::State& state, const Case& c) {
  Problem p(c);
  for (auto _ : state) {
    const octave_value_list out = octave::feval("netjac", p.args, 4);
    benchmark::DoNotOptimize(out(1).array_value().data());
  }
  state.counters["workspaceMB"] = static_cast<double>(p.workspace) * 8 / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder of netjac.oct> [benchmark flags]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  argv[1] = argv[0];
  --argc;
  ++argv;
  octave::interpreter interpreter;
  interpreter.initialize_history(false);
  interpreter.read_site_files(false);
  interpreter.read_init_files(false);
  if (interpreter.execute() != 0) return 1;
  octave::feval("addpath", ovl(folder));

  for (const Case& c : kCases) {
    const std::string base = std::string(c.name) + "/";
    auto add = [&](const std::string& what, auto fn) {
      benchmark::RegisterBenchmark((base + what).c_str(), fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    add("nj_call", [&c](benchmark::State& s) { cCall(s, c, false); });
    add("nj_call_fresh_workspace", [&c](benchmark::State& s) { cCall(s, c, true); });
    add("octave_netjac", [&c](benchmark::State& s) { octaveCall(s, c); });
  }
  benchmark::Initialize(&argc, argv);
  netjac::bench::RatioReporter reporter({39, 0, 3}, netjac::bench::RatioReporter::Pick::Fastest);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios to nj_call with the caller's workspace (fastest repetitions):\n");
  for (const Case& c : kCases) {
    const std::string base = std::string(c.name) + "/";
    for (const char* what : {"octave_netjac", "nj_call_fresh_workspace"}) {
      char label[64];
      std::snprintf(label, sizeof label, "%-14s %s", c.name, what);
      reporter.printRatio(label, base + what, base + "nj_call");
    }
  }
  return 0;
}

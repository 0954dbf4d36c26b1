// The cost of checking a call against its arrays, as a ratio to the whole call: the check
// walks the description once and never the samples, so it should vanish beside the
// evaluation. Networks: the benchmark MLP (a small description, many samples) and a deep
// chain of small layers (a long description, few samples), the check's worst relative case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "entry/arguments.h"
#include "netjac/host.h"
#include "support/network.h"

namespace {

struct Case {
  const char* name;
  int64_t layers, size, samples;
};
const Case kCases[] = {{"mlp", 2, 64, 10000}, {"deep_chain", 40, 4, 1000}};

netjac::test::NetDefinition chain(const Case& c) {
  netjac::test::NetDefinition s;
  s.inputSizes = {4};
  s.layers.resize(static_cast<size_t>(c.layers));
  for (auto& l : s.layers) l.size = c.size, l.transferKind = 13;
  s.layers.back().size = 1, s.layers.back().transferKind = 7;
  s.inputWeights.resize(1);
  for (int64_t l = 1; l < c.layers; ++l) {
    netjac::test::NetLayerWeight w;
    w.layer = l, w.source = l - 1;
    s.layerWeights.push_back(w);
  }
  s.outputs.resize(1);
  s.outputs[0].layer = c.layers - 1;
  return s;
}

// The fifteen inputs of a case's call, drawn in [-0.5, 0.5) from seed 1, blocks of 256.
struct Inputs {
  netjac::test::NetBlocks blocks;
  netjac::bench::CallInputs a;
  explicit Inputs(const Case& c)
      : blocks(netjac::test::assemble(chain(c))),
        a(blocks,
          netjac::bench::drawCall(blocks, c.samples, netjac::bench::Draw(1, -0.5, 0.5)),
          static_cast<double>(c.samples),
          1.0,
          256) {}
};

void BM_Check(benchmark::State& state) {
  const Inputs in(kCases[state.range(0)]);
  for (auto _ : state) {
    netjac::CallArguments args;
    netjac::Status status;
    if (!netjac::decodeArguments(15, in.a.data(), args, status)) {
      state.SkipWithError(status.message);
      return;
    }
    benchmark::DoNotOptimize(args.numParams);
  }
  state.SetLabel(kCases[state.range(0)].name);
}

void BM_Call(benchmark::State& state) {
  const Inputs in(kCases[state.range(0)]);
  for (auto _ : state) {
    nj_array* out[4] = {};
    if (nj_call(4, out, 15, in.a.data()) != NJ_OK) {
      state.SkipWithError(nj_last_error_message());
      return;
    }
    for (nj_array* x : out) nj_free(x);
  }
  state.SetLabel(kCases[state.range(0)].name);
}

BENCHMARK(BM_Check)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Call)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

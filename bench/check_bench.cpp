// The cost of checking a call against its arrays, as a ratio to the whole call: the check
// walks the description once and never the samples, so it should vanish beside the
// evaluation. Networks: the benchmark MLP (a small description, many samples) and a deep
// chain of small layers (a long description, few samples), the check's worst relative case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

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

struct Inputs {
  std::vector<nj_array*> a;
  explicit Inputs(const Case& c) {
    const netjac::test::NetBlocks b = netjac::test::assemble(chain(c));
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    auto column = [&](int64_t n, bool random) {
      std::vector<double> v(static_cast<size_t>(n), 1.0);
      if (random)
        for (double& x : v) x = u(rng);
      return nj_double_from(n, 1, v.data());
    };
    nj_array* desc = nj_struct(1);
    nj_set_field(desc,
                 0,
                 "long",
                 nj_int64_from(static_cast<int64_t>(b.longHints.size()), 1, b.longHints.data()));
    nj_set_field(desc, 0, "double", nj_double_matrix(0, 0));
    const int64_t B = 256;
    a = {column(b.numParams, true),
         nj_double_matrix(0, 0),
         nj_double_matrix(0, 0),
         column(4 * c.samples, true),
         nj_double_matrix(0, 0),
         nj_double_matrix(0, 0),
         column(c.samples, true),
         nj_double_matrix(0, 0),
         column(c.samples, false),
         nj_double_scalar(static_cast<double>(c.samples)),
         nj_double_scalar(1.0),
         nj_double_scalar(1.0),
         desc,
         nj_double_matrix(nj_workspace_size(desc, B), 1),
         nj_double_scalar(static_cast<double>(B))};
  }
  ~Inputs() {
    for (nj_array* x : a) nj_free(x);
  }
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

// Time of a whole call against the time of its two BLAS products alone (je += J e and
// jj += J J^T per output element and block, on matrices of the same shapes): the ratio
// shows how close the engine comes to its floor. Networks: one tanh hidden layer of H
// neurons between R = 4 inputs and one linear output, Q = 2000 samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/blas.h"
#include "netjac/host.h"
#include "support/network.h"

namespace {

constexpr int64_t kInputs = 4;
constexpr int64_t kSamples = 2000;

struct Problem {
  netjac::test::NetBlocks blocks;
  std::vector<nj_array*> inputs;
  ~Problem() {
    for (nj_array* a : inputs) nj_free(a);
  }
};

netjac::test::NetSpec mlp(int64_t hidden) {
  netjac::test::NetSpec s;
  s.inputSizes = {kInputs};
  s.layers.resize(2);
  s.layers[0].size = hidden, s.layers[0].transferKind = 13;
  s.layers[1].size = 1;
  s.inputWeights.resize(1);
  s.layerWeights.resize(1);
  s.layerWeights[0].layer = 1;
  s.outputs.resize(1);
  s.outputs[0].layer = 1;
  return s;
}

nj_array* column(const std::vector<double>& v) {
  return nj_double_from(static_cast<int64_t>(v.size()), 1, v.data());
}

void makeProblem(Problem& p, int64_t hidden, int64_t blockSize) {
  p.blocks = netjac::test::assemble(mlp(hidden));
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto draw = [&](int64_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
  };
  nj_array* desc = nj_struct(1);
  const auto& lh = p.blocks.longHints;
  const auto& dh = p.blocks.doubleHints;
  nj_set_field(desc, 0, "long", nj_int64_from(static_cast<int64_t>(lh.size()), 1, lh.data()));
  nj_set_field(desc, 0, "double", nj_double_from(static_cast<int64_t>(dh.size()), 1, dh.data()));
  const int64_t ws = nj_workspace_size(desc, blockSize);
  p.inputs = {column(draw(p.blocks.numParams)),
              nj_double_matrix(0, 0),
              nj_double_matrix(0, 0),
              column(draw(kInputs * kSamples)),
              nj_double_matrix(0, 0),
              nj_double_matrix(0, 0),
              column(draw(kSamples)),
              nj_double_matrix(0, 0),
              column(std::vector<double>(kSamples, 1.0)),
              nj_double_scalar(static_cast<double>(kSamples)),
              nj_double_scalar(1.0),
              nj_double_scalar(1.0),
              desc,
              nj_double_matrix(ws, 1),
              nj_double_scalar(static_cast<double>(blockSize))};
}

void BM_Call(benchmark::State& state) {
  Problem p;
  makeProblem(p, state.range(0), state.range(1));
  for (auto _ : state) {
    nj_array* out[4] = {};
    if (nj_call(4, out, 15, p.inputs.data()) != NJ_OK) {
      state.SkipWithError(nj_last_error_message());
      return;
    }
    benchmark::DoNotOptimize(nj_double_data(out[1]));
    for (nj_array* a : out) nj_free(a);
  }
  state.counters["params"] = static_cast<double>(p.blocks.numParams);
}

void BM_Products(benchmark::State& state) {
  const int64_t N = netjac::test::assemble(mlp(state.range(0))).numParams;
  const int64_t B = state.range(1);
  std::vector<double> J(N * B, 0.5), e(B, 0.25), je(N), jj(N * N);
  for (auto _ : state) {
    for (int64_t start = 0; start < kSamples; start += B) {
      const int64_t I = std::min(start + B, kSamples) - start;
      netjac::dgemm('N', 'N', N, 1, I, 1.0, J.data(), N, e.data(), I, 1.0, je.data(), N);
      netjac::dgemm('N', 'T', N, N, I, 1.0, J.data(), N, J.data(), N, 1.0, jj.data(), N);
    }
    benchmark::DoNotOptimize(jj.data());
  }
  state.counters["params"] = static_cast<double>(N);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int64_t hidden : {8, 64, 512})
    for (int64_t blockSize : {int64_t{1}, int64_t{16}, int64_t{64}, int64_t{256}, kSamples})
      b->Args({hidden, blockSize});
  b->ArgNames({"hidden", "block"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Call)->Apply(shapes);
BENCHMARK(BM_Products)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();

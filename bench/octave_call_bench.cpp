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
#include <map>
#include <random>
#include <string>
#include <vector>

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

netjac::test::NetDefinition mlp(int64_t hidden) {
  netjac::test::NetDefinition s;
  s.inputSizes = {4};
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

// One problem as both hosts' arrays, holding the same numbers.
struct Problem {
  std::vector<nj_array*> inputs;
  octave_value_list args;
  int64_t workspace = 0;
  explicit Problem(const Case& c) {
    const netjac::test::NetBlocks blocks = netjac::test::assemble(mlp(c.hidden));
    const auto& lh = blocks.longHints;
    const auto& dh = blocks.doubleHints;
    nj_array* desc = nj_struct(1);
    nj_set_field(desc, 0, "long", nj_int64_from(static_cast<int64_t>(lh.size()), 1, lh.data()));
    nj_set_field(desc, 0, "double", nj_double_from(static_cast<int64_t>(dh.size()), 1, dh.data()));
    const int64_t perSample = nj_workspace_size(desc, 2) - nj_workspace_size(desc, 1);
    const int64_t fixed = nj_workspace_size(desc, 1) - perSample;
    const int64_t b = (c.workspaceDoubles - fixed) / perSample;
    const int64_t q = b * c.blocks;
    workspace = nj_workspace_size(desc, b);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto draw = [&](int64_t n) {
      std::vector<double> v(static_cast<size_t>(n));
      for (double& x : v) x = u(rng);
      return v;
    };
    const std::vector<double> params = draw(blocks.numParams), x = draw(4 * q), t = draw(q),
                              ones(static_cast<size_t>(q), 1.0);
    auto column = [](const std::vector<double>& v) {
      return nj_double_from(static_cast<int64_t>(v.size()), 1, v.data());
    };
    inputs = {column(params),
              nj_double_matrix(0, 0),
              nj_double_matrix(0, 0),
              nj_double_from(4, q, x.data()),
              nj_double_matrix(0, 0),
              nj_double_matrix(0, 0),
              nj_double_from(1, q, t.data()),
              nj_double_matrix(0, 0),
              nj_double_from(1, q, ones.data()),
              nj_double_scalar(static_cast<double>(q)),
              nj_double_scalar(1.0),
              nj_double_scalar(1.0),
              desc,
              nj_double_matrix(workspace, 1),
              nj_double_scalar(static_cast<double>(b))};

    auto matrix = [](int64_t rows, int64_t columns, const std::vector<double>& v) {
      Matrix m(static_cast<octave_idx_type>(rows), static_cast<octave_idx_type>(columns));
      std::copy(v.begin(), v.end(), m.fortran_vec());
      return m;
    };
    int64NDArray longs(dim_vector(static_cast<octave_idx_type>(lh.size()), 1));
    for (size_t i = 0; i < lh.size(); ++i) longs(static_cast<octave_idx_type>(i)) = lh[i];
    octave_scalar_map d;
    d.assign("long", longs);
    d.assign("double", matrix(static_cast<int64_t>(dh.size()), 1, dh));
    args = ovl(matrix(blocks.numParams, 1, params),
               Matrix(),
               Matrix(),
               matrix(4, q, x),
               Matrix(),
               Matrix(),
               matrix(1, q, t),
               Matrix(),
               matrix(1, q, ones),
               static_cast<double>(q),
               1.0,
               1.0,
               d,
               Matrix(static_cast<octave_idx_type>(workspace), 1, 0.0),
               static_cast<double>(b));
  }
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;
  ~Problem() {
    for (nj_array* a : inputs) nj_free(a);
  }
};

void cCall(benchmark::State& state, const Case& c, bool freshWorkspace) {
  Problem p(c);
  for (auto _ : state) {
    if (freshWorkspace) {
      nj_free(p.inputs[13]);
      p.inputs[13] = nj_double_matrix(p.workspace, 1);
    }
    nj_array* out[4] = {};
    if (nj_call(4, out, 15, p.inputs.data()) != NJ_OK) {
      state.SkipWithError(nj_last_error_message());
      return;
    }
    benchmark::DoNotOptimize(nj_double_data(out[1]));
    for (nj_array* a : out) nj_free(a);
  }
  state.counters["workspaceMB"] = static_cast<double>(p.workspace) * 8 / (1 << 20);
}

void octaveCall(benchmark::State& state, const Case& c) {
  Problem p(c);
  for (auto _ : state) {
    const octave_value_list out = octave::feval("netjac", p.args, 4);
    benchmark::DoNotOptimize(out(1).array_value().data());
  }
  state.counters["workspaceMB"] = static_cast<double>(p.workspace) * 8 / (1 << 20);
}

// The fastest repetition of every benchmark, by name: on a shared machine the minimum is the
// figure least disturbed by the others' work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
        std::string name = r.benchmark_name();
        name = name.substr(0, name.find("/real_time"));
        const double t = r.GetAdjustedRealTime();
        auto it = seconds.find(name);
        if (it == seconds.end() || t < it->second) seconds[name] = t;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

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
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios to nj_call with the caller's workspace (fastest repetitions):\n");
  for (const Case& c : kCases) {
    const std::string base = std::string(c.name) + "/";
    const auto call = reporter.seconds.find(base + "nj_call");
    if (call == reporter.seconds.end()) continue;
    for (const char* what : {"octave_netjac", "nj_call_fresh_workspace"}) {
      const auto it = reporter.seconds.find(base + what);
      if (it != reporter.seconds.end())
        std::printf("  %-14s %-24s %.3f\n", c.name, what, it->second / call->second);
    }
  }
  return 0;
}

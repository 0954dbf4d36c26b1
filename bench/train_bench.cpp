// A Levenberg-Marquardt epoch of the trainer against its parts, in one run: the full
// evaluation (je, jj and the sums), the sums-only evaluation of a trial, the damped Cholesky
// solve threaded and on one thread, one epoch (past the first two, where mu has settled; the
// first epochs from a fresh start raise mu and solve several times), and three epochs from the
// start as `netjac train --epochs 3` runs them. At the end a table of ratios. The network has
// 20 inputs, 200 tanh neurons and 5 linear outputs (5205 parameters); 4000 static samples.
//
//   netjac_train_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "lm.h"
#include "module_call.h"
#include "network_setup.h"

namespace netjac::train {
namespace {

constexpr const char* kNet = R"({
  "inputs": [{"name": "x", "size": 20}],
  "layers": [{"name": "hidden", "size": 200, "transfer": "HyperbolicTangent"},
             {"name": "out", "size": 5, "transfer": "Linear"}],
  "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "out"}],
  "outputs": [{"layer": "out"}]
})";

// Targets from a fixed random teacher: tanh of a linear map plus a sine.
Dataset teacherData() {
  Random r(1);
  std::vector<double> w(100);
  for (double& v : w) v = r.uniform(-1.0, 1.0);
  Dataset d;
  d.inputRows = 20;
  d.outputRows = 5;
  d.numSamples = 4000;
  d.numTimeSteps = 1;
  for (int i = 0; i < 4000; ++i) {
    double x[20];
    for (double& v : x) v = r.uniform(-1.0, 1.0);
    d.inputData.insert(d.inputData.end(), x, x + 20);
    for (int o = 0; o < 5; ++o) {
      double a = 0.0;
      for (int k = 0; k < 20; ++k) a += w[static_cast<size_t>(o * 20 + k) % 100] * x[k];
      d.targets.push_back(std::tanh(a) + 0.1 * std::sin(3.0 * x[o]));
    }
  }
  return d;
}

struct Fixture {
  Dataset data;
  builder::Network net;
  ModuleCall call;
  std::vector<double> start;
  Evaluation atStart;
  LmProblem problem;
  ThreadedSolver threaded{0};

  Fixture() {
    data = teacherData();
    net = buildOnData(nlohmann::json::parse(kNet), data).net;
    call = prepareCall(net, data, splitMasks(data, Split{}), 3, 0, nj_default_options());
    start = net.initialParams(1);
    problem.full = [this](const std::vector<double>& p) { return evaluateCall(call, p); };
    problem.sums = [this](const std::vector<double>& p) { return evaluateSums(call, p); };
    problem.solver = &threaded;
  }
  const Evaluation& start_evaluation() {
    if (atStart.jj.empty()) atStart = evaluateCall(call, start);
    return atStart;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

void note(benchmark::State& state, const std::string& name, double total) {
  seconds()[name] = total / static_cast<double>(state.iterations());
}

// Runs work once per iteration on the steady clock and notes its seconds per iteration as name.
template <class Work>
void timed(benchmark::State& state, const std::string& name, Work work) {
  double total = 0.0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    work();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  note(state, name, total);
}

void BM_FullEvaluation(benchmark::State& state) {
  Fixture& f = fixture();
  timed(state, "full evaluation", [&] { benchmark::DoNotOptimize(evaluateCall(f.call, f.start)); });
}

void BM_SumsEvaluation(benchmark::State& state) {
  Fixture& f = fixture();
  timed(state, "sums evaluation", [&] { benchmark::DoNotOptimize(evaluateSums(f.call, f.start)); });
}

void BM_Solve(benchmark::State& state) {
  Fixture& f = fixture();
  const Evaluation& e = f.start_evaluation();
  SerialSolver serial;
  Solver& s = state.range(0) ? static_cast<Solver&>(f.threaded) : serial;
  const std::vector<double> shift(e.je.size(), 1e-3);
  std::vector<double> d;
  timed(state, state.range(0) ? "solve, threaded" : "solve, one thread", [&] {
    benchmark::DoNotOptimize(s.solve(e.jj, 1.0, shift, e.je, d));
  });
}

// One epoch past the first two, where mu has settled: its evaluation, trial sums and solves as
// the trainer timed them.
void BM_Epoch(benchmark::State& state) {
  Fixture& f = fixture();
  Settings s;
  s.epochs = 2;
  const LmResult warm = trainLevenbergMarquardt(f.problem, f.start, s);
  s.epochs = 1;
  s.mu = warm.history.back().mu;
  double total = 0.0;
  for (auto _ : state) {
    const LmResult r = trainLevenbergMarquardt(f.problem, warm.params, s);
    const EpochTimes& t = r.history.at(1).times;
    const double epoch = t.evaluation + t.trials + t.solves;
    state.SetIterationTime(epoch);
    total += epoch;
    state.counters["trials"] = static_cast<double>(t.trialCount);
  }
  note(state, "epoch", total);
}

void BM_ThreeEpochs(benchmark::State& state) {
  Fixture& f = fixture();
  Settings s;
  s.epochs = 3;
  timed(state, "train, 3 epochs", [&] {
    benchmark::DoNotOptimize(trainLevenbergMarquardt(f.problem, f.start, s));
  });
}

BENCHMARK(BM_FullEvaluation)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SumsEvaluation)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Solve)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Epoch)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_ThreeEpochs)->Unit(benchmark::kMillisecond)->Iterations(1);

void ratios() {
  const auto& s = seconds();
  auto ratio = [&](const char* what, const char* a, const char* b) {
    if (s.count(a) && s.count(b)) std::printf("  %-42s %8.2f\n", what, s.at(a) / s.at(b));
  };
  std::printf("\nratios (one run):\n");
  ratio("epoch / full evaluation", "epoch", "full evaluation");
  ratio("full evaluation / sums evaluation", "full evaluation", "sums evaluation");
  ratio("solve on one thread / threaded solve", "solve, one thread", "solve, threaded");
  ratio("threaded solve / full evaluation", "solve, threaded", "full evaluation");
  ratio("3 epochs from the start / full evaluation", "train, 3 epochs", "full evaluation");
}

}  // namespace
}  // namespace netjac::train

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  netjac::train::ratios();
  benchmark::Shutdown();
  return 0;
}

// The trainer in one run, with a table of ratios at the end:
// - an epoch against its parts on the 10-50-2 network (652 parameters, 2000 samples) and the
//   20-200-5 one (5205 parameters, 4000 samples): the full evaluation (je, jj and the sums), the
//   sums-only evaluation of a trial, one epoch past the first two (where mu has settled) on the
//   wall clock and in its own timers (--profile's), whose difference is time outside them;
// - the default threads against one thread on whole short trainings of four networks: 2-10-1 on
//   1000 samples, 10-10-1 on 330 samples with Bayesian regularisation, a NARX of 9 delays and
//   10 hidden neurons on 300 time steps with Bayesian regularisation, and 20-200-5 on 4000.
//
//   netjac_train_bench [--benchmark_filter=...]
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
#include "train.h"

namespace netjac::train {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Network {
  const char* name;
  int64_t inputs, hidden, outputs, samples;
  bool bayes;
  int64_t delays;  // above 0: a NARX network on one series of `samples` time steps
  int64_t epochs;  // of the thread comparison
};

const Network kEpochNetworks[] = {{"10-50-2", 10, 50, 2, 2000, false, 0, 0},
                                  {"20-200-5", 20, 200, 5, 4000, false, 0, 0}};
const Network kThreadNetworks[] = {{"2-10-1", 2, 10, 1, 1000, false, 0, 30},
                                   {"10-10-1 bayes", 10, 10, 1, 330, true, 0, 30},
                                   {"NARX 9 delays bayes", 1, 10, 1, 300, true, 9, 30},
                                   {"20-200-5", 20, 200, 5, 4000, false, 0, 2}};

std::string definitionOf(const Network& n) {
  nlohmann::json def;
  def["layers"] = {{{"name", "hidden"}, {"size", n.hidden}, {"transfer", "HyperbolicTangent"}},
                   {{"name", "out"}, {"size", n.outputs}, {"transfer", "Linear"}}};
  def["outputs"] = {{{"layer", "out"}}};
  if (n.delays == 0) {
    def["inputs"] = {{{"name", "x"}, {"size", n.inputs}}};
    def["weights"] = {{{"from", "x"}, {"to", "hidden"}}, {{"from", "hidden"}, {"to", "out"}}};
    return def.dump();
  }
  std::vector<int64_t> delays;
  for (int64_t d = 1; d <= n.delays; ++d) delays.push_back(d);
  def["inputs"] = {{{"name", "u"}, {"size", 1}}, {{"name", "y"}, {"size", n.outputs}}};
  def["weights"] = {{{"from", "u"}, {"to", "hidden"}, {"delays", delays}},
                    {{"from", "y"}, {"to", "hidden"}, {"delays", delays}},
                    {{"from", "hidden"}, {"to", "out"}}};
  return def.dump();
}

// Static data from a fixed random teacher (tanh of a linear map plus a sine), or one series of
// a nonlinear system whose past outputs feed the network's input y.
Dataset dataOf(const Network& n) {
  Random r(1);
  Dataset d;
  d.outputRows = n.outputs;
  if (n.delays > 0) {
    d.inputRows = 1 + n.outputs;
    d.delayStates = n.delays;
    d.numSamples = 1;
    d.numTimeSteps = n.samples;
    double y1 = 0.0, y2 = 0.0, u1 = 0.0;
    for (int64_t slot = 0; slot < n.delays + n.samples; ++slot) {
      const double u = r.uniform(-1.0, 1.0);
      const double y = 0.5 * y1 - 0.2 * y2 + 0.6 * std::tanh(2.0 * u1) + 0.2 * y1 * u1;
      d.inputData.push_back(u);
      d.inputData.push_back(y);
      if (slot >= n.delays) d.targets.push_back(y);
      y2 = y1, y1 = y, u1 = u;
    }
    return d;
  }
  d.inputRows = n.inputs;
  d.numSamples = n.samples;
  d.numTimeSteps = 1;
  std::vector<double> w(static_cast<size_t>(n.inputs * n.outputs));
  for (double& v : w) v = r.uniform(-1.0, 1.0);
  for (int64_t q = 0; q < n.samples; ++q) {
    std::vector<double> x(static_cast<size_t>(n.inputs));
    for (double& v : x) v = r.uniform(-1.0, 1.0);
    d.inputData.insert(d.inputData.end(), x.begin(), x.end());
    for (int64_t o = 0; o < n.outputs; ++o) {
      double a = 0.0;
      for (int64_t k = 0; k < n.inputs; ++k) a += w[static_cast<size_t>(o * n.inputs + k)] * x[k];
      d.targets.push_back(std::tanh(a) +
                          0.1 * std::sin(3.0 * x[static_cast<size_t>(o % n.inputs)]));
    }
  }
  return d;
}

// A network built on its data with one module call of the given evaluation threads.
struct Problem {
  Dataset data;
  builder::Network net;
  ModuleCall call;
  ThreadedSolver solver;
  LmProblem lm;
  Settings settings;

  Problem(const Network& n, int64_t threads) : data(dataOf(n)), solver(threads) {
    net = buildOnData(nlohmann::json::parse(definitionOf(n)), data).net;
    settings.threads = threads;
    if (n.bayes) {
      settings.regularization = Regularization::Bayes;
      settings.regularized = regularizedParams(net, true);
    }
    Split split;
    if (n.bayes) split.fractions = {1.0, 0.0, 0.0};
    nj_options o = nj_default_options();
    o.threads = evaluationThreads(net, data, threads);
    call = prepareCall(net, data, splitMasks(data, split), 3, 0, o);
    lm.full = [this](const std::vector<double>& p) { return evaluateCall(call, p); };
    lm.sums = [this](const std::vector<double>& p) { return evaluateSums(call, p); };
    lm.solver = &solver;
    lm.recycle = [this](Evaluation&& e) { recycle(call, std::move(e)); };
  }
};

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

void note(benchmark::State& state, const std::string& name, double total) {
  seconds()[name] = total / static_cast<double>(state.iterations());
}

Problem& epochProblem(int64_t k) {
  static std::map<int64_t, std::unique_ptr<Problem>> problems;
  auto& p = problems[k];
  if (!p) p = std::make_unique<Problem>(kEpochNetworks[k], 0);
  return *p;
}

// The full evaluation (range(1) 0) or the sums alone (1) at the start.
void BM_Evaluation(benchmark::State& state) {
  Problem& p = epochProblem(state.range(0));
  const bool sums = state.range(1) != 0;
  const std::vector<double> start = p.net.initialParams(1);
  double total = 0.0;
  for (auto _ : state) {
    const Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(sums ? evaluateSums(p.call, start) : evaluateCall(p.call, start));
    total += since(t);
  }
  note(state,
       std::string(kEpochNetworks[state.range(0)].name) +
           (sums ? " sums evaluation" : " full evaluation"),
       total);
}

// One epoch past the first two: its wall time (the call's, less its evaluation at the start)
// and the sum of its timers.
void BM_Epoch(benchmark::State& state) {
  Problem& p = epochProblem(state.range(0));
  Settings s = p.settings;
  s.epochs = 2;
  const LmResult warm = trainLevenbergMarquardt(p.lm, p.net.initialParams(1), s);
  s.epochs = 1;
  s.mu = warm.history.back().mu;
  double wall = 0.0, timed = 0.0;
  for (auto _ : state) {
    const Clock::time_point t = Clock::now();
    const LmResult r = trainLevenbergMarquardt(p.lm, warm.params, s);
    const double all = since(t);
    const EpochTimes& e = r.history.at(1).times;
    const double epoch = all - r.history.at(0).times.evaluation;
    state.SetIterationTime(epoch);
    wall += epoch;
    timed += e.evaluation + e.trials + e.solves;
    state.counters["trials"] = static_cast<double>(e.trialCount);
  }
  const std::string name = kEpochNetworks[state.range(0)].name;
  note(state, name + " epoch", wall);
  note(state, name + " epoch timers", timed);
}

// A short training of network range(0) on the default threads (range(1) 0) or one thread (1).
void BM_Training(benchmark::State& state) {
  const Network& n = kThreadNetworks[state.range(0)];
  Problem p(n, state.range(1) == 0 ? 0 : 1);
  Settings s = p.settings;
  s.epochs = n.epochs;
  const std::vector<double> start = p.net.initialParams(1);
  double total = 0.0;
  for (auto _ : state) {
    const Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(trainLevenbergMarquardt(p.lm, start, s));
    total += since(t);
  }
  note(state,
       std::string(n.name) + (state.range(1) == 0 ? " default threads" : " one thread"),
       total);
}

BENCHMARK(BM_Evaluation)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Epoch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
// One thread and the default alternate, so that a change of the machine's load hits both.
BENCHMARK(BM_Training)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void ratios() {
  const auto& s = seconds();
  auto ratio = [&](const std::string& what, const std::string& a, const std::string& b) {
    if (s.count(a) && s.count(b)) std::printf("  %-58s %8.2f\n", what.c_str(), s.at(a) / s.at(b));
  };
  std::printf("\nratios (one run):\n");
  for (const Network& n : kEpochNetworks) {
    const std::string name = n.name;
    ratio(name + ": epoch / full evaluation", name + " epoch", name + " full evaluation");
    ratio(name + ": epoch / its timers", name + " epoch", name + " epoch timers");
    ratio(name + ": full evaluation / sums evaluation",
          name + " full evaluation",
          name + " sums evaluation");
  }
  for (const Network& n : kThreadNetworks) {
    const std::string name = n.name;
    ratio(name + ": default threads / one thread", name + " default threads", name + " one thread");
  }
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

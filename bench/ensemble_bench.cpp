// Ensembles of small networks: K = 8 members trained side by side (one per thread, the
// trainer's choice for a network whose evaluations take one thread) against the same members
// one after another on the calling thread, on the wall clock, with the ratio table at the end.
// Both run the member training of trainNetwork: its own call and solver per member. Then the
// layouts of the default threads: an ensemble of 5 of a network whose evaluations would take
// several threads, by the trainer's default (side by side, sharing the CPUs), by threads 1,
// and by the former default (one after another on threaded evaluations).
//
//   netjac_ensemble_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ensemble.h"
#include "network_setup.h"
#include "numeric/cpus.h"
#include "train.h"

namespace netjac::train {
namespace {

constexpr int64_t kMembers = 8;

struct Network {
  const char* name;
  int64_t inputs, hidden, samples, epochs, outputs = 1;
};

const Network kNetworks[] = {{"2-10-1 on 1000 samples", 2, 10, 1000, 30},
                             {"4-5-1 on 200 samples", 4, 5, 200, 30},
                             {"10-50-2 on 500 samples", 10, 50, 500, 15, 2}};
constexpr int64_t kLayoutNetwork = 2, kLayoutMembers = 5;

// A network on data from a fixed smooth teacher, its masks, and its member training.
struct Problem {
  Dataset data;
  builder::Network net;
  std::vector<double> masks;
  Settings settings;

  explicit Problem(const Network& n) {
    nlohmann::json def;
    def["inputs"] = {{{"name", "x"}, {"size", n.inputs}}};
    def["layers"] = {{{"name", "h"}, {"size", n.hidden}, {"transfer", "HyperbolicTangent"}},
                     {{"name", "o"}, {"size", n.outputs}, {"transfer", "Linear"}}};
    def["weights"] = {{{"from", "x"}, {"to", "h"}}, {{"from", "h"}, {"to", "o"}}};
    def["outputs"] = {{{"layer", "o"}}};
    Random r(3);
    data.inputRows = n.inputs;
    data.outputRows = n.outputs;
    data.numSamples = n.samples;
    data.numTimeSteps = 1;
    for (int64_t q = 0; q < n.samples; ++q) {
      double a = 0.0;
      for (int64_t k = 0; k < n.inputs; ++k) {
        const double x = r.uniform(-1.0, 1.0);
        data.inputData.push_back(x);
        a += std::sin(static_cast<double>(k + 1) * x);
      }
      for (int64_t o = 0; o < n.outputs; ++o)
        data.targets.push_back(std::tanh(a + static_cast<double>(o)));
    }
    net = buildOnData(def, data).net;
    masks = splitMasks(data, Split{});
    settings.epochs = n.epochs;
  }

  std::vector<LmResult> train(int64_t atOnce,
                              int64_t members = kMembers,
                              int64_t threads = -1) const {
    nj_options o = nj_default_options();
    o.threads = threads >= 0 ? threads : evaluationThreads(net, data, 0);
    const MemberTraining member = [&](const MemberHooks& hooks) {
      ModuleCall call = prepareCall(net, data, masks, 3, 0, o);
      ThreadedSolver solver(0);
      LmProblem p;
      p.full = [&call](const std::vector<double>& x) { return evaluateCall(call, x); };
      p.sums = [&call](const std::vector<double>& x) { return evaluateSums(call, x); };
      p.solver = &solver;
      p.recycle = [&call](Evaluation&& e) { recycle(call, std::move(e)); };
      p.stopRequested = hooks.stopRequested;
      return trainLevenbergMarquardt(
          p, net.initialParams(memberSeed(1, hooks.member)), settings, hooks.onEpoch);
    };
    return trainMembers(members, atOnce, member);
  }
};

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

// range(0): the network; range(1): 1 side by side (the trainer's choice), 0 one after another.
void BM_Members(benchmark::State& state) {
  const Network& n = kNetworks[state.range(0)];
  static std::map<int64_t, std::unique_ptr<Problem>> problems;
  auto& p = problems[state.range(0)];
  if (!p) p = std::make_unique<Problem>(n);
  const bool sideBySide = state.range(1) != 0;
  const int64_t atOnce = sideBySide ? membersAtOnce(kMembers, p->net, p->data, 0) : 1;
  double total = 0.0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p->train(atOnce));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  seconds()[std::string(n.name) + (sideBySide ? " side by side" : " one after another")] =
      total / static_cast<double>(state.iterations());
  state.counters["atOnce"] = static_cast<double>(atOnce);
}
BENCHMARK(BM_Members)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

const char* const kLayouts[] = {"threads 1", "default", "former default"};

// range(0): 0 threads 1 (one after another, one thread), 1 the default (members side by side,
// each on memberEvaluationThreads), 2 the former default (one after another, each evaluation
// on the threads its work keeps busy).
void BM_Layouts(benchmark::State& state) {
  static Problem p(kNetworks[kLayoutNetwork]);
  const int64_t k = kLayoutMembers;
  int64_t atOnce = 1, threads = 1;
  if (state.range(0) == 1) {
    atOnce = membersAtOnce(k, p.net, p.data, 0);
    threads = memberEvaluationThreads(k, p.net, p.data, 0);
  } else if (state.range(0) == 2) {
    threads = evaluationThreads(p.net, p.data, 0);
    if (threads == 1) atOnce = std::min(k, usableCpus());
  }
  double total = 0.0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p.train(atOnce, k, threads));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  seconds()[kLayouts[state.range(0)]] = total / static_cast<double>(state.iterations());
  state.counters["atOnce"] = static_cast<double>(atOnce);
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_Layouts)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace netjac::train

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto& s = netjac::train::seconds();
  std::printf("\n%lld members on %lld usable CPUs: one after another / side by side (wall time)\n",
              static_cast<long long>(netjac::train::kMembers),
              static_cast<long long>(netjac::usableCpus()));
  for (const netjac::train::Network& n : netjac::train::kNetworks) {
    if (&n == &netjac::train::kNetworks[netjac::train::kLayoutNetwork]) continue;
    const auto a = s.find(std::string(n.name) + " one after another");
    const auto b = s.find(std::string(n.name) + " side by side");
    if (a != s.end() && b != s.end())
      std::printf("  %-24s %6.2fx  (%.1f ms against %.1f ms)\n",
                  n.name,
                  a->second / b->second,
                  1e3 * a->second,
                  1e3 * b->second);
  }
  const auto one = s.find("threads 1"), chosen = s.find("default"),
             former = s.find("former default");
  if (one != s.end() && chosen != s.end() && former != s.end())
    std::printf("%lld members of %s: default / threads 1 %.2fx, former default / default %.2fx\n",
                static_cast<long long>(netjac::train::kLayoutMembers),
                netjac::train::kNetworks[netjac::train::kLayoutNetwork].name,
                chosen->second / one->second,
                former->second / chosen->second);
  benchmark::Shutdown();
  return 0;
}

// Ensembles of small networks: K = 8 members trained side by side (one per thread, the
// trainer's choice for a network whose evaluations take one thread) against the same members
// one after another on the calling thread, on the wall clock, with the ratio table at the end.
// Both run the member training of trainNetwork: its own call and solver per member.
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
  int64_t inputs, hidden, samples, epochs;
};

const Network kNetworks[] = {{"2-10-1 on 1000 samples", 2, 10, 1000, 30},
                             {"4-5-1 on 200 samples", 4, 5, 200, 30}};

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
                     {{"name", "o"}, {"size", 1}, {"transfer", "Linear"}}};
    def["weights"] = {{{"from", "x"}, {"to", "h"}}, {{"from", "h"}, {"to", "o"}}};
    def["outputs"] = {{{"layer", "o"}}};
    Random r(3);
    data.inputRows = n.inputs;
    data.outputRows = 1;
    data.numSamples = n.samples;
    data.numTimeSteps = 1;
    for (int64_t q = 0; q < n.samples; ++q) {
      double a = 0.0;
      for (int64_t k = 0; k < n.inputs; ++k) {
        const double x = r.uniform(-1.0, 1.0);
        data.inputData.push_back(x);
        a += std::sin(static_cast<double>(k + 1) * x);
      }
      data.targets.push_back(std::tanh(a));
    }
    net = buildOnData(def, data).net;
    masks = splitMasks(data, Split{});
    settings.epochs = n.epochs;
  }

  std::vector<LmResult> train(int64_t atOnce) const {
    nj_options o = nj_default_options();
    o.threads = evaluationThreads(net, data, 0);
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
    return trainMembers(kMembers, atOnce, member);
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
    const auto a = s.find(std::string(n.name) + " one after another");
    const auto b = s.find(std::string(n.name) + " side by side");
    if (a != s.end() && b != s.end())
      std::printf("  %-24s %6.2fx  (%.1f ms against %.1f ms)\n",
                  n.name,
                  a->second / b->second,
                  1e3 * a->second,
                  1e3 * b->second);
  }
  benchmark::Shutdown();
  return 0;
}

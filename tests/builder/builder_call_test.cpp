// Networks described by the builder, evaluated by whole calls of the module: the hand-built
// descriptions of the earlier tests come out word for word, and a network that uses every
// definition feature gives the perfs, counts, je and jj of a plain reference (a sample-by-sample
// evaluation written from the formulas, with central differences for the Jacobian).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "netjac/builder.hpp"
#include "support/fixtures.h"
#include "transfer/transfer.h"

namespace netjac::test {
namespace {

using builder::Matrix;
using builder::Network;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BuilderCall, ReproducesTheLinearNeuronWordForWord) {
  const Network n = builder::build(R"({
    "inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "y", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "y", "kind": "DotProduct", "delays": [0]}],
    "outputs": [{"layer": "y"}]
  })");
  EXPECT_EQ(n.longHints, linearNeuronHints());
  EXPECT_TRUE(n.doubleHints.empty());
  ASSERT_EQ(n.params.size(), 2u);
  EXPECT_EQ(n.params[0].name, "weight x->y");
  EXPECT_EQ(n.params[1].name, "bias y");
}

// Every feature at once: two inputs, delays (a copied list and a single in-place delay), a
// layer order that is not the simulation order, a product layer with a distance weight, a
// weight that is not learned, a layer without bias, fitted and explicit processing chains
// that change the row count, error scales, per-output per-sample error weights and two masks.
const char* kEverything = R"({
  "inputs": [{"name": "x", "size": 2, "range": [-2, 2]}, {"name": "u", "size": 1}],
  "layers": [
    {"name": "o", "transfer": "Linear"},
    {"name": "h", "size": 3, "transfer": "HyperbolicTangent"},
    {"name": "p", "transfer": "Logistic", "bias": false},
    {"name": "r", "size": 2, "transfer": "Gaussian", "netInput": "Product"}
  ],
  "weights": [
    {"from": "x", "to": "h", "delays": [0, 2]},
    {"from": "u", "to": "h", "delays": [1]},
    {"from": "h", "to": "o"},
    {"from": "x", "to": "o", "learn": false},
    {"from": "h", "to": "p"},
    {"from": "x", "to": "r", "kind": "EuclideanDistance"}
  ],
  "outputs": [
    {"layer": "o", "size": 2, "errorScale": [1.0, 0.5], "errorWeightsPerElement": true,
     "steps": [{"kind": "AffineRescaleA", "fit": {"min": -1, "max": 1}}]},
    {"layer": "p", "size": 3,
     "steps": [{"kind": "RemovedRowsConstant", "fit": true},
               {"kind": "AffineRescaleB", "fit": {"mean": 0.5, "deviation": 0.2}}]},
    {"layer": "r", "size": 3,
     "steps": [{"kind": "LinearTransform", "reverse": [[1, 0], [0.5, 0.5], [0, -1]]}]}
  ],
  "errorWeights": {"layout": "perOutput", "samples": 5, "timeSteps": 1}
})";

constexpr int64_t kQ = 5, kT = 3;

double transfer(int64_t kind, double n) {
  switch (kind) {
    case Linear:
      return n;
    case HyperbolicTangent:
      return std::tanh(n);
    case Logistic:
      return 1.0 / (1.0 + std::exp(-n));
    case Gaussian:
      return std::exp(-n * n);
  }
  ADD_FAILURE() << "reference lacks transfer kind " << kind;
  return 0;
}

struct RefWeight {
  std::string from, to;
  bool fromInput;
  std::vector<int64_t> delays;
  bool distance;
};

// The topology as the test reads it from the definition above, independent of the builder.
const std::vector<RefWeight> kRefWeights = {
    {"x", "h", true, {0, 2}, false},
    {"u", "h", true, {1}, false},
    {"h", "o", false, {}, false},
    {"x", "o", true, {0}, false},
    {"h", "p", false, {}, false},
    {"x", "r", true, {0}, true},
};

struct Reference {
  const Network& net;
  std::vector<double> inputData, targets, errorWeights, masks;
  int64_t delayStates = 2;

  std::map<std::string, int64_t> blockOffset() const {
    std::map<std::string, int64_t> m;
    for (const auto& b : net.params) m[b.name] = b.offset;
    return m;
  }

  // Output of layer `name` at time step t for sample q.
  std::vector<double> layerOut(const std::string& name,
                               int64_t t,
                               int64_t q,
                               const std::vector<double>& p,
                               std::map<std::string, std::vector<double>>& memo) const {
    if (memo.count(name)) return memo[name];
    const auto offsets = blockOffset();
    const int64_t l =
        std::find(net.layerNames.begin(), net.layerNames.end(), name) - net.layerNames.begin();
    const int64_t s = net.layerSizes[static_cast<size_t>(l)];
    const bool product = name == "r";
    std::vector<double> n(static_cast<size_t>(s), product ? 1.0 : 0.0);
    if (offsets.count("bias " + name))
      for (int64_t j = 0; j < s; ++j)
        n[static_cast<size_t>(j)] = p[static_cast<size_t>(offsets.at("bias " + name) + j)];
    for (const RefWeight& w : kRefWeights) {
      if (w.to != name) continue;
      std::vector<double> in;
      if (w.fromInput) {
        const int64_t row = w.from == "x" ? 0 : 2, size = w.from == "x" ? 2 : 1;
        for (int64_t d : w.delays)
          for (int64_t r = 0; r < size; ++r)
            in.push_back(
                inputData[static_cast<size_t>(((delayStates - d + t) * kQ + q) * 3 + row + r)]);
      } else {
        in = layerOut(w.from, t, q, p, memo);
      }
      const double* W = p.data() + offsets.at("weight " + w.from + "->" + name);
      const int64_t rIn = static_cast<int64_t>(in.size());
      for (int64_t j = 0; j < s; ++j) {
        double z = 0;
        for (int64_t k = 0; k < rIn; ++k) {
          const double wk = W[j + s * k];
          z += w.distance ? (wk - in[static_cast<size_t>(k)]) * (wk - in[static_cast<size_t>(k)])
                          : wk * in[static_cast<size_t>(k)];
        }
        if (w.distance) z = std::sqrt(z);
        n[static_cast<size_t>(j)] =
            product ? n[static_cast<size_t>(j)] * z : n[static_cast<size_t>(j)] + z;
      }
    }
    std::vector<double> a;
    for (double v : n) a.push_back(transfer(net.layerTransferKinds[static_cast<size_t>(l)], v));
    return memo[name] = a;
  }

  // Every error term (outputs, elements, time steps, samples), zero where mask 0 excludes it.
  std::vector<double> errors(const std::vector<double>& p,
                             std::vector<double>* perfs,
                             std::vector<double>* counts) const {
    std::vector<double> e;
    const int64_t rows = net.outputRows;
    for (int64_t t = 0; t < kT; ++t)
      for (int64_t q = 0; q < kQ; ++q) {
        std::map<std::string, std::vector<double>> memo;
        for (size_t o = 0; o < net.outputs.size(); ++o) {
          const auto& out = net.outputs[o];
          const std::vector<double> a = layerOut(out.layer, t, q, p, memo);
          Matrix y{static_cast<int64_t>(a.size()), 1, a};
          for (size_t s = out.steps.size(); s-- > 0;) y = builder::applyReverse(out.steps[s], y);
          for (int64_t el = 0; el < out.size; ++el) {
            const int64_t row = out.targetRowOffset + el, column = t * kQ + q;
            const double f = o == 0 ? (el == 0 ? 1.0 : 0.5) : 1.0;
            // Per-output groups: the first output per element, the others one weight each.
            const double ew =
                errorWeights[static_cast<size_t>(q * rows + (o == 0 ? row : out.targetRowOffset))];
            const double err = std::sqrt(ew) * f *
                               (targets[static_cast<size_t>(column * rows + row)] -
                                y.values[static_cast<size_t>(el)]);
            bool excluded = false;
            for (int64_t g = 1; g >= 0; --g) {
              const double v =
                  masks[static_cast<size_t>(g * rows * kT * kQ + column * rows + row)] * err * err;
              if (std::isnan(v)) {
                excluded = excluded || g == 0;
              } else if (perfs) {
                (*perfs)[static_cast<size_t>(g)] += v;
                (*counts)[static_cast<size_t>(g)] += 1;
              }
            }
            e.push_back(excluded ? 0.0 : err);
          }
        }
      }
    return e;
  }
};

TEST(BuilderCall, EveryFeatureMatchesAPlainReference) {
  // Targets: output o (2 rows), p (3 rows, the middle one constant), r (3 rows).
  Matrix targets{8, kT * kQ, {}};
  for (int64_t c = 0; c < kT * kQ; ++c) {
    const double s = static_cast<double>(c);
    targets.values.insert(targets.values.end(),
                          {std::sin(s),
                           2 * std::cos(s),
                           0.2 + 0.05 * s,
                           4.0,
                           0.9 - 0.04 * s,
                           0.3 * std::sin(2 * s),
                           0.1 * s - 0.5,
                           std::cos(3 * s)});
  }
  targets.at(5, 7) = kNaN;  // an unknown target: no mask counts it, the Jacobian skips it
  const Network n = builder::build(kEverything, &targets);
  ASSERT_EQ(n.layerSizes, (std::vector<int64_t>{2, 3, 2, 2}));
  EXPECT_EQ(n.simulationOrder, (std::vector<int64_t>{1, 0, 2, 3}));
  EXPECT_EQ(n.errorWeightRows, 8);
  EXPECT_EQ(n.errorWeightColumns, kQ);

  Reference ref{n, {}, targets.values, {}, {}};
  for (int64_t k = 0; k < 3 * (2 + kT) * kQ; ++k)
    ref.inputData.push_back(std::sin(0.7 * static_cast<double>(k)) * 1.5);
  for (int64_t k = 0; k < 8 * kQ; ++k)
    ref.errorWeights.push_back(0.5 + 0.1 * static_cast<double>(k % 7));
  ref.masks.assign(static_cast<size_t>(2 * 8 * kT * kQ), 1.0);
  ref.masks[static_cast<size_t>(8 * kT * kQ + 3 * 8 + 1)] = kNaN;  // mask 1 only
  ref.masks[static_cast<size_t>(4 * 8 + 6)] = 0.5;

  const std::vector<double> params = n.initialParams(11);
  std::vector<double> perfs(2, 0.0), counts(2, 0.0);
  const std::vector<double> err = ref.errors(params, &perfs, &counts);
  std::vector<double> jac = centralJacobian(
      [&](const std::vector<double>& p) { return ref.errors(p, nullptr, nullptr); }, params);
  const int64_t terms = static_cast<int64_t>(err.size()), N = n.numParams;
  for (const auto& b : n.params)  // a weight that is not learned has no Jacobian rows
    if (!b.learn)
      for (int64_t k = b.offset; k < b.offset + b.count; ++k)
        for (int64_t i = 0; i < terms; ++i) jac[static_cast<size_t>(i + terms * k)] = 0.0;
  const std::vector<double> je = transposeTimes(jac, terms, err);
  std::vector<double> jj(static_cast<size_t>(N * N), 0.0);
  for (int64_t a = 0; a < N; ++a)
    for (int64_t b = 0; b < N; ++b)
      for (int64_t i = 0; i < terms; ++i)
        jj[static_cast<size_t>(a + N * b)] +=
            jac[static_cast<size_t>(i + terms * a)] * jac[static_cast<size_t>(i + terms * b)];

  for (double blockSize : {2.0, 5.0}) {
    SCOPED_TRACE(blockSize);
    Call call;
    call.params = params;
    call.inputData = ref.inputData;
    call.targets = targets.values;
    call.errorWeights = ref.errorWeights;
    call.masks = ref.masks;
    call.numSamples = kQ, call.numTimeSteps = kT, call.numMasks = 2, call.blockSize = blockSize;
    call.longHints = n.longHints;
    call.doubleHints = n.doubleHints;
    call.workspaceSize = n.workspaceSize(static_cast<int64_t>(blockSize));
    const Result r = run(call);
    ASSERT_TRUE(r.ok) << r.errorId << ": " << r.errorMessage;
    EXPECT_TRUE(near(r.perfs, perfs, 1e-12));
    EXPECT_EQ(r.counts, counts);
    EXPECT_TRUE(near(r.je, je, 1e-6, 1e-8));
    EXPECT_TRUE(near(r.jj, jj, 1e-6, 1e-8));
  }
}

}  // namespace
}  // namespace netjac::test

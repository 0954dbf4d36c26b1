// Grouped Bayesian regularisation on a small real data set: the alphas of each group settle at
// their own fixed point, checked against the evidence formulas from an independent Hessian, and
// without the group scale the runaway of a near-linear hidden layer comes back.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <vector>

#include "module_call.h"
#include "network_setup.h"
#include "train.h"

namespace netjac::train {
namespace {

// The 32 council areas of statsmodels' `scotland` data set: the share voting yes (the target),
// then council tax, female unemployment, standardised mortality, labour-force participation,
// GDP per head, the share of children and council tax times female unemployment.
constexpr double kScotland[32][8] = {
    {60.3, 712, 21, 105, 82.4, 13566, 12.3, 14952},
    {52.3, 643, 26.5, 97, 80.2, 13566, 15.3, 17039.5},
    {53.4, 679, 28.3, 113, 86.3, 9611, 13.9, 19215.7},
    {57, 801, 27.1, 109, 80.4, 9483, 13.6, 21707.1},
    {68.7, 753, 22, 115, 64.7, 9265, 14.6, 16566},
    {48.8, 714, 24.3, 107, 79, 9555, 13.8, 17350.2},
    {65.5, 920, 21.2, 118, 72.2, 9611, 13.3, 19504},
    {70.5, 779, 20.5, 114, 75.2, 9483, 14.5, 15969.5},
    {59.1, 771, 23.2, 102, 81.1, 9483, 14.2, 17887.2},
    {62.7, 724, 20.5, 112, 80.3, 12656, 13.7, 14842},
    {51.6, 682, 23.8, 96, 83, 9483, 14.6, 16231.6},
    {62, 837, 22.1, 111, 74.5, 12656, 11.6, 18497.7},
    {68.4, 599, 19.9, 117, 83.8, 8298, 15.1, 11920.1},
    {69.2, 680, 21.5, 121, 77.6, 9265, 13.7, 14620},
    {64.7, 747, 22.5, 109, 77.9, 8314, 14.4, 16807.5},
    {75, 982, 19.4, 137, 65.3, 9483, 13.3, 19050.8},
    {62.1, 719, 25.9, 109, 80.9, 8298, 14.9, 18622.1},
    {67.2, 831, 18.5, 138, 80.2, 9483, 14.6, 15373.5},
    {67.7, 858, 19.4, 119, 84.8, 12656, 14.3, 16645.2},
    {52.7, 652, 27.2, 108, 86.4, 13566, 14.6, 17734.4},
    {65.7, 718, 23.7, 115, 73.5, 9483, 15, 17016.6},
    {72.2, 787, 20.8, 126, 74.7, 9483, 14.9, 16369.6},
    {47.4, 515, 26.8, 106, 87.8, 8298, 15.3, 13802},
    {51.3, 732, 23, 103, 86.6, 9611, 13.8, 16836},
    {63.6, 783, 20.5, 125, 78.5, 9483, 14.1, 16051.5},
    {50.7, 612, 23.7, 100, 80.6, 9033, 13.3, 14504.4},
    {51.6, 486, 23.2, 117, 84.8, 8298, 15.9, 11275.2},
    {56.2, 765, 23.6, 105, 79.2, 9483, 13.7, 18054},
    {67.6, 793, 21.7, 125, 78.4, 9483, 14.5, 17208.1},
    {58.9, 776, 23, 110, 77.2, 9265, 13.6, 17848},
    {74.7, 978, 19.3, 130, 71.5, 9483, 15.3, 18875.4},
    {67.3, 792, 21.2, 126, 82.2, 12656, 15.1, 16790.4},
};

constexpr const char* kNet = R"({
  "inputs": [{"name": "x", "size": 7}],
  "layers": [{"name": "h", "size": 10, "transfer": "HyperbolicTangent"},
             {"name": "o", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
  "outputs": [{"layer": "o"}]
})";

TrainRequest scotlandRequest() {
  TrainRequest r;
  r.definition = kNet;
  r.data.numSamples = 32;
  for (const auto& row : kScotland) {
    r.data.inputData.insert(r.data.inputData.end(), row + 1, row + 8);
    r.data.targets.push_back(row[0]);
  }
  r.settings.regularization = Regularization::Bayes;
  r.settings.epochs = 3000;
  r.settings.threads = 1;
  return r;
}

double largest(const std::vector<double>& p) {
  double m = 0.0;
  for (double x : p) m = std::max(m, std::abs(x));
  return m;
}

TEST(BayesGroups, SettleOnARealSetAtEachGroupsFixedPoint) {
  const TrainRequest request = scotlandRequest();
  const TrainOutcome t = trainNetwork(request);
  ASSERT_TRUE(t.ok()) << t.failure.message;
  const LmResult& r = t.result;
  EXPECT_EQ(r.stop, StopReason::Regularization);
  EXPECT_LT(largest(r.params), 1e3);
  const BayesState& b = r.history.back().regularization;
  const std::vector<int64_t> groups = paramGroups(t.net);
  const size_t numGroups = b.alphas.size();
  ASSERT_EQ(numGroups, 3u);  // input weights, layer weights, biases

  // The Hessian's Gauss-Newton part at the kept parameters, from a call of its own.
  Dataset data;
  data.inputRows = 7;
  data.outputRows = 1;
  data.numSamples = 32;
  data.numTimeSteps = 1;
  data.inputData = request.data.inputData;
  data.targets = request.data.targets;
  processInputs(t.net, data);  // the inputs as the module reads them
  ModuleCall call = prepareCall(t.net, data, t.masks, 3, 0, nj_default_options());
  const Evaluation e = evaluateCall(call, r.params);
  const auto n = static_cast<Eigen::Index>(r.params.size());
  Eigen::MatrixXd A = b.beta * Eigen::Map<const Eigen::MatrixXd>(e.jj.data(), n, n);
  for (Eigen::Index k = 0; k < n; ++k) A(k, k) += b.alphas[static_cast<size_t>(groups[k])];
  const Eigen::MatrixXd inverse = A.inverse();
  const double scale = request.settings.bayesGroupScale;
  double gammaSum = 0.0;
  for (size_t g = 0; g < numGroups; ++g) {
    double size = 0.0, trace = 0.0, ew = 0.0;
    for (Eigen::Index k = 0; k < n; ++k)
      if (static_cast<size_t>(groups[k]) == g) {
        size += 1.0;
        trace += inverse(k, k);
        ew += r.params[static_cast<size_t>(k)] * r.params[static_cast<size_t>(k)];
      }
    const double alpha = b.alphas[g];
    const double gamma = size - alpha * trace;
    gammaSum += gamma;
    EXPECT_NEAR(alpha, gamma / (2.0 * ew + size * scale * scale), 1e-4 * alpha) << "group " << g;
    EXPECT_GT(gamma, 0.0) << "group " << g;
  }
  EXPECT_NEAR(b.gamma, gammaSum, 1e-4 * gammaSum);
  EXPECT_NEAR(b.beta, (32.0 - gammaSum) / (2.0 * e.perfs[0]), 1e-4 * b.beta);
  // The log evidence of the settled fit: A without mu is positive definite there.
  EXPECT_TRUE(std::isfinite(b.logEvidence));
}

TEST(BayesGroups, WithoutTheGroupScaleANearLinearLayerRunsAway) {
  // The former rule alpha_g = gamma_g / (2 E_W,g): the hidden layer's input weights shrink and
  // the output weights grow without end (their product, the linear map, stays), each group's
  // alpha following, until mu reaches its floor and no step helps; nothing settles.
  TrainRequest request = scotlandRequest();
  request.settings.bayesGroupScale = 0.0;
  const TrainOutcome t = trainNetwork(request);
  ASSERT_TRUE(t.ok()) << t.failure.message;
  EXPECT_NE(t.result.stop, StopReason::Regularization);
  EXPECT_GT(largest(t.result.params), 1e6);
  const std::vector<double>& alphas = t.result.history.back().regularization.alphas;
  EXPECT_GT(*std::max_element(alphas.begin(), alphas.end()) /
                *std::min_element(alphas.begin(), alphas.end()),
            1e12);
}

}  // namespace
}  // namespace netjac::train

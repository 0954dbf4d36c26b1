// Bayesian regularisation on small real data sets: the grouped and the single alphas settle at
// their own fixed point, checked against the evidence formulas from an independent Hessian, and
// without the group scale or the spread floor the runaways of a near-linear hidden layer come
// back.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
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

// The US unemployment rate per quarter, 1959 to 2008 (statsmodels' `macrodata`, `unemp`), the
// first 199 quarters: the series is fitted from its last 4 values.
constexpr double kUnemployment[] = {
    5.8, 5.1, 5.3, 5.6, 5.2, 5.2,  5.6,  6.3,  6.8, 7,   6.8, 6.2, 5.6, 5.5, 5.6, 5.5, 5.8, 5.7,
    5.5, 5.6, 5.5, 5.2, 5,   5,    4.9,  4.7,  4.4, 4.1, 3.9, 3.8, 3.8, 3.7, 3.8, 3.8, 3.8, 3.9,
    3.7, 3.5, 3.5, 3.4, 3.4, 3.4,  3.6,  3.6,  4.2, 4.8, 5.2, 5.8, 5.9, 5.9, 6,   6,   5.8, 5.7,
    5.6, 5.3, 5,   4.9, 4.8, 4.8,  5.1,  5.2,  5.6, 6.6, 8.2, 8.9, 8.5, 8.3, 7.7, 7.6, 7.7, 7.8,
    7.5, 7.1, 6.9, 6.6, 6.3, 6,    6,    5.9,  5.9, 5.7, 5.9, 5.9, 6.3, 7.3, 7.7, 7.4, 7.4, 7.4,
    7.4, 8.2, 8.8, 9.4, 9.9, 10.7, 10.4, 10.1, 9.4, 8.5, 7.9, 7.5, 7.4, 7.3, 7.3, 7.3, 7.2, 7,
    7,   7.2, 7,   6.8, 6.6, 6.3,  6,    5.9,  5.7, 5.5, 5.5, 5.3, 5.2, 5.2, 5.3, 5.4, 5.3, 5.3,
    5.7, 6.1, 6.6, 6.8, 6.9, 7.1,  7.4,  7.6,  7.6, 7.4, 7.2, 7.1, 6.8, 6.6, 6.6, 6.2, 6,   5.6,
    5.5, 5.7, 5.7, 5.6, 5.5, 5.5,  5.3,  5.3,  5.2, 5,   4.9, 4.7, 4.6, 4.4, 4.5, 4.4, 4.3, 4.3,
    4.2, 4.1, 4,   3.9, 4,   3.9,  4.2,  4.4,  4.8, 5.5, 5.7, 5.8, 5.7, 5.8, 5.9, 6.2, 6.1, 5.8,
    5.7, 5.6, 5.4, 5.4, 5.3, 5.1,  5,    4.9,  4.7, 4.7, 4.7, 4.4, 4.5, 4.5, 4.7};
constexpr int64_t kLags = 4;

std::string netOf(int64_t inputs) {
  return R"({"inputs": [{"name": "x", "size": )" + std::to_string(inputs) + R"(}],
  "layers": [{"name": "h", "size": 10, "transfer": "HyperbolicTangent"},
             {"name": "o", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
  "outputs": [{"layer": "o"}]})";
}

TrainRequest bayesRequest(int64_t inputs) {
  TrainRequest r;
  r.definition = netOf(inputs);
  r.settings.regularization = Regularization::Bayes;
  r.settings.epochs = 3000;
  r.settings.threads = 1;
  return r;
}

TrainRequest scotlandRequest() {
  TrainRequest r = bayesRequest(7);
  r.data.numSamples = 32;
  for (const auto& row : kScotland) {
    r.data.inputData.insert(r.data.inputData.end(), row + 1, row + 8);
    r.data.targets.push_back(row[0]);
  }
  return r;
}

// The first 80 % of the lagged rows, as bench/accuracy.py trains on them: 159 samples.
TrainRequest unemploymentRequest() {
  TrainRequest r = bayesRequest(kLags);
  const int64_t rows = static_cast<int64_t>(std::size(kUnemployment)) - kLags;
  r.data.numSamples = rows - (rows + 2) / 5;
  for (int64_t t = 0; t < r.data.numSamples; ++t) {
    r.data.inputData.insert(r.data.inputData.end(), kUnemployment + t, kUnemployment + t + kLags);
    r.data.targets.push_back(kUnemployment[t + kLags]);
  }
  r.settings.epochs = 1000;
  r.settings.initSeed = 3;  // one that shows both runaways of the grouped estimate below
  return r;
}

double largest(const std::vector<double>& p) {
  double m = 0.0;
  for (double x : p) m = std::max(m, std::abs(x));
  return m;
}

struct SettleCase {
  const char* name;
  TrainRequest (*request)();
  bool grouped;
};

// Every case settles, stopping on `regularization`, and its last estimate is the fixed point of
// its formulas at the kept parameters, from an independent Hessian: grouped, gamma_g = N_g -
// alpha_g tr_g(A^-1), alpha_g = max(gamma_g / (2 E_W,g + N_g s^2), 1 / S^2), beta = (n - gamma)
// / (2 E_D); with one alpha, gamma = W - alpha tr(A^-1) and alpha = gamma / (2 E_W). On
// unemployment the grouped estimate did not settle before: its output weights grew without
// end (the next test), and with the floor alone it ends in a cycle of two steps that only the
// comparison with two epochs before takes as settled.
TEST(BayesGroups, SettleOnRealSetsAtTheirFixedPoint) {
  const SettleCase cases[] = {{"scotland", scotlandRequest, true},
                              {"scotland", scotlandRequest, false},
                              {"unemployment", unemploymentRequest, true},
                              {"unemployment", unemploymentRequest, false}};
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.grouped ? " grouped" : " single"));
    TrainRequest request = c.request();
    request.settings.bayesGroups = c.grouped;
    const TrainOutcome t = trainNetwork(request);
    ASSERT_TRUE(t.ok()) << t.failure.message;
    const LmResult& r = t.result;
    EXPECT_EQ(r.stop, StopReason::Regularization);
    EXPECT_LT(largest(r.params), 1e3);
    const BayesState& b = r.history.back().regularization;
    const std::vector<int64_t> groups =
        c.grouped ? paramGroups(t.net) : std::vector<int64_t>(r.params.size(), 0);
    const size_t numGroups = c.grouped ? b.alphas.size() : 1;
    if (c.grouped) {
      ASSERT_EQ(numGroups, 3u);  // input weights, layer weights, biases
    }

    // The Hessian's Gauss-Newton part at the kept parameters, from a call of its own.
    Dataset data;
    data.inputRows = t.net.inputRows;
    data.outputRows = 1;
    data.numSamples = request.data.numSamples;
    data.numTimeSteps = 1;
    data.inputData = request.data.inputData;
    data.targets = request.data.targets;
    processInputs(t.net, data);  // the inputs as the module reads them
    ModuleCall call = prepareCall(t.net, data, t.masks, 3, 0, nj_default_options());
    const Evaluation e = evaluateCall(call, r.params);
    const auto n = static_cast<Eigen::Index>(r.params.size());
    auto alphaOf = [&](size_t g) { return c.grouped ? b.alphas[g] : b.alpha; };
    Eigen::MatrixXd A = b.beta * Eigen::Map<const Eigen::MatrixXd>(e.jj.data(), n, n);
    for (Eigen::Index k = 0; k < n; ++k) A(k, k) += alphaOf(static_cast<size_t>(groups[k]));
    const Eigen::MatrixXd inverse = A.inverse();
    const double scale = c.grouped ? request.settings.bayesGroupScale : 0.0;
    const double floor =
        c.grouped ? 1.0 / (request.settings.bayesGroupSpread * request.settings.bayesGroupSpread)
                  : 0.0;
    double gammaSum = 0.0;
    for (size_t g = 0; g < numGroups; ++g) {
      double size = 0.0, trace = 0.0, ew = 0.0;
      for (Eigen::Index k = 0; k < n; ++k)
        if (static_cast<size_t>(groups[k]) == g) {
          size += 1.0;
          trace += inverse(k, k);
          ew += r.params[static_cast<size_t>(k)] * r.params[static_cast<size_t>(k)];
        }
      const double alpha = alphaOf(g);
      const double gamma = size - alpha * trace;
      gammaSum += gamma;
      EXPECT_NEAR(alpha, std::max(gamma / (2.0 * ew + size * scale * scale), floor), 1e-4 * alpha)
          << "group " << g;
      EXPECT_GT(gamma, 0.0) << "group " << g;
    }
    const auto count = static_cast<double>(request.data.numSamples);
    EXPECT_NEAR(b.gamma, gammaSum, 1e-4 * gammaSum);
    EXPECT_NEAR(b.beta, (count - gammaSum) / (2.0 * e.perfs[0]), 1e-4 * b.beta);
    // The log evidence of the settled fit: A without mu is positive definite there.
    EXPECT_TRUE(std::isfinite(b.logEvidence));
  }
}

TEST(BayesGroups, WithoutTheSpreadFloorTheOutputWeightsRunAway) {
  // alpha_g = gamma_g / (2 E_W,g + N_g s^2) alone: the output weights of the nearly linear
  // hidden layer grow, cancelling each other, with their alpha falling as 1 / E_W,g, and
  // nothing settles by the epoch limit.
  TrainRequest request = unemploymentRequest();
  request.settings.bayesGroupSpread = 0.0;
  const TrainOutcome t = trainNetwork(request);
  ASSERT_TRUE(t.ok()) << t.failure.message;
  EXPECT_NE(t.result.stop, StopReason::Regularization);
  const std::vector<double>& alphas = t.result.history.back().regularization.alphas;
  EXPECT_LT(*std::min_element(alphas.begin(), alphas.end()), 1e-4);
}

TEST(BayesGroups, WithoutTheGroupScaleANearLinearLayerRunsAway) {
  // The former rule alpha_g = gamma_g / (2 E_W,g): the hidden layer's input weights shrink and
  // the output weights grow without end (their product, the linear map, stays), each group's
  // alpha following, until mu reaches its floor and no step helps; nothing settles.
  TrainRequest request = scotlandRequest();
  request.settings.bayesGroupScale = 0.0;
  request.settings.bayesGroupSpread = 0.0;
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

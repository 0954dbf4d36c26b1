// The trainer on real networks through the module: the threaded solve against the serial one,
// sums-only trials against full ones, and Bayesian regularisation against plain training on a
// small noisy data set, where plain training overfits.
#include "train.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/commands.h"
#include "commands/prepare.h"
#include "data/csv.h"
#include "data/demo.h"
#include "json_lines.h"

namespace netjac::cli {
namespace {

using json = nlohmann::json;

struct Problem {
  Prepared prepared;
  train::ModuleCall call;
  std::vector<double> start;
};

Problem demoCall(int64_t threads) {
  const DemoProblem demo = demoProblem(false, 1);
  NetworkFile f;
  f.path = "demo";
  f.definition = json::parse(demo.definition);
  Problem p;
  p.prepared = prepareTable(f, demo.table, "demo data", Layout::Series, "");
  nj_options o = nj_default_options();
  o.threads = threads;
  p.call = train::prepareCall(
      p.prepared.net, p.prepared.data, train::splitMasks(p.prepared.data, train::Split{}), 3, 0, o);
  p.start = p.prepared.net.initialParams(1);
  return p;
}

TEST(TrainerOnNetworks, ThreadedSolveFollowsTheSerialTrajectory) {
  Problem p = demoCall(1);
  train::Settings s;
  s.epochs = 25;
  train::LmResult runs[2];
  train::SerialSolver serial;
  train::ThreadedSolver threaded(0);
  train::Solver* solvers[2] = {&serial, &threaded};
  for (int k = 0; k < 2; ++k) {
    train::LmProblem problem;
    problem.full = [&](const std::vector<double>& x) { return train::evaluateCall(p.call, x); };
    problem.solver = solvers[k];
    runs[k] = train::trainLevenbergMarquardt(problem, p.start, s);
  }
  ASSERT_EQ(runs[0].history.size(), runs[1].history.size());
  for (size_t e = 0; e < runs[0].history.size(); ++e) {
    const train::EpochRecord &a = runs[0].history[e], &b = runs[1].history[e];
    EXPECT_EQ(a.mu, b.mu) << "epoch " << e;
    EXPECT_EQ(a.failedSteps, b.failedSteps) << "epoch " << e;
    for (int g = 0; g < 3; ++g) EXPECT_NEAR(a.mse[g], b.mse[g], 1e-9 * a.mse[g]) << "epoch " << e;
  }
  for (size_t k = 0; k < runs[0].params.size(); ++k)
    EXPECT_NEAR(runs[0].params[k], runs[1].params[k], 1e-7 * (1.0 + std::abs(runs[0].params[k])));
}

TEST(TrainerOnNetworks, SumsOnlyTrialsFollowTheFullTrajectoryBitForBit) {
  Problem p = demoCall(3);
  train::Settings s;
  s.epochs = 15;
  int full = 0, sums = 0;
  train::LmProblem plain;
  plain.full = [&](const std::vector<double>& x) { return train::evaluateCall(p.call, x); };
  train::LmProblem split = plain;
  split.full = [&](const std::vector<double>& x) {
    ++full;
    return train::evaluateCall(p.call, x);
  };
  split.sums = [&](const std::vector<double>& x) {
    ++sums;
    train::Evaluation e = train::evaluateSums(p.call, x);
    EXPECT_TRUE(e.jj.empty());
    return e;
  };
  const train::LmResult a = train::trainLevenbergMarquardt(plain, p.start, s);
  const train::LmResult b = train::trainLevenbergMarquardt(split, p.start, s);
  EXPECT_EQ(a.params, b.params);
  ASSERT_EQ(a.history.size(), b.history.size());
  int64_t trials = 0;
  for (size_t e = 0; e < a.history.size(); ++e) {
    for (int g = 0; g < 3; ++g) EXPECT_EQ(a.history[e].mse[g], b.history[e].mse[g]) << e;
    EXPECT_EQ(a.history[e].gradient, b.history[e].gradient) << e;
    EXPECT_EQ(b.history[e].times.trialCount, e == 0 ? 0 : b.history[e].failedSteps + 1);
    trials += b.history[e].times.trialCount;
  }
  EXPECT_EQ(full, b.epochs + 1);  // the start and every accepted step
  EXPECT_EQ(sums, trials);
}

// Evaluations handed back to the call are written over in place: the module fills the recycled
// je and jj (the same memory, no fresh vector), and the trajectory is the one without recycling,
// bit for bit, with full evaluations for trials and with sums alone.
TEST(TrainerOnNetworks, RecycledEvaluationsAreWrittenInPlaceAndChangeNothing) {
  Problem p = demoCall(2);
  train::Evaluation first = train::evaluateCall(p.call, p.start);
  const train::Evaluation fresh = first;
  const double* memory = first.jj.data();
  train::recycle(p.call, std::move(first));
  const train::Evaluation again = train::evaluateCall(p.call, p.start);
  EXPECT_EQ(again.jj.data(), memory);
  EXPECT_EQ(again.jj, fresh.jj);
  EXPECT_EQ(again.je, fresh.je);
  train::Settings s;
  s.epochs = 12;
  for (const bool sums : {false, true}) {
    train::LmProblem plain;
    plain.full = [&](const std::vector<double>& x) { return train::evaluateCall(p.call, x); };
    if (sums)
      plain.sums = [&](const std::vector<double>& x) { return train::evaluateSums(p.call, x); };
    train::LmProblem recycling = plain;
    recycling.recycle = [&](train::Evaluation&& e) { train::recycle(p.call, std::move(e)); };
    const train::LmResult a = train::trainLevenbergMarquardt(plain, p.start, s);
    const train::LmResult b = train::trainLevenbergMarquardt(recycling, p.start, s);
    EXPECT_EQ(a.params, b.params) << sums;
    ASSERT_EQ(a.history.size(), b.history.size());
    for (size_t e = 0; e < a.history.size(); ++e)
      EXPECT_EQ(a.history[e].mse[0], b.history[e].mse[0]) << sums << " " << e;
  }
}

// y = sin(pi x) + 0.5 x on [-1, 1]: 60 noisy samples to train on and 400 clean ones to test.
std::string smoothCsv(int samples, double noise, uint64_t seed) {
  train::Random r(seed);
  std::ostringstream s;
  s.precision(17);
  s << "x,y\n";
  for (int i = 0; i < samples; ++i) {
    const double x = noise > 0.0 ? r.uniform(-1.0, 1.0) : -1.0 + 2.0 * i / (samples - 1);
    // A sum of uniforms: roughly normal noise of standard deviation `noise`.
    double e = 0.0;
    for (int k = 0; k < 12; ++k) e += r.uniform() - 0.5;
    s << x << "," << std::sin(M_PI * x) + 0.5 * x + noise * e << "\n";
  }
  return s.str();
}

// 1 input, 13 tanh neurons, 1 linear output: 40 parameters.
constexpr const char* kSmoothNet = R"({
  "inputs": [{"name": "x", "size": 1, "range": [-1, 1]}],
  "layers": [{"name": "hidden", "size": 13, "transfer": "HyperbolicTangent"},
             {"name": "y", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "x", "to": "hidden"}, {"from": "hidden", "to": "y"}],
  "outputs": [{"layer": "y"}]
})";

CsvTable tableOf(const std::string& text) {
  std::istringstream in(text);
  return parseCsv(in, "table");
}

struct Fit {
  double testMse = 0.0;
  train::LmResult result;
};

Fit fitSmooth(train::Regularization regularization) {
  NetworkFile f;
  f.path = "smooth";
  f.definition = json::parse(kSmoothNet);
  const Prepared train =
      prepareTable(f, tableOf(smoothCsv(60, 0.1, 7)), "train", Layout::Static, "");
  const Prepared test =
      prepareTable(f, tableOf(smoothCsv(400, 0.0, 1)), "test", Layout::Static, "");
  const nj_options o = nj_default_options();
  train::Split all;
  all.fractions[0] = 1.0, all.fractions[1] = all.fractions[2] = 0.0;
  train::ModuleCall call =
      train::prepareCall(train.net, train.data, train::splitMasks(train.data, all), 3, 0, o);
  train::ModuleCall testCall =
      train::prepareCall(test.net, test.data, train::splitMasks(test.data, all), 3, 0, o);
  train::LmProblem problem;
  problem.full = [&](const std::vector<double>& x) { return train::evaluateCall(call, x); };
  problem.sums = [&](const std::vector<double>& x) { return train::evaluateSums(call, x); };
  train::ThreadedSolver solver(1);
  problem.solver = &solver;
  train::Settings s;
  s.epochs = 1000;  // to convergence
  s.regularization = regularization;
  Fit fit;
  fit.result = train::trainLevenbergMarquardt(problem, train.net.initialParams(3), s);
  fit.testMse = train::evaluateSums(testCall, fit.result.params).mse(0);
  return fit;
}

TEST(TrainerOnNetworks, BayesGeneralisesWhereThePlainFitOverfits) {
  const Fit plain = fitSmooth(train::Regularization::None);
  const Fit bayes = fitSmooth(train::Regularization::Bayes);
  const train::BayesState& b = bayes.result.history.back().regularization;
  std::printf(
      "test MSE: plain %.4g (training %.4g, stop %s), bayes %.4g (training %.4g, stop %s,"
      " gamma %.2f of 40, %lld epochs)\n",
      plain.testMse,
      plain.result.final.mse(0),
      train::stopWord(plain.result.stop),
      bayes.testMse,
      bayes.result.final.mse(0),
      train::stopWord(bayes.result.stop),
      b.gamma,
      static_cast<long long>(bayes.result.epochs));
  // The noise variance is 0.01: the plain fit goes below it on the training set and pays on
  // the test set.
  EXPECT_LT(plain.result.final.mse(0), 0.008);
  EXPECT_LT(bayes.testMse, 0.5 * plain.testMse);
  EXPECT_LT(b.gamma, 20.0);
  EXPECT_GT(b.gamma, 3.0);
  // beta estimates the inverse of twice the noise variance.
  EXPECT_NEAR(1.0 / (2.0 * b.beta), 0.01, 0.005);
  EXPECT_EQ(bayes.result.stop, train::StopReason::Regularization);
}

TEST(TrainerOnNetworks, CommandReportsBayesAndProfile) {
  const std::string dir = ::testing::TempDir();
  const std::string net = dir + "/smooth_net.json", data = dir + "/smooth.csv",
                    saved = dir + "/smooth_trained.json";
  {
    std::ofstream(net) << kSmoothNet;
    std::ofstream(data) << smoothCsv(60, 0.1, 7);
  }
  std::ostringstream out, err;
  ASSERT_EQ(runNetjac({"train",
                       net,
                       "--data",
                       data,
                       "--regularization",
                       "bayes",
                       "--epochs",
                       "30",
                       "--json",
                       "--profile",
                       "--no-bias-regularization",
                       "--save",
                       saved},
                      out,
                      err),
            0)
      << err.str();
  const std::vector<json> lines = jsonLines(out.str());
  ASSERT_GE(lines.size(), 2u);
  const json& epoch = lines[lines.size() - 2];
  for (const char* key : {"ED", "EW", "alpha", "beta", "gamma", "seconds"})
    EXPECT_TRUE(epoch.contains(key)) << key;
  EXPECT_EQ(epoch["numParams"], 40);
  EXPECT_TRUE(epoch["validation"].is_null());  // all known targets train
  EXPECT_GE(epoch["seconds"]["solveCount"].get<int>(), 2);
  EXPECT_TRUE(lines.back()["bayes"].contains("gamma"));
  std::ifstream in(saved);
  const json t = json::parse(in);
  EXPECT_EQ(t["training"]["regularization"], "bayes");
  EXPECT_EQ(t["training"]["bayes"]["biasesRegularized"], false);
  EXPECT_EQ(t["data"]["split"][0], 1.0);
  EXPECT_NEAR(t["training"]["bayes"]["gamma"].get<double>(), epoch["gamma"].get<double>(), 1e-12);
  // The log evidence of the last epoch, in the summary and the saved file: null, as the
  // biases left out of the regularisation make beta jj + diag(alpha) singular (a pruned
  // neuron's bias reaches no output).
  ASSERT_TRUE(epoch.contains("logEvidence"));
  EXPECT_TRUE(epoch["logEvidence"].is_null());
  EXPECT_EQ(lines.back()["bayes"]["logEvidence"], epoch["logEvidence"]);
  EXPECT_EQ(t["training"]["bayes"]["logEvidence"], epoch["logEvidence"]);
  // One alpha for the hidden layer's input weights and one for the output layer's weights; the
  // biases are left out, so they have none. The saved file reads back.
  EXPECT_EQ(t["training"]["bayes"]["alphas"].size(), 2u);
  std::ostringstream evalOut, evalErr;
  EXPECT_EQ(runNetjac({"eval", saved, "--data", data}, evalOut, evalErr), 0) << evalErr.str();
  // Stopped by the epoch limit before alpha and beta settle: the summary says so.
  std::ostringstream text, textErr;
  ASSERT_EQ(runNetjac({"train", net, "--data", data, "--regularization", "bayes", "--epochs", "2"},
                      text,
                      textErr),
            0)
      << textErr.str();
  EXPECT_NE(text.str().find("had not settled at the epoch limit: a larger --epochs"),
            std::string::npos)
      << text.str();
  // With every parameter regularised it is defined.
  EXPECT_NE(text.str().find("\nlog evidence -"), std::string::npos) << text.str();
}

// The series of docs/cli.md's forecast (two cycles and noise, 120 years) and its network of
// three tanh neurons on y at delays 1 to 3, trained with the series defaults (Bayes on the
// weights, the biases free).
constexpr const char* kCycles =
    "51.23 56.66 71.08 81.11 84.25 84.79 93.63 97.69 94.59 76.60 67.11 71.58 61.79 67.24 70.35 "
    "64.93 44.10 43.87 33.11 33.59 19.88 15.37 1.71 6.06 -5.64 9.30 6.50 12.15 15.06 39.21 "
    "48.82 59.95 56.29 65.51 72.00 78.57 78.47 87.76 76.32 74.53 69.77 74.04 81.92 71.50 83.64 "
    "75.23 58.62 68.66 59.36 33.08 27.28 11.00 9.82 2.13 2.86 2.01 -0.93 3.23 9.76 26.66 27.50 "
    "52.74 47.86 51.75 54.10 65.99 69.85 68.74 69.32 83.00 82.06 79.42 77.59 83.01 86.76 92.86 "
    "85.66 69.87 65.54 51.95 36.58 16.75 19.95 17.93 4.77 1.21 7.55 16.37 17.23 25.99 24.11 "
    "36.04 39.59 43.12 51.08 51.56 64.01 54.81 74.18 67.14 90.42 85.80 90.93 105.34 98.09 "
    "99.13 93.42 75.68 61.56 56.54 34.45 37.60 27.46 23.69 18.64 6.39 6.33 10.68 26.32 22.99 ";
constexpr const char* kCyclesNet = R"({
  "inputs": [{"name": "y", "size": 1}],
  "layers": [{"name": "hidden", "size": 3, "transfer": "HyperbolicTangent"},
             {"name": "out", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "y", "to": "hidden", "delays": [1, 2, 3]}, {"from": "hidden", "to": "out"}],
  "outputs": [{"layer": "out"}]
})";

TEST(TrainerOnNetworks, SeriesDefaultsNeverReturnANetworkWithEveryWeightPruned) {
  const std::string dir = ::testing::TempDir();
  const std::string net = dir + "/cycles_net.json", data = dir + "/cycles.csv",
                    saved = dir + "/cycles_trained.json", forecast = dir + "/cycles_forecast.csv";
  {
    std::ofstream(net) << kCyclesNet;
    std::ofstream csv(data);
    csv << "year,y\n";
    std::istringstream values(kCycles);
    int year = 1900;
    for (std::string v; values >> v;) csv << year++ << "," << v << "\n";
  }
  // Seeds 1 and 34 pruned every weight in the first training (the free biases saturated every
  // neuron): trained again, they forecast the cycles.
  for (const char* seed : {"1", "34"}) {
    SCOPED_TRACE(seed);
    std::ostringstream out, err;
    ASSERT_EQ(runNetjac({"train",
                         net,
                         "--data",
                         data,
                         "--targets",
                         "y",
                         "--feedback",
                         "y",
                         "--init-seed",
                         seed,
                         "--json",
                         "--save",
                         saved},
                        out,
                        err),
              0)
        << err.str();
    const json summary = jsonLines(out.str()).back();
    EXPECT_EQ(summary.value("restarted", false), true) << summary.dump();
    EXPECT_FALSE(summary.contains("weightsPruned"));
    EXPECT_GT(summary["sets"][0]["r2"].get<double>(), 0.8);
    std::ostringstream simOut, simErr;
    ASSERT_EQ(runNetjac({"simulate",
                         saved,
                         "--data",
                         data,
                         "--targets",
                         "y",
                         "--closed-loop",
                         "--horizon",
                         "30",
                         "--outputs",
                         forecast},
                        simOut,
                        simErr),
              0)
        << simErr.str();
    std::ifstream in(forecast);
    std::string line;
    std::getline(in, line);  // header
    double low = 1e300, high = -1e300;
    while (std::getline(in, line)) {
      const double y = std::stod(line.substr(line.find(',') + 1));
      low = std::min(low, y), high = std::max(high, y);
    }
    // Pruned, the forecast is flat (the mean); trained, it follows the last cycle down and up.
    EXPECT_GT(high - low, 3.0) << "a flat forecast";
  }
  // Targets uncorrelated with the input leave the weight nothing to explain: pruned in both
  // trainings, which the summary warns about and the record carries.
  const std::string flatNet = dir + "/flat_net.json", flat = dir + "/flat.csv";
  {
    std::ofstream(flatNet) << R"({"inputs": [{"name": "x", "size": 1}],
      "layers": [{"name": "out", "size": 1, "transfer": "Linear"}],
      "weights": [{"from": "x", "to": "out"}], "outputs": [{"layer": "out"}]})";
    std::ofstream(flat) << "x,t\n-2,3\n-1,1\n0,2\n1,1\n2,3\n-1.5,2\n1.5,2\n";
  }
  for (const bool asJson : {false, true}) {
    std::vector<std::string> args = {"train",
                                     flatNet,
                                     "--data",
                                     flat,
                                     "--targets",
                                     "t",
                                     "--regularization",
                                     "bayes",
                                     "--no-bias-regularization"};
    if (asJson) args.push_back("--json");
    std::ostringstream out, err;
    ASSERT_EQ(runNetjac(args, out, err), 0) << err.str();
    if (asJson) {
      const json summary = jsonLines(out.str()).back();
      EXPECT_EQ(summary.value("weightsPruned", false), true) << summary.dump();
      EXPECT_FALSE(summary.contains("restarted"));
    } else {
      EXPECT_NE(out.str().find("warning: the training pruned every weight"), std::string::npos)
          << out.str();
    }
  }
}

// The command and the trainer's one-call API follow the same trajectory from the same
// settings and seeds: a static network (the default output scaling fitted on the targets) and
// a series one (the demo's time-delay network), with and without Bayesian regularisation.
TEST(SameTrajectory, CommandAndJobApiAgreeEpochByEpoch) {
  const std::string dir = ::testing::TempDir();
  const DemoProblem demo = demoProblem(false, 1);
  struct Case {
    const char* name;
    std::string definition, csv;
    Layout layout;
    bool bayes;
  };
  const Case cases[] = {
      {"static", kSmoothNet, smoothCsv(60, 0.1, 7), Layout::Static, false},
      {"static bayes", kSmoothNet, smoothCsv(60, 0.1, 7), Layout::Static, true},
      {"series", demo.definition, tableCsv(demo.table), Layout::Series, false},
      {"series bayes", demo.definition, tableCsv(demo.table), Layout::Series, true},
  };
  for (const Case& c : cases) {
    const std::string net = dir + "/same_net.json", data = dir + "/same_data.csv";
    std::ofstream(net) << c.definition;
    std::ofstream(data) << c.csv;
    std::vector<std::string> args = {"train",
                                     net,
                                     "--data",
                                     data,
                                     "--epochs",
                                     "12",
                                     "--json",
                                     "--threads",
                                     "1",
                                     "--layout",
                                     layoutName(c.layout),
                                     "--init-seed",
                                     "2"};
    if (c.bayes) args.insert(args.end(), {"--regularization", "bayes"});
    std::ostringstream out, err;
    ASSERT_EQ(runNetjac(args, out, err), 0) << c.name << ": " << err.str();
    const std::vector<json> lines = jsonLines(out.str());

    NetworkFile f;
    f.path = "same";
    f.definition = json::parse(c.definition);
    const train::Dataset formed =
        formDataset(tableOf(c.csv), c.layout, dataShape(f, ""), false, "data");
    train::TrainRequest request;
    request.definition = c.definition;
    request.data.numSamples = formed.numSamples;
    request.data.numTimeSteps = formed.numTimeSteps;
    request.data.inputData = formed.inputData;
    request.data.targets = formed.targets;
    request.settings.epochs = 12;
    request.settings.threads = 1;
    request.settings.initSeed = 2;
    if (c.bayes) request.settings.regularization = train::Regularization::Bayes;
    const train::TrainOutcome t = train::trainNetwork(request);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.failure.message;
    ASSERT_EQ(lines.size(), t.result.history.size() + 1) << c.name;
    for (size_t e = 0; e < t.result.history.size(); ++e) {
      const double command = lines[e]["train"].get<double>();
      EXPECT_NEAR(t.result.history[e].mse[0], command, 1e-12 * std::abs(command))
          << c.name << ", epoch " << e;
    }
    EXPECT_EQ(lines.back()["stop"], train::stopWord(t.result.stop)) << c.name;
  }
}

}  // namespace
}  // namespace netjac::cli

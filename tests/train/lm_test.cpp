// Levenberg-Marquardt training on problems with known answers, written
// straight as errors and their Jacobian, so the loop is checked apart from the module.
#include "lm.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "failure.h"
#include "lapack_solve.h"
#include "solver.h"
#include "support/numeric.h"

namespace netjac::train {
namespace {

using Vector = std::vector<double>;

// An evaluator from errors e(p) = t - y(p) and their Jacobian de/dp (rows: one per error),
// with every error in the training set, as the module would sum them.
Evaluator leastSquares(std::function<Vector(const Vector&)> errors,
                       std::function<Vector(const Vector&)> jacobian /* column-major */) {
  return [=](const Vector& p) {
    const Vector e = errors(p), j = jacobian(p);
    const size_t m = e.size(), n = p.size();
    Evaluation r;
    r.je.assign(n, 0.0);
    r.jj.assign(n * n, 0.0);
    for (size_t a = 0; a < n; ++a) {
      for (size_t i = 0; i < m; ++i) r.je[a] += j[a * m + i] * e[i];
      for (size_t b = 0; b < n; ++b)
        for (size_t i = 0; i < m; ++i) r.jj[b * n + a] += j[a * m + i] * j[b * m + i];
    }
    for (double v : e) r.perfs[0] += v * v;
    r.counts[0] = static_cast<double>(m);
    return r;
  };
}

// The fit of t = a exp(b x) to the points (x, t), p = (a, b).
Evaluator exponentialFit(const Vector& x, const Vector& t) {
  return leastSquares(
      [x, t](const Vector& p) {
        Vector e;
        for (size_t i = 0; i < x.size(); ++i) e.push_back(t[i] - p[0] * std::exp(p[1] * x[i]));
        return e;
      },
      [x](const Vector& p) {
        Vector j;
        for (double xi : x) j.push_back(-std::exp(p[1] * xi));
        for (double xi : x) j.push_back(-p[0] * xi * std::exp(p[1] * xi));
        return j;
      });
}

TEST(LevenbergMarquardt, LineFitReachesTheLeastSquaresSolution) {
  // Noisy points; the answer is the closed-form regression line.
  const Vector x = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
  const Vector t = {1.1, 1.9, 3.2, 3.9, 5.1, 6.0, 6.9};
  double mx = 0, mt = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i] / 7.0, mt += t[i] / 7.0;
  double sxt = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i)
    sxt += (x[i] - mx) * (t[i] - mt), sxx += (x[i] - mx) * (x[i] - mx);
  const double w = sxt / sxx, b = mt - w * mx;

  const Evaluator eval = leastSquares(
      [&](const Vector& p) {
        Vector e;
        for (size_t i = 0; i < x.size(); ++i) e.push_back(t[i] - (p[0] * x[i] + p[1]));
        return e;
      },
      [&](const Vector&) {
        Vector j;
        for (double xi : x) j.push_back(-xi);
        for (size_t i = 0; i < x.size(); ++i) j.push_back(-1.0);
        return j;
      });
  Settings s;
  s.epochs = 200;
  s.minGradient = 0.0;  // on until no step lowers the performance
  const LmResult r = trainLevenbergMarquardt(eval, {0.0, 0.0}, s);
  // Near the minimum the performance changes by the square of the parameter error, so steps
  // stop being measurable about sqrt(eps) away from it.
  EXPECT_TRUE(netjac::test::near(r.params, {w, b}, 1e-7));
  EXPECT_STREQ(stopWord(r.stop), "mu");
}

TEST(LevenbergMarquardt, ExponentialFitRecoversTheGeneratingParameters) {
  // t = 2 exp(-0.5 x) exactly: the training performance must fall to rounding level.
  Vector x, t;
  for (int i = 0; i < 20; ++i) x.push_back(0.25 * i), t.push_back(2.0 * std::exp(-0.5 * 0.25 * i));
  const Evaluator eval = exponentialFit(x, t);
  Settings s;
  s.epochs = 200;
  s.goal = 1e-24;
  const LmResult r = trainLevenbergMarquardt(eval, {1.0, 0.0}, s);
  EXPECT_TRUE(netjac::test::near(r.params, {2.0, -0.5}, 1e-9));
  EXPECT_LT(r.final.mse(0), 1e-20);
  EXPECT_GT(r.history.front().mse[0], 1e-2);
  // Every accepted epoch lowered the training performance.
  for (size_t k = 1; k < r.history.size(); ++k)
    EXPECT_LT(r.history[k].mse[0], r.history[k - 1].mse[0]) << "epoch " << k;
}

// perf(p) = (p - 1)^2, but je and jj point the step to 10: a full step overshoots and fails.
struct Overshoot {
  std::vector<Vector> seen;
  Evaluator evaluator() {
    return [this](const Vector& p) {
      seen.push_back(p);
      Evaluation e;
      e.je = {p[0] - 10.0};
      e.jj = {1.0};
      e.perfs[0] = (p[0] - 1.0) * (p[0] - 1.0);
      e.counts[0] = 1.0;
      return e;
    };
  }
};

TEST(LevenbergMarquardt, FailedStepsRaiseMuAndLeaveTheParameters) {
  Overshoot o;
  Settings s;
  s.epochs = 1;
  s.mu = 1e-3;
  const LmResult r = trainLevenbergMarquardt(o.evaluator(), {0.0}, s);
  // Trials at mu 1e-3, 1e-2, 0.1 and 1 land beyond p = 2 and fail; each starts again from 0.
  // At mu = 10 the step is 10 / 11 and succeeds; mu then falls to 1.
  ASSERT_EQ(o.seen.size(), 6u);
  const double mus[5] = {1e-3, 1e-2, 1e-1, 1.0, 10.0};
  for (int k = 0; k < 5; ++k)
    EXPECT_NEAR(o.seen[static_cast<size_t>(k + 1)][0], 10.0 / (1.0 + mus[k]), 1e-12) << k;
  ASSERT_EQ(r.history.size(), 2u);
  EXPECT_EQ(r.history[1].failedSteps, 4);
  EXPECT_NEAR(r.history[1].mu, 1.0, 1e-12);
  EXPECT_NEAR(r.params[0], 10.0 / 11.0, 1e-12);
  EXPECT_STREQ(stopWord(r.stop), "epochs");
}

TEST(LevenbergMarquardt, MuCeilingStopsWithTheStartingParameters) {
  // Every trial is worse: the training ends when mu would pass its ceiling, p unchanged.
  int calls = 0;
  const Evaluator eval = [&](const Vector& p) {
    ++calls;
    Evaluation e;
    e.je = {-1.0};
    e.jj = {1.0};
    e.perfs[0] = 1.0 + p[0] * p[0];
    e.counts[0] = 1.0;
    return e;
  };
  Settings s;
  s.mu = 1e-3;
  s.muMax = 1e2;
  const LmResult r = trainLevenbergMarquardt(eval, {0.0}, s);
  EXPECT_STREQ(stopWord(r.stop), "mu");
  EXPECT_EQ(r.epochs, 0);
  EXPECT_EQ(r.params, Vector{0.0});
  EXPECT_EQ(calls, 1 + 6);  // the start, then mu 1e-3 ... 1e2
}

TEST(LevenbergMarquardt, ValidationStopKeepsTheBestParameters) {
  // Training pulls p towards 10 in damped steps, validation prefers p = 3: it improves once and
  // then rises; after max-fail epochs the best epoch's parameters are kept.
  std::vector<double> visited;
  const Evaluator eval = [&](const Vector& p) {
    visited.push_back(p[0]);
    Evaluation e;
    e.je = {p[0] - 10.0};
    e.jj = {1.0};
    e.perfs[0] = (p[0] - 10.0) * (p[0] - 10.0);
    e.perfs[1] = (p[0] - 3.0) * (p[0] - 3.0);
    e.counts[0] = e.counts[1] = 1.0;
    return e;
  };
  Settings s;
  s.mu = 1.0;
  s.muDecrease = 0.999;
  s.maxFail = 3;
  s.minValidation = 1;  // the one validation value stands for a set large enough to stop on
  const LmResult r = trainLevenbergMarquardt(eval, {0.0}, s);
  EXPECT_STREQ(stopWord(r.stop), "validation");
  EXPECT_FALSE(r.startKept);
  EXPECT_EQ(r.epochs, 4);
  EXPECT_EQ(r.bestEpoch, 1);
  EXPECT_NEAR(r.params[0], 5.0, 1e-12);
  EXPECT_NEAR(r.final.mse(1), 4.0, 1e-12);
  EXPECT_NEAR(r.final.mse(0), 25.0, 1e-12);
  EXPECT_GT(r.history.back().mse[1], r.final.mse(1));
}

TEST(LevenbergMarquardt, AValidationSetTooSmallToStopOnFallsBackToBayes) {
  // Training pulls p towards 10; the validation values prefer `best`, measured over `count`
  // values. Below minValidation values the loop regularises by Bayes and keeps the last
  // parameters; at or above it, it stops early, and a validation MSE that only rises keeps the
  // start, which the result says.
  struct Case {
    double best, count;
    bool fellBack, startKept;
  };
  for (const Case c : {Case{3.0, 19.0, true, false},
                       Case{3.0, 20.0, false, false},
                       Case{0.0, 20.0, false, true}}) {
    const Evaluator eval = [&](const Vector& p) {
      Evaluation e;
      e.je = {p[0] - 10.0};
      e.jj = {1.0};
      e.perfs[0] = (p[0] - 10.0) * (p[0] - 10.0);
      e.perfs[1] = c.count * (p[0] - c.best) * (p[0] - c.best);
      e.counts[0] = 1.0;
      e.counts[1] = c.count;
      return e;
    };
    Settings s;
    s.mu = 1.0;
    s.muDecrease = 0.999;
    s.maxFail = 3;
    s.epochs = 30;
    const LmResult r = trainLevenbergMarquardt(eval, {0.0}, s);
    SCOPED_TRACE(c.count);
    EXPECT_EQ(r.fellBack, c.fellBack);
    EXPECT_EQ(r.regularization, c.fellBack ? Regularization::Bayes : Regularization::None);
    EXPECT_EQ(r.history.back().bayes, c.fellBack);
    EXPECT_EQ(r.startKept, c.startKept);
    if (c.fellBack) {
      EXPECT_NE(r.stop, StopReason::Validation);
      EXPECT_EQ(r.bestEpoch, r.epochs);
    } else {
      EXPECT_EQ(r.stop, StopReason::Validation);
      EXPECT_EQ(r.bestEpoch, c.startKept ? 0 : 1);
    }
    if (c.startKept) {
      EXPECT_EQ(r.params, Vector{0.0});
    }
  }
  // The rule itself: only without regularisation, and only for a set that exists.
  Settings s;
  EXPECT_FALSE(validationTooSmall(s, 0.0));
  EXPECT_TRUE(validationTooSmall(s, 1.0));
  EXPECT_FALSE(validationTooSmall(s, 20.0));
  s.regularization = Regularization::Bayes;
  EXPECT_FALSE(validationTooSmall(s, 1.0));
}

TEST(LevenbergMarquardt, StopsOnGoalEpochsAndGradient) {
  const Evaluator quadratic = [](const Vector& p) {
    Evaluation e;
    e.je = {p[0] - 1.0};  // e = 1 - p, J = -1
    e.jj = {1.0};
    e.perfs[0] = (p[0] - 1.0) * (p[0] - 1.0);
    e.counts[0] = 1.0;
    return e;
  };
  struct Case {
    const char* name;
    Settings settings;
    const char* stop;
  };
  Settings goal, epochs, gradient;
  goal.goal = 1.0;  // met at the start
  epochs.epochs = 0;
  gradient.minGradient = 1e3;
  for (const Case& c : {Case{"goal", goal, "goal"},
                        Case{"epochs", epochs, "epochs"},
                        Case{"gradient", gradient, "gradient"}}) {
    const LmResult r = trainLevenbergMarquardt(quadratic, {0.5}, c.settings);
    EXPECT_STREQ(stopWord(r.stop), c.stop) << c.name;
    EXPECT_EQ(r.epochs, 0) << c.name;
    EXPECT_EQ(r.params, Vector{0.5}) << c.name;
  }
}

TEST(LevenbergMarquardt, ATrialThatLosesTermsIsNotBetter) {
  // A trial whose outputs turned NaN drops terms from the sums; its smaller sum must not count.
  const Evaluator eval = [](const Vector& p) {
    Evaluation e;
    e.je = {-1.0};
    e.jj = {1.0};
    e.perfs[0] = p[0] == 0.0 ? 4.0 : 1.0;
    e.counts[0] = p[0] == 0.0 ? 2.0 : 1.0;
    return e;
  };
  Settings s;
  s.muMax = 1.0;
  const LmResult r = trainLevenbergMarquardt(eval, {0.0}, s);
  EXPECT_STREQ(stopWord(r.stop), "mu");
  EXPECT_EQ(r.params, Vector{0.0});
}

TEST(LevenbergMarquardt, DampedSolveMatchesTheNormalEquations) {
  // (jj + mu I) d = je for a symmetric positive definite 3 x 3 matrix; checked by multiplying.
  const Vector jj = {4, 1, 0.5, 1, 3, 0.25, 0.5, 0.25, 2};
  const Vector je = {1, -2, 0.5};
  Vector d;
  ASSERT_TRUE(solveDamped(jj, je, 0.5, d));
  Vector back(3, 0.0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      back[static_cast<size_t>(r)] +=
          (jj[static_cast<size_t>(c * 3 + r)] + (r == c ? 0.5 : 0.0)) * d[static_cast<size_t>(c)];
  EXPECT_TRUE(netjac::test::near(back, je, 1e-14));
  // Indefinite: no Cholesky factor.
  EXPECT_FALSE(solveDamped({1, 2, 2, 1}, {1, 1}, 0.0, d));
}

// The training as it was before the trainer took seams and regularisation: every trial a full
// evaluation, (jj + mu I) d = je by Eigen's Cholesky. Plain training must follow it bit for bit.
std::vector<Vector> formerTrajectory(const Evaluator& evaluate, Vector p, const Settings& s) {
  std::vector<Vector> states;
  Vector best = p;
  Evaluation current = evaluate(p);
  double mu = s.mu, bestValidation = current.mse(1);
  int64_t fails = 0;
  auto gradient = [](const Evaluation& e) {
    double sum = 0.0;
    for (double v : e.je) sum += v * v;
    return 2.0 * std::sqrt(sum) / e.counts[0];
  };
  states.push_back({mu, current.mse(0), current.mse(1), gradient(current)});
  for (int64_t epoch = 0;
       epoch < s.epochs && current.mse(0) > s.goal && gradient(current) >= s.minGradient;) {
    bool accepted = false;
    while (true) {
      const auto n = static_cast<Eigen::Index>(p.size());
      Eigen::MatrixXd a = Eigen::Map<const Eigen::MatrixXd>(current.jj.data(), n, n);
      a.diagonal().array() += mu;
      const Eigen::LLT<Eigen::MatrixXd> llt(a);
      if (llt.info() == Eigen::Success) {
        const Eigen::VectorXd d =
            llt.solve(Eigen::Map<const Eigen::VectorXd>(current.je.data(), n));
        Vector trial = p;
        for (Eigen::Index k = 0; k < n; ++k) trial[static_cast<size_t>(k)] -= d[k];
        Evaluation next = evaluate(trial);
        if (next.counts[0] == current.counts[0] && std::isfinite(next.perfs[0]) &&
            next.perfs[0] < current.perfs[0]) {
          p = trial, current = next, accepted = true;
          mu = std::max(mu * s.muDecrease, 1e-20);
          break;
        }
      }
      if (mu * s.muIncrease > s.muMax) break;
      mu *= s.muIncrease;
    }
    if (!accepted) break;
    ++epoch;
    states.push_back({mu, current.mse(0), current.mse(1), gradient(current)});
    if (current.mse(1) < bestValidation)
      bestValidation = current.mse(1), fails = 0, best = p;
    else if (++fails >= s.maxFail)
      break;
  }
  states.push_back(best);
  return states;
}

TEST(LevenbergMarquardt, PlainTrainingFollowsTheFormerTrainingBitForBit) {
  // A two-exponential fit with a validation set that eventually stops the training.
  Vector x, t;
  for (int i = 0; i < 30; ++i) {
    x.push_back(0.1 * i);
    t.push_back(1.5 * std::exp(-0.7 * 0.1 * i) + 0.3 * std::exp(-3.0 * 0.1 * i) +
                0.01 * std::sin(7.0 * i));
  }
  const Evaluator eval = [&](const Vector& p) {
    Evaluation r;
    r.je.assign(4, 0.0);
    r.jj.assign(16, 0.0);
    for (size_t i = 0; i < x.size(); ++i) {
      const double e1 = std::exp(p[1] * x[i]), e2 = std::exp(p[3] * x[i]);
      const double err = t[i] - p[0] * e1 - p[2] * e2;
      const double j[4] = {-e1, -p[0] * x[i] * e1, -e2, -p[2] * x[i] * e2};
      const int g = i % 5 == 0 ? 1 : 0;  // every fifth point validates
      r.perfs[g] += err * err;
      r.counts[g] += 1.0;
      if (g != 0) continue;
      for (int a = 0; a < 4; ++a) {
        r.je[static_cast<size_t>(a)] += j[a] * err;
        for (int b = 0; b < 4; ++b) r.jj[static_cast<size_t>(b * 4 + a)] += j[a] * j[b];
      }
    }
    return r;
  };
  Settings s;
  s.epochs = 60;
  s.maxFail = 4;
  s.minValidation = 6;  // the six validation points
  const Vector start = {1.0, -0.2, 1.0, -1.0};
  const LmResult r = trainLevenbergMarquardt(eval, start, s);
  const std::vector<Vector> former = formerTrajectory(eval, start, s);
  ASSERT_EQ(r.history.size() + 1, former.size());
  for (size_t e = 0; e < r.history.size(); ++e) {
    const EpochRecord& h = r.history[e];
    EXPECT_TRUE(netjac::test::identical({h.mu, h.mse[0], h.mse[1], h.gradient}, former[e]))
        << "epoch " << e;
  }
  EXPECT_GT(r.history.size(), 5u);
  EXPECT_TRUE(netjac::test::identical(r.params, former.back()));
}

TEST(LevenbergMarquardt, SolversAgreeOnStepsTracesOfTheInverseAndLogDeterminant) {
  // A = scale jj + diag(shift) for a random positive semi-definite jj of rank 30 < 60.
  const int n = 60;
  Eigen::MatrixXd g = Eigen::MatrixXd::Zero(n, 30);
  uint64_t state = 5;
  for (int c = 0; c < 30; ++c)
    for (int r = 0; r < n; ++r) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      g(r, c) = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    }
  const Eigen::MatrixXd jjm = g * g.transpose();
  const Vector jj(jjm.data(), jjm.data() + n * n);
  Vector shift(n), weight(n), b(n);
  for (int k = 0; k < n; ++k) {
    shift[static_cast<size_t>(k)] = 0.01 * (1 + k % 3);
    weight[static_cast<size_t>(k)] = k % 4 == 0 ? 0.0 : 1.0;
    b[static_cast<size_t>(k)] = std::cos(k);
  }
  const double scale = 2.5;
  Eigen::MatrixXd a = scale * jjm;
  a.diagonal() += Eigen::Map<const Eigen::VectorXd>(shift.data(), n);
  const Eigen::MatrixXd inverse = a.inverse();
  const Eigen::VectorXd x = inverse * Eigen::Map<const Eigen::VectorXd>(b.data(), n);
  double trace = 0.0;
  for (int k = 0; k < n; ++k) trace += weight[static_cast<size_t>(k)] * inverse(k, k);
  // ln det A from an LU factor, apart from the solvers' Cholesky.
  const Eigen::MatrixXd lu = Eigen::PartialPivLU<Eigen::MatrixXd>(a).matrixLU();
  const double luLogDet = lu.diagonal().array().abs().log().sum();

  SerialSolver serial;
  ThreadedSolver threaded(0);
  // Three threads allowed (a system of 30 unknowns takes one whatever is allowed).
  ThreadedSolver split(3);
  for (Solver* s : {static_cast<Solver*>(&serial),
                    static_cast<Solver*>(&threaded),
                    static_cast<Solver*>(&split)}) {
    Vector got;
    ASSERT_TRUE(s->solve(jj, scale, shift, b, got));
    EXPECT_TRUE(netjac::test::near(got, Vector(x.data(), x.data() + n), 1e-9));
    double t = 0.0;
    ASSERT_TRUE(s->inverseTrace(jj, scale, shift, weight, t));
    EXPECT_NEAR(t, trace, 1e-10 * trace);
    // Groups from one factor: each group's trace is the one its weights give alone, bit for bit.
    Vector odd(n, 0.0), even(n, 0.0);
    for (size_t k = 0; k < odd.size(); ++k) (k % 2 ? odd : even)[k] = weight[k];
    Vector traces;
    double logDet = 0.0;
    ASSERT_TRUE(s->inverseTraces(jj, scale, shift, {odd, even}, traces, logDet));
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_NEAR(logDet, luLogDet, 1e-10 * std::abs(luLogDet));
    double oddAlone = 0.0, evenAlone = 0.0;
    ASSERT_TRUE(s->inverseTrace(jj, scale, shift, odd, oddAlone));
    ASSERT_TRUE(s->inverseTrace(jj, scale, shift, even, evenAlone));
    EXPECT_EQ(traces[0], oddAlone);
    EXPECT_EQ(traces[1], evenAlone);
    EXPECT_NEAR(traces[0] + traces[1], trace, 1e-10 * trace);
    // Without the shift A has rank 30: not positive definite.
    EXPECT_FALSE(s->solve(jj, scale, Vector(n, 0.0), b, got));
    EXPECT_FALSE(s->inverseTrace(jj, scale, Vector(n, -1.0), weight, t));
  }
  EXPECT_EQ(netjac_lapack_reads_int64(), 1);
}

TEST(LevenbergMarquardt, BayesOnALineMeetsTheEvidenceFixedPoint) {
  // For a linear model the evidence framework has a closed form: with the eigenvalues l_i of
  // X'X, gamma = sum beta l_i / (beta l_i + alpha), alpha = gamma / (2 E_W), beta = (n - gamma)
  // / (2 E_D), and the weights are the ridge solution (beta X'X + alpha I)^-1 beta X't.
  Vector x, t;
  for (int i = 0; i < 25; ++i) {
    x.push_back(-1.0 + 0.08 * i);
    t.push_back(0.4 * x.back() + 0.2 + 0.3 * std::sin(11.0 * i));
  }
  const size_t m = x.size();
  const Evaluator eval = leastSquares(
      [&](const Vector& p) {
        Vector e;
        for (size_t i = 0; i < m; ++i) e.push_back(t[i] - (p[0] * x[i] + p[1]));
        return e;
      },
      [&](const Vector&) {
        Vector j;
        for (double xi : x) j.push_back(-xi);
        for (size_t i = 0; i < m; ++i) j.push_back(-1.0);
        return j;
      });
  Settings s;
  s.epochs = 500;
  s.regularization = Regularization::Bayes;
  s.bayesTolerance = 1e-12;
  s.minGradient = 0.0;
  const LmResult r = trainLevenbergMarquardt(eval, {0.0, 0.0}, s);
  const BayesState& b = r.history.back().regularization;
  const double alpha = b.alpha, beta = b.beta;

  double sxx = 0, sx = 0, sxt = 0, st = 0;
  for (size_t i = 0; i < m; ++i) sxx += x[i] * x[i], sx += x[i], sxt += x[i] * t[i], st += t[i];
  const double n = static_cast<double>(m);
  // Eigenvalues of [[sxx, sx], [sx, n]].
  const double mean = 0.5 * (sxx + n), radius = std::sqrt(0.25 * (sxx - n) * (sxx - n) + sx * sx);
  const double l1 = mean + radius, l2 = mean - radius;
  const double gamma = beta * l1 / (beta * l1 + alpha) + beta * l2 / (beta * l2 + alpha);
  // Ridge solution by Cramer's rule.
  const double a11 = beta * sxx + alpha, a12 = beta * sx, a22 = beta * n + alpha;
  const double det = a11 * a22 - a12 * a12;
  const double w = (a22 * beta * sxt - a12 * beta * st) / det;
  const double c = (a11 * beta * st - a12 * beta * sxt) / det;
  double ed = 0.0;
  for (size_t i = 0; i < m; ++i) ed += (t[i] - w * x[i] - c) * (t[i] - w * x[i] - c);

  EXPECT_NEAR(r.params[0], w, 1e-8);
  EXPECT_NEAR(r.params[1], c, 1e-8);
  EXPECT_NEAR(b.gamma, gamma, 1e-8);
  EXPECT_NEAR(alpha, gamma / (2.0 * (w * w + c * c)), 1e-8 * alpha);
  EXPECT_NEAR(beta, (n - gamma) / (2.0 * ed), 1e-8 * beta);
  EXPECT_NEAR(b.ed, ed, 1e-10);
  EXPECT_GT(gamma, 1.0);
  EXPECT_LT(gamma, 2.0);
  // Converged to rounding: alpha and beta settle, or no step is measurably better.
  EXPECT_TRUE(r.stop == StopReason::Regularization || r.stop == StopReason::Mu) << stopWord(r.stop);
}

TEST(LevenbergMarquardt, BayesSaysWhenEveryWeightIsPruned) {
  // y = w x + c with c free of the prior: targets uncorrelated with x leave w nothing to
  // explain, so the evidence prunes it (gamma falls to the one free parameter), and training
  // again from the same start with its first steps unregularised prunes it too; targets that
  // follow x keep it.
  const Vector x = {-2.0, -1.0, 0.0, 1.0, 2.0, -1.5, 1.5};
  for (const double slope : {0.0, 1.0}) {
    Vector t;
    const Vector level = {3.0, 1.0, 2.0, 1.0, 3.0, 2.0, 2.0};  // orthogonal to x
    for (size_t i = 0; i < x.size(); ++i) t.push_back(level[i] + slope * x[i]);
    const Evaluator eval = leastSquares(
        [&](const Vector& p) {
          Vector e;
          for (size_t i = 0; i < x.size(); ++i) e.push_back(t[i] - (p[0] * x[i] + p[1]));
          return e;
        },
        [&](const Vector&) {
          Vector j;
          for (double xi : x) j.push_back(-xi);
          for (size_t i = 0; i < x.size(); ++i) j.push_back(-1.0);
          return j;
        });
    Settings s;
    s.epochs = 200;
    s.regularization = Regularization::Bayes;
    s.regularized = {1.0, 0.0};
    SCOPED_TRACE(slope);
    int64_t epochsSeen = 0;
    const LmResult r =
        trainLevenbergMarquardt(eval, {0.5, 0.0}, s, [&](const EpochRecord&) { ++epochsSeen; });
    const double gamma = r.history.back().regularization.gamma;
    EXPECT_EQ(r.weightsPruned, slope == 0.0) << gamma;
    EXPECT_FALSE(r.restarted);
    EXPECT_EQ(r.weightsPruned, gamma < 1.0 + kPrunedGamma);
    // A pruned fit was trained twice, and the progress saw both.
    EXPECT_EQ(epochsSeen > static_cast<int64_t>(r.history.size()), r.weightsPruned);
    if (r.weightsPruned) {
      EXPECT_NEAR(r.params[1], 2.0, 1e-6);  // the mean
    }
  }
}

TEST(LevenbergMarquardt, GroupedBayesOnALinearModelMeetsEachGroupsFixedPoint) {
  // y = p0 x0 + p1 x1 + p2 x2 + p3 with groups {p0, p1}, {p2}, {p3}: large weights in the first
  // group, a small one in the second. At the fixed point, with A = beta X'X + diag(alpha_g),
  // the weights are A^-1 beta X't, gamma_g = N_g - alpha_g tr_g(A^-1), alpha_g = gamma_g /
  // (2 E_W,g + N_g s^2) (s the group scale) and beta = (n - sum gamma_g) / (2 E_D); checked by
  // a dense reference.
  const int m = 40, np = 4;
  Eigen::MatrixXd X(m, np);
  Eigen::VectorXd t(m);
  for (int i = 0; i < m; ++i) {
    X(i, 0) = std::sin(0.7 * i);
    X(i, 1) = std::cos(1.3 * i);
    X(i, 2) = std::sin(2.9 * i + 0.4);
    X(i, 3) = 1.0;
    t(i) = 3.0 * X(i, 0) - 2.0 * X(i, 1) + 0.05 * X(i, 2) + 0.1 + 0.3 * std::sin(17.0 * i);
  }
  const Evaluator eval = leastSquares(
      [&](const Vector& p) {
        Vector e(m);
        for (int i = 0; i < m; ++i)
          e[static_cast<size_t>(i)] =
              t(i) - X.row(i).dot(Eigen::Map<const Eigen::VectorXd>(p.data(), np));
        return e;
      },
      [&](const Vector&) {
        Vector j;
        for (int a = 0; a < np; ++a)
          for (int i = 0; i < m; ++i) j.push_back(-X(i, a));
        return j;
      });
  Settings s;
  s.epochs = 1000;
  s.regularization = Regularization::Bayes;
  s.bayesTolerance = 1e-13;
  s.minGradient = 0.0;
  s.paramGroups = {0, 0, 1, 2};
  const LmResult r = trainLevenbergMarquardt(eval, Vector(np, 0.0), s);
  const BayesState& b = r.history.back().regularization;
  ASSERT_EQ(b.alphas.size(), 3u);

  const std::vector<int> group = {0, 0, 1, 2};
  Eigen::VectorXd diag(np);
  for (int k = 0; k < np; ++k) diag(k) = b.alphas[static_cast<size_t>(group[k])];
  const Eigen::MatrixXd A = b.beta * X.transpose() * X + Eigen::MatrixXd(diag.asDiagonal());
  const Eigen::MatrixXd inverse = A.inverse();
  const Eigen::VectorXd w = inverse * (b.beta * X.transpose() * t);
  const double ed = (t - X * w).squaredNorm();
  double gammaSum = 0.0;
  for (int g = 0; g < 3; ++g) {
    double size = 0.0, trace = 0.0, ew = 0.0;
    for (int k = 0; k < np; ++k)
      if (group[k] == g) size += 1.0, trace += inverse(k, k), ew += w(k) * w(k);
    const double gamma = size - b.alphas[static_cast<size_t>(g)] * trace;
    gammaSum += gamma;
    EXPECT_NEAR(b.alphas[static_cast<size_t>(g)],
                gamma / (2.0 * ew + size * s.bayesGroupScale * s.bayesGroupScale),
                1e-6 * b.alphas[static_cast<size_t>(g)])
        << "group " << g;
  }
  for (int k = 0; k < np; ++k) EXPECT_NEAR(r.params[static_cast<size_t>(k)], w(k), 1e-8);
  EXPECT_NEAR(b.gamma, gammaSum, 1e-7);
  EXPECT_NEAR(b.beta, (m - gammaSum) / (2.0 * ed), 1e-7 * b.beta);
  // The small weight's group takes a far larger alpha than the large weights' group.
  EXPECT_GT(b.alphas[1], 10.0 * b.alphas[0]);

  // One alpha for all: no group alphas, and the small weight is shrunk less (the group scale
  // caps its group's alpha at 1 / s^2, so the grouped fit shrinks it by about half, not to 0).
  s.bayesGroups = false;
  const LmResult single = trainLevenbergMarquardt(eval, Vector(np, 0.0), s);
  const BayesState& one = single.history.back().regularization;
  EXPECT_TRUE(one.alphas.empty());
  EXPECT_LT(one.alpha, b.alphas[1]);
  EXPECT_GT(std::abs(single.params[2]), 1.5 * std::abs(r.params[2]));
}

TEST(LevenbergMarquardt, WeightDecayOnALinearModelMeetsTheRidgeSolution) {
  // y = p0 x0 + p1 x1 + p2 x2 + p3 with the weights p0..p2 decayed and the bias p3 not: the
  // minimum of E_D + alpha (p0^2 + p1^2 + p2^2) is (X'X + alpha D)^-1 X't, for each alpha.
  const int m = 30, np = 4;
  Eigen::MatrixXd X(m, np);
  Eigen::VectorXd t(m);
  for (int i = 0; i < m; ++i) {
    X(i, 0) = std::sin(0.9 * i);
    X(i, 1) = std::cos(1.7 * i) + 0.5 * X(i, 0);
    X(i, 2) = std::sin(3.1 * i + 0.2);
    X(i, 3) = 1.0;
    t(i) = 2.0 * X(i, 0) - X(i, 1) + 0.3 * X(i, 2) + 4.0 + 0.2 * std::sin(11.0 * i);
  }
  const Evaluator eval = leastSquares(
      [&](const Vector& p) {
        Vector e(m);
        for (int i = 0; i < m; ++i)
          e[static_cast<size_t>(i)] =
              t(i) - X.row(i).dot(Eigen::Map<const Eigen::VectorXd>(p.data(), np));
        return e;
      },
      [&](const Vector&) {
        Vector j;
        for (int a = 0; a < np; ++a)
          for (int i = 0; i < m; ++i) j.push_back(-X(i, a));
        return j;
      });
  Eigen::VectorXd previous = Eigen::VectorXd::Zero(np);
  for (const double alpha : {0.0, 0.5, 20.0}) {
    Settings s;
    s.epochs = 200;
    s.minGradient = 1e-14;
    s.alpha = alpha;
    s.decayed = {1.0, 1.0, 1.0, 0.0};
    const LmResult r = trainLevenbergMarquardt(eval, Vector(np, 0.0), s);
    Eigen::MatrixXd A = X.transpose() * X;
    for (int k = 0; k < 3; ++k) A(k, k) += alpha;
    const Eigen::VectorXd ridge = A.ldlt().solve(X.transpose() * t);
    for (int k = 0; k < np; ++k)
      EXPECT_NEAR(r.params[static_cast<size_t>(k)], ridge(k), 1e-9) << alpha << " " << k;
    // A larger alpha shrinks the weights, never the bias towards 0.
    if (alpha > 0.0) {
      EXPECT_LT(ridge.head(3).norm(), previous.head(3).norm());
    }
    previous = ridge;
  }
  Settings bayes;
  bayes.regularization = Regularization::Bayes;
  bayes.alpha = 0.1;
  ASSERT_TRUE(bayes.check().has_value());
  EXPECT_EQ(bayes.check()->setting, "alpha");
}

TEST(LevenbergMarquardt, BayesTakesGammaWhereAnUnregularisedParameterIsUndetermined) {
  // e_i = t_i - p0 x_i: p1 reaches no error, and left out of the regularisation it makes
  // beta jj + alpha D singular; the trace is then taken with mu added, and p1 stays.
  const Vector x = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0}, t = {0.6, 0.9, 1.6, 2.1, 2.4, 3.1};
  const Evaluator eval = leastSquares(
      [&](const Vector& p) {
        Vector e;
        for (size_t i = 0; i < x.size(); ++i) e.push_back(t[i] - p[0] * x[i]);
        return e;
      },
      [&](const Vector&) {
        Vector j;
        for (double xi : x) j.push_back(-xi);
        for (size_t i = 0; i < x.size(); ++i) j.push_back(0.0);
        return j;
      });
  Settings s;
  s.regularization = Regularization::Bayes;
  s.regularized = {1.0, 0.0};
  s.epochs = 50;
  const LmResult r = trainLevenbergMarquardt(eval, {0.0, 0.7}, s);
  const BayesState& b = r.history.back().regularization;
  EXPECT_GT(r.epochs, 0);
  EXPECT_EQ(r.params[1], 0.7);
  EXPECT_TRUE(std::isfinite(b.gamma));
  // p1 counts as determined: gamma lies between 1 and 2.
  EXPECT_GT(b.gamma, 1.0);
  EXPECT_LT(b.gamma, 2.0);
  EXPECT_NEAR(r.params[0], 1.0, 0.1);
  // A is not positive definite without mu: no evidence.
  EXPECT_TRUE(std::isnan(b.logEvidence));
}

// The exact log marginal likelihood of t for the linear model t = X w + noise, noise of
// variance `noise` in each error, w Gaussian of the prior variances `prior` (0 for a flat
// prior of density 1): ln N(t | 0, C) with C = noise I + X diag(prior) X', the flat parameters
// integrated out as the limit of an infinitely wide Gaussian prior (by the determinant lemma
// and Woodbury's identity: the terms of C^-1 outside the span of their columns F).
double linearEvidence(const Eigen::MatrixXd& X,
                      const Eigen::VectorXd& t,
                      const Eigen::VectorXd& prior,
                      double noise) {
  const Eigen::Index m = X.rows();
  std::vector<Eigen::Index> flat;
  for (Eigen::Index k = 0; k < prior.size(); ++k)
    if (prior(k) == 0.0) flat.push_back(k);
  const Eigen::MatrixXd C =
      noise * Eigen::MatrixXd::Identity(m, m) + X * prior.asDiagonal() * X.transpose();
  const Eigen::LLT<Eigen::MatrixXd> c(C);
  const Eigen::VectorXd ct = c.solve(t);
  double logDet = 2.0 * c.matrixLLT().diagonal().array().log().sum();
  double quadratic = t.dot(ct);
  const double log2pi = std::log(2.0 * M_PI);
  if (!flat.empty()) {
    Eigen::MatrixXd F(m, static_cast<Eigen::Index>(flat.size()));
    for (size_t j = 0; j < flat.size(); ++j) F.col(static_cast<Eigen::Index>(j)) = X.col(flat[j]);
    const Eigen::MatrixXd G = F.transpose() * c.solve(F);
    const Eigen::LLT<Eigen::MatrixXd> g(G);
    const Eigen::VectorXd ft = F.transpose() * ct;
    logDet += 2.0 * g.matrixLLT().diagonal().array().log().sum();
    quadratic -= ft.dot(g.solve(ft));
    // ln of the wide prior's normaliser, (2 pi V)^(-1/2) per flat parameter, taken back out.
    logDet -= static_cast<double>(flat.size()) * log2pi;
  }
  return -0.5 * (static_cast<double>(m) * log2pi + logDet + quadratic);
}

TEST(LevenbergMarquardt, BayesLogEvidenceOfALinearModelIsItsGaussianMarginal) {
  // At the fixed point of the Bayesian regularisation of a linear model, the log evidence of
  // the last epoch equals the exact marginal likelihood with noise variance 1 / (2 beta) and
  // prior variances 1 / (2 alpha_g): one alpha, one alpha with a flat bias, groups, and one
  // group (the single alpha's value).
  const int m = 40, np = 4;
  Eigen::MatrixXd X(m, np);
  Eigen::VectorXd t(m);
  for (int i = 0; i < m; ++i) {
    X(i, 0) = std::sin(0.7 * i);
    X(i, 1) = std::cos(1.3 * i);
    X(i, 2) = std::sin(2.9 * i + 0.4);
    X(i, 3) = 1.0;
    t(i) = 3.0 * X(i, 0) - 2.0 * X(i, 1) + 0.05 * X(i, 2) + 0.6 + 0.3 * std::sin(17.0 * i);
  }
  const Evaluator eval = leastSquares(
      [&](const Vector& p) {
        Vector e(m);
        for (int i = 0; i < m; ++i)
          e[static_cast<size_t>(i)] =
              t(i) - X.row(i).dot(Eigen::Map<const Eigen::VectorXd>(p.data(), np));
        return e;
      },
      [&](const Vector&) {
        Vector j;
        for (int a = 0; a < np; ++a)
          for (int i = 0; i < m; ++i) j.push_back(-X(i, a));
        return j;
      });
  struct Case {
    const char* name;
    Vector regularized;
    std::vector<int64_t> groups;  // empty: one alpha
  };
  const Case cases[] = {
      {"one alpha", {}, {}},
      {"a flat bias", {1, 1, 1, 0}, {}},
      {"groups", {}, {0, 0, 1, 2}},
      {"one group", {}, {0, 0, 0, 0}},
  };
  double single = 0.0;
  for (const Case& c : cases) {
    Settings s;
    s.epochs = 1000;
    s.regularization = Regularization::Bayes;
    s.bayesTolerance = 1e-13;
    s.minGradient = 0.0;
    s.regularized = c.regularized;
    s.bayesGroups = !c.groups.empty();
    s.paramGroups = c.groups;
    s.bayesGroupScale = 0.0;  // the groups' own fixed point, as one alpha has it
    const LmResult r = trainLevenbergMarquardt(eval, Vector(np, 0.0), s);
    const BayesState& b = r.history.back().regularization;
    EXPECT_TRUE(std::isnan(r.history.front().regularization.logEvidence)) << c.name;
    Eigen::VectorXd prior(np);
    for (int k = 0; k < np; ++k) {
      const double alpha = c.groups.empty() ? b.alpha : b.alphas[static_cast<size_t>(c.groups[k])];
      const bool flat = !c.regularized.empty() && c.regularized[static_cast<size_t>(k)] == 0.0;
      prior(k) = flat ? 0.0 : 1.0 / (2.0 * alpha);
    }
    const double exact = linearEvidence(X, t, prior, 1.0 / (2.0 * b.beta));
    EXPECT_NEAR(b.logEvidence, exact, 1e-8 * std::abs(exact)) << c.name;
    if (c.regularized.empty() && c.groups.empty()) single = b.logEvidence;
    if (c.groups.size() == 4 && c.groups[3] == 0) {
      ASSERT_EQ(b.alphas.size(), 1u);
      EXPECT_NEAR(b.logEvidence, single, 1e-10 * std::abs(single));
    }
  }
}

TEST(LevenbergMarquardt, BayesUpdateTakesGammaFromTheTrace) {
  // gamma = N - alpha tr; of k = 3 regularised out of N = 4, so alpha counts gamma - 1.
  BayesState old;
  old.alpha = 0.5;
  old.beta = 2.0;
  const BayesState s = bayesUpdate(old, 2.0, 4.0, 3.0, 20.0, 5.0, 0.75);
  EXPECT_DOUBLE_EQ(s.gamma, 3.0);
  EXPECT_DOUBLE_EQ(s.alpha, (3.0 - 1.0) / (2.0 * 0.75));
  EXPECT_DOUBLE_EQ(s.beta, (20.0 - 3.0) / (2.0 * 5.0));
  // No errors left or no weights: the old values stay.
  const BayesState z = bayesUpdate(old, 2.0, 4.0, 3.0, 20.0, 0.0, 0.0);
  EXPECT_EQ(z.alpha, old.alpha);
  EXPECT_EQ(z.beta, old.beta);
}

// An interrupt asked before an epoch stops there; one that makes an evaluation fail in the
// middle of an epoch drops that epoch. Both keep the best parameters so far and their
// evaluation; a failure without an interrupt still fails.
TEST(LevenbergMarquardt, InterruptKeepsTheBestParametersSoFar) {
  const Vector x = {0.0, 1.0, 2.0, 3.0}, t = {1.0, 2.9, 5.2, 7.1};
  const Evaluator line = exponentialFit(x, t);
  for (const bool inTheMiddle : {false, true}) {
    int calls = 0;
    bool interrupted = false;
    const Evaluator evaluate = [&](const Vector& p) {
      if (++calls == 8) {
        interrupted = true;
        if (inTheMiddle) throw Failure("netjac:interrupted", "interrupted");
      }
      return line(p);
    };
    Settings s;
    s.epochs = 100;
    const LmProblem problem{evaluate, {}, nullptr, [&] { return interrupted; }, {}};
    const LmResult r = trainLevenbergMarquardt(problem, {1.0, 0.1}, s);
    EXPECT_STREQ(stopWord(r.stop), "interrupted") << inTheMiddle;
    ASSERT_GE(r.history.size(), 2u);
    EXPECT_EQ(r.final.mse(0), r.history[static_cast<size_t>(r.bestEpoch)].mse[0]) << inTheMiddle;
    EXPECT_EQ(r.final.perfs[0], line(r.params).perfs[0]) << inTheMiddle;
    EXPECT_LT(r.final.perfs[0], line({1.0, 0.1}).perfs[0]);
  }
  int calls = 0;
  const Evaluator failing = [&](const Vector& p) {
    if (++calls == 3) throw Failure(kTrainingFailure, "a failure");
    return line(p);
  };
  const LmProblem problem{failing, {}, nullptr, [] { return false; }, {}};
  EXPECT_THROW(trainLevenbergMarquardt(problem, {1.0, 0.1}, Settings{}), Failure);
}

TEST(LevenbergMarquardt, RejectsSettingsWithoutSense) {
  const Evaluator unused = [](const Vector&) { return Evaluation{}; };
  Settings a, b, c, d, e;
  a.mu = 0.0;
  b.muDecrease = 1.0;
  c.muIncrease = 1.0;
  d.maxFail = 0;
  e.epochs = -1;
  auto failureOf = [&](const Settings& s) {
    try {
      trainLevenbergMarquardt(unused, {0.0}, s);
    } catch (const Failure& f) {
      return f.id;
    }
    return std::string("none");
  };
  for (const Settings& s : {a, b, c, d, e}) EXPECT_EQ(failureOf(s), kSettingFailure);
  // An empty training set is a failure of the data, not of a setting.
  EXPECT_EQ(failureOf(Settings{}), kDataFailure);
}

}  // namespace
}  // namespace netjac::train

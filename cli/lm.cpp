// Levenberg-Marquardt over an evaluator of the module's outputs.
#include "lm.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <chrono>
#include <cmath>
#include <limits>

#include "error.h"

namespace netjac::cli {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMuFloor = 1e-20;  // keeps mu from underflowing to 0, which would undamp jj

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double norm2(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return sum;
}

// Sum of squares of the regularised parameters.
double weightSquares(const std::vector<double>& p, const std::vector<double>& reg) {
  double sum = 0.0;
  for (size_t k = 0; k < p.size(); ++k) sum += reg[k] * p[k] * p[k];
  return sum;
}

// An A = scale * jj + diag(shift) factored by Eigen.
bool factorSerial(const std::vector<double>& jj,
                  double scale,
                  const std::vector<double>& shift,
                  Eigen::LLT<Eigen::MatrixXd>& llt) {
  const auto n = static_cast<Eigen::Index>(shift.size());
  // Copies jj, so the caller's matrix stays intact and can be factored again with another shift.
  Eigen::MatrixXd a = Eigen::Map<const Eigen::MatrixXd>(jj.data(), n, n);
  if (scale != 1.0) a *= scale;
  a.diagonal() += Eigen::Map<const Eigen::VectorXd>(shift.data(), n);
  llt.compute(a);
  // Failure means that A is not positive definite; the training answers it with a larger shift.
  return llt.info() == Eigen::Success;
}

// A trial is better only if it lowers the objective over the same training terms: a trial
// whose outputs turned NaN drops terms from the sum and could look better than it is.
bool better(const Evaluation& trial,
            double trialObjective,
            const Evaluation& current,
            double currentObjective) {
  // The comparison is strict: a step that leaves the objective unchanged counts as failed and
  // raises mu.
  return trial.counts[0] == current.counts[0] && std::isfinite(trialObjective) &&
         trialObjective < currentObjective;
}

bool relativelySteady(double now, double before, double tolerance) {
  return std::abs(now - before) <= tolerance * std::abs(before);
}

}  // namespace

// An empty set gives NaN, with which every ordering test is false, so it can neither meet a goal
// nor count as an improvement.
double Evaluation::mse(int g) const { return counts[g] > 0.0 ? perfs[g] / counts[g] : kNaN; }

// Leaves x untouched when it returns false, either because A cannot be factored or because the
// solution is not finite.
bool SerialSolver::solve(const std::vector<double>& jj,
                         double scale,
                         const std::vector<double>& shift,
                         const std::vector<double>& b,
                         std::vector<double>& x) {
  Eigen::LLT<Eigen::MatrixXd> llt;
  if (!factorSerial(jj, scale, shift, llt)) return false;
  const auto n = static_cast<Eigen::Index>(b.size());
  const Eigen::VectorXd r = llt.solve(Eigen::Map<const Eigen::VectorXd>(b.data(), n));
  if (!r.allFinite()) return false;
  x.assign(r.data(), r.data() + n);
  return true;
}

// Sums weight_i * (A^-1)_ii without forming A^-1. For A = diag(4, 9) the factor is diag(2, 3) and
// its inverse has squared column norms 1/4 and 1/9, so weights 1 and 0 give 0.25. The trace may
// have been written even when the result is false.
bool SerialSolver::inverseTrace(const std::vector<double>& jj,
                                double scale,
                                const std::vector<double>& shift,
                                const std::vector<double>& weight,
                                double& trace) {
  Eigen::LLT<Eigen::MatrixXd> llt;
  if (!factorSerial(jj, scale, shift, llt)) return false;
  // (A^-1)_ii = |L^-1 e_i|^2: the squared column norms of the inverse factor.
  const auto n = static_cast<Eigen::Index>(shift.size());
  Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(n, n);
  llt.matrixL().solveInPlace(inverse);
  trace = 0.0;
  for (Eigen::Index i = 0; i < n; ++i)
    if (weight[static_cast<size_t>(i)] != 0.0)
      trace += weight[static_cast<size_t>(i)] * inverse.col(i).squaredNorm();
  return std::isfinite(trace);
}

// The step d solves (jj + mu I) d = je and is meant to be subtracted from the parameters.
bool solveDamped(const std::vector<double>& jj,
                 const std::vector<double>& je,
                 double mu,
                 std::vector<double>& d) {
  SerialSolver s;
  return s.solve(jj, 1.0, std::vector<double>(je.size(), mu), je, d);
}

// Re-estimates the weights of the two terms of the objective. gamma is the number of parameters
// the data determine; those left out of the regularisation are taken off before alpha is formed.
// With 10 parameters, all regularised, alpha 0.5 and trace 4, gamma is 8; ew = 2 then gives alpha
// = 8 / 4 = 2, and count 100 with ed = 23 gives beta = 92 / 46 = 2.
BayesState bayesUpdate(const BayesState& old,
                       double trace,
                       double numParams,
                       double regularized,
                       double count,
                       double ed,
                       double ew) {
  BayesState s = old;
  s.ed = ed;
  s.ew = ew;
  const double gamma = numParams - old.alpha * trace;
  if (std::isfinite(gamma)) s.gamma = gamma;
  const double alpha = (s.gamma - (numParams - regularized)) / (2.0 * ew);
  const double beta = (count - s.gamma) / (2.0 * ed);
  // An estimate that is not finite or not positive keeps its old value: ew = 0 divides by zero,
  // and a count below gamma would make beta negative. Both must stay positive for the objective to
  // remain a sum of penalties.
  if (std::isfinite(alpha) && alpha > 0.0) s.alpha = alpha;
  if (std::isfinite(beta) && beta > 0.0) s.beta = beta;
  return s;
}

// The conditions are written as negated comparisons so that NaN, which fails every comparison, is
// refused as well.
void checkSettings(const LmSettings& s) {
  if (s.epochs < 0) throw UsageError("--epochs must be 0 or more");
  if (!(s.goal >= 0.0)) throw UsageError("--goal must be 0 or more");
  if (!(s.minGradient >= 0.0)) throw UsageError("--min-gradient must be 0 or more");
  if (!(s.mu > 0.0) || !std::isfinite(s.mu)) throw UsageError("--mu must be above 0");
  if (!(s.muDecrease > 0.0 && s.muDecrease < 1.0))
    throw UsageError("--mu-decrease must lie between 0 and 1");
  if (!(s.muIncrease > 1.0) || !std::isfinite(s.muIncrease))
    throw UsageError("--mu-increase must be above 1");
  if (!(s.muMax >= s.mu)) throw UsageError("--mu-max must be at least --mu");
  if (s.maxFail < 1) throw UsageError("--max-fail must be 1 or more");
  if (!(s.bayesTolerance >= 0.0)) throw UsageError("--bayes-tolerance must be 0 or more");
}

// Without an evaluator of sums each trial is a full evaluation, and without a solver the serial
// one is used.
LmResult trainLevenbergMarquardt(const Evaluator& evaluate,
                                 std::vector<double> params,
                                 const LmSettings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch) {
  return trainLevenbergMarquardt(
      LmProblem{evaluate, {}, nullptr}, std::move(params), settings, onEpoch);
}

// Evaluates the start, then in each epoch tries steps with growing mu until one lowers the
// objective. The result holds the best parameters by validation error, or the last completed
// epoch's where validation does not decide. Bad settings and an empty training set throw, as do
// evaluation failures that no stop request explains.
LmResult trainLevenbergMarquardt(const LmProblem& problem,
                                 std::vector<double> params,
                                 const LmSettings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch) {
  checkSettings(settings);
  const size_t n = params.size();
  const bool bayes = settings.regularization == Regularization::Bayes;
  std::vector<double> reg = settings.regularized;
  // An empty list means that every parameter is regularised with weight 1. The list is used in the
  // Bayes mode only, which is why its size is checked only there.
  if (reg.empty()) reg.assign(n, 1.0);
  if (bayes && reg.size() != n)
    throw ToolError("the regularised parameters do not match the parameter count");
  double regularizedCount = 0.0;
  for (double r : reg) regularizedCount += r;

  SerialSolver serial;
  Solver& solver = problem.solver ? *problem.solver : serial;
  LmResult result;
  EpochTimes times;
  // Each record takes the times gathered since the previous one and resets them, so work in an
  // epoch that is dropped never appears in the history.
  auto record = [&](EpochRecord r) {
    r.times = times;
    times = EpochTimes{};
    result.history.push_back(r);
    if (onEpoch) onEpoch(result.history.back());
  };
  auto evaluateFull = [&](const std::vector<double>& p) {
    const Clock::time_point start = Clock::now();
    Evaluation e = problem.full(p);
    times.evaluation += secondsSince(start);
    return e;
  };

  // This call stands outside the try block below: if it is interrupted there is no result to keep,
  // and the exception reaches the caller.
  Evaluation current = evaluateFull(params);
  if (!(current.counts[0] > 0.0))
    throw ToolError("the training set is empty: no known target falls into it");
  double mu = settings.mu;

  // Bayes: the starting estimate takes every parameter as well determined.
  BayesState state;
  if (bayes) {
    const double ew = weightSquares(params, reg);
    // With a trace of 0 gamma stays at n, so alpha becomes the regularised count over 2 ew: 10
    // regularised parameters with ew = 2 give 2.5. If all regularised parameters start at zero, ew
    // is 0 and alpha keeps the 1 set here.
    state.gamma = static_cast<double>(n);
    state.alpha = 1.0;
    state.beta = 1.0;
    state = bayesUpdate(state,
                        0.0,
                        static_cast<double>(n),
                        regularizedCount,
                        current.counts[0],
                        current.perfs[0],
                        ew);
  }
  // Reads alpha and beta as they are at the time of the call, so values from before and after a
  // Bayes update must not be compared.
  auto objective = [&](const Evaluation& e, const std::vector<double>& p) {
    return bayes ? state.beta * e.perfs[0] + state.alpha * weightSquares(p, reg) : e.perfs[0];
  };
  // The length of the gradient of the training MSE: je = (3, 4) with count 5 gives 2 * 5 / 5 = 2.
  // In the Bayes mode the objective is first divided by beta, so the penalty enters with weight
  // alpha / beta and the scale stays comparable.
  auto gradientOf = [&](const Evaluation& e, const std::vector<double>& p) {
    if (!(e.counts[0] > 0.0)) return 0.0;
    if (!bayes) return 2.0 * std::sqrt(norm2(e.je)) / e.counts[0];
    const double ratio = state.alpha / state.beta;
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const double g = e.je[k] + ratio * reg[k] * p[k];
      sum += g * g;
    }
    return 2.0 * std::sqrt(sum) / e.counts[0];
  };
  // mu is the value the next epoch will start with, since it has already been lowered after the
  // accepted step.
  auto recordOf = [&](int64_t epoch, const Evaluation& e, int64_t failed) {
    EpochRecord r;
    r.epoch = epoch;
    r.mu = mu;
    for (int g = 0; g < 3; ++g) r.mse[g] = e.mse(g);
    r.gradient = gradientOf(e, params);
    r.failedSteps = failed;
    r.bayes = bayes;
    r.regularization = state;
    return r;
  };
  record(recordOf(0, current, 0));

  // Bayes keeps the last epoch's parameters; a validation set is only measured.
  const bool hasValidation = !bayes && current.counts[1] > 0.0;
  // Kept apart from params, which moves on with each accepted step even while the validation error
  // rises.
  std::vector<double> best = params;
  Evaluation bestEvaluation = current;
  double bestValidation = current.mse(1);
  int64_t fails = 0;
  std::vector<double> d, shift(n), rhs(n);
  std::vector<double> trial(n);

  int64_t epoch = 0;
  while (true) {
    // The order of these tests decides which reason is reported when several hold; an interrupt
    // comes first.
    if (settings.stopRequested && settings.stopRequested()) {
      result.stop = "interrupted";
      break;
    }
    if (current.mse(0) <= settings.goal) {
      result.stop = "goal";
      break;
    }
    // The comparison is strict, so a minimum gradient of 0 switches this test off.
    if (gradientOf(current, params) < settings.minGradient) {
      result.stop = "gradient";
      break;
    }
    // With 0 epochs the run ends here with the evaluated start as its result.
    if (epoch >= settings.epochs) {
      result.stop = "epochs";
      break;
    }
    bool accepted = false;
    int64_t failed = 0;
    // An evaluation that an interrupt stops in the middle fails; the epoch is then dropped and
    // the best parameters so far are kept, as at the top of an epoch.
    try {
      // Computed afresh in each epoch, because the Bayes update at the end of the previous one
      // changed alpha and beta.
      const double currentObjective = objective(current, params);
      if (bayes)
        for (size_t k = 0; k < n; ++k)
          rhs[k] = state.beta * current.je[k] + state.alpha * reg[k] * params[k];
      const std::vector<double>& b = bayes ? rhs : current.je;
      while (true) {
        // Rebuilt for each attempt, as mu grows between them. In the Bayes mode mu comes on top of
        // the regularisation and does not replace it.
        for (size_t k = 0; k < n; ++k) shift[k] = bayes ? state.alpha * reg[k] + mu : mu;
        Clock::time_point start = Clock::now();
        const bool solved = solver.solve(current.jj, bayes ? state.beta : 1.0, shift, b, d);
        times.solves += secondsSince(start);
        ++times.solveCount;
        if (solved) {
          for (size_t k = 0; k < n; ++k) trial[k] = params[k] - d[k];
          start = Clock::now();
          // Judging a trial takes only perfs and counts, so the cheaper evaluator is used where
          // there is one. An accepted step then needs one more full evaluation to get je and jj at
          // the new point.
          Evaluation next = problem.sums ? problem.sums(trial) : problem.full(trial);
          times.trials += secondsSince(start);
          ++times.trialCount;
          if (better(next, objective(next, trial), current, currentObjective)) {
            // Should the full evaluation that follows be interrupted, params is already ahead of
            // the last recorded epoch; that does no harm, since the result is taken from best.
            params = trial;
            current = problem.sums ? evaluateFull(params) : std::move(next);
            // A good step moves towards the undamped Gauss-Newton step: with a decrease of 0.1, mu
            // goes from 0.001 to 0.0001.
            mu = std::max(mu * settings.muDecrease, kMuFloor);
            accepted = true;
            break;
          }
        }
        ++failed;
        // Tested before multiplying, so mu never passes its maximum. From mu = 1 with increase 10
        // and maximum 50 the attempts use 1 and 10, then stop because 100 > 50.
        if (mu * settings.muIncrease > settings.muMax) break;
        mu *= settings.muIncrease;
      }
    } catch (const std::exception&) {
      // Only a requested stop turns the failure into a normal end; any other exception goes on to
      // the caller.
      if (!(settings.stopRequested && settings.stopRequested())) throw;
      result.stop = "interrupted";
      break;
    }
    // No step up to the largest mu helped, so the epoch is neither counted nor recorded.
    if (!accepted) {
      result.stop = "mu";
      break;
    }
    ++epoch;
    bool converged = false;
    if (bayes) {
      // gamma from the factor of beta jj + alpha D; where that is not positive definite (a
      // parameter left out of the regularisation and not determined by the data), mu is added.
      double trace = kNaN;
      // Tries without an addition first, then with mu, then with mu times the increase factor and
      // so on, up to the maximum.
      for (double jitter = 0.0;;) {
        for (size_t k = 0; k < n; ++k) shift[k] = state.alpha * reg[k] + jitter;
        const Clock::time_point start = Clock::now();
        const bool ok = solver.inverseTrace(current.jj, state.beta, shift, reg, trace);
        times.solves += secondsSince(start);
        ++times.solveCount;
        if (ok) break;
        // Clears a value that the failed call may have left behind, since the code below takes a
        // finite trace as a success.
        trace = kNaN;
        jitter = jitter == 0.0 ? mu : jitter * settings.muIncrease;
        if (jitter > settings.muMax) break;
      }
      const BayesState old = state;
      // Without a trace the estimate stays as it was, which is no sign of convergence.
      if (std::isfinite(trace))
        state = bayesUpdate(old,
                            trace,
                            static_cast<double>(n),
                            regularizedCount,
                            current.counts[0],
                            current.perfs[0],
                            weightSquares(params, reg));
      const double tol = settings.bayesTolerance;
      // All four values must have settled, the two weights as well as the two sums of squares; one
      // that still moves keeps the training going.
      converged = std::isfinite(trace) && relativelySteady(state.alpha, old.alpha, tol) &&
                  relativelySteady(state.beta, old.beta, tol) &&
                  relativelySteady(state.ed, old.ed, tol) &&
                  relativelySteady(state.ew, old.ew, tol);
    }
    // Follows the Bayes update, so the recorded gradient belongs to the new alpha and beta.
    record(recordOf(epoch, current, failed));
    if (!hasValidation) {
      // Without a deciding validation set each completed epoch replaces the best one, which also
      // makes it what an interrupt leaves behind.
      best = params;
      bestEvaluation = current;
      result.bestEpoch = epoch;
      if (converged) {
        result.stop = "regularization";
        break;
      }
      continue;
    }
    // An equal or NaN validation error is no improvement and counts towards the limit of failures.
    if (current.mse(1) < bestValidation) {
      bestValidation = current.mse(1);
      best = params;
      bestEvaluation = current;
      result.bestEpoch = epoch;
      // Only failures in a row count: with a limit of 3, two worse epochs followed by a better one
      // start again from 0.
      fails = 0;
    } else if (++fails >= settings.maxFail) {
      result.stop = "validation";
      break;
    }
  }
  // The number of completed epochs, which can be larger than bestEpoch when validation got worse
  // towards the end.
  result.epochs = epoch;
  result.params = std::move(best);
  result.final = std::move(bestEvaluation);
  return result;
}

}  // namespace netjac::cli

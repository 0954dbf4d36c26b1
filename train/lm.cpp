// Levenberg-Marquardt over an evaluator of the module's outputs.
#include "lm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "failure.h"

namespace netjac::train {

namespace {

constexpr double kMuFloor = 1e-20;  // keeps mu from underflowing to 0, which would undamp jj

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A trial is better only if it lowers the objective over the same training terms: a trial
// whose outputs turned NaN drops terms from the sum and could look better than it is.
bool better(const Evaluation& trial,
            double trialObjective,
            const Evaluation& current,
            double currentObjective) {
  // A trial with sum 4.0 over 99 terms thus loses to 5.0 over 100. An equal objective is also
  // refused, so a step that gains nothing raises mu.
  return trial.counts[0] == current.counts[0] && std::isfinite(trialObjective) &&
         trialObjective < currentObjective;
}

// The sums of an evaluation alone: what the best point keeps, so that it never copies jj.
Evaluation sumsOf(const Evaluation& e) {
  Evaluation s;
  for (int g = 0; g < 3; ++g) {
    s.perfs[g] = e.perfs[g];
    s.counts[g] = e.counts[g];
  }
  return s;
}

// The damping policy: mu falls by muDecrease after a step that lowers the objective (never
// below kMuFloor) and rises by muIncrease after one that does not, until the rise would pass
// muMax. mu and muMax are finite and muIncrease above 1, so mu * muIncrease (+Inf at worst)
// passes muMax after finitely many failed steps.
class Damping {
 public:
  explicit Damping(const Settings& s) : s_(s), mu_(s.mu) {}
  double mu() const { return mu_; }
  void accepted() { mu_ = std::max(mu_ * s_.muDecrease, kMuFloor); }
  // False, mu unchanged, when the rise would pass muMax: no step lowers the objective.
  bool rejected() {
    if (mu_ * s_.muIncrease > s_.muMax) return false;
    mu_ *= s_.muIncrease;
    return true;
  }

 private:
  const Settings& s_;
  double mu_;
};

// The stop rules asked before every epoch, in their order: a stop asked by the caller, the
// goal, the gradient, the epoch limit.
std::optional<StopReason> stopBefore(
    int64_t epoch, const Evaluation& current, double gradient, const Settings& s, bool stopAsked) {
  if (stopAsked) return StopReason::Interrupted;
  if (current.mse(0) <= s.goal) return StopReason::Goal;
  if (gradient < s.minGradient) return StopReason::Gradient;
  if (epoch >= s.epochs) return StopReason::Epochs;
  return std::nullopt;
}

// The point the training keeps and the stop rules after an epoch: with early stopping on a
// validation set, the parameters of the lowest validation MSE, stopping after maxFail epochs
// in a row without a lower one; without, the last parameters, stopping once the
// regularisation has settled.
class KeptPoint {
 public:
  KeptPoint(const std::vector<double>& startParams, const Evaluation& start, bool earlyStopping)
      : params(startParams),
        evaluation(sumsOf(start)),
        validation_(earlyStopping && start.counts[1] > 0.0),
        bestValidation_(start.mse(1)) {}

  std::optional<StopReason> afterEpoch(int64_t done,
                                       const std::vector<double>& now,
                                       const Evaluation& current,
                                       bool settled,
                                       int64_t maxFail) {
    if (!validation_) {
      keep(done, now, current);
      if (settled) return StopReason::Regularization;
      return std::nullopt;
    }
    if (current.mse(1) < bestValidation_) {
      bestValidation_ = current.mse(1);
      keep(done, now, current);
      fails_ = 0;
    } else if (++fails_ >= maxFail) {
      return StopReason::Validation;
    }
    return std::nullopt;
  }

  std::vector<double> params;
  Evaluation evaluation;  // its sums alone
  int64_t epoch = 0;

 private:
  void keep(int64_t e, const std::vector<double>& now, const Evaluation& current) {
    params = now;
    evaluation = sumsOf(current);
    epoch = e;
  }

  bool validation_;
  double bestValidation_;
  int64_t fails_ = 0;
};

}  // namespace

double logEvidenceOf(const LmResult& r) {
  if (r.regularization != Regularization::Bayes || r.history.empty() || !r.history.back().bayes)
    return std::numeric_limits<double>::quiet_NaN();
  return r.history.back().regularization.logEvidence;
}

LmResult trainLevenbergMarquardt(const Evaluator& evaluate,
                                 std::vector<double> params,
                                 const Settings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch) {
  // With no sums seam a trial is a full evaluation, and an accepted one becomes the current point
  // without being evaluated again.
  return trainLevenbergMarquardt(
      LmProblem{evaluate, {}, nullptr, {}, {}}, std::move(params), settings, onEpoch);
}

namespace {

// One training; `plainStart`: under Bayes, its first steps unregularised (makeRegularizer).
LmResult trainOnce(const LmProblem& problem,
                   std::vector<double> params,
                   const Settings& settings,
                   const std::function<void(const EpochRecord&)>& onEpoch,
                   bool plainStart) {
  if (const std::optional<SettingFault> bad = settings.check())
    throw Failure(kSettingFailure, bad->message());
  const size_t n = params.size();
  auto stopRequested = [&] { return problem.stopRequested && problem.stopRequested(); };
  auto recycle = [&](Evaluation&& e) {
    if (problem.recycle) problem.recycle(std::move(e));
  };

  SerialSolver serial;
  Solver& solver = problem.solver ? *problem.solver : serial;
  LmResult result;
  EpochTimes times;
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
  Evaluation current = evaluateFull(params);
  if (!(current.counts[0] > 0.0))
    throw Failure(kDataFailure, "the training set is empty: no known target falls into it");
  // A validation set too small to measure does not decide when to stop: the training is
  // regularised by its own estimate instead (validationTooSmall, the one home of the rule).
  // With weight decay (alpha) the decay alone regularises then, without early stopping.
  Settings inForce = settings;
  bool stopEarly = true;
  if (validationTooSmall(settings, current.counts[1])) {
    result.fellBack = true;
    if (settings.alpha > 0.0)
      stopEarly = false;
    else
      inForce.regularization = Regularization::Bayes;
  }
  result.regularization = inForce.regularization;
  const std::unique_ptr<Regularizer> regularizer =
      makeRegularizer(inForce, static_cast<int64_t>(n), stopEarly, plainStart);
  Regularizer& reg = *regularizer;
  const InverseTrace inverseTrace = [&](double scale,
                                        const std::vector<double>& shift,
                                        const std::vector<std::vector<double>>& weights,
                                        std::vector<double>& traces,
                                        double& logDet) {
    const Clock::time_point start = Clock::now();
    const bool ok = solver.inverseTraces(current.jj, scale, shift, weights, traces, logDet);
    times.solves += secondsSince(start);
    ++times.solveCount;
    return ok;
  };

  Damping damping(settings);
  reg.start(current, params);

  auto recordOf = [&](int64_t epoch, const Evaluation& e, int64_t failed) {
    EpochRecord r;
    r.epoch = epoch;
    r.mu = damping.mu();
    for (int g = 0; g < 3; ++g) r.mse[g] = e.mse(g);
    r.gradient = reg.gradient(e, params);
    r.failedSteps = failed;
    if (const std::optional<BayesState> state = reg.state()) {
      r.bayes = true;
      r.regularization = *state;
    }
    return r;
  };
  record(recordOf(0, current, 0));

  KeptPoint kept(params, current, reg.earlyStopping());
  std::vector<double> d, shift(n), rhs(n);
  std::vector<double> trial(n);

  int64_t epoch = 0;
  while (true) {
    if (const std::optional<StopReason> stop =
            stopBefore(epoch, current, reg.gradient(current, params), settings, stopRequested())) {
      result.stop = *stop;
      break;
    }
    bool accepted = false;
    bool stoppedInEpoch = false;
    int64_t failed = 0;
    // An evaluation that an interrupt stops in the middle fails; the epoch is then dropped and
    // the best parameters so far are kept, as at the top of an epoch.
    try {
      const double currentObjective = reg.objective(current, params);
      const std::vector<double>& b = reg.rhs(current, params, rhs);
      while (true) {
        reg.shift(damping.mu(), shift);
        Clock::time_point start = Clock::now();
        const bool solved = solver.solve(current.jj, reg.scale(), shift, b, d);
        times.solves += secondsSince(start);
        ++times.solveCount;
        if (solved) {
          for (size_t k = 0; k < n; ++k) trial[k] = params[k] - d[k];
          start = Clock::now();
          Evaluation next = problem.sums ? problem.sums(trial) : problem.full(trial);
          times.trials += secondsSince(start);
          ++times.trialCount;
          if (better(next, reg.objective(next, trial), current, currentObjective)) {
            params = trial;
            // The step is taken: the old jj goes back to the evaluator before the new one is
            // formed, into the same memory.
            recycle(std::move(current));
            current = problem.sums ? evaluateFull(params) : std::move(next);
            damping.accepted();
            accepted = true;
            break;
          }
          if (!problem.sums) recycle(std::move(next));
        }
        ++failed;
        if (!damping.rejected()) break;
        // A stop asked while steps fail ends the epoch too: there may be many of them.
        if (stopRequested()) {
          stoppedInEpoch = true;
          break;
        }
      }
    } catch (const std::exception&) {
      if (!stopRequested()) throw;
      result.stop = StopReason::Interrupted;
      break;
    }
    if (stoppedInEpoch) {
      result.stop = StopReason::Interrupted;
      break;
    }
    if (!accepted) {
      result.stop = StopReason::Mu;
      break;
    }
    ++epoch;
    const bool settled = reg.afterStep(current, params, damping.mu(), inForce, inverseTrace);
    record(recordOf(epoch, current, failed));
    if (const std::optional<StopReason> stop =
            kept.afterEpoch(epoch, params, current, settled, settings.maxFail)) {
      result.stop = *stop;
      break;
    }
  }
  result.epochs = epoch;
  result.bestEpoch = kept.epoch;
  result.startKept = epoch > 0 && result.bestEpoch == 0;
  result.weightsPruned = epoch > 0 && reg.weightsPruned();
  result.params = std::move(kept.params);
  result.final = std::move(kept.evaluation);
  return result;
}

}  // namespace

LmResult trainLevenbergMarquardt(const LmProblem& problem,
                                 std::vector<double> params,
                                 const Settings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch) {
  LmResult first = trainOnce(problem, params, settings, onEpoch, false);
  if (!first.weightsPruned || first.stop == StopReason::Interrupted) return first;
  // Every weight pruned: the first step, under the starting estimate of a start whose error is
  // far off, can push the weights to 0 while the free biases saturate every neuron, from which
  // no later step returns. Trained again from the same start with its first steps
  // unregularised; where that prunes every weight too, the data explain nothing more.
  LmResult again = trainOnce(problem, std::move(params), settings, onEpoch, true);
  if (again.weightsPruned || again.stop == StopReason::Interrupted) return first;
  again.restarted = true;
  return again;
}

}  // namespace netjac::train

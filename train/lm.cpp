// Levenberg-Marquardt over an evaluator of the module's outputs.
#include "lm.h"

#include <algorithm>
#include <chrono>
#include <cmath>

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

}  // namespace

LmResult trainLevenbergMarquardt(const Evaluator& evaluate,
                                 std::vector<double> params,
                                 const Settings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch) {
  return trainLevenbergMarquardt(
      LmProblem{evaluate, {}, nullptr, {}, {}}, std::move(params), settings, onEpoch);
}

LmResult trainLevenbergMarquardt(const LmProblem& problem,
                                 std::vector<double> params,
                                 const Settings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch) {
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
      makeRegularizer(inForce, static_cast<int64_t>(n), stopEarly);
  Regularizer& reg = *regularizer;
  const InverseTrace inverseTrace = [&](double scale,
                                        const std::vector<double>& shift,
                                        const std::vector<std::vector<double>>& weights,
                                        std::vector<double>& traces) {
    const Clock::time_point start = Clock::now();
    const bool ok = solver.inverseTraces(current.jj, scale, shift, weights, traces);
    times.solves += secondsSince(start);
    ++times.solveCount;
    return ok;
  };

  double mu = settings.mu;
  reg.start(current, params);

  auto recordOf = [&](int64_t epoch, const Evaluation& e, int64_t failed) {
    EpochRecord r;
    r.epoch = epoch;
    r.mu = mu;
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

  const bool hasValidation = reg.earlyStopping() && current.counts[1] > 0.0;
  std::vector<double> best = params;
  Evaluation bestEvaluation = sumsOf(current);
  double bestValidation = current.mse(1);
  int64_t fails = 0;
  std::vector<double> d, shift(n), rhs(n);
  std::vector<double> trial(n);

  int64_t epoch = 0;
  while (true) {
    if (stopRequested()) {
      result.stop = StopReason::Interrupted;
      break;
    }
    if (current.mse(0) <= settings.goal) {
      result.stop = StopReason::Goal;
      break;
    }
    if (reg.gradient(current, params) < settings.minGradient) {
      result.stop = StopReason::Gradient;
      break;
    }
    if (epoch >= settings.epochs) {
      result.stop = StopReason::Epochs;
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
        reg.shift(mu, shift);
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
            mu = std::max(mu * settings.muDecrease, kMuFloor);
            accepted = true;
            break;
          }
          if (!problem.sums) recycle(std::move(next));
        }
        ++failed;
        // mu and muMax are finite, muIncrease above 1: mu * muIncrease (+Inf at worst) passes
        // muMax after finitely many failed steps.
        if (mu * settings.muIncrease > settings.muMax) break;
        mu *= settings.muIncrease;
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
    const bool settled = reg.afterStep(current, params, mu, inForce, inverseTrace);
    record(recordOf(epoch, current, failed));
    if (!hasValidation) {
      best = params;
      bestEvaluation = sumsOf(current);
      result.bestEpoch = epoch;
      if (settled) {
        result.stop = StopReason::Regularization;
        break;
      }
      continue;
    }
    if (current.mse(1) < bestValidation) {
      bestValidation = current.mse(1);
      best = params;
      bestEvaluation = sumsOf(current);
      result.bestEpoch = epoch;
      fails = 0;
    } else if (++fails >= settings.maxFail) {
      result.stop = StopReason::Validation;
      break;
    }
  }
  result.epochs = epoch;
  result.startKept = epoch > 0 && result.bestEpoch == 0;
  result.params = std::move(best);
  result.final = std::move(bestEvaluation);
  return result;
}

}  // namespace netjac::train

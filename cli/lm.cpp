// Levenberg-Marquardt over an evaluator of the module's outputs.
#include "lm.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>
#include <limits>

#include "error.h"

namespace netjac::cli {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMuFloor = 1e-20;  // keeps mu from underflowing to 0, which would undamp jj

double gradientOf(const Evaluation& e) {
  double sum = 0.0;
  for (double v : e.je) sum += v * v;
  return e.counts[0] > 0.0 ? 2.0 * std::sqrt(sum) / e.counts[0] : 0.0;
}

EpochRecord recordOf(int64_t epoch, double mu, const Evaluation& e, int64_t failed) {
  EpochRecord r;
  r.epoch = epoch;
  r.mu = mu;
  for (int g = 0; g < 3; ++g) r.mse[g] = e.mse(g);
  r.gradient = gradientOf(e);
  r.failedSteps = failed;
  return r;
}

// A trial is better only if it lowers the training sum over the same terms: a trial whose
// outputs turned NaN drops terms from the sum and could look better than it is.
bool better(const Evaluation& trial, const Evaluation& current) {
  return trial.counts[0] == current.counts[0] && std::isfinite(trial.perfs[0]) &&
         trial.perfs[0] < current.perfs[0];
}

}  // namespace

double Evaluation::mse(int g) const { return counts[g] > 0.0 ? perfs[g] / counts[g] : kNaN; }

bool solveDamped(const std::vector<double>& jj,
                 const std::vector<double>& je,
                 double mu,
                 std::vector<double>& d) {
  const auto n = static_cast<Eigen::Index>(je.size());
  Eigen::MatrixXd a = Eigen::Map<const Eigen::MatrixXd>(jj.data(), n, n);
  a.diagonal().array() += mu;
  const Eigen::LLT<Eigen::MatrixXd> llt(a);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::VectorXd x = llt.solve(Eigen::Map<const Eigen::VectorXd>(je.data(), n));
  if (!x.allFinite()) return false;
  d.assign(x.data(), x.data() + n);
  return true;
}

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
}

LmResult trainLevenbergMarquardt(const Evaluator& evaluate,
                                 std::vector<double> params,
                                 const LmSettings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch) {
  checkSettings(settings);
  LmResult result;
  auto record = [&](const EpochRecord& r) {
    result.history.push_back(r);
    if (onEpoch) onEpoch(r);
  };

  Evaluation current = evaluate(params);
  if (!(current.counts[0] > 0.0))
    throw ToolError("the training set is empty: no known target falls into it");
  double mu = settings.mu;
  record(recordOf(0, mu, current, 0));

  const bool hasValidation = current.counts[1] > 0.0;
  std::vector<double> best = params;
  Evaluation bestEvaluation = current;
  double bestValidation = current.mse(1);
  int64_t fails = 0;
  std::vector<double> d;
  std::vector<double> trial(params.size());

  int64_t epoch = 0;
  while (true) {
    if (current.mse(0) <= settings.goal) {
      result.stop = "goal";
      break;
    }
    if (gradientOf(current) < settings.minGradient) {
      result.stop = "gradient";
      break;
    }
    if (epoch >= settings.epochs) {
      result.stop = "epochs";
      break;
    }
    bool accepted = false;
    int64_t failed = 0;
    while (true) {
      if (solveDamped(current.jj, current.je, mu, d)) {
        for (size_t k = 0; k < params.size(); ++k) trial[k] = params[k] - d[k];
        Evaluation next = evaluate(trial);
        if (better(next, current)) {
          params = trial;
          current = std::move(next);
          mu = std::max(mu * settings.muDecrease, kMuFloor);
          accepted = true;
          break;
        }
      }
      ++failed;
      if (mu * settings.muIncrease > settings.muMax) break;
      mu *= settings.muIncrease;
    }
    if (!accepted) {
      result.stop = "mu";
      break;
    }
    ++epoch;
    record(recordOf(epoch, mu, current, failed));
    if (!hasValidation) {
      best = params;
      bestEvaluation = current;
      result.bestEpoch = epoch;
      continue;
    }
    if (current.mse(1) < bestValidation) {
      bestValidation = current.mse(1);
      best = params;
      bestEvaluation = current;
      result.bestEpoch = epoch;
      fails = 0;
    } else if (++fails >= settings.maxFail) {
      result.stop = "validation";
      break;
    }
  }
  result.epochs = epoch;
  result.params = std::move(best);
  result.final = std::move(bestEvaluation);
  return result;
}

}  // namespace netjac::cli

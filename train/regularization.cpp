// The regularisation strategies: none, and Bayesian regularisation with its re-estimates.
#include "regularization.h"

#include <cmath>
#include <limits>

#include "failure.h"

namespace netjac::train {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

bool relativelySteady(double now, double before, double tolerance) {
  return std::abs(now - before) <= tolerance * std::abs(before);
}

class NoRegularization final : public Regularizer {
 public:
  void start(const Evaluation&, const std::vector<double>&) override {}
  double objective(const Evaluation& e, const std::vector<double>&) const override {
    return e.perfs[0];
  }
  double gradient(const Evaluation& e, const std::vector<double>&) const override {
    if (!(e.counts[0] > 0.0)) return 0.0;
    return 2.0 * std::sqrt(norm2(e.je)) / e.counts[0];
  }
  double scale() const override { return 1.0; }
  void shift(double mu, std::vector<double>& shift) const override {
    for (double& s : shift) s = mu;
  }
  const std::vector<double>& rhs(const Evaluation& e,
                                 const std::vector<double>&,
                                 std::vector<double>&) const override {
    return e.je;
  }
  bool afterStep(const Evaluation&,
                 const std::vector<double>&,
                 double,
                 const Settings&,
                 const InverseTrace&) override {
    return false;
  }
  bool earlyStopping() const override { return true; }
  std::optional<BayesState> state() const override { return std::nullopt; }
};

class BayesRegularization final : public Regularizer {
 public:
  explicit BayesRegularization(std::vector<double> reg) : reg_(std::move(reg)) {
    for (double r : reg_) regularizedCount_ += r;
  }

  // The starting estimate takes every parameter as well determined.
  void start(const Evaluation& e, const std::vector<double>& p) override {
    state_.gamma = numParams();
    state_.alpha = 1.0;
    state_.beta = 1.0;
    state_ = bayesUpdate(state_,
                         0.0,
                         numParams(),
                         regularizedCount_,
                         e.counts[0],
                         e.perfs[0],
                         weightSquares(p, reg_));
  }
  double objective(const Evaluation& e, const std::vector<double>& p) const override {
    return state_.beta * e.perfs[0] + state_.alpha * weightSquares(p, reg_);
  }
  double gradient(const Evaluation& e, const std::vector<double>& p) const override {
    if (!(e.counts[0] > 0.0)) return 0.0;
    const double ratio = state_.alpha / state_.beta;
    double sum = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
      const double g = e.je[k] + ratio * reg_[k] * p[k];
      sum += g * g;
    }
    return 2.0 * std::sqrt(sum) / e.counts[0];
  }
  double scale() const override { return state_.beta; }
  void shift(double mu, std::vector<double>& shift) const override {
    for (size_t k = 0; k < shift.size(); ++k) shift[k] = state_.alpha * reg_[k] + mu;
  }
  const std::vector<double>& rhs(const Evaluation& e,
                                 const std::vector<double>& p,
                                 std::vector<double>& buffer) const override {
    buffer.resize(p.size());
    for (size_t k = 0; k < p.size(); ++k)
      buffer[k] = state_.beta * e.je[k] + state_.alpha * reg_[k] * p[k];
    return buffer;
  }
  bool afterStep(const Evaluation& e,
                 const std::vector<double>& p,
                 double mu,
                 const Settings& s,
                 const InverseTrace& inverseTrace) override {
    // gamma from the factor of beta jj + alpha D; where that is not positive definite (a
    // parameter left out of the regularisation and not determined by the data), mu is added.
    double trace = kNaN;
    std::vector<double>& shift = shift_;
    shift.resize(p.size());
    for (double jitter = 0.0;;) {
      for (size_t k = 0; k < p.size(); ++k) shift[k] = state_.alpha * reg_[k] + jitter;
      if (inverseTrace(state_.beta, shift, reg_, trace)) break;
      trace = kNaN;
      jitter = jitter == 0.0 ? mu : jitter * s.muIncrease;
      if (jitter > s.muMax) break;
    }
    const BayesState old = state_;
    // Without a trace the estimate stays as it was, which is no sign of convergence.
    if (std::isfinite(trace))
      state_ = bayesUpdate(old,
                           trace,
                           numParams(),
                           regularizedCount_,
                           e.counts[0],
                           e.perfs[0],
                           weightSquares(p, reg_));
    const double tol = s.bayesTolerance;
    return std::isfinite(trace) && relativelySteady(state_.alpha, old.alpha, tol) &&
           relativelySteady(state_.beta, old.beta, tol) &&
           relativelySteady(state_.ed, old.ed, tol) && relativelySteady(state_.ew, old.ew, tol);
  }
  bool earlyStopping() const override { return false; }
  std::optional<BayesState> state() const override { return state_; }

 private:
  double numParams() const { return static_cast<double>(reg_.size()); }
  std::vector<double> reg_;
  double regularizedCount_ = 0.0;
  BayesState state_;
  std::vector<double> shift_;
};

}  // namespace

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
  if (std::isfinite(alpha) && alpha > 0.0) s.alpha = alpha;
  if (std::isfinite(beta) && beta > 0.0) s.beta = beta;
  return s;
}

std::unique_ptr<Regularizer> makeRegularizer(const Settings& s, int64_t numParams) {
  if (s.regularization == Regularization::None) return std::make_unique<NoRegularization>();
  std::vector<double> reg = s.regularized;
  if (reg.empty()) reg.assign(static_cast<size_t>(numParams), 1.0);
  if (static_cast<int64_t>(reg.size()) != numParams)
    throw Failure(kTrainingFailure, "the regularised parameters do not match the parameter count");
  return std::make_unique<BayesRegularization>(std::move(reg));
}

}  // namespace netjac::train

// The regularisation strategies: none, and Bayesian regularisation with its re-estimates.
#include "regularization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "failure.h"

namespace netjac::train {

namespace {

// Marks a value that could not be computed; readers test it with isfinite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The squared length, without the root, which the caller takes.
double norm2(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return sum;
}

// Sum of squares of the regularised parameters.
double weightSquares(const std::vector<double>& p, const std::vector<double>& reg) {
  // `reg` acts as a weight per parameter: with 0/1 entries this is E_W, with an alpha per
  // parameter it is the whole penalty term.
  double sum = 0.0;
  for (size_t k = 0; k < p.size(); ++k) sum += reg[k] * p[k] * p[k];
  return sum;
}

// At a tolerance of 0.01 a move from 100 to 100.5 is steady and one to 102 is not. From 0 only 0
// is steady, and a NaN on either side never is.
bool relativelySteady(double now, double before, double tolerance) {
  return std::abs(now - before) <= tolerance * std::abs(before);
}

// alpha (every group's), beta, E_D and E_W of `now` each within a relative `tolerance` of
// `before`'s.
bool steady(const BayesState& now, const BayesState& before, double tolerance) {
  // Ungrouped states have no alphas and skip the loop; otherwise both states must have the same
  // groups.
  for (size_t g = 0; g < now.alphas.size(); ++g)
    if (!relativelySteady(now.alphas[g], before.alphas[g], tolerance)) return false;
  return relativelySteady(now.alpha, before.alpha, tolerance) &&
         relativelySteady(now.beta, before.beta, tolerance) &&
         relativelySteady(now.ed, before.ed, tolerance) &&
         relativelySteady(now.ew, before.ew, tolerance);
}

class NoRegularization final : public Regularizer {
 public:
  explicit NoRegularization(bool stopEarly) : stopEarly_(stopEarly) {}
  void start(const Evaluation&, const std::vector<double>&) override {}
  double objective(const Evaluation& e, const std::vector<double>&) const override {
    return e.perfs[0];
  }
  double gradient(const Evaluation& e, const std::vector<double>&) const override {
    // Written as a negation so that a NaN count also ends here, and no division by 0 takes place.
    if (!(e.counts[0] > 0.0)) return 0.0;
    return 2.0 * std::sqrt(norm2(e.je)) / e.counts[0];
  }
  double scale() const override { return 1.0; }
  void shift(double mu, std::vector<double>& shift) const override {
    for (double& s : shift) s = mu;
  }
  // Hands out e.je itself without filling the buffer, so the result is valid only as long as the
  // evaluation is left in place. The other strategies return the buffer.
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
  bool earlyStopping() const override { return stopEarly_; }
  std::optional<BayesState> state() const override { return std::nullopt; }

 private:
  bool stopEarly_;
};

// Weight decay of a fixed alpha: F = E_D + alpha E_W' (E_W' over the decayed parameters),
// solved as (jj + alpha D + mu I) d = je + alpha D p.
class WeightDecay final : public Regularizer {
 public:
  WeightDecay(std::vector<double> decayed, double alpha, bool stopEarly)
      : decayed_(std::move(decayed)), alpha_(alpha), stopEarly_(stopEarly) {}
  void start(const Evaluation&, const std::vector<double>&) override {}
  double objective(const Evaluation& e, const std::vector<double>& p) const override {
    return e.perfs[0] + alpha_ * weightSquares(p, decayed_);
  }
  double gradient(const Evaluation& e, const std::vector<double>& p) const override {
    if (!(e.counts[0] > 0.0)) return 0.0;
    double sum = 0.0;
    // g is half the gradient of F, the same vector that rhs returns; the factor 2 and the division
    // by the count follow outside the sum.
    for (size_t k = 0; k < p.size(); ++k) {
      const double g = e.je[k] + alpha_ * decayed_[k] * p[k];
      sum += g * g;
    }
    return 2.0 * std::sqrt(sum) / e.counts[0];
  }
  double scale() const override { return 1.0; }
  void shift(double mu, std::vector<double>& shift) const override {
    // With alpha 0.1 and mu 0.001 a decayed parameter gets 0.101 on its diagonal entry and any
    // other parameter 0.001.
    for (size_t k = 0; k < shift.size(); ++k) shift[k] = alpha_ * decayed_[k] + mu;
  }
  const std::vector<double>& rhs(const Evaluation& e,
                                 const std::vector<double>& p,
                                 std::vector<double>& buffer) const override {
    // The returned reference is the caller's buffer, so the next call with the same buffer
    // overwrites the result.
    buffer.resize(p.size());
    for (size_t k = 0; k < p.size(); ++k) buffer[k] = e.je[k] + alpha_ * decayed_[k] * p[k];
    return buffer;
  }
  // alpha is fixed, so a step changes nothing here and cannot signal convergence.
  bool afterStep(const Evaluation&,
                 const std::vector<double>&,
                 double,
                 const Settings&,
                 const InverseTrace&) override {
    return false;
  }
  bool earlyStopping() const override { return stopEarly_; }
  std::optional<BayesState> state() const override { return std::nullopt; }

 private:
  std::vector<double> decayed_;
  double alpha_;
  bool stopEarly_;
};

// Minimises beta E_D + alpha E_W and re-estimates both factors after each accepted step, from a
// trace of the inverse system matrix. start must run first, because it fills the state that the
// objective, the shift and the right side read. With groups each has its own alpha, spread over
// the parameters in alphaOf_; without them the single state_.alpha is used.
class BayesRegularization final : public Regularizer {
 public:
  BayesRegularization(std::vector<double> reg,
                      std::vector<int64_t> groups,
                      double scale,
                      double spread,
                      bool plainStart)
      : reg_(std::move(reg)),
        groups_(std::move(groups)),
        scale_(scale),
        spread_(spread),
        plainStart_(plainStart) {
    for (double r : reg_) regularizedCount_ += r;
    // Groups without a regularised parameter are dropped (their parameters weigh 0).
    size_t given = 0;
    // Groups {0, 2, 2} with reg {0, 1, 1} give sizes {0, 0, 2}: only group 2 is kept, and it
    // becomes group 0. Parameter 0 also maps to group 0, which changes no sum because its reg is
    // 0. Empty groups, or no regularised parameter at all, leave numGroups_ at 0 and the class
    // ungrouped.
    for (int64_t g : groups_) given = std::max(given, static_cast<size_t>(g) + 1);
    std::vector<double> sizes(given, 0.0);
    for (size_t k = 0; k < groups_.size(); ++k) sizes[group(k)] += reg_[k];
    std::vector<int64_t> index(given, 0);
    for (size_t g = 0; g < given; ++g)
      if (sizes[g] > 0.0) index[g] = static_cast<int64_t>(numGroups_++), sizes_.push_back(sizes[g]);
    // Must come after the sizes, which are collected under the old numbers.
    for (int64_t& g : groups_) g = index[static_cast<size_t>(g)];
    if (numGroups_ > 0) alphaOf_.assign(reg_.size(), 0.0);
  }

  // The starting estimate takes every parameter as well determined. With plainStart the
  // penalty is 0 until a step lowers E_D by less than half; the estimate then starts from there.
  void start(const Evaluation& e, const std::vector<double>& p) override {
    startEstimate(e, p);
    // Kept as the yardstick by which weightsPruned judges how far the weights have shrunk.
    startSquares_ = state_.ew;
    if (!plainStart_) return;
    lastEd_ = e.perfs[0];
    // Only the penalty is cleared; beta keeps its starting estimate, so the objective still weighs
    // E_D by it.
    state_.alpha = 0.0;
    state_.alphas.assign(numGroups_, 0.0);
    if (grouped()) spreadAlphas();
  }
  // With traces of 0 the update finds gamma equal to the parameter count. Ungrouped, this makes
  // alpha the regularised count / (2 E_W) and beta (count - numParams) / (2 E_D), each kept at 1
  // where the quotient is not finite and positive.
  void startEstimate(const Evaluation& e, const std::vector<double>& p) {
    state_.gamma = numParams();
    state_.alpha = 1.0;
    state_.beta = 1.0;
    if (grouped()) {
      state_.alphas.assign(numGroups_, 1.0);
      traces_.assign(numGroups_, 0.0);
    }
    reestimate(state_, 0.0, e, p);
  }
  // The re-estimate from `old` and tr(A^-1 D) (with groups, each group's share in traces_).
  void reestimate(const BayesState& old,
                  double trace,
                  const Evaluation& e,
                  const std::vector<double>& p) {
    // The grouped update reads traces_ instead of `trace`, so traces_ must belong to the same
    // factor. The alphas are then spread at once, since the objective and penalty read alphaOf_
    // and not the groups.
    if (grouped()) {
      state_ = bayesGroupUpdate(old,
                                traces_,
                                sizes_,
                                numParams(),
                                e.counts[0],
                                e.perfs[0],
                                groupSquares(p),
                                scale_,
                                spread_);
      spreadAlphas();
      return;
    }
    state_ = bayesUpdate(old,
                         trace,
                         numParams(),
                         regularizedCount_,
                         e.counts[0],
                         e.perfs[0],
                         weightSquares(p, reg_));
  }
  double objective(const Evaluation& e, const std::vector<double>& p) const override {
    // Weighting each square by its own alpha gives the sum of alpha_g E_W,g directly.
    if (grouped()) return state_.beta * e.perfs[0] + weightSquares(p, alphaOf_);
    return state_.beta * e.perfs[0] + state_.alpha * weightSquares(p, reg_);
  }
  double gradient(const Evaluation& e, const std::vector<double>& p) const override {
    if (!(e.counts[0] > 0.0)) return 0.0;
    // Divided through by beta, so this is the gradient of E_D + (alpha / beta) E_W, on the same
    // scale as that of the strategies without a beta.
    const double ratio = state_.alpha / state_.beta;
    double sum = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
      const double g = e.je[k] + (grouped() ? alphaOf_[k] / state_.beta : ratio * reg_[k]) * p[k];
      sum += g * g;
    }
    return 2.0 * std::sqrt(sum) / e.counts[0];
  }
  double scale() const override { return state_.beta; }
  void shift(double mu, std::vector<double>& shift) const override {
    for (size_t k = 0; k < shift.size(); ++k) shift[k] = penalty(k) + mu;
  }
  const std::vector<double>& rhs(const Evaluation& e,
                                 const std::vector<double>& p,
                                 std::vector<double>& buffer) const override {
    buffer.resize(p.size());
    // The matching right side is beta times the g of `gradient`, because here the system is beta
    // jj + alpha D + mu I.
    for (size_t k = 0; k < p.size(); ++k) buffer[k] = state_.beta * e.je[k] + penalty(k) * p[k];
    return buffer;
  }
  bool afterStep(const Evaluation& e,
                 const std::vector<double>& p,
                 double mu,
                 const Settings& s,
                 const InverseTrace& inverseTrace) override {
    if (plainStart_) {
      // Re-estimated with alpha 0, gamma is the parameter count: the starting estimate.
      plainStart_ = e.perfs[0] < 0.5 * lastEd_;
      // Updated after the comparison, so each step is measured against the one before. From E_D
      // 100 a step to 40 keeps the penalty at 0; a further step to 30 is not below 20, so the
      // plain phase ends and the re-estimate below runs at once.
      lastEd_ = e.perfs[0];
      if (plainStart_) {
        // Only the error and weight sums follow the step; alpha stays 0 and beta is unchanged.
        state_.ed = e.perfs[0];
        state_.ew = weightSquares(p, reg_);
        return false;
      }
    }
    // gamma from the factor of beta jj + alpha D; where that is not positive definite (a
    // parameter left out of the regularisation and not determined by the data), mu is added.
    // The same factor without mu gives ln det A of the evidence.
    double trace = kNaN, logDet = kNaN;
    std::vector<double>& shift = shift_;
    shift.resize(p.size());
    double jitter = 0.0;
    // The first try has no jitter, the second adds mu, and later ones multiply it by muIncrease:
    // with mu 0.001 and a factor of 10 that is 0, 0.001, 0.01 and so on. Beyond muMax the trace
    // stays NaN and the estimate is left alone.
    while (true) {
      for (size_t k = 0; k < p.size(); ++k) shift[k] = penalty(k) + jitter;
      if (traces(inverseTrace, shift, trace, logDet)) break;
      trace = kNaN;
      jitter = jitter == 0.0 ? mu : jitter * s.muIncrease;
      if (jitter > s.muMax) break;
    }
    // The evidence is computed before the re-estimate because it reads the alpha and beta in
    // state_, which must be those the factor was made with. With jitter the determinant belongs to
    // another matrix, so there is no evidence.
    const BayesState old = state_;
    const double evidence = jitter == 0.0 && std::isfinite(trace) ? evidenceOf(e, p, logDet) : kNaN;
    // Without a trace the estimate stays as it was, which is no sign of convergence.
    if (std::isfinite(trace)) reestimate(old, trace, e, p);
    // Set after the re-estimate, which starts from a copy of the old state and would carry the
    // previous evidence along.
    state_.logEvidence = evidence;
    // Settled: the estimate repeats that of the epoch before, or that of two epochs before (a
    // stationary cycle of two accepted steps, between which the re-estimate alternates).
    const bool settled =
        std::isfinite(trace) && (steady(state_, old, s.bayesTolerance) ||
                                 (twoBack_ && steady(state_, *twoBack_, s.bayesTolerance)));
    // Replaced only after the comparison. In a cycle A, B, A the newest state differs from `old`
    // (B) but matches twoBack_ (A), and that counts as settled.
    twoBack_ = old;
    return settled;
  }
  bool earlyStopping() const override { return false; }
  std::optional<BayesState> state() const override { return state_; }
  // The unregularised parameters count fully in gamma, so they are taken off: with 10 parameters,
  // 8 of them regularised, a gamma of 2 means that no regularised one is determined by the data.
  // The second test holds when the weights' length has fallen to 1e-8 of its start.
  bool weightsPruned() const override {
    // gamma comes from the alpha before the last step: where the training stops as soon as
    // the weights are 0 it lags, and their size says it.
    return regularizedCount_ > 0.0 &&
           (state_.gamma - (numParams() - regularizedCount_) < kPrunedGamma ||
            state_.ew <= 1e-16 * startSquares_);
  }

 private:
  double numParams() const { return static_cast<double>(reg_.size()); }
  bool grouped() const { return numGroups_ > 0; }
  size_t group(size_t k) const { return static_cast<size_t>(groups_[k]); }
  // alpha times the 0/1 of parameter k: the diagonal that the penalty adds to the system.
  double penalty(size_t k) const { return grouped() ? alphaOf_[k] : state_.alpha * reg_[k]; }
  // E_W,g of each group.
  std::vector<double> groupSquares(const std::vector<double>& p) const {
    std::vector<double> ew(numGroups_, 0.0);
    for (size_t k = 0; k < p.size(); ++k) ew[group(k)] += reg_[k] * p[k] * p[k];
    return ew;
  }
  // Needs state_.ews of the latest update. state_.alpha becomes the mean of the group alphas
  // weighted by E_W,g: alphas 1 and 3 with squares 2 and 2 give 8 / 4 = 2, so alpha * ew is still
  // the whole penalty. With all weights 0 the former alpha stays.
  void spreadAlphas() {
    for (size_t k = 0; k < reg_.size(); ++k) alphaOf_[k] = state_.alphas[group(k)] * reg_[k];
    double penaltySum = 0.0;
    for (size_t g = 0; g < numGroups_; ++g) penaltySum += state_.alphas[g] * state_.ews[g];
    if (state_.ew > 0.0) state_.alpha = penaltySum / state_.ew;
  }
  // The log evidence at `p` evaluated as `e`, under the state's alpha and beta, from ln det A.
  double evidenceOf(const Evaluation& e, const std::vector<double>& p, double logDet) const {
    if (grouped())
      return logEvidence(e.perfs[0],
                         e.counts[0],
                         state_.beta,
                         state_.alphas,
                         sizes_,
                         groupSquares(p),
                         numParams(),
                         logDet);
    // Without groups the regularised parameters are passed as a single group.
    return logEvidence(e.perfs[0],
                       e.counts[0],
                       state_.beta,
                       {state_.alpha},
                       {regularizedCount_},
                       {weightSquares(p, reg_)},
                       numParams(),
                       logDet);
  }
  // tr(A^-1 D) and, with groups, each group's share in traces_, and ln det A: false when A
  // is not positive definite.
  bool traces(const InverseTrace& inverseTrace,
              const std::vector<double>& shift,
              double& trace,
              double& logDet) {
    if (!grouped()) {
      std::vector<double> single;
      if (!inverseTrace(state_.beta, shift, {reg_}, single, logDet)) return false;
      trace = single[0];
      return true;
    }
    // One factor for every group's share.
    std::vector<std::vector<double>> weights(numGroups_, std::vector<double>(reg_.size(), 0.0));
    // One 0/1 vector per group: groups {0, 1, 1} with all parameters regularised give {1, 0, 0}
    // and {0, 1, 1}. The storage is groups times parameters.
    for (size_t k = 0; k < reg_.size(); ++k) weights[group(k)][k] = reg_[k];
    if (!inverseTrace(state_.beta, shift, weights, traces_, logDet)) return false;
    trace = 0.0;
    for (size_t g = 0; g < numGroups_; ++g) trace += traces_[g];
    return true;
  }
  // 1 for a regularised parameter and 0 for one left out; its length is the parameter count.
  std::vector<double> reg_;
  // Renumbered by the constructor to the groups kept; empty when no groups were given.
  std::vector<int64_t> groups_;
  double scale_ = 0.0, spread_ = 0.0;
  size_t numGroups_ = 0;
  // sizes_ and traces_ have an entry per kept group, alphaOf_ one per parameter. All three stay
  // empty without groups.
  std::vector<double> sizes_, traces_, alphaOf_;
  double regularizedCount_ = 0.0;
  BayesState state_;
  // Empty until the first re-estimate after a step, so that the first comparison is with the
  // previous state alone.
  std::optional<BayesState> twoBack_;
  bool plainStart_ = false;  // the penalty is still 0 (start)
  double lastEd_ = 0.0;
  double startSquares_ = 0.0;  // E_W at the start  // the state before the last re-estimate
  // Kept between calls to reuse its memory; afterStep rewrites every entry before use.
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
  // With 10 parameters of which 9 are regularised, alpha 0.5 and trace 4, gamma is 10 - 2 = 8.
  // Squares of 7 then give alpha (8 - 1) / 14 = 0.5, and 108 errors with E_D 50 give beta (108 -
  // 8) / 100 = 1.
  BayesState s = old;
  s.ed = ed;
  s.ew = ew;
  const double gamma = numParams - old.alpha * trace;
  if (std::isfinite(gamma)) s.gamma = gamma;
  const double alpha = (s.gamma - (numParams - regularized)) / (2.0 * ew);
  const double beta = (count - s.gamma) / (2.0 * ed);
  // Weights that are all 0 make the quotient infinite or NaN, and a gamma at or above the count
  // gives no positive beta. In such cases the old factor stays, so alpha and beta never become
  // unusable through an update.
  if (std::isfinite(alpha) && alpha > 0.0) s.alpha = alpha;
  if (std::isfinite(beta) && beta > 0.0) s.beta = beta;
  return s;
}

BayesState bayesGroupUpdate(const BayesState& old,
                            const std::vector<double>& traces,
                            const std::vector<double>& sizes,
                            double numParams,
                            double count,
                            double ed,
                            const std::vector<double>& ews,
                            double scale,
                            double spread) {
  // A positive spread sets a lower bound on each new alpha: a spread of 2 keeps them at 0.25 or
  // more. A spread of 0 sets none.
  const double alphaFloor = spread > 0.0 ? 1.0 / (spread * spread) : 0.0;
  // The copy also carries the old single alpha, which is not updated here; the class derives it
  // afterwards in spreadAlphas.
  BayesState s = old;
  s.ed = ed;
  s.ews = ews;
  s.ew = 0.0;
  for (double w : ews) s.ew += w;
  s.gammas.resize(sizes.size(), 0.0);
  double regularized = 0.0, gammaSum = 0.0;
  for (size_t g = 0; g < sizes.size(); ++g) {
    regularized += sizes[g];
    const double gamma = sizes[g] - old.alphas[g] * traces[g];
    if (std::isfinite(gamma)) s.gammas[g] = gamma;
    gammaSum += s.gammas[g];
    // The scale term keeps alpha bounded as a group's weights vanish: size 4, scale 0.5, gamma 4
    // and squares 0 give 4 / (4 * 0.25) = 4, which is 1 / scale^2. With scale 0 the quotient would
    // be infinite, and the group would keep its old alpha.
    const double alpha = s.gammas[g] / (2.0 * ews[g] + sizes[g] * scale * scale);
    if (std::isfinite(alpha) && alpha > 0.0) s.alphas[g] = std::max(alpha, alphaFloor);
  }
  // Parameters outside the regularisation count as fully determined, one each.
  s.gamma = (numParams - regularized) + gammaSum;
  const double beta = (count - s.gamma) / (2.0 * ed);
  if (std::isfinite(beta) && beta > 0.0) s.beta = beta;
  return s;
}

double logEvidence(double ed,
                   double count,
                   double beta,
                   const std::vector<double>& alphas,
                   const std::vector<double>& sizes,
                   const std::vector<double>& ews,
                   double numParams,
                   double logDet) {
  if (!std::isfinite(logDet) || !(beta > 0.0) || !std::isfinite(beta)) return kNaN;
  const double logPi = std::log(std::numbers::pi);
  // The error part: -beta E_D, the Gaussian integral's -ln det A / 2, and count / 2 * ln(beta /
  // pi) from normalising the errors.
  double sum = -beta * ed - 0.5 * logDet + 0.5 * count * (std::log(beta) - logPi);
  double regularized = 0.0;
  for (size_t g = 0; g < alphas.size(); ++g) {
    // A group without parameters adds nothing, and its alpha need not be valid. This covers the
    // ungrouped case in which no parameter is regularised.
    if (sizes[g] == 0.0) continue;
    // An alpha of 0, as during the plain start, has no normalisable prior and so no evidence.
    if (!(alphas[g] > 0.0) || !std::isfinite(alphas[g])) return kNaN;
    sum += -alphas[g] * ews[g] + 0.5 * sizes[g] * std::log(alphas[g]);
    regularized += sizes[g];
  }
  // Each regularised parameter's prior brings -ln(pi) / 2, which cancels the +ln(pi) / 2 from the
  // integral over that parameter. What remains is the share of the unregularised ones.
  return sum + 0.5 * (numParams - regularized) * logPi;
}

std::unique_ptr<Regularizer> makeRegularizer(const Settings& s,
                                             int64_t numParams,
                                             bool stopEarly,
                                             bool plainStart) {
  // A fixed alpha counts only when no regularisation is chosen; with the Bayesian one it is not
  // read here. An empty `decayed` means that every parameter decays.
  if (s.regularization == Regularization::None && s.alpha > 0.0) {
    std::vector<double> decayed = s.decayed;
    if (decayed.empty()) decayed.assign(static_cast<size_t>(numParams), 1.0);
    if (static_cast<int64_t>(decayed.size()) != numParams)
      throw Failure(kTrainingFailure, "the decayed parameters do not match the parameter count");
    return std::make_unique<WeightDecay>(std::move(decayed), s.alpha, stopEarly);
  }
  if (s.regularization == Regularization::None)
    return std::make_unique<NoRegularization>(stopEarly);
  std::vector<double> reg = s.regularized;
  if (reg.empty()) reg.assign(static_cast<size_t>(numParams), 1.0);
  if (static_cast<int64_t>(reg.size()) != numParams)
    throw Failure(kTrainingFailure, "the regularised parameters do not match the parameter count");
  std::vector<int64_t> groups;
  // Groups take effect only when they are both switched on and given; otherwise the vector stays
  // empty and one alpha serves all parameters.
  if (s.bayesGroups && !s.paramGroups.empty()) {
    if (static_cast<int64_t>(s.paramGroups.size()) != numParams)
      throw Failure(kTrainingFailure, "the parameter groups do not match the parameter count");
    // The constructor sizes its tables by the largest group number and indexes them with it, so a
    // negative number would be out of bounds. The upper limit also keeps the tables no longer than
    // the parameter vector.
    for (int64_t g : s.paramGroups)
      if (g < 0 || g >= numParams)
        throw Failure(kTrainingFailure, "a parameter group is out of range");
    groups = s.paramGroups;
  }
  return std::make_unique<BayesRegularization>(
      std::move(reg), std::move(groups), s.bayesGroupScale, s.bayesGroupSpread, plainStart);
}

}  // namespace netjac::train

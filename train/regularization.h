// Regularisation of the training objective, a strategy beside the Levenberg-Marquardt loop:
// what the loop minimises, the damped system of a step, and what changes after an accepted
// step. None minimises the training sum of squared errors E_D. Bayes minimises
// F = beta E_D + alpha E_W (E_W the sum of squares of the regularised parameters), solves
// (beta jj + alpha D + mu I) d = beta je + alpha D p (D the 0/1 diagonal of regularised
// parameters) and re-estimates alpha, beta and the effective number of parameters gamma after
// every accepted step. It has settled when the estimate (every alpha, beta, E_D and E_W)
// repeats, within a relative bayesTolerance, that of one epoch before or that of two epochs
// before: the loop's steps and the re-estimate can end in a stationary cycle of two points. A new
// kind is one more class here and one more word in settings.h.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "settings.h"
#include "solver.h"

namespace netjac::train {

// The state of the Bayesian regularisation after an epoch.
struct BayesState {
  double alpha = 0.0, beta = 0.0;
  double gamma = 0.0;  // effective number of parameters, out of numParams
  double ed = 0.0;     // E_D: the training sum of squared errors
  double ew = 0.0;     // E_W: the sum of squares of the regularised parameters
  // With groups: alpha, gamma and E_W of each group (alpha above is then the penalty's
  // alpha over E_W, sum alpha_g E_W,g / E_W); empty with one alpha.
  std::vector<double> alphas, gammas, ews;
  // ln p(D | alpha, beta, network) (logEvidence below) at the epoch's parameters, under the
  // alpha and beta its step was taken with, from the factor that gave gamma: NaN at epoch 0
  // and where A = beta jj + diag(alpha) is not positive definite.
  double logEvidence = std::numeric_limits<double>::quiet_NaN();
};

// The log evidence ln p(D | alpha, beta, network) of a Bayes-regularised fit in the Gaussian
// (Laplace) approximation about the parameters p reached. E_D and E_W are sums of squares
// (not halves), so the noise has variance 1 / (2 beta), a regularised parameter of group g a
// Gaussian prior of variance 1 / (2 alpha_g), and A = beta jj + diag(alpha of each
// regularised parameter) is half the Gauss-Newton Hessian of F:
//   ln p = -beta E_D - sum_g alpha_g E_W,g - 1/2 ln det A + sum_g (N_g / 2) ln alpha_g
//          + (n / 2) ln beta - (n / 2) ln pi + ((W - N) / 2) ln pi
// n the error count, W the parameters, N = sum N_g the regularised ones. An unregularised
// parameter has a flat prior of density 1 (in the units it trains in), which adds nothing:
// only its Gaussian integral, its share of ln det A and the (1/2) ln pi. No term counts the
// h! 2^h copies of a mode that permuting and sign-turning h tanh neurons give: Bayesian
// regularisation switches neurons off, whose copies coincide (docs/training.md). NaN when
// ln det A is not finite (A not positive definite) or an alpha or beta is not positive.
double logEvidence(double ed,
                   double count,
                   double beta,
                   const std::vector<double>& alphas,
                   const std::vector<double>& sizes,
                   const std::vector<double>& ews,
                   double numParams,
                   double logDet);

// The Bayesian re-estimate from a factor of A = beta jj + alpha D: gamma = N - alpha tr(A^-1 D),
// alpha = (gamma - (N - k)) / (2 E_W) with k the regularised parameters, beta = (n - gamma) /
// (2 E_D) with n the error count. A value that would not be positive and finite keeps its
// old one. `trace` is tr(A^-1 D).
BayesState bayesUpdate(const BayesState& old,
                       double trace,
                       double numParams,
                       double regularized,
                       double count,
                       double ed,
                       double ew);

// The grouped re-estimate from A = beta jj + diag(alpha_g of each regularised parameter):
// gamma_g = N_g - alpha_g tr_g(A^-1) (tr_g over the group's diagonal), alpha_g = gamma_g /
// (2 E_W,g + N_g scale^2), gamma = (N - k) + sum gamma_g, beta = (n - gamma) / (2 E_D), with
// the same guards. `sizes`, `traces` and `ews` hold N_g, tr_g and E_W,g; old.alphas the old
// alphas. `scale` (Settings::bayesGroupScale) bounds alpha_g by 1 / scale^2: without it (0)
// the alphas of a hidden layer's weights and of the next layer's weights can drift apart
// forever along the rescaling that leaves a near-linear network's outputs unchanged.
// `spread` (Settings::bayesGroupSpread) keeps alpha_g at 1 / spread^2 or more (0: no floor),
// so that no group's weights can grow without end as its alpha falls.
BayesState bayesGroupUpdate(const BayesState& old,
                            const std::vector<double>& traces,
                            const std::vector<double>& sizes,
                            double numParams,
                            double count,
                            double ed,
                            const std::vector<double>& ews,
                            double scale,
                            double spread = 0.0);

// tr(A^-1 diag(weights[g])) for every g of A = scale * jj + diag(shift), and ln det A, from one
// factor by the loop's solver (timed there); false when A is not positive definite.
using InverseTrace = std::function<bool(double scale,
                                        const std::vector<double>& shift,
                                        const std::vector<std::vector<double>>& weights,
                                        std::vector<double>& traces,
                                        double& logDet)>;

class Regularizer {
 public:
  virtual ~Regularizer() = default;
  // At the first evaluation.
  virtual void start(const Evaluation& e, const std::vector<double>& p) = 0;
  // The objective the steps must lower, and the norm of its gradient over the training count.
  virtual double objective(const Evaluation& e, const std::vector<double>& p) const = 0;
  virtual double gradient(const Evaluation& e, const std::vector<double>& p) const = 0;
  // The step's system at `mu`: A = scale() * jj + diag(shift), right side rhs (which may be
  // e.je itself or `buffer` filled).
  virtual double scale() const = 0;
  virtual void shift(double mu, std::vector<double>& shift) const = 0;
  virtual const std::vector<double>& rhs(const Evaluation& e,
                                         const std::vector<double>& p,
                                         std::vector<double>& buffer) const = 0;
  // After an accepted step to `p` evaluated as `e`: true when the training may stop because
  // the estimate has settled.
  virtual bool afterStep(const Evaluation& e,
                         const std::vector<double>& p,
                         double mu,
                         const Settings& s,
                         const InverseTrace& inverseTrace) = 0;
  // Whether a validation set stops the training early (Bayes keeps the last parameters).
  virtual bool earlyStopping() const = 0;
  // The state a progress record shows (none for no regularisation).
  virtual std::optional<BayesState> state() const = 0;
  // Bayes: gamma lies within kPrunedGamma of the count of parameters left out of the
  // regularisation, so that the weights carry less than half an effective parameter between
  // them, or E_W fell to 1e-16 of its start: every weight is pruned and the fit is that of the
  // free parameters alone.
  virtual bool weightsPruned() const { return false; }
};

// Below this, the weights' share of gamma says that every weight is pruned (weightsPruned).
constexpr double kPrunedGamma = 0.5;

// The regulariser of `s` for `numParams` parameters: none, weight decay (s.alpha above 0, over
// s.decayed, empty: every parameter) or Bayes (s.regularized, empty: every parameter, says
// which count, s.paramGroups with s.bayesGroups their groups). `stopEarly` false: no validation
// set stops the training (without Bayes). `plainStart` (Bayes): the penalty is 0, alpha and
// beta not re-estimated, until a step lowers E_D by less than half; the starting estimate is
// then taken there, so that it does not come from a start whose error is far off. Throws
// Failure when a length is not numParams.
std::unique_ptr<Regularizer> makeRegularizer(const Settings& s,
                                             int64_t numParams,
                                             bool stopEarly = true,
                                             bool plainStart = false);

}  // namespace netjac::train

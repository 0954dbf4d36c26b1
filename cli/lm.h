// Levenberg-Marquardt training on the module's Gauss-Newton sums: one evaluation at the
// parameters p gives je = J'e, jj = J'J and the masked performance sums; the step solves
// (jj + mu I) d = je by Cholesky and tries p - d, measuring the trial by its sums alone. mu
// falls after a step that lowers the training performance and rises after one that does not,
// which leaves p unchanged.
//
// With Bayesian regularisation the objective is F = beta E_D + alpha E_W (E_D the training sum
// of squared errors, E_W the sum of squares of the regularised parameters), the step solves
// (beta jj + alpha D + mu I) d = beta je + alpha D p (D the 0/1 diagonal of regularised
// parameters), and alpha, beta and the effective number of parameters gamma are re-estimated
// after every accepted step.
//
// The trainer reaches the data only through three seams, so that a caller can distribute them:
// an evaluator of the full sums, an evaluator of the performance sums alone, and a solver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace netjac::cli {

// What one call of the module returns, for three masks: training, validation, test.
struct Evaluation {
  std::vector<double> je;  // numParams; empty from a sums-only evaluation
  std::vector<double> jj;  // numParams x numParams, column-major; empty from a sums-only one
  double perfs[3] = {0.0, 0.0, 0.0};
  double counts[3] = {0.0, 0.0, 0.0};

  // Mean squared error of set g, NaN for an empty set.
  double mse(int g) const;
};

// Evaluates at `params`; throws ToolError when the evaluation cannot be done.
using Evaluator = std::function<Evaluation(const std::vector<double>& params)>;

// The linear algebra of a step on the symmetric matrix A = scale * jj + diag(shift). Each call
// factorises A by Cholesky; both return false when A is not positive definite.
class Solver {
 public:
  virtual ~Solver() = default;
  // x = A^-1 b.
  virtual bool solve(const std::vector<double>& jj,
                     double scale,
                     const std::vector<double>& shift,
                     const std::vector<double>& b,
                     std::vector<double>& x) = 0;
  // trace = sum over i of weight[i] * (A^-1)_ii, from the factor without forming A^-1.
  virtual bool inverseTrace(const std::vector<double>& jj,
                            double scale,
                            const std::vector<double>& shift,
                            const std::vector<double>& weight,
                            double& trace) = 0;
};

// Cholesky on the calling thread (Eigen): the reference, and the default of the trainer.
class SerialSolver final : public Solver {
 public:
  bool solve(const std::vector<double>& jj,
             double scale,
             const std::vector<double>& shift,
             const std::vector<double>& b,
             std::vector<double>& x) override;
  bool inverseTrace(const std::vector<double>& jj,
                    double scale,
                    const std::vector<double>& shift,
                    const std::vector<double>& weight,
                    double& trace) override;
};

// The trainer's seams. `sums` returns perfs and counts only (je and jj may stay empty) and is
// used for trial steps; when empty, `full` serves for trials too. `solver` null: SerialSolver.
struct LmProblem {
  Evaluator full;
  Evaluator sums;
  Solver* solver = nullptr;
};

enum class Regularization { None, Bayes };

struct LmSettings {
  int64_t epochs = 100;        // epoch limit
  double goal = 0.0;           // stop when the training MSE is at most this
  double minGradient = 1e-10;  // stop when the gradient (below) falls below this
  double mu = 1e-3;            // initial mu
  double muDecrease = 0.1;     // factor after a successful step
  double muIncrease = 10.0;    // factor after a failed step
  double muMax = 1e10;         // stop when mu would exceed this
  int64_t maxFail = 6;         // stop after this many epochs in a row without a better
                               // validation MSE; the best parameters are kept
  Regularization regularization = Regularization::None;
  // Bayes: 1 for a regularised parameter, 0 for one left out (numParams; empty: all 1).
  std::vector<double> regularized;
  // Bayes: stop when an epoch changes alpha, beta, E_D and E_W each by a relative amount
  // below this.
  double bayesTolerance = 1e-6;
  // The command's: leave the biases out of `regularized`, which it fills from the network.
  bool regularizeBiases = true;
  // Asked before every epoch (may be empty); true stops the training ("interrupted") with
  // the best parameters so far.
  std::function<bool()> stopRequested;
};

// Where the time of an epoch went, in seconds.
struct EpochTimes {
  double evaluation = 0.0;  // full evaluations (je, jj and the sums)
  double trials = 0.0;      // sums-only evaluations of trial steps
  double solves = 0.0;      // Cholesky factorisations and solves, the trace of gamma included
  int64_t trialCount = 0;
  int64_t solveCount = 0;
};

// The state of the Bayesian regularisation after an epoch.
struct BayesState {
  double alpha = 0.0, beta = 0.0;
  double gamma = 0.0;  // effective number of parameters, out of numParams
  double ed = 0.0;     // E_D: the training sum of squared errors
  double ew = 0.0;     // E_W: the sum of squares of the regularised parameters
};

// One line of progress: the state after `epoch` epochs (epoch 0 is the start).
struct EpochRecord {
  int64_t epoch = 0;
  double mu = 0.0;
  double mse[3] = {0.0, 0.0, 0.0};  // training, validation, test (NaN for an empty set)
  double gradient = 0.0;            // norm of the gradient of the training objective over its
                                    // count: 2 |je| / count, with Bayes 2 |je + (alpha/beta)
                                    // D p| / count
  int64_t failedSteps = 0;          // steps tried and rejected in this epoch
  EpochTimes times;
  bool bayes = false;  // `regularization` holds the state
  BayesState regularization;
};

struct LmResult {
  std::vector<double> params;  // the kept parameters
  Evaluation final;            // the evaluation at them
  int64_t bestEpoch = 0;       // the epoch whose parameters were kept
  int64_t epochs = 0;          // epochs run
  // "goal", "epochs", "gradient", "mu", "validation", "regularization" or "interrupted"
  std::string stop;
  std::vector<EpochRecord> history;
};

// Trains from `params`. `onEpoch` (may be empty) sees every record as it is made.
LmResult trainLevenbergMarquardt(const LmProblem& problem,
                                 std::vector<double> params,
                                 const LmSettings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch = {});

// The same with one evaluator for everything and the serial solver.
LmResult trainLevenbergMarquardt(const Evaluator& evaluate,
                                 std::vector<double> params,
                                 const LmSettings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch = {});

// Solves (jj + mu I) d = je by Cholesky on the calling thread; false when the matrix is not
// positive definite.
bool solveDamped(const std::vector<double>& jj,
                 const std::vector<double>& je,
                 double mu,
                 std::vector<double>& d);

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

// Settings checked for sense (positive factors, mu below its ceiling); throws ToolError.
void checkSettings(const LmSettings& settings);

}  // namespace netjac::cli

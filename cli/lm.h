// Levenberg-Marquardt training on the module's Gauss-Newton sums: one evaluation at the
// parameters p gives je = J'e, jj = J'J and the masked performance sums; the step solves
// (jj + mu I) d = je by Cholesky and tries p - d. mu falls after a step that lowers the
// training performance and rises after one that does not, which leaves p unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace netjac::cli {

// What one call of the module returns, for three masks: training, validation, test.
struct Evaluation {
  std::vector<double> je;  // numParams
  std::vector<double> jj;  // numParams x numParams, column-major
  double perfs[3] = {0.0, 0.0, 0.0};
  double counts[3] = {0.0, 0.0, 0.0};

  // Mean squared error of set g, NaN for an empty set.
  double mse(int g) const;
};

// Evaluates at `params`; throws ToolError when the evaluation cannot be done.
using Evaluator = std::function<Evaluation(const std::vector<double>& params)>;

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
};

// One line of progress: the state after `epoch` epochs (epoch 0 is the start).
struct EpochRecord {
  int64_t epoch = 0;
  double mu = 0.0;
  double mse[3] = {0.0, 0.0, 0.0};  // training, validation, test (NaN for an empty set)
  double gradient = 0.0;            // norm of the gradient of the training MSE, 2 |je| / count
  int64_t failedSteps = 0;          // steps tried and rejected in this epoch
};

struct LmResult {
  std::vector<double> params;  // the kept parameters
  Evaluation final;            // the evaluation at them
  int64_t bestEpoch = 0;       // the epoch whose parameters were kept
  int64_t epochs = 0;          // epochs run
  std::string stop;            // "goal", "epochs", "gradient", "mu" or "validation"
  std::vector<EpochRecord> history;
};

// Trains from `params`. `onEpoch` (may be empty) sees every record as it is made.
LmResult trainLevenbergMarquardt(const Evaluator& evaluate,
                                 std::vector<double> params,
                                 const LmSettings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch = {});

// Solves (jj + mu I) d = je by Cholesky; false when the matrix is not positive definite.
bool solveDamped(const std::vector<double>& jj,
                 const std::vector<double>& je,
                 double mu,
                 std::vector<double>& d);

// Settings checked for sense (positive factors, mu below its ceiling); throws ToolError.
void checkSettings(const LmSettings& settings);

}  // namespace netjac::cli

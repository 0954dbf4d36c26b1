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
// The loop reaches the data only through seams, so that a caller can distribute them: an
// evaluator of the full sums, an evaluator of the performance sums alone, and a solver; the
// regularisation is a strategy beside it (regularization.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "regularization.h"
#include "settings.h"
#include "solver.h"
#include "stop.h"

namespace netjac::train {

// The trainer's seams. `sums` returns perfs and counts only (je and jj may stay empty) and is
// used for trial steps; when empty, `full` serves for trials too. `solver` null: SerialSolver.
// `stopRequested` (may be empty) is asked before every epoch; true stops the training
// (StopReason::Interrupted) with the best parameters so far, and an evaluation that fails
// while it is true ends the training the same way.
// `recycle` (may be empty) takes back each full evaluation the loop is done with, so that the
// evaluator can write the next one into its memory (see recycle in module_call.h).
struct LmProblem {
  Evaluator full;
  Evaluator sums;
  Solver* solver = nullptr;
  std::function<bool()> stopRequested;
  std::function<void(Evaluation&&)> recycle;
};

// Where the time of an epoch went, in seconds.
struct EpochTimes {
  double evaluation = 0.0;  // full evaluations (je, jj and the sums)
  double trials = 0.0;      // sums-only evaluations of trial steps
  double solves = 0.0;      // Cholesky factorisations and solves, the trace of gamma included
  int64_t trialCount = 0;
  int64_t solveCount = 0;
};

// One line of progress: the state after `epoch` epochs (epoch 0 is the start).
struct EpochRecord {
  int64_t epoch = 0;
  int64_t member = 0;  // the ensemble member it belongs to (ensemble.h)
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
  Evaluation final;            // perfs and counts at them (je and jj are not kept)
  int64_t bestEpoch = 0;       // the epoch whose parameters were kept
  int64_t epochs = 0;          // epochs run
  StopReason stop = StopReason::Epochs;
  std::vector<EpochRecord> history;
  int64_t member = 0;  // in an ensemble, the member (ensemble.h)
  // The starting parameters were kept although epochs ran: no epoch did better on the
  // validation set (an early-stopped training that learnt nothing). Every host reports it.
  bool startKept = false;
  // Bayes: every weight was pruned at the kept parameters (Regularizer::weightsPruned): the
  // fit is that of the free parameters alone (the biases: the mean). Every host reports it.
  bool weightsPruned = false;
  // Bayes: the first training pruned every weight and this one, from the same start with its
  // first steps unregularised (makeRegularizer's plainStart), did not; epochs, bestEpoch and
  // history are this training's, and onEpoch saw both.
  bool restarted = false;
  // The regularisation the training ran under: the settings', or Bayes when the validation
  // set was too small to stop on (fellBack, validationTooSmall in settings.h).
  Regularization regularization = Regularization::None;
  bool fellBack = false;
  // False for an ensemble's member that never trained: a stop came before it started (or cut
  // its start short). It keeps its start as params, with no epochs, stop Interrupted and no
  // sums (everyMember, ensemble.h).
  bool trained = true;
};

// The log evidence of a training's kept parameters (BayesState::logEvidence of its last
// epoch) under Bayes, also where the loop fell back to it; NaN otherwise and for a member that
// never trained. Every host reports this value.
double logEvidenceOf(const LmResult& r);

// Trains from `params` with the Levenberg-Marquardt and regularisation settings of `settings`
// (its data and evaluation settings are the caller's). `onEpoch` (may be empty) sees every
// record as it is made. Settings that do not make sense throw Failure (kSettingFailure, the
// table's names).
LmResult trainLevenbergMarquardt(const LmProblem& problem,
                                 std::vector<double> params,
                                 const Settings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch = {});

// The same with one evaluator for everything and the serial solver.
LmResult trainLevenbergMarquardt(const Evaluator& evaluate,
                                 std::vector<double> params,
                                 const Settings& settings,
                                 const std::function<void(const EpochRecord&)>& onEpoch = {});

}  // namespace netjac::train

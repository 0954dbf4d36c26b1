// The trainer's names as the command uses them: the command is written in its own namespace
// over the library of train/.
#pragma once

#include "data.h"
#include "lm.h"
#include "module_call.h"
#include "settings.h"
#include "solver.h"
#include "stop.h"

namespace netjac::cli {

using train::allSets;
using train::Array;
using train::BayesState;
using train::Dataset;
using train::EpochRecord;
using train::EpochTimes;
using train::evaluateCall;
using train::evaluateSums;
using train::Evaluation;
using train::Evaluator;
using train::fileOrder;
using train::knownColumns;
using train::kSetNames;
using train::kWorkspaceBudget;
using train::LmProblem;
using train::LmResult;
using train::ModuleCall;
using train::networkOutputs;
using train::prepareCall;
using train::Random;
using train::Regularization;
using train::SerialSolver;
using train::setMasks;
using train::Sets;
using train::simulateNetwork;
using train::Simulation;
using train::Solver;
using train::Split;
using train::splitMasks;
using train::SplitMode;
using train::splitModeWord;
using train::splitSets;
using train::StopReason;
using train::ThreadedSolver;
using train::trainLevenbergMarquardt;
using LmSettings = train::Settings;

// Settings that do not make sense, refused as a UsageError in the command's option names.
void checkSettings(const LmSettings& s);
// The command's option of a setting of the table ("muMax" is --mu-max).
std::string optionName(std::string_view setting);

}  // namespace netjac::cli

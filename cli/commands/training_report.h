// What a training reports once it has run: the trained network file, the plot, the outputs
// file (each written whole or not at all, by the writer alone) and the summary at the job's
// verbosity, cut from the run itself (training.h).
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "commands/training.h"
#include "report/report.h"

namespace netjac::cli {

struct ProcessShare;

// Writes the job's files and prints its summary; `seconds` is the training's time so far.
void reportTraining(TrainJob& job,
                    ProcessShare& ranks,
                    const TrainOutcome& outcome,
                    double seconds,
                    std::ostream& out);

// The MSE of the sets as a JSON object by set name, null for an empty set.
nlohmann::json mseJson(const train::Evaluation& e, const train::Sets& sets);
// "train 1.234e-05, validation 2.345e-05, test -": the MSE per set on one line.
std::string mseLine(const train::Evaluation& e, const train::Sets& sets);
// The figures of the sets as a JSON array.
nlohmann::json figuresJson(const std::vector<SetFigures>& figures);

}  // namespace netjac::cli

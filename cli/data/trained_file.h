// The parts of a trained network file that the command reads besides the definition and the
// parameters: "data" (the settings it was trained with) and "training" (what the training
// reported). Each field is checked for type and range when the file is read.
#pragma once

#include "data/json_file.h"

namespace netjac::cli {

// Refuses an unknown field of the file, "data" or "training", and a field of the wrong type
// or out of range, by file, line and column. Throws CommandError.
void checkTrainedFile(const JsonFile& f);

}  // namespace netjac::cli

// The demo's problems, made in code: a nonlinear dynamic system with input delays for a
// time-delay network, and one with output feedback for an open-loop NARX network.
#pragma once

#include <cstdint>
#include <string>

#include "data/csv.h"

namespace netjac::cli {

struct DemoProblem {
  std::string title;       // one line on what is learned
  std::string definition;  // the network definition (JSON)
  std::string feedback;    // the input that receives past targets, or empty
  CsvTable table;          // series layout: inputs then targets, one sequence per block
};

DemoProblem demoProblem(bool narx, uint64_t seed);

// The table as CSV text, sequences separated by blank lines, in the layout `train` reads.
std::string tableCsv(const CsvTable& table);

}  // namespace netjac::cli

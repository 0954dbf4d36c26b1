// What the command shows of a training: one progress line per epoch for a person, or one JSON
// object per line for a program, a closing summary, and an SVG plot of the learning curves
// and of outputs against targets.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dataset.h"
#include "lm.h"

namespace netjac::cli {

enum class Verbosity { Quiet, Text, Json };

// With Bayesian regularisation the line and the object also hold E_D, E_W, alpha, beta and gamma
// (of `numParams`); with `profile` the object holds the epoch's times, and profileLine gives
// them for a person.
std::string progressLine(const EpochRecord& r, int64_t numParams = 0);
std::string progressJson(const EpochRecord& r, int64_t numParams = 0, bool profile = false);
std::string profileLine(const EpochRecord& r);

// A number as "1.234e-05", "-" for NaN.
std::string sci(double v);

// Numbers as JSON: NaN and infinities as null.
std::string jsonNumber(double v);

// One line of outputs in a plot: a name and outputs in the targets layout of the data.
struct OutputSeries {
  std::string name;
  const std::vector<double>* outputs;
};

// The plot: learning curves (MSE of each set against the epoch, on a log scale) and, for the
// first output row, outputs against targets: a scatter for static data, the first sequence over
// time for series. `outputs` has the targets layout of `data`; `closedLoop`, when given, adds
// the closed-loop outputs beside them.
std::string svgPlot(const std::vector<EpochRecord>& history,
                    const Dataset& data,
                    const std::vector<double>& outputs,
                    const std::string& title,
                    const std::vector<double>* closedLoop = nullptr);

// The outputs panel alone, with one or more series.
std::string svgOutputsPlot(const Dataset& data,
                           const std::vector<OutputSeries>& series,
                           const std::string& title);

// Writes `content` to `path` through a temporary file and a rename, so that a failure leaves
// no half-written file. Throws ToolError.
void writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace netjac::cli

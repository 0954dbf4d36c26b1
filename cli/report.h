// What the command shows of a run: one progress line per epoch for a person, or one JSON
// object per line for a program, and the figures of each set (plot.h draws the plot).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dataset.h"
#include "output_file.h"
#include "trainer_names.h"

namespace netjac::cli {

enum class Verbosity { Quiet, Text, Json };

// `seconds` is the time since the training started. With Bayesian regularisation the line and
// the object also hold E_D, E_W, alpha, beta and gamma (of `numParams`); with `profile` the
// object holds the epoch's times, and profileLine gives them for a person.
std::string progressLine(const EpochRecord& r, int64_t numParams, double seconds);
std::string progressJson(const EpochRecord& r, int64_t numParams, bool profile, double seconds);
std::string profileLine(const EpochRecord& r);

// The figures of one set: its number of known target values, MSE, RMSE and R^2 (1 - the sum
// of squared errors over the sum of squared deviations of the set's targets from their mean,
// per output row); NaN where a set is empty or its targets do not vary.
struct SetFigures {
  std::string name;
  double count = 0.0;
  double mse = 0.0, rmse = 0.0, r2 = 0.0;
};
std::vector<SetFigures> setFigures(const Evaluation& e, const Dataset& data, const Sets& sets);
// The figures as a table for a person, one line per set under a heading line.
std::string figuresTable(const std::vector<SetFigures>& figures);

// A number as "1.234e-05", "-" for NaN; and by a printf pattern.
std::string sci(double v);
std::string format(const char* pattern, double v);

// Numbers as JSON: NaN and infinities as null.
std::string jsonNumber(double v);

}  // namespace netjac::cli

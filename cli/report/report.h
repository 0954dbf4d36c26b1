// What the command shows of a run: one progress line per epoch for a person, or one JSON
// object per line for a program, and the figures of each set (plot.h draws the plot).
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "lm.h"
#include "report/output_file.h"

namespace netjac::cli {

enum class Verbosity { Quiet, Text, Json };

// The clock of a progress line: the seconds since the training started, of this epoch, and
// an estimate of those left until the epoch limit (the mean epoch so far times the epochs
// left, though another stop may come first; NaN at epoch 0, which only evaluates the start).
struct ProgressTimes {
  double elapsed = 0.0;
  double epoch = 0.0;
  double left = std::numeric_limits<double>::quiet_NaN();
};
// The clock after epoch `epoch` of `limit`, with the elapsed seconds now, at the end of the
// previous epoch and at the end of epoch 0.
ProgressTimes progressTimes(
    int64_t epoch, int64_t limit, double elapsed, double previous, double firstEnded);

// "epoch k/limit", mu, the sets' MSE, the gradient and the clock. With Bayesian regularisation
// the line and the object also hold E_D, E_W, alpha, beta and gamma (of `numParams`); with
// `profile` the object holds the epoch's times, and profileLine gives them for a person.
std::string progressLine(const train::EpochRecord& r,
                         int64_t limit,
                         int64_t numParams,
                         const ProgressTimes& t);
std::string progressJson(const train::EpochRecord& r,
                         int64_t limit,
                         int64_t numParams,
                         bool profile,
                         const ProgressTimes& t);
// A duration for a person: "0.12 s", "42 s", "3.5 min", "2.1 h".
std::string duration(double seconds);
std::string profileLine(const train::EpochRecord& r);

// The figures of one set: its number of known target values, MSE, RMSE and R^2 (1 - the sum
// of squared errors over the sum of squared deviations of the set's targets from their mean,
// per output row); NaN where a set is empty or its targets do not vary.
struct SetFigures {
  std::string name;
  double count = 0.0;
  double mse = 0.0, rmse = 0.0, r2 = 0.0;
};
std::vector<SetFigures> setFigures(const train::Evaluation& e,
                                   const train::Dataset& data,
                                   const train::Sets& sets);
// The figures as a table for a person, one line per set under a heading line.
std::string figuresTable(const std::vector<SetFigures>& figures);

// A number as "1.234e-05", "-" for NaN; and by a printf pattern.
std::string sci(double v);
std::string format(const char* pattern, double v);

// Numbers as JSON: NaN and infinities as null.
std::string jsonNumber(double v);

}  // namespace netjac::cli

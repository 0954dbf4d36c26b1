// The command's forecast of a trained network file past the history of a table read for it:
// what `simulate --horizon` writes and what `backtest` does at each origin, through the
// trainer's one forecast.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/options.h"
#include "commands/prepare.h"
#include "data/dataset.h"
#include "forecast.h"

namespace netjac::cli {

struct TableForecast {
  train::Forecast forecast;
  int64_t numMembers = 1;
  int64_t numSequences = 0;
  // The first column: the history's time column carried on, or "step" and 1 .. H; each
  // sequence's horizon of labels, sequence after sequence.
  std::string timeName;
  std::vector<std::string> times;
  std::vector<std::string> targetNames;  // as the data names them (output1, ... without names)
};

// The forecast of `f` (a trained network file) `settings.horizon` steps past the history of each
// sequence of `given` (series layout, the columns of formDataset, read with `times`): see
// forecastTable for the rows it reads. `d` gives the feedback input, the parameters and the
// evaluation. Throws CommandError or train::Failure.
TableForecast forecastOnTable(const NetworkFile& f,
                              const CsvTable& given,
                              const RowTimes& times,
                              const DataShape& shape,
                              const DataOptions& d,
                              const train::ForecastSettings& settings);

// Levels in percent from "80,95", each above 0 and below 100. Throws UsageError naming `option`.
std::vector<double> parseLevels(const std::string& text, const std::string& option);

}  // namespace netjac::cli

// Reading the error weights file.
#include "commands/error_weights.h"

#include "base/error.h"
#include "data/csv.h"
#include "numeric/counted.h"

namespace netjac::cli {

// Reads a network's error weights from a CSV file, checks them against the shape its definition
// asks for, and hands them to the prepared data. The attaching step also settles whether a file is
// required, allowed or refused. The data is changed only after all checks pass, so a failure
// leaves it as it was.
std::vector<double> readErrorWeights(const builder::Network& net, const std::string& path) {
  if (net.errorWeightRows * net.errorWeightColumns == 0)
    throw CommandError(path +
                       ": the network weights no errors (its definition has no "
                       "\"errorWeights\"), so --error-weights does not apply");
  CsvSelection keep;
  keep.maxRows = net.errorWeightColumns;
  const CsvTable t = readCsv(path, keep);
  // Built only when the shape is wrong. A network with 2 weight rows and 6 columns expects 6 lines
  // of 2 values.
  const auto expected = [&] {
    return counted(net.errorWeightColumns, "line") +
           " (one per column of errorWeights: "
           "sample + samples * timeStep) of " +
           counted(net.errorWeightRows, "value");
  };
  if (t.rows != net.errorWeightColumns || t.columns != net.errorWeightRows)
    throw CommandError(path + ": " + counted(t.rows, "line") + " of " +
                       counted(t.columns, "value") + "; the network's error weights are " +
                       expected());
  // A CSV row is a column of the array, so the row-major table is the column-major array.
  return t.values;
}

void attachErrorWeights(Prepared& p, const std::string& path, bool shared) {
  if (path.empty() && p.net.hasErrorWeights)
    throw CommandError(
        "the network weights its errors: give the weights with --error-weights "
        "FILE.csv (" +
        counted(p.net.errorWeightColumns, "line") + " of " +
        counted(p.net.errorWeightRows, "value") + ", one line per column of errorWeights)");
  // Here the network weights no errors and no file was given, so the data needs nothing.
  if (path.empty()) return;
  std::vector<double> weights = readErrorWeights(p.net, path);
  // With a sample count of 1 the column is just the time step, so the same weights serve every
  // sample, whichever rank holds it.
  if (shared && p.net.errorWeightSamples != 1)
    throw CommandError(path +
                       ": error weights per sample cannot be split over the ranks of a job, "
                       "each of which holds a part of the samples; run in one process");
  p.data.errorWeights = std::move(weights);
}

}  // namespace netjac::cli

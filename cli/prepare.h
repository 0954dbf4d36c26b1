// From the files on the command line to what a module call needs: the network file (a
// definition or a trained network), the parameters to start from or to use, and the data
// formed to the network's shape, with the network built once on that data.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dataset.h"
#include "netjac/builder.hpp"

namespace netjac::cli {

struct DataOptions;
struct Ranks;

// The "format" of the files that `train --save` writes.
inline constexpr const char* kTrainedFormat = "netjac trained network";

// A network file: a definition, or a trained network (a definition with its parameters and
// the data settings it was trained with).
struct NetworkFile {
  std::string path;
  nlohmann::json definition;
  std::optional<nlohmann::json> trained;
};

// Reads and checks a network file. Throws ToolError naming the path.
NetworkFile readNetworkFile(const std::string& path);

// What the data must look like for the definition, read without building it; `feedback` names
// the input fed by past targets (empty: none). Throws ToolError or UsageError (for --feedback).
DataShape dataShape(const NetworkFile& f, const std::string& feedback);

// The network built for a data file, with the data formed to it.
struct Prepared {
  builder::Network net;
  Dataset data;
  DataShape shape;
};

// Reads `dataPath` in `layout` and builds the network of `f` on it: input ranges that the
// definition leaves open are taken from the data, and fitted steps are fitted on its targets.
// With `ranks` (a rank of a job) the data read is this rank's share, and the ranges and fits
// are those of the whole file.
Prepared prepare(const NetworkFile& f,
                 const std::string& dataPath,
                 Layout layout,
                 const std::string& feedback,
                 bool targetsOptional,
                 Ranks* ranks = nullptr);

// The same for a table made in code (the demo).
Prepared prepareTable(const NetworkFile& f,
                      const CsvTable& table,
                      const std::string& tableName,
                      Layout layout,
                      const std::string& feedback);

// The starting or evaluated parameters: --params, else the trained file's, else initial ones.
std::vector<double> chooseParams(const DataOptions& d,
                                 const NetworkFile& f,
                                 const builder::Network& net);

Layout layoutOf(const std::string& name);
std::string layoutName(Layout l);

}  // namespace netjac::cli

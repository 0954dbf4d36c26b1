// The formats of the command's data files, behind one seam: a source says whether it reads a
// path and reads the file into a text table, whose columns the layouts then take (dataset.h).
// CSV reads every path; another format is one more source (one more file) ahead of it.
#pragma once

#include <string>
#include <vector>

#include "data/csv.h"

namespace netjac::cli {

struct DataSource {
  const char* name;
  bool (*reads)(const std::string& path);
  TextTable (*read)(const std::string& path, char delimiter, const CsvSelection& keep);
};

// The sources in the order they are asked.
const std::vector<DataSource>& dataSources();

// The data file as a text table, read by the first source that reads its path. Throws
// CommandError naming the file.
TextTable readDataFile(const std::string& path, char delimiter, const CsvSelection& keep = {});

}  // namespace netjac::cli

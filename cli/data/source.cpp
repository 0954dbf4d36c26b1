// The data sources: CSV, which reads any path.
#include "data/source.h"

namespace netjac::cli {

namespace {

bool anyPath(const std::string&) { return true; }

TextTable csvText(const std::string& path, char delimiter, const CsvSelection& keep) {
  return readText(path, delimiter, keep);
}

}  // namespace

const std::vector<DataSource>& dataSources() {
  // Built on the first call and kept. readDataFile takes the first entry that accepts the path,
  // and anyPath accepts every path, so an entry listed after CSV would not be asked.
  static const std::vector<DataSource> sources = {{"CSV", anyPath, csvText}};
  return sources;
}

TextTable readDataFile(const std::string& path, char delimiter, const CsvSelection& keep) {
  for (const DataSource& s : dataSources())
    if (s.reads(path)) return s.read(path, delimiter, keep);
  return readText(path, delimiter, keep);
}

}  // namespace netjac::cli

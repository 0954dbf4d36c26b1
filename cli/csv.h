// Reading numeric CSV files: comma-separated numbers, an optional header line, comment lines,
// and blank lines that separate sequences. Unknown values (an empty field, NaN, NA) read as NaN.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace netjac::cli {

struct CsvTable {
  std::vector<std::string> header;  // column names; empty when the file has no header line
  int64_t columns = 0;
  int64_t rows = 0;
  std::vector<double> values;        // row-major, rows x columns
  std::vector<int64_t> lineOfRow;    // 1-based line number of each row, for messages
  std::vector<int64_t> blockStarts;  // first row of each run of rows between blank lines
};

// Which data rows a reading keeps: `count` rows from row `first` (counted over the whole file),
// or with `byBlock` the rows of `count` blocks (sequences) from block `first`. The default keeps
// every row. Rows outside the selection are counted but not parsed, so that a process can read
// its own share of a file it need not hold; the first content line is always examined, so the
// header and the column count are the same for every share.
struct CsvSelection {
  bool byBlock = false;
  int64_t first = 0;
  int64_t count = -1;  // -1: to the end
};

// The rows of a file counted without parsing them: per block (run of rows between blank lines)
// its number of rows.
struct CsvCount {
  int64_t rows = 0;
  std::vector<int64_t> blockRows;
};

// Parses `in`; `name` prefixes every message ("data.csv:7: ..."). A file without data rows is an
// error; a selection that keeps none gives an empty table. Throws ToolError.
CsvTable parseCsv(std::istream& in, const std::string& name, const CsvSelection& keep = {});
// Opens and parses a file; a missing or unreadable file is a ToolError.
CsvTable readCsv(const std::string& path, const CsvSelection& keep = {});
// Counts the data rows and blocks of a file; no data rows is an error. Throws ToolError.
CsvCount countCsv(const std::string& path);

// Reads one field as a number; false when it is not one. Empty, "NaN", "nan" and "NA" are NaN.
bool parseNumber(const std::string& field, double* value);

}  // namespace netjac::cli

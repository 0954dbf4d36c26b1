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

// Parses `in`; `name` prefixes every message ("data.csv:7: ..."). Throws ToolError.
CsvTable parseCsv(std::istream& in, const std::string& name);
// Opens and parses a file; a missing or unreadable file is a ToolError.
CsvTable readCsv(const std::string& path);

// Reads one field as a number; false when it is not one. Empty, "NaN", "nan" and "NA" are NaN.
bool parseNumber(const std::string& field, double* value);

}  // namespace netjac::cli

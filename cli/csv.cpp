// Numeric CSV reading for the command's data files.
#include "csv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "error.h"

namespace netjac::cli {

namespace {

std::string trim(const std::string& s) {
  const char* space = " \t\r";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(space);
  std::string t = s.substr(first, last - first + 1);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    fields.push_back(trim(line.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

// A line of nothing but separators and spaces ends a sequence, so that spreadsheets, which
// write ",,," for an empty row, can separate sequences too.
bool isBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r,") == std::string::npos;
}

}  // namespace

bool parseNumber(const std::string& field, double* value) {
  if (field.empty() || field == "NaN" || field == "nan" || field == "NA" || field == "NAN") {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  if (end == field.c_str() || *end != '\0') return false;
  // strtod also reads "nan(...)", hex floats and infinities; only plain finite numbers and the
  // spellings above are data here.
  if (!std::isfinite(v)) return false;
  if (field.find_first_of("xXpP(") != std::string::npos) return false;
  *value = v;
  return true;
}

CsvTable parseCsv(std::istream& in, const std::string& name) {
  CsvTable table;
  std::string line;
  int64_t lineNumber = 0;
  int64_t widthLine = 0;  // the line that fixed the column count
  bool blockOpen = false;
  bool sawData = false;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos &&
        line[line.find_first_not_of(" \t")] == '#')
      continue;
    if (isBlank(line)) {
      blockOpen = false;
      continue;
    }
    const std::vector<std::string> fields = splitFields(line);
    const auto count = static_cast<int64_t>(fields.size());
    std::vector<double> row(fields.size());
    int64_t bad = -1;
    for (int64_t k = 0; k < count && bad < 0; ++k)
      if (!parseNumber(fields[static_cast<size_t>(k)], &row[static_cast<size_t>(k)])) bad = k;
    // A header is the first line, before any data, in which no field is a number.
    bool anyNumber = false;
    for (const std::string& f : fields) {
      double v = 0.0;
      anyNumber = anyNumber || (parseNumber(f, &v) && !std::isnan(v));
    }
    if (bad >= 0 && !anyNumber && !sawData && table.header.empty()) {
      table.header = fields;
      table.columns = count;
      widthLine = lineNumber;
      continue;
    }
    if (bad >= 0)
      throw ToolError(name + ":" + std::to_string(lineNumber) + ": field " +
                      std::to_string(bad + 1) + " \"" + fields[static_cast<size_t>(bad)] +
                      "\" is not a number");
    if (widthLine == 0) {
      table.columns = count;
      widthLine = lineNumber;
    } else if (count != table.columns) {
      throw ToolError(name + ":" + std::to_string(lineNumber) + ": " + std::to_string(count) +
                      " fields, expected " + std::to_string(table.columns) + " as on line " +
                      std::to_string(widthLine));
    }
    if (!blockOpen) table.blockStarts.push_back(table.rows);
    blockOpen = true;
    sawData = true;
    table.values.insert(table.values.end(), row.begin(), row.end());
    table.lineOfRow.push_back(lineNumber);
    ++table.rows;
  }
  if (in.bad()) throw ToolError(name + ": read error");
  if (table.rows == 0) throw ToolError(name + ": no data rows");
  return table;
}

CsvTable readCsv(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ToolError(path + ": cannot open the file");
  return parseCsv(in, path);
}

}  // namespace netjac::cli

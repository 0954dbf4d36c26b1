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

// Reads comma-separated numbers into a CsvTable, or just counts the rows of each sequence.
// Everything runs through readLines, which skips comment lines, ends a sequence at a blank line,
// recognises a header and stores the selected rows. Its helpers cut a line into trimmed fields and
// turn each into a double, with NaN for a missing value. parseCsv and readCsv return the table and
// drop the count, while countCsv does the reverse.
std::string trim(const std::string& s) {
  const char* space = " \t\r";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(space);
  std::string t = s.substr(first, last - first + 1);
  // The size test keeps a lone quote character from being taken for a pair.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// A line with n commas gives n + 1 fields: "1,,3" becomes "1", "" and "3", and a trailing comma
// adds an empty last field.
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

// An empty field counts as a missing value and succeeds with NaN. On failure *value is left
// untouched.
bool parseNumber(const std::string& field, double* value) {
  if (field.empty() || field == "NaN" || field == "nan" || field == "NA" || field == "NAN") {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  // The whole field must be used up: "1.5kg" stops at the k and is refused.
  if (end == field.c_str() || *end != '\0') return false;
  // strtod also reads "nan(...)", hex floats and infinities; only plain finite numbers and the
  // spellings above are data here.
  if (!std::isfinite(v)) return false;
  if (field.find_first_of("xXpP(") != std::string::npos) return false;
  *value = v;
  return true;
}

namespace {

// The range is half open and a negative count leaves it without an end: first 2 and count 3 keep
// 2, 3 and 4, and a count of 0 keeps nothing.
bool selected(const CsvSelection& keep, int64_t row, int64_t block) {
  const int64_t index = keep.byBlock ? block : row;
  return index >= keep.first && (keep.count < 0 || index < keep.first + keep.count);
}

// The line loop of parseCsv and countCsv: every data row is counted in `count`; the rows that
// `keep` selects are parsed into `table`.
void readLines(std::istream& in,
               const std::string& name,
               const CsvSelection& keep,
               CsvTable& table,
               CsvCount& count) {
  std::string line;
  int64_t lineNumber = 0;
  int64_t widthLine = 0;  // the line that fixed the column count
  bool blockOpen = false;
  bool sawContent = false;
  int64_t lastKeptBlock = -1;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A comment line does not close the open sequence, but it is counted in lineNumber so that
    // messages match the file.
    if (line.find_first_not_of(" \t") != std::string::npos &&
        line[line.find_first_not_of(" \t")] == '#')
      continue;
    if (isBlank(line)) {
      blockOpen = false;
      continue;
    }
    const bool first = !sawContent;
    sawContent = true;
    // A sequence is opened by its first row and not by the blank line before it, so several blank
    // lines in a row create no empty sequences.
    if (!blockOpen) count.blockRows.push_back(0);
    blockOpen = true;
    const int64_t row = count.rows;
    const auto block = static_cast<int64_t>(count.blockRows.size()) - 1;
    const bool kept = selected(keep, row, block);
    // Unselected rows are counted without being parsed, so their contents raise no error. The
    // first content line is parsed in any case, because it may be the header or fix the width.
    if (!first && !kept) {
      ++count.rows;
      ++count.blockRows.back();
      continue;
    }
    const std::vector<std::string> fields = splitFields(line);
    const auto numFields = static_cast<int64_t>(fields.size());
    std::vector<double> values(fields.size());
    int64_t bad = -1;
    for (int64_t k = 0; k < numFields && bad < 0; ++k)
      if (!parseNumber(fields[static_cast<size_t>(k)], &values[static_cast<size_t>(k)])) bad = k;
    // A header is the first content line, in which no field is a number.
    if (first && bad >= 0) {
      bool anyNumber = false;
      for (const std::string& f : fields) {
        double v = 0.0;
        // A missing value does not count as a number, so "time,,x" is still a header, while
        // "1,abc" is a data row with a bad field.
        anyNumber = anyNumber || (parseNumber(f, &v) && !std::isnan(v));
      }
      if (!anyNumber) {
        table.header = fields;
        table.columns = numFields;
        widthLine = lineNumber;
        // The header had opened a sequence. Undoing that lets the first data row open sequence 0,
        // even if a blank line follows the header.
        count.blockRows.pop_back();
        blockOpen = false;
        continue;
      }
    }
    if (widthLine == 0) {
      table.columns = numFields;
      widthLine = lineNumber;
    }
    ++count.rows;
    ++count.blockRows.back();
    // A first row that was not selected gets this far: it is counted and may have fixed the width,
    // but its values are not stored.
    if (!kept) continue;
    if (bad >= 0)
      throw ToolError(name + ":" + std::to_string(lineNumber) + ": field " +
                      std::to_string(bad + 1) + " \"" + fields[static_cast<size_t>(bad)] +
                      "\" is not a number");
    if (numFields != table.columns)
      throw ToolError(name + ":" + std::to_string(lineNumber) + ": " + std::to_string(numFields) +
                      " fields, expected " + std::to_string(table.columns) + " as on line " +
                      std::to_string(widthLine));
    // Starts are positions in the kept table, not in the file. With sequences of 5 and 4 rows,
    // keeping rows 3 to 6 gives the starts 0 and 2.
    if (block != lastKeptBlock) table.blockStarts.push_back(table.rows);
    lastKeptBlock = block;
    table.values.insert(table.values.end(), values.begin(), values.end());
    table.lineOfRow.push_back(lineNumber);
    ++table.rows;
  }
  // getline ends the loop in the same way at the end of the file and on a failure, and only bad()
  // tells them apart.
  if (in.bad()) throw ToolError(name + ": read error");
  // This tests all rows counted, so a selection that keeps none of them is not an error.
  if (count.rows == 0) throw ToolError(name + ": no data rows");
}

}  // namespace

CsvTable parseCsv(std::istream& in, const std::string& name, const CsvSelection& keep) {
  CsvTable table;
  CsvCount count;
  readLines(in, name, keep, table, count);
  return table;
}

CsvTable readCsv(const std::string& path, const CsvSelection& keep) {
  std::ifstream in(path);
  if (!in) throw ToolError(path + ": cannot open the file");
  return parseCsv(in, path, keep);
}

CsvCount countCsv(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ToolError(path + ": cannot open the file");
  CsvTable table;
  CsvCount count;
  // A count of 0 selects nothing, so beyond the first content line rows are only counted and the
  // table is thrown away.
  readLines(in, path, CsvSelection{false, 0, 0}, table, count);
  return count;
}

}  // namespace netjac::cli

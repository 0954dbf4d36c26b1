// Reading CSV files: fields separated by one delimiter (a comma unless told otherwise), an
// optional line of column names, comment lines, and blank lines that separate sequences. A file
// is read as text first; the columns in use are then read as numbers, so that a date or id
// column that the command does not use may hold anything. Unknown values (an empty field, NaN,
// NA) read as NaN.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace netjac::cli {

// The file as text. The first line is column names when no field in it is a number, or when a
// field in it is not a number in a column where the next line has a number. A last field that
// is empty on every line (each line ends with the delimiter) is not a column.
struct TextTable {
  std::vector<std::string> header;  // column names; empty when the file has no header line
  int64_t columns = 0;
  int64_t rows = 0;
  std::vector<std::string> fields;   // row-major, rows x columns
  std::vector<int64_t> lineOfRow;    // 1-based line number of each row, for messages
  std::vector<int64_t> blockStarts;  // first row of each run of rows between blank lines
  char delimiter = ',';
  std::string name;  // the file, for messages

  const std::string& at(int64_t row, int64_t column) const {
    return fields[static_cast<size_t>(row * columns + column)];
  }
};

// Columns read as numbers.
struct CsvTable {
  std::vector<std::string> header;  // column names; empty when the file has no header line
  int64_t columns = 0;
  int64_t rows = 0;
  std::vector<double> values;        // row-major, rows x columns
  std::vector<int64_t> lineOfRow;    // 1-based line number of each row, for messages
  std::vector<int64_t> blockStarts;  // first row of each run of rows between blank lines
  std::vector<int64_t> fileColumn;   // 1-based column in the file of each column (empty: k + 1)
};

// Which data rows a reading keeps: `count` rows from row `first` (counted over the whole file),
// or with `byBlock` the rows of `count` blocks (sequences) from block `first`. The default keeps
// every row. The file is read line by line and rows outside the selection are counted but neither
// parsed nor held, so that a process holds only its own share of a file; the first two content
// lines are always examined, and every line for a trailing delimiter, so the header and the
// column count are the same for every share.
struct CsvSelection {
  bool byBlock = false;
  int64_t first = 0;
  int64_t count = -1;  // -1: to the end
  // More data rows than this (-1: no limit) are an error as soon as the next one is read.
  int64_t maxRows = -1;
};

// The longest line a file may have. A control character (other than tab and CR) anywhere in a
// line is an error naming its line and field, so a NUL byte never cuts a field short.
inline constexpr int64_t kMaxLineBytes = int64_t{64} << 20;

// The rows of a file counted without parsing them: per block (run of rows between blank lines)
// its number of rows.
struct CsvCount {
  int64_t rows = 0;
  std::vector<int64_t> blockRows;
  int64_t columns = 0;
  // A digest of every content line (header included, comments and line ends left out) and of
  // where the blank lines fall: two files of the same digest hold the same data.
  uint64_t digest = 0;
};

// Lines read by every CSV reading of the process so far: a reading that makes no progress
// for long is stalled (see StallGuard).
int64_t csvLinesRead();

// Parses `in`; `name` prefixes every message ("data.csv:7: ..."). A file without data rows is an
// error; a selection that keeps none gives an empty table. `count`, when given, receives the
// count of every data row. Throws CommandError.
TextTable parseText(std::istream& in,
                    const std::string& name,
                    char delimiter = ',',
                    const CsvSelection& keep = {},
                    CsvCount* count = nullptr);
TextTable readText(const std::string& path, char delimiter = ',', const CsvSelection& keep = {});

// The given columns (0-based, in the order given; every column when `columns` is empty) as
// numbers. A field that is not a number is a CommandError naming its line and column, with a hint
// when the line looks separated by another delimiter.
CsvTable numericColumns(const TextTable& text, const std::vector<int64_t>& columns = {});

// parseText and numericColumns on every column.
CsvTable parseCsv(std::istream& in,
                  const std::string& name,
                  const CsvSelection& keep = {},
                  char delimiter = ',');
CsvTable readCsv(const std::string& path, const CsvSelection& keep = {}, char delimiter = ',');
// Counts the data rows and blocks of a file; no data rows is an error. Throws CommandError.
CsvCount countCsv(const std::string& path);

// Columns named by a list such as "date,x1,x2", "2,3" or "2-4" (1-based), checked against the
// header and the column count; `option` names the option in messages. Throws UsageError.
std::vector<int64_t> selectColumns(const std::string& list,
                                   const TextTable& text,
                                   const std::string& option);

// Reads one field as a number; false when it is not one. Empty, "NaN", "nan" and "NA" are NaN.
bool parseNumber(const std::string& field, double* value);

// The delimiter named on the command line: one character, or "tab". Throws UsageError.
char delimiterOf(const std::string& text);

// A field for a message: in quotes, cut to a short prefix when long.
std::string quotedPrefix(const std::string& field);

}  // namespace netjac::cli

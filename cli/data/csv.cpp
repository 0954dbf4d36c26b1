// CSV reading for the command's data files: text first, numbers for the columns in use.
#include "data/csv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "base/error.h"
#include "numeric/counted.h"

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

std::vector<std::string> splitFields(const std::string& line, char delimiter) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t end = line.find(delimiter, start);
    fields.push_back(trim(line.substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// A line of nothing but delimiters and spaces ends a sequence, so that spreadsheets, which
// write ",,," for an empty row, can separate sequences too.
bool isBlank(const std::string& line, char delimiter) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != delimiter) return false;
  return true;
}

bool isKnownNumber(const std::string& field) {
  double v = 0.0;
  return parseNumber(field, &v) && !std::isnan(v);
}

bool isNumberOrUnknown(const std::string& field) {
  double v = 0.0;
  return parseNumber(field, &v);
}

std::string str(int64_t v) { return std::to_string(v); }

std::atomic<int64_t> linesRead{0};

// FNV-1a, 64 bits.
void digestBytes(uint64_t& h, const char* data, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    h ^= static_cast<unsigned char>(data[k]);
    h *= 1099511628211ull;
  }
}

// Reads one line without its '\n' into `line`; false at the end of the input. A line longer
// than kMaxLineBytes, or a control character other than tab and CR, is an error as soon as it
// is read, so that an endless input (/dev/zero, say) fails at once instead of filling memory.
bool readLine(std::istream& in,
              std::string& line,
              const std::string& name,
              int64_t lineNumber,
              char delimiter) {
  line.clear();
  linesRead.fetch_add(1, std::memory_order_relaxed);
  char chunk[4096];
  for (;;) {
    in.getline(chunk, sizeof chunk);
    const std::streamsize n = in.gcount();
    const bool full = in.fail() && !in.eof() && n == sizeof chunk - 1;
    const bool ended = !full && !in.eof();  // the '\n' was read and counted by gcount
    const size_t start = line.size();
    line.append(chunk, static_cast<size_t>(ended ? n - 1 : n));
    for (size_t k = start; k < line.size(); ++k) {
      const auto c = static_cast<unsigned char>(line[k]);
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
        const auto field =
            std::count(line.begin(), line.begin() + static_cast<int64_t>(k), delimiter) + 1;
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", c);
        throw CommandError(name + ":" + str(lineNumber + 1) + ": field " + str(field) +
                           " holds the control character " + code + " (byte " +
                           str(static_cast<int64_t>(k) + 1) +
                           " of the line); a text file has none");
      }
    }
    if (static_cast<int64_t>(line.size()) > kMaxLineBytes)
      throw CommandError(name + ":" + str(lineNumber + 1) + ": the line is longer than " +
                         str(kMaxLineBytes >> 20) + " MiB");
    if (full) {
      in.clear();
      continue;
    }
    return ended || n > 0;
  }
}

// A number written with a decimal comma ("1,5", "-0,25e3"), as some locales write them.
bool isDecimalComma(const std::string& field) {
  const size_t comma = field.find(',');
  if (comma == std::string::npos || field.find(',', comma + 1) != std::string::npos) return false;
  std::string point = field;
  point[comma] = '.';
  return comma > 0 && std::isdigit(static_cast<unsigned char>(field[comma - 1])) &&
         isKnownNumber(point);
}

// The hint for a field that is not a number but holds another common delimiter, or a decimal
// comma (where a comma delimiter would only split the number).
std::string delimiterHint(const std::string& field, char delimiter) {
  if (isDecimalComma(field))
    return "; it looks like a number with a decimal comma: write the numbers with decimal "
           "points";
  if (delimiter != ';' && field.find(';') != std::string::npos)
    return "; the fields look separated by semicolons: give --delimiter ';'";
  if (delimiter != '\t' && field.find('\t') != std::string::npos)
    return "; the fields look separated by tabs: give --delimiter tab";
  if (delimiter != ',' && field.find(',') != std::string::npos)
    return "; the fields look separated by commas: give --delimiter ','";
  return {};
}

// The header rule of csv.h: the first line is a header when it holds no number, or when a field
// of it is text where the next line (null when there is none) holds a number.
bool opensWithHeader(const std::vector<std::string>& first, const std::vector<std::string>* next) {
  bool anyNumber = false;
  for (const std::string& s : first) anyNumber = anyNumber || isKnownNumber(s);
  bool header = !anyNumber;
  if (!header && next) {
    for (size_t k = 0; k < first.size() && k < next->size(); ++k)
      header = header || (!isNumberOrUnknown(first[k]) && isKnownNumber((*next)[k]));
  }
  return header;
}

// Drops the empty last field a trailing delimiter adds to every row of `width` fields, and to the
// header line when there is one.
void dropTrailingField(TextTable& table, size_t width, bool header) {
  if (header) table.header.pop_back();
  size_t to = 0;
  for (size_t from = 0; from < table.fields.size(); ++from)
    if ((from + 1) % width != 0) {
      if (to != from) table.fields[to] = std::move(table.fields[from]);
      ++to;
    }
  table.fields.resize(to);
}

}  // namespace

int64_t csvLinesRead() { return linesRead.load(std::memory_order_relaxed); }

std::string quotedPrefix(const std::string& field) {
  constexpr size_t kShown = 40;
  std::string q = "\"";
  q.append(field, 0, kShown);
  if (field.size() <= kShown) return q.append("\"");
  return q.append("...\" (").append(str(static_cast<int64_t>(field.size()))).append(" bytes)");
}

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

char delimiterOf(const std::string& text) {
  if (text == "tab" || text == "\\t" || text == "\t") return '\t';
  if (text.size() != 1 || text == "\"" || text == "#" || text == " ")
    throw UsageError("--delimiter: give one character such as , or ; or the word tab, not \"" +
                     text + "\"");
  return text[0];
}

TextTable parseText(std::istream& in,
                    const std::string& name,
                    char delimiter,
                    const CsvSelection& keep,
                    CsvCount* rowCount) {
  TextTable table;
  table.delimiter = delimiter;
  table.name = name;
  // The file is read line by line and only the lines `keep` selects are held, so a process holds
  // its share and no more. The first two content lines are held until they decide the header and
  // the column count, which are thus the same for every share.
  struct Line {
    int64_t number;
    int64_t block;
    std::vector<std::string> fields;
  };
  std::vector<Line> opening;  // the first two content lines, until the header is decided
  std::vector<int64_t> blockRows;
  bool decided = false;
  bool header = false;
  size_t width = 0;  // fields of the first line, a trailing empty one included
  int64_t widthLine = 0;
  int64_t dataRows = 0;
  int64_t lastBlock = -1;
  // A trailing delimiter on every line adds an empty last field that is not a column; whether
  // every line has one is known at the end, so the fields are held as read until then, and the
  // first line of a wrong width is reported then.
  bool trailing = true;
  struct Mismatch {
    int64_t line = 0;
    int64_t count = 0;
    std::string hint;
  };
  Mismatch bad;

  // Whether the data row `row`, in block `block`, is one `keep` selects.
  auto kept = [&](int64_t row, int64_t block) {
    const int64_t index = keep.byBlock ? block : row;
    return index >= keep.first && (keep.count < 0 || index < keep.first + keep.count);
  };
  auto hold = [&](int64_t number, int64_t block, std::vector<std::string>&& fields) {
    if (!kept(dataRows++, block)) return;
    if (bad.line != 0) return;  // the reading fails at the end anyway
    if (fields.size() != width) {
      bad.line = number;
      bad.count = static_cast<int64_t>(fields.size());
      for (const std::string& f : fields)
        bad.hint = bad.hint.empty() ? delimiterHint(f, delimiter) : bad.hint;
      return;
    }
    if (block != lastBlock) table.blockStarts.push_back(table.rows);
    lastBlock = block;
    table.fields.insert(table.fields.end(),
                        std::make_move_iterator(fields.begin()),
                        std::make_move_iterator(fields.end()));
    table.lineOfRow.push_back(number);
    ++table.rows;
  };
  // The header rule of csv.h, on the opening lines.
  auto decide = [&]() {
    decided = true;
    if (opening.empty()) return;
    const std::vector<std::string>& f = opening[0].fields;
    header = opensWithHeader(f, opening.size() > 1 ? &opening[1].fields : nullptr);
    width = f.size();
    widthLine = opening[0].number;
    if (header && --blockRows[0] == 0) {
      blockRows.erase(blockRows.begin());
      for (Line& l : opening) l.block -= 1;
    }
    if (header) table.header = f;
    for (size_t k = header ? 1 : 0; k < opening.size(); ++k)
      hold(opening[k].number, opening[k].block, std::move(opening[k].fields));
    opening.clear();
  };

  std::string line;
  int64_t lineNumber = 0;
  bool blockOpen = false;
  uint64_t digest = 14695981039346656037ull;
  while (readLine(in, line, name, lineNumber, delimiter)) {
    ++lineNumber;
    // A byte order mark (spreadsheets write one) is not part of the first column's name.
    if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') continue;
    if (isBlank(line, delimiter)) {
      if (blockOpen) digestBytes(digest, "\n\n", 2);
      blockOpen = false;
      continue;
    }
    if (rowCount) {
      digestBytes(digest, line.data(), line.size());
      digestBytes(digest, "\n", 1);
    }
    // One line past the limit is enough to know: the rest is not read.
    if (keep.maxRows >= 0 && dataRows > keep.maxRows)
      throw CommandError(name + ":" + str(lineNumber) + ": more than the " +
                         counted(keep.maxRows, "data line") + " that are needed");
    if (!blockOpen) blockRows.push_back(0);
    blockOpen = true;
    ++blockRows.back();
    const auto block = static_cast<int64_t>(blockRows.size()) - 1;
    if (!decided) {
      opening.push_back(Line{lineNumber, block, splitFields(line, delimiter)});
      trailing =
          trailing && opening.back().fields.size() > 1 && opening.back().fields.back().empty();
      if (opening.size() == 2) decide();
      continue;
    }
    if (!kept(dataRows, block)) {
      // Left out: only counted, and looked at for the trailing delimiter.
      const size_t last = line.rfind(delimiter);
      trailing = trailing && last != std::string::npos && trim(line.substr(last + 1)).empty();
      ++dataRows;
      continue;
    }
    std::vector<std::string> fields = splitFields(line, delimiter);
    trailing = trailing && fields.size() > 1 && fields.back().empty();
    hold(lineNumber, block, std::move(fields));
  }
  if (in.bad()) throw CommandError(name + ": read error");
  if (!decided) decide();
  if (dataRows == 0) throw CommandError(name + ": no data rows");
  if (rowCount) {
    rowCount->rows = dataRows;
    rowCount->blockRows = blockRows;
    rowCount->digest = digest;
  }

  const size_t drop = trailing ? 1 : 0;
  table.columns = static_cast<int64_t>(width - drop);
  if (rowCount) rowCount->columns = table.columns;
  if (bad.line != 0)
    throw CommandError(name + ":" + str(bad.line) + ": " +
                       counted(bad.count - static_cast<int64_t>(drop), "field") + ", expected " +
                       str(table.columns) + " as on line " + str(widthLine) + bad.hint);
  if (trailing) dropTrailingField(table, width, header);
  return table;
}

TextTable readText(const std::string& path, char delimiter, const CsvSelection& keep) {
  std::ifstream in(path);
  if (!in) throw CommandError(path + ": cannot open the file");
  return parseText(in, path, delimiter, keep);
}

CsvCount countCsv(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw CommandError(path + ": cannot open the file");
  CsvCount count;
  parseText(in, path, ',', CsvSelection{false, 0, 0}, &count);
  return count;
}

namespace {

// Why a field is not a number: a delimiter or a decimal comma in it, or a column of text (an
// id or a label, text in its first two rows) that the columns in use should leave out.
std::string notNumberHint(const TextTable& text, int64_t column, const std::string& field) {
  std::string hint = delimiterHint(field, text.delimiter);
  if (!hint.empty()) return hint;
  // Text in the first two rows: a column of text, rather than one stray field.
  auto isText = [&](int64_t row) {
    const std::string& f = text.at(row, column);
    return !isNumberOrUnknown(f) && !isDecimalComma(f);
  };
  if (text.rows >= 2 && isText(0) && isText(1)) {
    const std::string name =
        text.header.empty() ? "" : " (\"" + text.header[static_cast<size_t>(column)] + "\")";
    hint = "; column " + str(column + 1) + name +
           " holds text: name the columns to use with --inputs and --targets";
  }
  return hint;
}

}  // namespace

CsvTable numericColumns(const TextTable& text, const std::vector<int64_t>& columns) {
  std::vector<int64_t> use = columns;
  if (use.empty())
    for (int64_t c = 0; c < text.columns; ++c) use.push_back(c);
  CsvTable t;
  t.columns = static_cast<int64_t>(use.size());
  t.rows = text.rows;
  t.lineOfRow = text.lineOfRow;
  t.blockStarts = text.blockStarts;
  for (int64_t c : use) {
    t.fileColumn.push_back(c + 1);
    if (!text.header.empty()) t.header.push_back(text.header[static_cast<size_t>(c)]);
  }
  t.values.resize(static_cast<size_t>(t.rows * t.columns));
  for (int64_t r = 0; r < text.rows; ++r)
    for (int64_t k = 0; k < t.columns; ++k) {
      const std::string& field = text.at(r, use[static_cast<size_t>(k)]);
      if (!parseNumber(field, &t.values[static_cast<size_t>(r * t.columns + k)]))
        throw CommandError(text.name + ":" + str(text.lineOfRow[static_cast<size_t>(r)]) +
                           ": field " + str(use[static_cast<size_t>(k)] + 1) + " " +
                           quotedPrefix(field) + " is not a number" +
                           notNumberHint(text, use[static_cast<size_t>(k)], field));
    }
  return t;
}

CsvTable parseCsv(std::istream& in,
                  const std::string& name,
                  const CsvSelection& keep,
                  char delimiter) {
  return numericColumns(parseText(in, name, delimiter, keep));
}

CsvTable readCsv(const std::string& path, const CsvSelection& keep, char delimiter) {
  return numericColumns(readText(path, delimiter, keep));
}

std::vector<int64_t> selectColumns(const std::string& list,
                                   const TextTable& text,
                                   const std::string& option) {
  std::vector<int64_t> columns;
  std::string names;
  for (const std::string& h : text.header) names += (names.empty() ? "" : ", ") + h;
  auto index = [&](const std::string& s, int64_t* v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9)
      return false;
    *v = std::stoll(s);
    return true;
  };
  auto inRange = [&](int64_t v, const std::string& item) {
    if (v < 1 || v > text.columns)
      throw UsageError(option + ": column " + item + " is outside 1.." + str(text.columns) + " (" +
                       text.name + " has " + counted(text.columns, "column") + ")");
    return v - 1;
  };
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = trim(list.substr(start, end - start));
    start = end + 1;
    if (item.empty()) throw UsageError(option + ": an empty column name in \"" + list + "\"");
    bool found = false;
    for (size_t k = 0; k < text.header.size() && !found; ++k)
      if (text.header[k] == item) {
        columns.push_back(static_cast<int64_t>(k));
        found = true;
      }
    if (found) continue;
    int64_t a = 0, b = 0;
    const size_t dash = item.find('-');
    if (index(item, &a)) {
      columns.push_back(inRange(a, item));
    } else if (dash != std::string::npos && index(item.substr(0, dash), &a) &&
               index(item.substr(dash + 1), &b) && a <= b) {
      for (int64_t v = inRange(a, item); v <= inRange(b, item); ++v) columns.push_back(v);
    } else {
      throw UsageError(option + ": no column named \"" + item + "\" in " + text.name +
                       (text.header.empty() ? " (it has no line of column names; give numbers)"
                                            : " (its columns: " + names + ")"));
    }
  }
  for (size_t i = 0; i < columns.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (columns[i] == columns[j])
        throw UsageError(option + ": column " + str(columns[i] + 1) + " is named twice");
  return columns;
}

}  // namespace netjac::cli

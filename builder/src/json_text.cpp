// JSON texts checked before they are read: nesting depth, syntax errors by line and column in
// plain words, and the place of a field given by its path.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "netjac/builder.hpp"

namespace netjac::builder {

namespace {

using json = nlohmann::json;

// What one heap block costs beyond its bytes (the allocator's header and rounding), and the
// heap bytes of a string of `length` characters beyond the string object itself.
constexpr int64_t kBlockOverhead = 16;
int64_t stringHeap(size_t length) {
  return length < 16 ? 0 : static_cast<int64_t>(length) + 1 + kBlockOverhead;
}

// Accepts everything and keeps the first syntax error: a check that builds nothing. On the way
// it adds up the most that the parsed form takes: every value, array, object member and string
// as the JSON library holds them, arrays at twice their length (their growth while parsed).
struct SyntaxCheck {
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const std::string&) { return value(); }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool string(std::string& s) {
    bytes += static_cast<int64_t>(sizeof(json::string_t)) + kBlockOverhead + stringHeap(s.size());
    return value();
  }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    bytes += static_cast<int64_t>(sizeof(json::object_t)) + kBlockOverhead;
    value();
    inArray.push_back(false);
    return true;
  }
  bool key(std::string& k) {
    // A tree node: its links and colour, the key and the value.
    bytes += static_cast<int64_t>(4 * sizeof(void*) + sizeof(json::object_t::value_type)) +
             kBlockOverhead + stringHeap(k.size());
    return true;
  }
  bool end_object() {
    inArray.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    bytes += static_cast<int64_t>(sizeof(json::array_t)) + kBlockOverhead;
    value();
    inArray.push_back(true);
    return true;
  }
  bool end_array() {
    inArray.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    bytesRead = position;
    what = e.what();
    return false;
  }
  // A value: an element of the array it is in, the root, or (inside an object) held by the
  // member that its key counted.
  bool value() {
    if (inArray.empty())
      bytes += static_cast<int64_t>(sizeof(json));
    else if (inArray.back())
      bytes += 2 * static_cast<int64_t>(sizeof(json));
    return true;
  }
  std::size_t bytesRead = 0;
  std::string what;
  std::vector<bool> inArray;
  int64_t bytes = 0;
};

// Returns the text between the first `from` and the next `to`: nothing if `from` is missing, the
// whole rest if only `to` is.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  const size_t a = s.find(from);
  if (a == std::string::npos) return {};
  const size_t b = s.find(to, a + from.size());
  return s.substr(a + from.size(),
                  b == std::string::npos ? std::string::npos : b - a - from.size());
}

std::string byteText(const std::string& text, size_t offset) {
  if (offset >= text.size()) return "the end of the text";
  // Without the cast a byte above 0x7f could be negative and print with leading ff digits; 0xc3 is
  // shown as "the byte 0xc3".
  const auto c = static_cast<unsigned char>(text[offset]);
  char buffer[32];
  if (c >= 0x20 && c < 0x7f)
    std::snprintf(buffer, sizeof buffer, "'%c'", c);
  else
    std::snprintf(buffer, sizeof buffer, "the byte 0x%02x", c);
  return buffer;
}

// The reader's own account of a syntax error, in the words of the definition's messages.
std::string syntaxReason(const SyntaxCheck& c, const std::string& text, size_t offset) {
  // Both pieces are cut out of the parser's message, so they depend on its wording. If the wording
  // does not match they are empty, and the reason falls back to naming the unexpected byte. For
  // `[1 2]` the context is "array", and the reason says that '2' is unexpected inside an array.
  const std::string context = between(c.what, "while parsing ", " - ");
  const std::string detail = between(c.what, " - ", "; last read");
  std::string what;
  if (offset >= text.size() || detail.rfind("unexpected end of input", 0) == 0)
    what = text.find_first_not_of(" \t\r\n") == std::string::npos ? "the text is empty"
                                                                  : "the text ends too early";
  else if (detail.find("control character") != std::string::npos)
    what = "a control character inside a string (write it escaped, as \\n or \\u0000)";
  else if (detail.rfind("invalid string", 0) == 0)
    what = "a string that is not closed or holds a bad escape";
  else if (detail.rfind("invalid number", 0) == 0)
    what = "a malformed number";
  else
    what = "unexpected " + byteText(text, offset);
  std::string where;
  if (c.what.find("expected end of input") != std::string::npos)
    where = " after the end of the JSON value";
  else if (context == "object key")
    where = " where a field name in double quotes should be";
  else if (context == "object separator")
    where = " where ':' should follow a field name";
  else if (context == "object")
    where = " inside an object, where ',' or '}' should be";
  else if (context == "array")
    where = " inside an array, where ',' or ']' should be";
  else if (context == "value")
    where = " where a value should be";
  return "not valid JSON: " + what + where;
}

// The offset just past the JSON value that starts at `i` (after blanks), or npos.
size_t skipValue(const std::string& t, size_t i);

// Returns npos unchanged when given npos, so callers can pass it the result of skipValue without a
// test in between.
size_t skipBlanks(const std::string& t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// A string that starts at t[i] == '"': its text (escapes other than \uXXXX undone) and the
// offset past it.
size_t readString(const std::string& t, size_t i, std::string* out) {
  // Starts behind the opening quote. `out` may be null when only the end of the string matters.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '"') return i + 1;
    // The escaped character is consumed together with its backslash, so an escaped quote does not
    // end the string.
    if (t[i] == '\\' && i + 1 < t.size()) {
      ++i;
      const char e = t[i];
      if (out) *out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      continue;
    }
    if (out) *out += t[i];
  }
  return std::string::npos;
}

// Finds where a value ends without checking it, so it is meant for text that has already parsed.
// In `[1,[2]],3` the value at 0 ends at offset 7: the depth goes 1, 2, 1, 0 and the second closing
// bracket ends it.
size_t skipValue(const std::string& t, size_t i) {
  i = skipBlanks(t, i);
  if (i >= t.size()) return std::string::npos;
  if (t[i] == '"') return readString(t, i, nullptr);
  if (t[i] != '[' && t[i] != '{') {
    while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ' ' &&
           t[i] != '\n' && t[i] != '\t' && t[i] != '\r')
      ++i;
    return i;
  }
  // Brackets counted outside strings: no recursion, whatever the depth.
  int64_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    // Strings are skipped whole, so brackets inside them do not change the depth.
    if (c == '"') {
      i = readString(t, i, nullptr);
      if (i == std::string::npos) return i;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string::npos;
}

}  // namespace

TextPosition textPosition(const std::string& text, size_t offset) {
  TextPosition p{1, 1};
  for (size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) {
      ++p.column;  // a column per character, not per byte of UTF-8
    }
  }
  return p;
}

JsonTextProblem checkJsonText(const std::string& text) {
  JsonTextProblem problem;
  // Depth first, by brackets outside strings, so that no reader meets a deeper text.
  int64_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == ']' || c == '}') --depth;
    if ((c == '[' || c == '{') && ++depth > kMaxJsonDepth) {
      problem.ok = false;
      problem.position = textPosition(text, i);
      problem.reason =
          "arrays and objects nest deeper than " + std::to_string(kMaxJsonDepth) + " levels here";
      return problem;
    }
  }
  SyntaxCheck check;
  if (json::sax_parse(text, &check)) {
    problem.parsedBytes = check.bytes;
    // Asked of the allocator now, so that a text too large for the memory left is refused
    // before any of its parsed form exists (a parse that runs out of memory half-way may
    // need more while it unwinds).
    void* room = std::malloc(static_cast<size_t>(check.bytes));
    if (room == nullptr) {
      problem.ok = false;
      problem.outOfMemory = true;
      problem.reason = "not enough memory to read it: its parsed form takes up to " +
                       std::to_string((check.bytes >> 20) + 1) + " MiB";
    }
    std::free(room);
    return problem;
  }
  const size_t offset = check.bytesRead > 0 ? check.bytesRead - 1 : 0;
  problem.ok = false;
  problem.position = textPosition(text, offset);
  problem.reason = syntaxReason(check, text, offset);
  return problem;
}

// Follows the path piece by piece, with `at` on the start of the value reached so far. A piece
// that cannot be found ends the walk, and the answer is then the deepest value that was reached.
// For `{"layers":[{},{"size":3}]}` and the path layers[1].size it is the 3, at column 23; for
// layers[5] it is the array itself.
TextPosition locateJsonField(const std::string& text, const std::string& path) {
  size_t at = skipBlanks(text, 0);
  size_t k = 0;
  while (k < path.size() && at < text.size()) {
    if (path[k] == '[') {
      const size_t close = path.find(']', k);
      if (close == std::string::npos || text[at] != '[') break;
      const int64_t index = std::atoll(path.substr(k + 1, close - k - 1).c_str());
      size_t i = skipBlanks(text, at + 1);
      // Steps over `index` elements with their commas. A missing comma means the array is too
      // short, which npos records.
      for (int64_t n = 0; n < index && i != std::string::npos && i < text.size(); ++n) {
        i = skipBlanks(text, skipValue(text, i));
        if (i >= text.size() || text[i] != ',')
          i = std::string::npos;
        else
          i = skipBlanks(text, i + 1);
      }
      // The closing bracket catches index 0 of an empty array, where the loop above never runs.
      if (i == std::string::npos || i >= text.size() || text[i] == ']') break;
      at = i;
      k = close + 1;
      continue;
    }
    if (path[k] == '.') ++k;
    const size_t end = path.find_first_of(".[", k);
    const std::string key = path.substr(k, end == std::string::npos ? std::string::npos : end - k);
    if (text[at] != '{') break;
    size_t i = skipBlanks(text, at + 1);
    size_t found = std::string::npos;
    // Every pass reads one name and its value; `found` keeps the start of the value, not of the
    // name.
    while (i < text.size() && text[i] == '"') {
      std::string name;
      i = readString(text, i, &name);
      if (i == std::string::npos) break;
      i = skipBlanks(text, i);
      if (i >= text.size() || text[i] != ':') break;
      i = skipBlanks(text, i + 1);
      if (name == key) found = i;  // the last of repeated keys is the one read
      i = skipBlanks(text, skipValue(text, i));
      if (i >= text.size() || text[i] != ',') break;
      i = skipBlanks(text, i + 1);
    }
    if (found == std::string::npos) break;
    at = found;
    // Leaves k on the separator, so the next round can tell an index from a field name.
    k = end == std::string::npos ? path.size() : end;
  }
  return textPosition(text, at);
}

}  // namespace netjac::builder

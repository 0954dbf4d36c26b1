// The field readers of the definition.
#include "read.h"

#include <cmath>
#include <limits>

namespace netjac::builder::detail {

// Every refusal of the readers ends in this throw. Because it never returns, asInt and asReal can
// finish on a call to it without returning a value.
void fail(const std::string& path, const std::string& reason) {
  throw DefinitionError(path, reason);
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Each key is compared with the whole list, so a misspelt field stops the reading instead of being
// ignored. A j that is not an object is refused first, since the loop needs keys.
void allowOnly(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(path, "must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "comment") continue;  // free text anywhere
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(path + "." + it.key(), "unknown field");
  }
}

int64_t asInt(const json& j, const std::string& path) {
  if (j.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 gets this far as
    // a valid uint64_t. Without the test, get<int64_t> would turn it negative.
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t{INT64_MAX})
      fail(path, "integer out of range");
    return j.get<int64_t>();
  }
  if (j.is_number_float()) {
    const double v = j.get<double>();
    // A float passes when it has no fraction: 3.0 gives 3, while 3.5 fails. The bound 9e15 lies
    // below 2^53, so accepted values are exact and the cast cannot overflow.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
      return static_cast<int64_t>(v);
  }
  fail(path, "must be an integer");
}

double asReal(const json& j, const std::string& path) {
  if (j.is_number()) return j.get<double>();
  // JSON has no NaN or infinity; these strings stand for them.
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Inf") return std::numeric_limits<double>::infinity();
    if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  }
  fail(path, "must be a number");
}

bool asBool(const json& j, const std::string& path) {
  if (!j.is_boolean()) fail(path, "must be true or false");
  return j.get<bool>();
}

std::string asName(const json& j, const std::string& path) {
  if (!j.is_string() || j.get<std::string>().empty()) fail(path, "must be a non-empty string");
  return j.get<std::string>();
}

// The reference points into obj, so obj must outlive it.
const json& member(const json& obj, const char* key, const std::string& path) {
  if (!obj.contains(key)) fail(path + "." + key, "missing");
  return obj.at(key);
}

// The fallback is for an absent key alone. A key that is present with the wrong type, null
// included, fails in asInt.
int64_t intOr(const json& obj, const char* key, const std::string& path, int64_t fallback) {
  return obj.contains(key) ? asInt(obj.at(key), path + "." + key) : fallback;
}
double realOr(const json& obj, const char* key, const std::string& path, double fallback) {
  return obj.contains(key) ? asReal(obj.at(key), path + "." + key) : fallback;
}
bool boolOr(const json& obj, const char* key, const std::string& path, bool fallback) {
  return obj.contains(key) ? asBool(obj.at(key), path + "." + key) : fallback;
}

int64_t positiveSize(const json& j, const std::string& path) {
  const int64_t v = asInt(j, path);
  if (v < 1) fail(path, "must be at least 1");
  if (v > kMaxRowsOfOne) fail(path, "is too large");
  return v;
}

const json& arrayAt(const json& obj, const char* key, const std::string& path) {
  const json& a = member(obj, key, path);
  if (!a.is_array()) fail(path + "." + key, "must be an array");
  return a;
}

std::vector<double> reals(const json& a, const std::string& path) {
  if (!a.is_array()) fail(path, "must be an array of numbers");
  std::vector<double> v;
  for (size_t k = 0; k < a.size(); ++k)
    v.push_back(asReal(a[k], path + "[" + std::to_string(k) + "]"));
  return v;
}

std::vector<int64_t> ints(const json& a, const std::string& path) {
  if (!a.is_array()) fail(path, "must be an array of integers");
  std::vector<int64_t> v;
  for (size_t k = 0; k < a.size(); ++k)
    v.push_back(asInt(a[k], path + "[" + std::to_string(k) + "]"));
  return v;
}

std::vector<double> matrixRows(const json& a,
                               const std::string& path,
                               int64_t& rows,
                               int64_t& columns) {
  if (!a.is_array()) fail(path, "must be a list of rows");
  rows = static_cast<int64_t>(a.size());
  // -1 means that no row has been read yet, which tells this state apart from a first row of
  // length 0.
  columns = -1;
  std::vector<std::vector<double>> r;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string p = path + "[" + std::to_string(i) + "]";
    r.push_back(reals(a[i], p));
    const int64_t n = static_cast<int64_t>(r.back().size());
    if (columns >= 0 && n != columns) fail(p, "rows differ in length");
    columns = n;
  }
  if (columns < 0) columns = 0;
  std::vector<double> m(at(rows * columns));
  // Entry (i, k) goes to k * rows + i. The rows [1,2,3] and [4,5,6] become 1,4,2,5,3,6: the 3 at i
  // = 0, k = 2 lands at index 4.
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t k = 0; k < columns; ++k) m[at(k * rows + i)] = r[at(i)][at(k)];
  return m;
}

// Uses the same index k * rows + i as matrixRows. With zero rows the result is an empty array, so
// the column count is not kept.
json rowsOf(const std::vector<double>& m, int64_t rows, int64_t columns) {
  json a = json::array();
  for (int64_t i = 0; i < rows; ++i) {
    json row = json::array();
    for (int64_t k = 0; k < columns; ++k) row.push_back(m[at(k * rows + i)]);
    a.push_back(row);
  }
  return a;
}

json realsJson(const std::vector<double>& v) {
  json a = json::array();
  for (double x : v) {
    // The JSON library writes NaN and infinities as null, which asReal would refuse, so they are
    // written as the strings asReal reads back.
    if (std::isnan(x))
      a.push_back("NaN");
    else if (std::isinf(x))
      a.push_back(x > 0 ? "Inf" : "-Inf");
    else
      a.push_back(x);
  }
  return a;
}

}  // namespace netjac::builder::detail

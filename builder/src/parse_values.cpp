// The values inside a definition, read and checked (parse_values.h).
#include "parse_values.h"

#include <algorithm>
#include <cmath>

#include "entry/host_services.h"
#include "numeric/checked.h"
#include "numeric/counted.h"
#include "processing/processing.h"

namespace netjac::builder::detail {

void readRange(const json& j, const std::string& path, Input& in) {
  in.low.assign(at(in.size), -1.0);
  in.high.assign(at(in.size), 1.0);
  if (j.is_null()) return;
  if (!j.is_array()) fail(path, "must be [min, max] or one [min, max] per row");
  auto pair = [&](const json& p, const std::string& pp, int64_t r) {
    const std::vector<double> v = reals(p, pp);
    if (v.size() != 2 || !(v[1] >= v[0])) fail(pp, "must be [min, max] with min <= max");
    in.low[at(r)] = v[0], in.high[at(r)] = v[1];
  };
  if (!j.empty() && j[0].is_array()) {
    if (static_cast<int64_t>(j.size()) != in.size)
      fail(path, "needs one [min, max] per row (" + std::to_string(in.size) + ")");
    for (int64_t r = 0; r < in.size; ++r) pair(j[at(r)], path + "[" + std::to_string(r) + "]", r);
  } else {
    for (int64_t r = 0; r < in.size; ++r) pair(j, path, r);
  }
}

// Weight values given as a flat column-major list or as a list of `rows` rows.
std::vector<double> weightValues(const json& j,
                                 const std::string& path,
                                 int64_t rows,
                                 int64_t columns) {
  std::vector<double> v;
  if (j.is_array() && !j.empty() && j[0].is_array()) {
    int64_t r = 0, c = 0;
    v = matrixRows(j, path, r, c);
    if (r != rows || c != columns)
      fail(path, "must be " + counted(rows, "row") + " of " + std::to_string(columns));
    return v;
  }
  v = reals(j, path);
  if (static_cast<int64_t>(v.size()) != rows * columns)
    fail(path, "needs " + counted(rows * columns, "value"));
  return v;
}

// Fails unless `m`, the data that fitted steps need, has the rows of the `whose` it feeds.
void checkFitData(const Matrix* m, int64_t rows, const std::string& field, const char* whose) {
  if (m->rows != rows)
    fail(field,
         "has " + counted(m->rows, "row") + " but the " + whose + " have " + std::to_string(rows));
  if (static_cast<int64_t>(m->values.size()) != m->rows * m->columns)
    fail(field, "the values do not match rows x columns");
}

// Rows first .. first + count - 1 of m.
Matrix rowsOf(const Matrix& m, int64_t first, int64_t count) {
  Matrix r{count, m.columns, std::vector<double>(at(count * m.columns))};
  for (int64_t c = 0; c < m.columns; ++c)
    for (int64_t k = 0; k < count; ++k) r.at(k, c) = m.at(first + k, c);
  return r;
}

// Checks a chain of steps before any data is there: known kinds, valid fit options. True when
// a step is fitted.
bool checkSteps(const json& steps, const std::string& path) {
  if (!steps.is_array()) fail(path, "must be an array");
  bool anyFit = false;
  for (size_t s = 0; s < steps.size(); ++s) {
    const std::string sp = path + "[" + std::to_string(s) + "]";
    if (!steps[s].is_object()) fail(sp, "must be an object");
    const std::string kn = asName(member(steps[s], "kind", sp), sp + ".kind");
    if (processKindCode(kn) == 0) fail(sp + ".kind", "unknown processing kind " + inQuotes(kn));
    if (steps[s].contains("fit")) {
      checkFitOptions(steps[s], sp, processKindCode(kn));
      anyFit = true;
    }
  }
  return anyFit;
}

// The chain on ny rows at its data side (step 0). Each fitted step is fitted on `data` (ny
// rows, carried forward through the steps before it; unread when nothing is fitted), and
// `written` receives each step's explicit form.
std::vector<ProcessStep> buildSteps(
    const json& steps, const std::string& path, int64_t ny, Matrix data, json& written) {
  std::vector<ProcessStep> chain;
  for (size_t s = 0; s < steps.size(); ++s) {
    const std::string sp = path + "[" + std::to_string(s) + "]";
    const int64_t kind = processKindCode(steps[s]["kind"].get<std::string>());
    ProcessStep st = steps[s].contains("fit") ? fittedStep(steps[s], sp, kind, data)
                                              : explicitStep(steps[s], sp, kind, ny);
    if (st.innerRows > kMaxRowsOfOne) fail(sp, "too many rows");
    if (data.rows == ny && ny > 0) data = applyForward(st, data);
    written[s] = explicitStepJson(st);
    ny = st.innerRows;
    chain.push_back(std::move(st));
  }
  return chain;
}

// The value range of each row after the chain, from the ranges before it: the two ends carried
// through the forward maps; a row whose ends meet gets a unit half-width around them.
void carryRanges(const std::vector<ProcessStep>& chain, Input& in) {
  Matrix ends{in.dataSize, 2, in.low};
  ends.values.insert(ends.values.end(), in.high.begin(), in.high.end());
  for (const ProcessStep& st : chain) ends = applyForward(st, ends);
  in.low.assign(at(ends.rows), -1.0), in.high.assign(at(ends.rows), 1.0);
  for (int64_t r = 0; r < ends.rows; ++r) {
    double lo = std::min(ends.at(r, 0), ends.at(r, 1)), hi = std::max(ends.at(r, 0), ends.at(r, 1));
    if (!(lo < hi)) lo -= 1.0, hi += 1.0;
    if (std::isfinite(lo) && std::isfinite(hi)) in.low[at(r)] = lo, in.high[at(r)] = hi;
  }
}

}  // namespace netjac::builder::detail

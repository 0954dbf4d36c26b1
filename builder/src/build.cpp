// From a JSON definition to the two description blocks. Parsing checks every field against the
// format and names it by its JSON path; the derivation then fixes the simulation order, the
// parameter layout, every row offset and region size, the processing chains and the settings
// pools, so that the blocks agree with each other by construction.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "description/description.h"
#include "netjac/builder.hpp"
#include "processing/processing.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac::builder {
namespace {

using nlohmann::json;

// Generous bounds that keep every derived count far from 64-bit overflow and refuse
// definitions that no workspace could hold.
constexpr int64_t kMaxRowsOfOne = int64_t{1} << 24;
constexpr int64_t kMaxParams = int64_t{1} << 31;

size_t at(int64_t i) { return static_cast<size_t>(i); }

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
  throw DefinitionError(path + ": " + reason);
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// ----- field readers, each naming the field on failure ---------------------------------------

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
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t{INT64_MAX})
      fail(path, "integer out of range");
    return j.get<int64_t>();
  }
  if (j.is_number_float()) {
    const double v = j.get<double>();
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

const json& member(const json& obj, const char* key, const std::string& path) {
  if (!obj.contains(key)) fail(path + "." + key, "missing");
  return obj.at(key);
}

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

// A rows x columns matrix written as a list of rows, returned column-major.
std::vector<double> matrixRows(const json& a,
                               const std::string& path,
                               int64_t& rows,
                               int64_t& columns) {
  if (!a.is_array()) fail(path, "must be a list of rows");
  rows = static_cast<int64_t>(a.size());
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
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t k = 0; k < columns; ++k) m[at(k * rows + i)] = r[at(i)][at(k)];
  return m;
}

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
    if (std::isnan(x))
      a.push_back("NaN");
    else if (std::isinf(x))
      a.push_back(x > 0 ? "Inf" : "-Inf");
    else
      a.push_back(x);
  }
  return a;
}

// ----- the parsed network --------------------------------------------------------------------

struct Input {
  std::string name;
  int64_t size = 0;
  std::vector<double> low, high;  // per row, for the initial parameters
};

struct Layer {
  std::string name;
  int64_t size = 0;  // 0 until known (an output layer may take it from its chain)
  std::string sizePath;
  int64_t netInputKind = 1;
  int64_t transferKind = Linear;
  bool hasBias = true, biasLearn = true;
  std::vector<double> biasValues;
  std::string biasPath;
};

struct Weight {
  bool fromInput = false;
  int64_t source = 0, target = 0;
  int64_t kind = DotProduct;
  std::vector<int64_t> delays;
  bool learn = true;
  std::vector<double> values;
  std::string path;
  int64_t inputCount = 0, count = 0, rows = 0, columns = 0;
  int64_t paramOffset = 0, weightedRowOffset = 0, delayListOffset = 0;
};

struct Output {
  int64_t layer = 0;
  int64_t size = 0;
  bool perElementEw = false;
  std::vector<double> errorScale;
  std::vector<ProcessStep> steps;
  int64_t targetRowOffset = 0;
};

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
      fail(path, "must be " + std::to_string(rows) + " rows of " + std::to_string(columns));
    return v;
  }
  v = reals(j, path);
  if (static_cast<int64_t>(v.size()) != rows * columns)
    fail(path, "needs " + std::to_string(rows * columns) + " values");
  return v;
}

// ----- processing steps ----------------------------------------------------------------------

bool changesRows(int64_t kind) {
  return kind == IndicatorRows || kind == LinearTransform || kind == RemovedRowsConstant ||
         kind == RemovedRowsUnknown;
}

// Rows on the network-output side of an explicit step whose layer side has nx rows, for
// deriving an output's size from its layer; -1 when the step does not say.
int64_t outerFromInner(const json& s, int64_t kind, int64_t nx) {
  switch (kind) {
    case IndicatorRows:
      return s.contains("flaggedRows") && s["flaggedRows"].is_array()
                 ? nx - static_cast<int64_t>(s["flaggedRows"].size())
                 : -1;
    case LinearTransform:
      return s.contains("reverse") && s["reverse"].is_array()
                 ? static_cast<int64_t>(s["reverse"].size())
                 : -1;
    case RemovedRowsConstant:
    case RemovedRowsUnknown:
      return s.contains("removedRows") && s["removedRows"].is_array()
                 ? nx + static_cast<int64_t>(s["removedRows"].size())
                 : -1;
    default:
      return nx;
  }
}

void checkRowList(const std::vector<int64_t>& rows,
                  int64_t limit,
                  const std::string& path,
                  std::vector<bool>& seen) {
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::string p = path + "[" + std::to_string(k) + "]";
    if (rows[k] < 0 || rows[k] >= limit)
      fail(p, "row " + std::to_string(rows[k]) + " outside 0.." + std::to_string(limit - 1));
    if (seen[at(rows[k])]) fail(p, "row " + std::to_string(rows[k]) + " named twice");
    seen[at(rows[k])] = true;
  }
}

ProcessStep explicitStep(const json& s, const std::string& path, int64_t kind, int64_t ny) {
  ProcessStep st{kind, ny, ny, {}, {}};
  switch (kind) {
    case IndicatorRows: {
      allowOnly(s, path, {"kind", "flaggedRows"});
      const std::vector<int64_t> flagged =
          ints(arrayAt(s, "flaggedRows", path), path + ".flaggedRows");
      std::vector<bool> seen(at(ny), false), isFlagged(at(ny), false);
      checkRowList(flagged, ny, path + ".flaggedRows", seen);
      for (int64_t r : flagged) isFlagged[at(r)] = true;
      // Each flagged row's indicator sits right after its value.
      int64_t before = 0;
      for (int64_t i = 0; i < ny; ++i) {
        st.ints.push_back(before);
        if (isFlagged[at(i)]) ++before;
      }
      st.ints.insert(st.ints.end(), flagged.begin(), flagged.end());
      st.innerRows = ny + static_cast<int64_t>(flagged.size());
      return st;
    }
    case AffineRescaleA:
    case AffineRescaleB: {
      allowOnly(s, path, {"kind", "gains", "offsets", "targetOffset"});
      const std::vector<double> g = reals(arrayAt(s, "gains", path), path + ".gains");
      const std::vector<double> o = reals(arrayAt(s, "offsets", path), path + ".offsets");
      if (static_cast<int64_t>(g.size()) != ny)
        fail(path + ".gains", "needs " + std::to_string(ny) + " values, one per row");
      if (static_cast<int64_t>(o.size()) != ny)
        fail(path + ".offsets", "needs " + std::to_string(ny) + " values, one per row");
      for (size_t i = 0; i < g.size(); ++i)
        if (!(g[i] != 0.0) || !std::isfinite(g[i]))
          fail(path + ".gains[" + std::to_string(i) + "]", "a gain must be finite and nonzero");
      st.real = g;
      st.real.insert(st.real.end(), o.begin(), o.end());
      st.real.push_back(realOr(s, "targetOffset", path, 0.0));
      return st;
    }
    case LinearTransform: {
      allowOnly(s, path, {"kind", "reverse", "forward"});
      int64_t r = 0, nx = 0;
      const std::vector<double> b =
          matrixRows(member(s, "reverse", path), path + ".reverse", r, nx);
      if (r != ny) fail(path + ".reverse", "needs " + std::to_string(ny) + " rows");
      if (r == 0) nx = 0;
      std::vector<double> f(at(nx * ny), 0.0);
      if (s.contains("forward")) {
        int64_t fr = 0, fc = 0;
        f = matrixRows(s["forward"], path + ".forward", fr, fc);
        if (fr * fc != nx * ny || (nx > 0 && (fr != nx || fc != ny)))
          fail(path + ".forward",
               "must be " + std::to_string(nx) + " rows of " + std::to_string(ny));
      }
      st.innerRows = nx;
      st.real = f;
      st.real.insert(st.real.end(), b.begin(), b.end());
      return st;
    }
    case RemovedRowsConstant:
    case RemovedRowsUnknown: {
      if (kind == RemovedRowsConstant)
        allowOnly(s, path, {"kind", "removedRows", "removedValues", "keptRows"});
      else
        allowOnly(s, path, {"kind", "removedRows", "keptRows"});
      const std::vector<int64_t> removed =
          ints(arrayAt(s, "removedRows", path), path + ".removedRows");
      std::vector<bool> seen(at(ny), false);
      checkRowList(removed, ny, path + ".removedRows", seen);
      std::vector<int64_t> kept;
      if (s.contains("keptRows")) {
        kept = ints(s["keptRows"], path + ".keptRows");
        checkRowList(kept, ny, path + ".keptRows", seen);
        if (static_cast<int64_t>(kept.size() + removed.size()) != ny)
          fail(path + ".keptRows", "kept and removed rows must name every row exactly once");
      } else {
        for (int64_t r = 0; r < ny; ++r)
          if (!seen[at(r)]) kept.push_back(r);
      }
      st.innerRows = static_cast<int64_t>(kept.size());
      st.ints = kept;
      st.ints.insert(st.ints.end(), removed.begin(), removed.end());
      if (kind == RemovedRowsConstant) {
        st.real = reals(arrayAt(s, "removedValues", path), path + ".removedValues");
        if (st.real.size() != removed.size())
          fail(path + ".removedValues", "needs one value per removed row");
      }
      return st;
    }
    case Identity:
      allowOnly(s, path, {"kind"});
      return st;
  }
  fail(path + ".kind", "unknown processing kind");
}

void checkFitOptions(const json& s, const std::string& path, int64_t kind) {
  allowOnly(s, path, {"kind", "fit"});
  const json& f = s["fit"];
  const std::string fp = path + ".fit";
  if (kind == Identity) fail(fp, "the kind Identity has nothing to fit");
  if (f.is_boolean() && f.get<bool>()) return;
  if (!f.is_object()) fail(fp, "must be true or an object of fit options");
  switch (kind) {
    case AffineRescaleA:
      allowOnly(f, fp, {"min", "max"});
      break;
    case AffineRescaleB:
      allowOnly(f, fp, {"mean", "deviation"});
      break;
    case LinearTransform:
      allowOnly(f, fp, {"minFraction"});
      break;
    case RemovedRowsConstant:
      allowOnly(f, fp, {"maxRange"});
      break;
    case IndicatorRows:
    case RemovedRowsUnknown:
      allowOnly(f, fp, {});
      break;
    default:
      fail(fp, "the kind " + processKindName(kind) + " has nothing to fit");
  }
  for (auto it = f.begin(); it != f.end(); ++it)
    if (it.key() != "comment") asReal(it.value(), fp + "." + it.key());
}

ProcessStep fittedStep(const json& s, const std::string& path, int64_t kind, const Matrix& data) {
  allowOnly(s, path, {"kind", "fit"});
  const json& f = s["fit"];
  const std::string fp = path + ".fit";
  json opts = f.is_boolean() ? json::object() : f;
  if (f.is_boolean() && !f.get<bool>()) fail(fp, "must be true or an object of fit options");
  try {
    switch (kind) {
      case IndicatorRows:
        allowOnly(opts, fp, {});
        return fitIndicatorRows(data);
      case AffineRescaleA: {
        allowOnly(opts, fp, {"min", "max"});
        return fitMinMax(data, realOr(opts, "min", fp, -1.0), realOr(opts, "max", fp, 1.0));
      }
      case AffineRescaleB:
        allowOnly(opts, fp, {"mean", "deviation"});
        return fitMeanStd(data, realOr(opts, "mean", fp, 0.0), realOr(opts, "deviation", fp, 1.0));
      case LinearTransform:
        allowOnly(opts, fp, {"minFraction"});
        return fitPrincipalComponents(data, realOr(opts, "minFraction", fp, 0.0));
      case RemovedRowsConstant:
        allowOnly(opts, fp, {"maxRange"});
        return fitRemoveConstantRows(data, realOr(opts, "maxRange", fp, 0.0));
      case RemovedRowsUnknown:
        allowOnly(opts, fp, {});
        return fitRemoveUnknownRows(data);
      default:
        break;
    }
  } catch (const DefinitionError& e) {
    const std::string what = e.what();
    if (what.rfind(fp, 0) == 0) throw;
    fail(fp, std::string("cannot fit: ") + what);
  }
  fail(fp, "the kind " + processKindName(kind) + " has nothing to fit");
}

json explicitStepJson(const ProcessStep& st) {
  json j;
  j["kind"] = processKindName(st.kind);
  const int64_t ny = st.outerRows, nx = st.innerRows;
  switch (st.kind) {
    case IndicatorRows:
      j["flaggedRows"] = std::vector<int64_t>(st.ints.begin() + ny, st.ints.end());
      break;
    case AffineRescaleA:
    case AffineRescaleB:
      j["gains"] = realsJson(std::vector<double>(st.real.begin(), st.real.begin() + ny));
      j["offsets"] = realsJson(std::vector<double>(st.real.begin() + ny, st.real.begin() + 2 * ny));
      j["targetOffset"] = st.real[at(2 * ny)];
      break;
    case LinearTransform:
      j["forward"] =
          rowsOf(std::vector<double>(st.real.begin(), st.real.begin() + nx * ny), nx, ny);
      j["reverse"] = rowsOf(std::vector<double>(st.real.begin() + nx * ny, st.real.end()), ny, nx);
      break;
    case RemovedRowsConstant:
    case RemovedRowsUnknown:
      j["keptRows"] = std::vector<int64_t>(st.ints.begin(), st.ints.begin() + nx);
      j["removedRows"] = std::vector<int64_t>(st.ints.begin() + nx, st.ints.end());
      if (st.kind == RemovedRowsConstant) j["removedValues"] = realsJson(st.real);
      break;
    default:
      break;
  }
  return j;
}

// ----- the builder ---------------------------------------------------------------------------

struct Builder {
  json def;
  std::vector<Input> inputs;
  std::vector<Layer> layers;
  std::vector<Weight> weights;
  std::vector<Output> outputs;
  std::map<std::string, std::pair<bool, int64_t>> names;  // name -> (is input, index)
  std::vector<int64_t> order;
  bool ring = false;
  int64_t ringExtraRows = 0, delayStates = 0;
  bool hasEw = false, ewPerOutput = false;
  int64_t ewSamples = 1, ewTimes = 1;

  void parseTop() {
    allowOnly(def,
              "definition",
              {"inputs",
               "layers",
               "weights",
               "outputs",
               "errorWeights",
               "inputLayout",
               "ringExtraRows",
               "delayStates",
               "simulationOrder"});
    if (def.contains("inputLayout")) {
      const json& l = def["inputLayout"];
      if (l == "ring")
        ring = true;
      else if (l != "normal")
        fail("inputLayout", "must be \"normal\" or \"ring\"");
    }
    ringExtraRows = intOr(def, "ringExtraRows", "definition", 0);
    if (ringExtraRows < 0) fail("ringExtraRows", "must not be negative");
    if (def.contains("ringExtraRows") && !ring)
      fail("ringExtraRows", "only for \"inputLayout\": \"ring\"");
  }

  void addName(const std::string& name, const std::string& path, bool isInput, int64_t index) {
    if (!names.emplace(name, std::make_pair(isInput, index)).second)
      fail(path, "the name " + inQuotes(name) + " is used twice");
  }

  void parseInputs() {
    if (!def.contains("inputs")) return;
    const json& a = def["inputs"];
    if (!a.is_array()) fail("inputs", "must be an array");
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "inputs[" + std::to_string(k) + "]";
      allowOnly(a[k], p, {"name", "size", "range"});
      Input in;
      in.name = asName(member(a[k], "name", p), p + ".name");
      in.size = positiveSize(member(a[k], "size", p), p + ".size");
      readRange(a[k].contains("range") ? a[k]["range"] : json(), p + ".range", in);
      addName(in.name, p + ".name", true, static_cast<int64_t>(inputs.size()));
      inputs.push_back(in);
    }
  }

  void parseLayers() {
    const json& a = member(def, "layers", "definition");
    if (!a.is_array() || a.empty()) fail("layers", "must be a non-empty array");
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "layers[" + std::to_string(k) + "]";
      allowOnly(a[k], p, {"name", "size", "transfer", "netInput", "bias"});
      Layer l;
      l.name = asName(member(a[k], "name", p), p + ".name");
      l.sizePath = p + ".size";
      if (a[k].contains("size")) l.size = positiveSize(a[k]["size"], l.sizePath);
      if (a[k].contains("transfer")) {
        const std::string t = asName(a[k]["transfer"], p + ".transfer");
        l.transferKind = transferKindCode(t);
        if (l.transferKind == 0) fail(p + ".transfer", "unknown transfer kind " + inQuotes(t));
      }
      if (a[k].contains("netInput")) {
        const std::string n = asName(a[k]["netInput"], p + ".netInput");
        if (n == "Sum")
          l.netInputKind = 1;
        else if (n == "Product")
          l.netInputKind = 2;
        else
          fail(p + ".netInput", "unknown net input kind " + inQuotes(n) + " (Sum or Product)");
      }
      l.biasPath = p + ".bias";
      if (a[k].contains("bias")) {
        const json& b = a[k]["bias"];
        if (b.is_boolean()) {
          l.hasBias = b.get<bool>();
        } else if (b.is_object()) {
          allowOnly(b, l.biasPath, {"learn", "values"});
          l.biasLearn = boolOr(b, "learn", l.biasPath, true);
          if (b.contains("values")) l.biasValues = reals(b["values"], l.biasPath + ".values");
        } else {
          fail(l.biasPath, "must be true, false or an object");
        }
      }
      addName(l.name, p + ".name", false, static_cast<int64_t>(layers.size()));
      layers.push_back(l);
    }
  }

  int64_t layerByName(const json& j, const std::string& path) {
    const std::string n = asName(j, path);
    auto it = names.find(n);
    if (it == names.end()) fail(path, "no layer named " + inQuotes(n));
    if (it->second.first) fail(path, inQuotes(n) + " is an input, not a layer");
    return it->second.second;
  }

  void parseOutputs(const Matrix* targets) {
    const json& a = member(def, "outputs", "definition");
    if (!a.is_array()) fail("outputs", "must be an array");
    std::set<int64_t> seen;
    bool anyFit = false;
    std::vector<std::string> paths;
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "outputs[" + std::to_string(k) + "]";
      paths.push_back(p);
      allowOnly(a[k], p, {"layer", "size", "steps", "errorScale", "errorWeightsPerElement"});
      Output o;
      o.layer = layerByName(member(a[k], "layer", p), p + ".layer");
      if (!seen.insert(o.layer).second)
        fail(p + ".layer", "layer " + inQuotes(layers[at(o.layer)].name) + " is already an output");
      const json steps = a[k].contains("steps") ? a[k]["steps"] : json::array();
      if (!steps.is_array()) fail(p + ".steps", "must be an array");
      for (size_t s = 0; s < steps.size(); ++s) {
        const std::string sp = p + ".steps[" + std::to_string(s) + "]";
        if (!steps[s].is_object()) fail(sp, "must be an object");
        const std::string kn = asName(member(steps[s], "kind", sp), sp + ".kind");
        if (processKindCode(kn) == 0) fail(sp + ".kind", "unknown processing kind " + inQuotes(kn));
        if (steps[s].contains("fit")) {
          // Options are checked before any data is needed.
          checkFitOptions(steps[s], sp, processKindCode(kn));
          anyFit = true;
        }
      }
      if (a[k].contains("size")) {
        o.size = positiveSize(a[k]["size"], p + ".size");
      } else {
        // Taken from the layer, back through the steps; fitted steps that change the row
        // count cannot tell.
        const Layer& l = layers[at(o.layer)];
        if (l.size == 0) fail(p + ".size", "missing, and the layer has no size either");
        int64_t rows = l.size;
        for (size_t s = steps.size(); s-- > 0;) {
          const int64_t kind = processKindCode(steps[s]["kind"].get<std::string>());
          if (steps[s].contains("fit") && changesRows(kind))
            fail(p + ".size",
                 "missing, and fitted step " + std::to_string(s) + " changes the row count");
          rows = steps[s].contains("fit") ? rows : outerFromInner(steps[s], kind, rows);
          if (rows < 1)
            fail(p + ".steps[" + std::to_string(s) + "]", "does not fit the layer size");
        }
        o.size = rows;
      }
      if (a[k].contains("errorScale")) {
        const json& e = a[k]["errorScale"];
        if (e.is_array()) {
          o.errorScale = reals(e, p + ".errorScale");
          if (static_cast<int64_t>(o.errorScale.size()) != o.size)
            fail(p + ".errorScale",
                 "needs " + std::to_string(o.size) + " factors, one per element");
        } else {
          o.errorScale.assign(at(o.size), asReal(e, p + ".errorScale"));
        }
      }
      o.perElementEw = boolOr(a[k], "errorWeightsPerElement", p, false);
      outputs.push_back(o);
    }
    int64_t rows = 0;
    for (Output& o : outputs) o.targetRowOffset = rows, rows += o.size;
    if (anyFit) {
      if (targets == nullptr) fail("outputs", "a fitted processing step needs the target data");
      if (targets->rows != rows)
        fail("targets",
             "has " + std::to_string(targets->rows) + " rows but the outputs have " +
                 std::to_string(rows));
      if (static_cast<int64_t>(targets->values.size()) != targets->rows * targets->columns)
        fail("targets", "the values do not match rows x columns");
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
      Output& o = outputs[k];
      const json steps = a[k].contains("steps") ? a[k]["steps"] : json::array();
      Matrix data;
      if (anyFit) {
        data = Matrix{o.size, targets->columns, std::vector<double>(at(o.size * targets->columns))};
        for (int64_t c = 0; c < targets->columns; ++c)
          for (int64_t r = 0; r < o.size; ++r)
            data.at(r, c) = targets->at(o.targetRowOffset + r, c);
      }
      int64_t ny = o.size;
      for (size_t s = 0; s < steps.size(); ++s) {
        const std::string sp = paths[k] + ".steps[" + std::to_string(s) + "]";
        const int64_t kind = processKindCode(steps[s]["kind"].get<std::string>());
        ProcessStep st = steps[s].contains("fit") ? fittedStep(steps[s], sp, kind, data)
                                                  : explicitStep(steps[s], sp, kind, ny);
        if (st.innerRows > kMaxRowsOfOne) fail(sp, "too many rows");
        if (anyFit) data = applyForward(st, data);
        def["outputs"][k]["steps"][s] = explicitStepJson(st);
        ny = st.innerRows;
        o.steps.push_back(std::move(st));
      }
      def["outputs"][k]["size"] = o.size;
      Layer& l = layers[at(o.layer)];
      if (ny < 1) fail(paths[k] + ".steps", "leave no rows for the layer");
      if (l.size == 0) {
        l.size = ny;
      } else if (l.size != ny) {
        fail(paths[k] + (steps.empty() ? ".size" : ".steps"),
             "gives " + std::to_string(ny) + " rows on the layer side but layer " +
                 inQuotes(l.name) + " has " + std::to_string(l.size));
      }
    }
    for (size_t k = 0; k < layers.size(); ++k) {
      if (layers[k].size == 0) fail(layers[k].sizePath, "missing");
      def["layers"][k]["size"] = layers[k].size;
    }
  }

  void parseErrorWeights() {
    if (!def.contains("errorWeights")) return;
    const json& e = def["errorWeights"];
    const std::string p = "errorWeights";
    allowOnly(e, p, {"layout", "perElement", "samples", "timeSteps"});
    hasEw = true;
    if (e.contains("layout")) {
      if (e["layout"] == "perOutput")
        ewPerOutput = true;
      else if (e["layout"] != "shared")
        fail(p + ".layout", "must be \"shared\" or \"perOutput\"");
    }
    const bool perElement = boolOr(e, "perElement", p, false);
    for (size_t k = 0; k < outputs.size(); ++k) {
      const json& o = def["outputs"][k];
      if (!o.contains("errorWeightsPerElement"))
        outputs[k].perElementEw = perElement;
      else if (!ewPerOutput)
        fail("outputs[" + std::to_string(k) + "].errorWeightsPerElement",
             "only with \"layout\": \"perOutput\"");
    }
    ewSamples = intOr(e, "samples", p, 1);
    ewTimes = intOr(e, "timeSteps", p, 1);
    if (ewSamples < 1) fail(p + ".samples", "must be 1 (shared) or the number of samples");
    if (ewTimes < 1) fail(p + ".timeSteps", "must be 1 (shared) or the number of time steps");
  }

  void parseWeights() {
    if (!def.contains("weights")) return;
    const json& a = def["weights"];
    if (!a.is_array()) fail("weights", "must be an array");
    std::set<std::tuple<bool, int64_t, int64_t>> seen;
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string p = "weights[" + std::to_string(k) + "]";
      allowOnly(a[k], p, {"from", "to", "kind", "delays", "learn", "values"});
      Weight w;
      w.path = p;
      const std::string from = asName(member(a[k], "from", p), p + ".from");
      auto it = names.find(from);
      if (it == names.end()) fail(p + ".from", "no input or layer named " + inQuotes(from));
      w.fromInput = it->second.first;
      w.source = it->second.second;
      w.target = layerByName(member(a[k], "to", p), p + ".to");
      if (!seen.insert({w.fromInput, w.source, w.target}).second)
        fail(p,
             "a second weight from " + inQuotes(from) + " into " +
                 inQuotes(layers[at(w.target)].name));
      if (a[k].contains("kind")) {
        const std::string kn = asName(a[k]["kind"], p + ".kind");
        w.kind = weightKindCode(kn);
        if (w.kind == 0) fail(p + ".kind", "unknown weight kind " + inQuotes(kn));
      }
      if (w.fromInput) {
        w.delays =
            a[k].contains("delays") ? ints(a[k]["delays"], p + ".delays") : std::vector<int64_t>{0};
        if (w.delays.empty()) fail(p + ".delays", "needs at least one delay");
        for (size_t d = 0; d < w.delays.size(); ++d) {
          if (w.delays[d] < 0 || w.delays[d] > kMaxRowsOfOne)
            fail(p + ".delays[" + std::to_string(d) + "]",
                 "a delay must lie in 0.." + std::to_string(kMaxRowsOfOne));
          delayStates = std::max(delayStates, w.delays[d]);
        }
        const int64_t r = static_cast<int64_t>(w.delays.size()) * inputs[at(w.source)].size;
        if (r > kMaxRowsOfOne) fail(p + ".delays", "too many input rows");
        w.inputCount = r;
      } else {
        if (a[k].contains("delays"))
          fail(p + ".delays",
               "only input weights have delays; a layer weight reads its source "
               "at the same time step");
        w.inputCount = layers[at(w.source)].size;
      }
      w.learn = boolOr(a[k], "learn", p, true);
      const int64_t s = layers[at(w.target)].size, r = w.inputCount;
      switch (w.kind) {
        case Convolution:
          if (r < s)
            fail(p + ".kind",
                 "Convolution needs at least as many inputs (" + std::to_string(r) +
                     ") as neurons (" + std::to_string(s) + ")");
          w.rows = r - s + 1, w.columns = 1;
          break;
        case ScalarScale:
          if (r != s)
            fail(p + ".kind",
                 "ScalarScale needs as many inputs (" + std::to_string(r) + ") as neurons (" +
                     std::to_string(s) + ")");
          w.rows = 1, w.columns = 1;
          break;
        case Zero:
          w.rows = 0, w.columns = 0;
          break;
        default:
          w.rows = s, w.columns = r;
      }
      w.count = w.rows * w.columns;
      if (a[k].contains("values"))
        w.values = weightValues(a[k]["values"], p + ".values", w.rows, w.columns);
      weights.push_back(w);
    }
    if (def.contains("delayStates")) {
      const int64_t d = asInt(def["delayStates"], "delayStates");
      if (d < delayStates)
        fail("delayStates",
             "must be at least the largest delay (" + std::to_string(delayStates) + ")");
      if (d > kMaxRowsOfOne) fail("delayStates", "is too large");
      delayStates = d;
    }
  }

  // Sources before targets; among ready layers the lowest index first, so the order is the
  // layer order whenever that order already works.
  void deriveOrder() {
    const int64_t n = static_cast<int64_t>(layers.size());
    std::vector<std::vector<int64_t>> next(at(n));
    std::vector<int64_t> pending(at(n), 0);
    for (const Weight& w : weights)
      if (!w.fromInput) next[at(w.source)].push_back(w.target), ++pending[at(w.target)];
    std::set<int64_t> ready;
    for (int64_t l = 0; l < n; ++l)
      if (pending[at(l)] == 0) ready.insert(l);
    while (!ready.empty()) {
      const int64_t l = *ready.begin();
      ready.erase(ready.begin());
      order.push_back(l);
      for (int64_t t : next[at(l)])
        if (--pending[at(t)] == 0) ready.insert(t);
    }
    if (static_cast<int64_t>(order.size()) < n) failCycle(pending);
    if (def.contains("simulationOrder")) {
      const json& a = def["simulationOrder"];
      if (!a.is_array() || static_cast<int64_t>(a.size()) != n)
        fail("simulationOrder", "must list every layer once");
      std::vector<int64_t> given, position(at(n), -1);
      for (size_t k = 0; k < a.size(); ++k) {
        const int64_t l = layerByName(a[k], "simulationOrder[" + std::to_string(k) + "]");
        if (position[at(l)] >= 0)
          fail("simulationOrder[" + std::to_string(k) + "]",
               "lists " + inQuotes(layers[at(l)].name) + " twice");
        position[at(l)] = static_cast<int64_t>(k);
        given.push_back(l);
      }
      for (const Weight& w : weights)
        if (!w.fromInput && position[at(w.source)] >= position[at(w.target)])
          fail("simulationOrder",
               "layer " + inQuotes(layers[at(w.source)].name) + " must come before " +
                   inQuotes(layers[at(w.target)].name) + ", which it feeds (" + w.path + ")");
      order = given;
    }
  }

  [[noreturn]] void failCycle(const std::vector<int64_t>& pending) {
    // Walk back from a blocked layer along blocked sources until a layer repeats.
    int64_t l = 0;
    while (pending[at(l)] == 0) ++l;
    std::vector<int64_t> path;
    std::vector<int64_t> seenAt(layers.size(), -1);
    std::string weightPath;
    while (seenAt[at(l)] < 0) {
      seenAt[at(l)] = static_cast<int64_t>(path.size());
      path.push_back(l);
      for (const Weight& w : weights)
        if (!w.fromInput && w.target == l && pending[at(w.source)] > 0) {
          l = w.source;
          weightPath = w.path;
          break;
        }
    }
    std::string text = layers[at(l)].name;
    for (int64_t k = static_cast<int64_t>(path.size()) - 1; k >= seenAt[at(l)]; --k)
      text += " -> " + layers[at(path[at(k)])].name;
    fail(weightPath,
         "the layer weights form a cycle (" + text +
             "); a static network needs every source simulated before its target");
  }

  Network assemble() {
    Network net;
    const int64_t numInputs = static_cast<int64_t>(inputs.size());
    const int64_t numLayers = static_cast<int64_t>(layers.size());
    // Parameters and weighted-input rows, layer by layer: input weights by input, layer weights
    // by source layer, then the bias.
    std::vector<int64_t> inputWeight(at(numInputs * numLayers), -1),
        layerWeight(at(numLayers * numLayers), -1);
    for (size_t k = 0; k < weights.size(); ++k)
      (weights[k].fromInput ? inputWeight
                            : layerWeight)[at(weights[k].source * numLayers + weights[k].target)] =
          static_cast<int64_t>(k);
    int64_t param = 0, weighted = 0;
    std::vector<int64_t> biasOffset(at(numLayers), 0);
    std::vector<double> given;
    auto addBlock = [&](ParamBlock b, const std::vector<double>& values) {
      b.offset = param;
      param += b.count;
      if (param > kMaxParams) fail("definition", "more than 2^31 parameters");
      for (int64_t v = 0; v < b.count; ++v)
        given.push_back(values.empty() ? std::numeric_limits<double>::quiet_NaN() : values[at(v)]);
      net.params.push_back(b);
      return b.offset;
    };
    for (int64_t l = 0; l < numLayers; ++l) {
      auto addWeight = [&](int64_t k) {
        Weight& w = weights[at(k)];
        const std::string from =
            w.fromInput ? inputs[at(w.source)].name : layers[at(w.source)].name;
        ParamBlock b{"weight " + from + "->" + layers[at(l)].name,
                     w.fromInput ? "inputWeight" : "layerWeight",
                     from,
                     layers[at(l)].name,
                     0,
                     w.count,
                     w.rows,
                     w.columns,
                     w.learn,
                     w.kind};
        w.paramOffset = addBlock(b, w.values);
        w.weightedRowOffset = weighted;
        weighted += layers[at(l)].size;
      };
      for (int64_t i = 0; i < numInputs; ++i)
        if (inputWeight[at(i * numLayers + l)] >= 0) addWeight(inputWeight[at(i * numLayers + l)]);
      for (int64_t j = 0; j < numLayers; ++j)
        if (layerWeight[at(j * numLayers + l)] >= 0) addWeight(layerWeight[at(j * numLayers + l)]);
      const Layer& L = layers[at(l)];
      if (L.hasBias) {
        if (!L.biasValues.empty() && static_cast<int64_t>(L.biasValues.size()) != L.size)
          fail(L.biasPath + ".values", "needs " + std::to_string(L.size) + " values");
        biasOffset[at(l)] = addBlock(
            ParamBlock{"bias " + L.name, "bias", "", L.name, 0, L.size, L.size, 1, L.biasLearn, 0},
            L.biasValues);
      }
    }
    net.numParams = param;
    net.givenParams = given;

    // Settings pools: delay lists by weight record, then per output its error scales and steps.
    std::vector<int64_t> intPool;
    std::vector<double> realPool;
    for (int64_t r = 0; r < numInputs * numLayers; ++r)
      if (inputWeight[at(r)] >= 0) {
        Weight& w = weights[at(inputWeight[at(r)])];
        w.delayListOffset = static_cast<int64_t>(intPool.size());
        intPool.insert(intPool.end(), w.delays.begin(), w.delays.end());
      }
    std::vector<int64_t> stepArea;
    int64_t processRows = 0, processDerivRows = 0, maxOutputRows = 0, outputRows = 0;
    int64_t maxRows = 0, layerRows = 0, delayedRows = 0, inputRows = 0;
    struct OutputWords {
      int64_t firstStep = 0, errorScaleOffset = 0;
    };
    std::vector<OutputWords> outWords(outputs.size());
    for (size_t k = 0; k < outputs.size(); ++k) {
      const Output& o = outputs[k];
      outputRows += o.size;
      maxOutputRows = std::max(maxOutputRows, o.size);
      maxRows = std::max(maxRows, o.size);
      if (!o.errorScale.empty()) {
        outWords[k].errorScaleOffset = static_cast<int64_t>(realPool.size());
        realPool.insert(realPool.end(), o.errorScale.begin(), o.errorScale.end());
      }
      outWords[k].firstStep = static_cast<int64_t>(stepArea.size());
      // Only the current output's steps live in the processing regions, so every output starts
      // at row 0 and the regions need the largest chain.
      int64_t value = 0, deriv = 0;
      for (const ProcessStep& st : o.steps) {
        const int64_t words[kStepRecordWords] = {st.kind,
                                                 value,
                                                 deriv,
                                                 st.outerRows,
                                                 st.innerRows,
                                                 static_cast<int64_t>(realPool.size()),
                                                 static_cast<int64_t>(intPool.size())};
        stepArea.insert(stepArea.end(), words, words + kStepRecordWords);
        realPool.insert(realPool.end(), st.real.begin(), st.real.end());
        intPool.insert(intPool.end(), st.ints.begin(), st.ints.end());
        value += st.outerRows;
        deriv += st.innerRows;
      }
      processRows = std::max(processRows, value);
      processDerivRows = std::max(processDerivRows, deriv);
    }
    std::vector<int64_t> layerOffset(at(numLayers));
    for (int64_t l = 0; l < numLayers; ++l) {
      layerOffset[at(l)] = layerRows;
      layerRows += layers[at(l)].size;
      maxRows = std::max(maxRows, layers[at(l)].size);
    }
    std::vector<int64_t> inputOffset(at(numInputs));
    for (int64_t i = 0; i < numInputs; ++i)
      inputOffset[at(i)] = inputRows, inputRows += inputs[at(i)].size;
    for (const Weight& w : weights)
      if (w.fromInput) delayedRows = std::max(delayedRows, w.inputCount);

    // Control header and error-weight groups.
    const int64_t numOutputs = static_cast<int64_t>(outputs.size());
    const bool groupPerOutput = hasEw && ewPerOutput && numOutputs > 1;
    std::vector<int64_t>& h = net.longHints;
    h = {ring ? 1 : 0, 0, hasEw ? 1 : 0, groupPerOutput ? numOutputs : 1, ewSamples, ewTimes};
    if (groupPerOutput) {
      for (const Output& o : outputs) h.push_back(o.perElementEw ? o.size : 1);
    } else {
      bool perElement = false;
      for (const Output& o : outputs) perElement = perElement || o.perElementEw;
      h.push_back(hasEw && perElement ? maxOutputRows : 1);
    }
    net.errorWeightRows = hasEw ? (groupPerOutput ? outputRows : h.back()) : 0;
    net.errorWeightColumns = hasEw ? ewSamples * ewTimes : 0;

    std::vector<int64_t> header(kNetworkHeaderWords, 0);
    header[kNumParams] = param;
    header[kNumInputs] = numInputs;
    header[kNumLayers] = numLayers;
    header[kInputRows] = inputRows;
    header[kMaxRows] = maxRows;
    header[kLayerRows] = layerRows;
    header[kWeightedRows] = weighted;
    header[kOutputRows] = outputRows;
    header[kDelayedRows] = delayedRows;
    header[kDelayStates] = delayStates;
    header[kOrderLength] = numLayers;
    header[kRingExtraRows] = ringExtraRows;
    header[kProcessRows] = processRows;
    header[kProcessDerivRows] = processDerivRows;
    header[kMaxOutputRows] = maxOutputRows;
    header[kStepAreaWords] = static_cast<int64_t>(stepArea.size());
    h.insert(h.end(), header.begin(), header.end());
    h.insert(h.end(), order.begin(), order.end());

    for (int64_t i = 0; i < numInputs; ++i) {
      int64_t rec[kInputRecordWords] = {};
      rec[kInputSize] = inputs[at(i)].size;
      rec[kInputRowOffset] = inputOffset[at(i)];
      h.insert(h.end(), rec, rec + kInputRecordWords);
    }
    for (int64_t l = 0; l < numLayers; ++l) {
      int64_t rec[kLayerRecordWords] = {};
      rec[kLayerSize] = layers[at(l)].size;
      rec[kLayerRowOffset] = layerOffset[at(l)];
      rec[kLayerNetInputKind] = layers[at(l)].netInputKind;
      rec[kLayerTransferKind] = layers[at(l)].transferKind;
      h.insert(h.end(), rec, rec + kLayerRecordWords);
    }
    std::vector<int64_t> outputOf(at(numLayers), -1);
    for (size_t k = 0; k < outputs.size(); ++k)
      outputOf[at(outputs[k].layer)] = static_cast<int64_t>(k);
    for (int64_t l = 0; l < numLayers; ++l) {
      int64_t rec[kOutputRecordWords] = {};
      if (outputOf[at(l)] >= 0) {
        const size_t k = at(outputOf[at(l)]);
        const Output& o = outputs[k];
        rec[kIsOutput] = 1;
        rec[kEwGroup] = groupPerOutput ? static_cast<int64_t>(k) : 0;
        rec[kOutputSize] = o.size;
        rec[kTargetRowOffset] = o.targetRowOffset;
        rec[kStepCount] = static_cast<int64_t>(o.steps.size());
        rec[kFirstStep] = outWords[k].firstStep;
        rec[kHasErrorScale] = o.errorScale.empty() ? 0 : 1;
        rec[kErrorScaleOffset] = outWords[k].errorScaleOffset;
      }
      h.insert(h.end(), rec, rec + kOutputRecordWords);
    }
    for (int64_t l = 0; l < numLayers; ++l) {
      int64_t rec[kBiasRecordWords] = {};
      if (layers[at(l)].hasBias) {
        rec[kBiasExists] = 1;
        rec[kBiasParamOffset] = biasOffset[at(l)];
        rec[kBiasJacobianRow] = biasOffset[at(l)];
        rec[kBiasLearn] = layers[at(l)].biasLearn ? 1 : 0;
      }
      h.insert(h.end(), rec, rec + kBiasRecordWords);
    }
    auto weightRecords = [&](const std::vector<int64_t>& index) {
      for (int64_t k : index) {
        int64_t rec[kWeightRecordWords] = {};
        if (k >= 0) {
          const Weight& w = weights[at(k)];
          rec[kWeightExists] = 1;
          rec[kWeightParamOffset] = w.paramOffset;
          rec[kWeightJacobianRow] = w.paramOffset;
          rec[kWeightedRowOffset] = w.weightedRowOffset;
          rec[kWeightKind] = w.kind;
          // A weight without values has nothing to learn.
          rec[kWeightLearn] = w.learn && w.count > 0 ? 1 : 0;
          if (w.fromInput) {
            rec[kDelayCount] = static_cast<int64_t>(w.delays.size());
            rec[kInPlace] = w.delays.size() == 1 ? 1 : 0;
            rec[kDelayListOffset] = w.delayListOffset;
          }
        }
        h.insert(h.end(), rec, rec + kWeightRecordWords);
      }
    };
    weightRecords(inputWeight);
    weightRecords(layerWeight);
    h.insert(h.end(), stepArea.begin(), stepArea.end());
    h.insert(h.end(), intPool.begin(), intPool.end());
    net.doubleHints = realPool;

    net.inputRows = inputRows;
    net.outputRows = outputRows;
    net.delayStates = delayStates;
    net.inputRing = ring;
    for (const Input& in : inputs) {
      net.inputNames.push_back(in.name);
      net.inputSizes.push_back(in.size);
      net.inputLow.push_back(in.low);
      net.inputHigh.push_back(in.high);
    }
    for (const Layer& l : layers) {
      net.layerNames.push_back(l.name);
      net.layerSizes.push_back(l.size);
      net.layerTransferKinds.push_back(l.transferKind);
      net.layerNetInputKinds.push_back(l.netInputKind);
    }
    net.simulationOrder = order;
    for (const Output& o : outputs)
      net.outputs.push_back(
          OutputInfo{layers[at(o.layer)].name, o.layer, o.size, o.targetRowOffset, o.steps});
    return net;
  }
};

}  // namespace

Network build(const std::string& text, const Matrix* targets) {
  Builder b;
  try {
    b.def = json::parse(text);
  } catch (const json::parse_error& e) {
    throw DefinitionError(std::string("definition: not valid JSON: ") + e.what());
  }
  try {
    b.parseTop();
    b.parseInputs();
    b.parseLayers();
    b.parseOutputs(targets);
    b.parseErrorWeights();
    b.parseWeights();
    b.deriveOrder();
    Network net = b.assemble();
    net.definitionJson = b.def.dump();
    return net;
  } catch (const json::exception& e) {
    // A shape the readers did not foresee: still a message, never a crash.
    throw DefinitionError(std::string("definition: ") + e.what());
  }
}

BuildResult tryBuild(const std::string& json, const Matrix* targets) {
  BuildResult r;
  try {
    r.network = build(json, targets);
    r.ok = true;
  } catch (const DefinitionError& e) {
    r.error = e.what();
  } catch (const std::bad_alloc&) {
    r.error = "definition: out of memory";
  }
  return r;
}

}  // namespace netjac::builder

// Explicit and fitted processing steps of the definition format.
#include "steps.h"

#include <cmath>
#include <vector>

#include "numeric/counted.h"
#include "processing/processing.h"

namespace netjac::builder::detail {

namespace {

// Fails on the first entry that lies outside 0..limit-1 or is already marked in `seen`, and marks
// the others. `seen` needs at least `limit` entries and is carried over between calls: passing the
// same vector for two lists also refuses a row that stands in both.
void checkRowList(const std::vector<int64_t>& rows,
                  int64_t limit,
                  const std::string& path,
                  std::vector<bool>& seen) {
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::string p = path + "[" + std::to_string(k) + "]";
    // The range is tested before `seen` is indexed, because at() would turn a negative row into a
    // huge index.
    if (rows[k] < 0 || rows[k] >= limit)
      fail(p, "row " + std::to_string(rows[k]) + " outside 0.." + std::to_string(limit - 1));
    if (seen[at(rows[k])]) fail(p, "row " + std::to_string(rows[k]) + " named twice");
    seen[at(rows[k])] = true;
  }
}

}  // namespace

// Answers from the kind alone: an IndicatorRows step with an empty flaggedRows still counts as
// changing, though its two sides are equal.
bool changesRows(int64_t kind) {
  return kind == IndicatorRows || kind == LinearTransform || kind == RemovedRowsConstant ||
         kind == RemovedRowsUnknown;
}

// Undoes the row count that explicitStep derives, looking only at the lengths of the lists. Their
// entries stay unchecked until explicitStep reads them. With nx = 5, two flaggedRows give 3 outer
// rows and two removedRows give 7.
int64_t outerFromInner(const json& s, int64_t kind, int64_t nx) {
  switch (kind) {
    case IndicatorRows:
      return s.contains("flaggedRows") && s["flaggedRows"].is_array()
                 ? nx - static_cast<int64_t>(s["flaggedRows"].size())
                 : -1;
    case LinearTransform:
      // `reverse` has one row per outer row, so its length is the answer and nx plays no part.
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

ProcessStep explicitStep(const json& s, const std::string& path, int64_t kind, int64_t ny) {
  // Both sides start at ny rows, which the rescaling kinds and Identity keep; the other kinds set
  // innerRows themselves.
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
        // Entry i counts the flagged rows before row i, so the value of row i lands on inner row i
        // + before. For ny = 4 and flaggedRows {1, 3} the entries are 0, 0, 1, 1: values go to 0,
        // 1, 3, 4 and indicators to 2 and 5.
        st.ints.push_back(before);
        if (isFlagged[at(i)]) ++before;
      }
      // The flagged rows follow the ny counts in the order given; explicitStepJson finds them by
      // skipping ny entries.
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
        fail(path + ".gains", "needs " + counted(ny, "value") + ", one per row");
      if (static_cast<int64_t>(o.size()) != ny)
        fail(path + ".offsets", "needs " + counted(ny, "value") + ", one per row");
      // asReal accepts "NaN" and "Inf", and NaN passes the comparison with zero, so the isfinite
      // test is what stops both.
      for (size_t i = 0; i < g.size(); ++i)
        if (!(g[i] != 0.0) || !std::isfinite(g[i]))
          fail(path + ".gains[" + std::to_string(i) + "]", "a gain must be finite and nonzero");
      // `real` holds ny gains, then ny offsets, then the target offset, 2 * ny + 1 values in all.
      // explicitStepJson cuts it at the same positions.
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
      if (r != ny) fail(path + ".reverse", "needs " + counted(ny, "row"));
      // A matrix without rows cannot say how many columns it has, so the inner side is taken as
      // empty.
      if (r == 0) nx = 0;
      // Without a "forward" the step carries a forward matrix of zeros.
      std::vector<double> f(at(nx * ny), 0.0);
      if (s.contains("forward")) {
        int64_t fr = 0, fc = 0;
        f = matrixRows(s["forward"], path + ".forward", fr, fc);
        // With nx = 0 only the element count has to match, since an empty list cannot show its
        // shape. Otherwise both dimensions must: for nx = 2 and ny = 3, a 3 x 2 matrix has the
        // right six values and still fails.
        if (fr * fc != nx * ny || (nx > 0 && (fr != nx || fc != ny)))
          fail(path + ".forward", "must be " + counted(nx, "row") + " of " + std::to_string(ny));
      }
      st.innerRows = nx;
      // Forward comes first with nx * ny values, then reverse with as many, both column-major.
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
        // `seen` still holds the removed rows, so a row both kept and removed fails here. With no
        // duplicates left, the count test below is enough to prove that every row is named.
        checkRowList(kept, ny, path + ".keptRows", seen);
        if (static_cast<int64_t>(kept.size() + removed.size()) != ny)
          fail(path + ".keptRows", "kept and removed rows must name every row exactly once");
      } else {
        // Derived kept rows come out ascending, whereas an explicit keptRows keeps its own order.
        for (int64_t r = 0; r < ny; ++r)
          if (!seen[at(r)]) kept.push_back(r);
      }
      st.innerRows = static_cast<int64_t>(kept.size());
      // Kept rows come first, then removed ones; innerRows marks the border between them.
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
  // Reached only by a kind without a case above, as each case returns or fails.
  fail(path + ".kind", "unknown processing kind");
}

// The caller must already have found "fit" in s: indexing a const json object with an absent key
// is undefined.
void checkFitOptions(const json& s, const std::string& path, int64_t kind) {
  allowOnly(s, path, {"kind", "fit"});
  const json& f = s["fit"];
  const std::string fp = path + ".fit";
  // This stands before the shortcut for `true`, which would otherwise accept an Identity step with
  // "fit": true.
  if (kind == Identity) fail(fp, "the kind Identity has nothing to fit");
  // A `false` is not caught here and fails the object test below.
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
  // asReal is called only for its check and the value is dropped; "comment" may hold something
  // other than a number.
  for (auto it = f.begin(); it != f.end(); ++it)
    if (it.key() != "comment") asReal(it.value(), fp + "." + it.key());
}

ProcessStep fittedStep(const json& s, const std::string& path, int64_t kind, const Matrix& data) {
  allowOnly(s, path, {"kind", "fit"});
  const json& f = s["fit"];
  const std::string fp = path + ".fit";
  // `true` becomes an empty object, so every option below falls back to its default.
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
    // Tests whether the message already starts with this path. Such an error is passed on
    // unchanged; one from the fitting itself gets the path and "cannot fit" in front.
    if (what.rfind(fp, 0) == 0) throw;
    fail(fp, std::string("cannot fit: ") + what);
  }
  fail(fp, "the kind " + processKindName(kind) + " has nothing to fit");
}

// The counterpart of explicitStep: it slices `ints` and `real` by the layout built there, so both
// must change together.
json explicitStepJson(const ProcessStep& st) {
  json j;
  j["kind"] = processKindName(st.kind);
  const int64_t ny = st.outerRows, nx = st.innerRows;
  switch (st.kind) {
    case IndicatorRows:
      // The leading ny counts are left out, since explicitStep derives them again from the flagged
      // rows.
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
      // The kept rows are written out even when ascending, so that a special order survives
      // reading back.
      j["keptRows"] = std::vector<int64_t>(st.ints.begin(), st.ints.begin() + nx);
      j["removedRows"] = std::vector<int64_t>(st.ints.begin() + nx, st.ints.end());
      if (st.kind == RemovedRowsConstant) j["removedValues"] = realsJson(st.real);
      break;
    default:
      break;
  }
  return j;
}

}  // namespace netjac::builder::detail

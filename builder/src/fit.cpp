// Processing steps fitted from data on the network-output side, and the forward and reverse maps
// of a step. Every fitted step carries its settings in the layout the module reads, so the
// reverse map here and the module's reverse map of the same step agree.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "netjac/builder.hpp"
#include "numeric/kind_slot.h"
#include "processing/processing.h"

namespace netjac::builder {
namespace {

// Measures the rows of a data matrix and packs the result into processing steps, then maps data
// through such steps. Each fit checks the shape, gathers what it needs from the known values and
// writes gains, offsets, row lists or components into the step's `real` and `ints`. The forward
// map reads that packing here, while the reverse map passes the same arrays to reverseProcessStep,
// so a change of layout has to be made in all of these places. NaN marks an unknown value, and
// matrices are stored column by column.
size_t at(int64_t i) { return static_cast<size_t>(i); }

// With no known value all fields stay 0, which looks like a row of zeros, so callers test `known`
// first.
struct RowStats {
  int64_t known = 0;
  double min = 0, max = 0, mean = 0, deviation = 0;  // deviation with n - 1
};

// Takes two passes, because the squares need the finished mean. The row 1, NaN, 3 gives 2 known
// values, mean 2 and deviation sqrt(2 / 1), about 1.414.
RowStats rowStats(const Matrix& m, int64_t r) {
  RowStats s;
  double sum = 0.0;
  for (int64_t c = 0; c < m.columns; ++c) {
    const double v = m.at(r, c);
    if (std::isnan(v)) continue;
    // The first known value seeds both ends; otherwise the initial 0 would remain the minimum of
    // an all-positive row.
    if (s.known == 0 || v < s.min) s.min = v;
    if (s.known == 0 || v > s.max) s.max = v;
    sum += v;
    ++s.known;
  }
  if (s.known == 0) return s;
  s.mean = sum / static_cast<double>(s.known);
  double squares = 0.0;
  for (int64_t c = 0; c < m.columns; ++c) {
    const double v = m.at(r, c);
    if (!std::isnan(v)) squares += (v - s.mean) * (v - s.mean);
  }
  // One known value would divide by zero here, so its deviation stays 0.
  if (s.known > 1) s.deviation = std::sqrt(squares / static_cast<double>(s.known - 1));
  return s;
}

void checkShape(const Matrix& m) {
  // The signs are tested before the product, since two negative sizes would multiply to a
  // plausible count.
  if (m.rows < 0 || m.columns < 0 || static_cast<int64_t>(m.values.size()) != m.rows * m.columns)
    throw DefinitionError("data: the values do not match rows x columns");
}

// Packs `real` as the gains, then the offsets, then the one target offset, 2 * rows + 1 numbers in
// all.
ProcessStep affine(int64_t kind,
                   int64_t rows,
                   const std::vector<double>& gains,
                   const std::vector<double>& offsets,
                   double targetOffset) {
  ProcessStep s{kind, rows, rows, {}, {}};
  s.real = gains;
  s.real.insert(s.real.end(), offsets.begin(), offsets.end());
  s.real.push_back(targetOffset);
  return s;
}

// `ints` lists the kept rows and then the removed ones, both ascending, with innerRows marking the
// split. Removing row 1 of 4 gives 0, 2, 3, 1 and innerRows 3.
ProcessStep removal(int64_t kind,
                    int64_t rows,
                    const std::vector<bool>& removed,
                    const std::vector<double>& values) {
  ProcessStep s{kind, rows, 0, {}, {}};
  std::vector<int64_t> gone;
  for (int64_t r = 0; r < rows; ++r) (removed[at(r)] ? gone : s.ints).push_back(r);
  // Has to be taken before the removed rows are appended, while `ints` holds only the kept ones.
  s.innerRows = static_cast<int64_t>(s.ints.size());
  s.ints.insert(s.ints.end(), gone.begin(), gone.end());
  // Only constant rows have a value to restore. The other kind passes an empty `values`, which
  // must not be indexed.
  if (kind == RemovedRowsConstant)
    for (int64_t r : gone) s.real.push_back(values[at(r)]);
  return s;
}

}  // namespace

// A row running from 2 to 6 with the range -1 to 1 gets offset 2 and gain 2 / 4 = 0.5, so 6 maps
// to (6 - 2) * 0.5 - 1 = 1.
ProcessStep fitMinMax(const Matrix& data, double low, double high) {
  checkShape(data);
  // Written as a negated comparison so that NaN limits are refused too.
  if (!(high > low)) throw DefinitionError("range: max must be larger than min");
  std::vector<double> gains(at(data.rows), 1.0), offsets(at(data.rows), low);
  for (int64_t r = 0; r < data.rows; ++r) {
    const RowStats s = rowStats(data, r);
    if (s.known == 0) continue;  // nothing known: the identity
    offsets[at(r)] = s.min;
    // A row without spread keeps gain 1 and lands on `low`.
    if (s.max > s.min) gains[at(r)] = (high - low) / (s.max - s.min);
  }
  return affine(AffineRescaleA, data.rows, gains, offsets, low);
}

ProcessStep fitMeanStd(const Matrix& data, double mean, double deviation) {
  checkShape(data);
  if (!(deviation > 0.0)) throw DefinitionError("deviation: must be positive");
  // Gain 1 with the offset equal to the target offset is the identity, which a row without known
  // values keeps.
  std::vector<double> gains(at(data.rows), 1.0), offsets(at(data.rows), mean);
  for (int64_t r = 0; r < data.rows; ++r) {
    const RowStats s = rowStats(data, r);
    if (s.known == 0) continue;
    offsets[at(r)] = s.mean;
    // A row with one known value or no spread keeps gain 1 and is only shifted, so its values land
    // on `mean`.
    if (s.deviation > 0.0) gains[at(r)] = deviation / s.deviation;
  }
  return affine(AffineRescaleB, data.rows, gains, offsets, mean);
}

// Rows without known values are kept here; fitRemoveUnknownRows takes those. With maxRange 0 a row
// goes only if its known values are all equal.
ProcessStep fitRemoveConstantRows(const Matrix& data, double maxRange) {
  checkShape(data);
  if (!(maxRange >= 0.0)) throw DefinitionError("maxRange: must not be negative");
  std::vector<bool> removed(at(data.rows), false);
  std::vector<double> values(at(data.rows), 0.0);
  for (int64_t r = 0; r < data.rows; ++r) {
    const RowStats s = rowStats(data, r);
    if (s.known > 0 && s.max - s.min <= maxRange) {
      removed[at(r)] = true;
      // The midpoint stands for the removed row: 2.0 and 2.2 give 2.1. Adding half the range
      // avoids summing two large values.
      values[at(r)] = s.min + (s.max - s.min) / 2.0;
    }
  }
  return removal(RemovedRowsConstant, data.rows, removed, values);
}

ProcessStep fitRemoveUnknownRows(const Matrix& data) {
  checkShape(data);
  std::vector<bool> removed(at(data.rows), false);
  for (int64_t r = 0; r < data.rows; ++r) removed[at(r)] = rowStats(data, r).known == 0;
  return removal(RemovedRowsUnknown, data.rows, removed, {});
}

// `ints` holds one count per row and then the flagged rows. If only row 1 of 3 has an unknown, it
// is 0, 0, 1 followed by 1, and innerRows is 4: row 1 lands in place 1, its indicator in place 2
// and row 2 in place 3.
ProcessStep fitIndicatorRows(const Matrix& data) {
  checkShape(data);
  ProcessStep s{IndicatorRows, data.rows, data.rows, {}, {}};
  std::vector<int64_t> flagged;
  for (int64_t r = 0; r < data.rows; ++r) {
    s.ints.push_back(static_cast<int64_t>(flagged.size()));  // indicators placed before row r
    if (rowStats(data, r).known < data.columns) flagged.push_back(r);
  }
  s.innerRows = data.rows + static_cast<int64_t>(flagged.size());
  s.ints.insert(s.ints.end(), flagged.begin(), flagged.end());
  return s;
}

// Only columns without unknowns are used, and the data is not centred, so a component's share is
// part of the total sum of squares. Singular values 3 and 1 have shares 0.9 and 0.1; a minFraction
// of 0.2 keeps just the first.
ProcessStep fitPrincipalComponents(const Matrix& data, double minFraction) {
  checkShape(data);
  if (!(minFraction >= 0.0 && minFraction <= 1.0))
    throw DefinitionError("minFraction: must lie between 0 and 1");
  const int64_t ny = data.rows;
  std::vector<int64_t> complete;
  for (int64_t c = 0; c < data.columns; ++c) {
    bool ok = true;
    for (int64_t r = 0; r < ny && ok; ++r) ok = !std::isnan(data.at(r, c));
    if (ok) complete.push_back(c);
  }
  if (complete.empty() && ny > 0)
    throw DefinitionError("data: no column without unknown values to fit the components on");
  Eigen::MatrixXd y(ny, static_cast<Eigen::Index>(complete.size()));
  for (size_t k = 0; k < complete.size(); ++k)
    for (int64_t r = 0; r < ny; ++r) y(r, static_cast<Eigen::Index>(k)) = data.at(r, complete[k]);
  std::vector<Eigen::VectorXd> kept;
  if (ny > 0) {
    Eigen::BDCSVD<Eigen::MatrixXd> svd(y, Eigen::ComputeThinU);
    const Eigen::VectorXd& sigma = svd.singularValues();
    const double total = sigma.squaredNorm();
    // Directions at the level of rounding noise are dropped even when minFraction is 0. For
    // all-zero data the limit is 0 as well, and no component remains.
    const double zero = sigma.size() ? sigma(0) * std::numeric_limits<double>::epsilon() *
                                           static_cast<double>(std::max(y.rows(), y.cols()))
                                     : 0.0;
    for (Eigen::Index k = 0; k < sigma.size(); ++k) {
      if (sigma(k) <= zero || sigma(k) * sigma(k) < minFraction * total) continue;
      Eigen::VectorXd u = svd.matrixU().col(k);
      // Signs fixed so that a refit gives the same transform: the largest entry is positive.
      Eigen::Index big = 0;
      u.cwiseAbs().maxCoeff(&big);
      if (u(big) < 0) u = -u;
      kept.push_back(u);
    }
  }
  const int64_t nx = static_cast<int64_t>(kept.size());
  // Both matrices are stored by column. With ny = 2 and a single component u, `real` is u0, u1,
  // u0, u1.
  ProcessStep s{LinearTransform, ny, nx, std::vector<double>(at(2 * nx * ny)), {}};
  for (int64_t k = 0; k < nx; ++k)
    for (int64_t i = 0; i < ny; ++i) {
      s.real[at(i * nx + k)] = kept[at(k)](i);            // forward T = U^T, nx x ny
      s.real[at(nx * ny + k * ny + i)] = kept[at(k)](i);  // reverse B = U, ny x nx
    }
  return s;
}

Matrix applyForward(const ProcessStep& s, const Matrix& data) {
  checkShape(data);
  if (data.rows != s.outerRows) throw DefinitionError("data: rows do not match the step");
  const int64_t ny = s.outerRows, nx = s.innerRows;
  Matrix out{nx, data.columns, std::vector<double>(at(nx * data.columns), 0.0)};
  for (int64_t c = 0; c < data.columns; ++c) {
    const double* y = data.values.data() + c * ny;
    double* x = out.values.data() + c * nx;
    switch (s.kind) {
      case IndicatorRows: {
        // Each row moves down by the indicators placed before it. An unknown in a row that was not
        // flagged during the fit stays NaN.
        for (int64_t i = 0; i < ny; ++i) x[i + s.ints[at(i)]] = y[i];
        // A flagged row carries 0 with indicator 0 where unknown, its value with 1 elsewhere.
        for (int64_t k = 0; k < nx - ny; ++k) {
          const int64_t r = s.ints[at(ny + k)];
          const bool unknown = std::isnan(y[r]);
          x[r + s.ints[at(r)]] = unknown ? 0.0 : y[r];
          x[r + s.ints[at(r)] + 1] = unknown ? 0.0 : 1.0;
        }
        break;
      }
      case AffineRescaleA:
      case AffineRescaleB:
        for (int64_t i = 0; i < ny; ++i)
          x[i] = (y[i] - s.real[at(ny + i)]) * s.real[at(i)] + s.real[at(2 * ny)];
        break;
      case LinearTransform:
        for (int64_t k = 0; k < nx; ++k) {
          double sum = 0.0;
          // One unknown in a column makes all of that column's components NaN.
          for (int64_t i = 0; i < ny; ++i) sum += s.real[at(i * nx + k)] * y[i];
          x[k] = sum;
        }
        break;
      case RemovedRowsConstant:
      case RemovedRowsUnknown:
        for (int64_t k = 0; k < nx; ++k) x[k] = y[s.ints[at(k)]];
        break;
      case Identity:
        for (int64_t i = 0; i < ny; ++i) x[i] = y[i];
        break;
      default:
        throw DefinitionError("kind: unknown processing kind");
    }
  }
  return out;
}

Matrix applyReverse(const ProcessStep& s, const Matrix& data) {
  checkShape(data);
  if (data.rows != s.innerRows) throw DefinitionError("data: rows do not match the step");
  if (!knownKind(s.kind, kNumProcessKinds)) throw DefinitionError("kind: unknown processing kind");
  // The module's own reverse step, so that what is fitted here is undone exactly as a call
  // will undo it.
  Matrix out{s.outerRows, data.columns, std::vector<double>(at(s.outerRows * data.columns), 0.0)};
  reverseProcessStep(out.values.data(),
                     s.kind,
                     data.values.data(),
                     s.outerRows,
                     s.innerRows,
                     data.columns,
                     s.real.data(),
                     s.ints.data());
  return out;
}

}  // namespace netjac::builder

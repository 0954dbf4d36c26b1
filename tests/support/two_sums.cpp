// The two-sums route to the network outputs.
#include "support/two_sums.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "netjac/host.h"

namespace netjac::test {
namespace {

// Lets unique_ptr return host arrays through nj_free, including on the early return when a call
// fails.
struct Free {
  void operator()(nj_array* a) const { nj_free(a); }
};
using Owned = std::unique_ptr<nj_array, Free>;

Owned column(const std::vector<double>& v) {
  return Owned(nj_double_from(static_cast<int64_t>(v.size()), 1, v.empty() ? nullptr : v.data()));
}

Owned number(double v) { return Owned(nj_double_scalar(v)); }

}  // namespace

// Works chunk by chunk: each chunk is evaluated once against targets of -1 and once against +1,
// and the two sets of sums are then combined value by value.
std::vector<double> twoSumsOutputs(const TwoSumsProblem& p) {
  const int64_t Q = p.numSamples, T = p.numTimeSteps, D = p.delayStates, rows = p.inputRows;
  const int64_t columns = T * Q;
  // Unrolled: sample tc = t * Q + s of one time step reads slots t .. t + D of sample s.
  std::vector<double> unrolled(static_cast<size_t>(rows * (D + 1) * columns));
  // With Q = 2, column tc = 3 is sample 1 of time step 1, so its slot 1 is copied from source
  // column (1 + 1) * 2 + 1 = 5.
  for (int64_t slot = 0; slot <= D; ++slot)
    for (int64_t tc = 0; tc < columns; ++tc)
      std::memcpy(unrolled.data() + (slot * columns + tc) * rows,
                  p.inputData.data() + ((tc / Q + slot) * Q + tc % Q) * rows,
                  static_cast<size_t>(rows) * sizeof(double));

  // Keeps the division below defined when there are no output rows.
  const int64_t R = std::max<int64_t>(1, p.outputRows);
  // The mask matrix grows with the square of the values in a chunk, so the chunk is bounded: 4
  // output rows give 256 samples. At least one sample is always taken, however many rows there
  // are.
  const int64_t chunk = std::max<int64_t>(1, 1024 / R);
  std::vector<double> outputs(static_cast<size_t>(p.outputRows * columns),
                              std::numeric_limits<double>::quiet_NaN());
  for (int64_t first = 0; first < columns; first += chunk) {
    const int64_t count = std::min(chunk, columns - first);
    std::vector<double> part(static_cast<size_t>(rows * (D + 1) * count));
    // Slots are stored one after another over all columns, so a chunk has to gather its samples
    // from each slot separately.
    for (int64_t slot = 0; slot <= D; ++slot)
      std::memcpy(part.data() + slot * count * rows,
                  unrolled.data() + (slot * columns + first) * rows,
                  static_cast<size_t>(count * rows) * sizeof(double));
    const int64_t P = p.outputRows * count;
    // NaN leaves a value out of both sum and count, whereas a zero would still be counted and
    // break the test for a count of 1 below. Only the diagonal is set, so mask g sees value g
    // alone.
    std::vector<double> masks(static_cast<size_t>(P * P), std::numeric_limits<double>::quiet_NaN());
    for (int64_t g = 0; g < P; ++g) masks[static_cast<size_t>(g * P + g)] = 1.0;
    // The last chunk can hold fewer samples than the block size.
    const int64_t B = std::min(p.blockSize, count);
    std::vector<double> sums[2], counts[2];
    for (int side = 0; side < 2; ++side) {
      // Built anew for each side because the argument list below takes it over.
      Owned desc(nj_struct(1));
      nj_set_field(desc.get(),
                   0,
                   "long",
                   nj_int64_from(static_cast<int64_t>(p.longHints.size()), 1, p.longHints.data()));
      // release hands the array to the struct, so Owned must not free it as well.
      nj_set_field(desc.get(), 0, "double", column(p.doubleHints).release());
      // Must be asked before desc is moved away, and with the same block size that is passed as
      // the last argument.
      const int64_t ws = nj_workspace_size(desc.get(), B);
      Owned in[15] = {column(p.params),
                      Owned(nj_double_matrix(0, 0)),
                      Owned(nj_double_matrix(0, 0)),
                      column(part),
                      Owned(nj_double_matrix(0, 0)),
                      Owned(nj_double_matrix(0, 0)),
                      column(std::vector<double>(static_cast<size_t>(P), side == 0 ? -1.0 : 1.0)),
                      Owned(nj_double_matrix(0, 0)),
                      column(masks),
                      number(static_cast<double>(count)),
                      number(1.0),
                      number(static_cast<double>(P)),
                      std::move(desc),
                      Owned(nj_double_matrix(std::max<int64_t>(ws, 0), 1)),
                      number(static_cast<double>(B))};
      nj_array* raw[15];
      // These pointers are only borrowed; the entries of in stay the owners until the end of this
      // side's pass.
      for (int k = 0; k < 15; ++k) raw[k] = in[k].get();
      nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
      if (nj_evaluate(4, out, 15, raw, &p.options) != NJ_OK) return {};
      const double* s = nj_double_data(out[2]);
      const double* c = nj_double_data(out[3]);
      // The values are copied out because the output arrays are freed just below.
      sums[side].assign(s, s + P);
      counts[side].assign(c, c + P);
      for (nj_array* o : out) nj_free(o);
    }
    for (int64_t g = 0; g < P; ++g) {
      const auto k = static_cast<size_t>(g);
      // For y = 0.5 the sums are 2.25 and 0.25, and their difference over 4 gives 0.5 back. Unless
      // both sides counted exactly one term, the NaN set at the start remains.
      if (counts[0][k] == 1.0 && counts[1][k] == 1.0)
        outputs[static_cast<size_t>(first * p.outputRows + g)] = (sums[0][k] - sums[1][k]) / 4.0;
    }
  }
  return outputs;
}

}  // namespace netjac::test

// Test support shared by every test file.
#include "support/fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace netjac::test {

Array doubles(int64_t rows, int64_t columns, const std::vector<double>& v) {
  // With values, v must hold rows * columns of them, since only its pointer is passed on. An empty
  // v makes the array from its size alone, which covers the empty inputs.
  if (v.empty()) return Array(nj_double_matrix(rows, columns));
  return Array(nj_double_from(rows, columns, v.data()));
}

Array scalar(double value) { return Array(nj_double_scalar(value)); }

// Both hint lists become columns. No handle to the two field arrays is kept here, so the caller
// has just the struct to free.
Array description(const std::vector<int64_t>& longHints, const std::vector<double>& doubleHints) {
  Array s(nj_struct(1));
  nj_set_field(s.get(),
               0,
               "long",
               nj_int64_from(static_cast<int64_t>(longHints.size()), 1, longHints.data()));
  nj_set_field(s.get(),
               0,
               "double",
               nj_double_from(static_cast<int64_t>(doubleHints.size()),
                              1,
                              doubleHints.empty() ? nullptr : doubleHints.data()));
  return s;
}

// Copies the elements out, so the result outlives the array. A null array gives an empty vector,
// which lets a caller pass an output slot that was never filled.
std::vector<double> values(const nj_array* a) {
  if (a == nullptr) return {};
  const int64_t n = nj_rows(a) * nj_columns(a);
  const double* d = nj_double_data(const_cast<nj_array*>(a));
  return std::vector<double>(d, d + n);
}

static Array column(const std::vector<double>& v) {
  return doubles(static_cast<int64_t>(v.size()), 1, v);
}

void buildInputs(const Call& c, CallInputs& x) {
  Array desc = description(c.longHints, c.doubleHints);
  int64_t wsSize = c.workspaceSize;
  // The size is asked for while desc is still held here, before it moves into the inputs. A
  // blockSize below 1 counts as 1 for this question alone; the call still receives the original. A
  // negative answer becomes 0, so that the inputs can be built all the same.
  if (wsSize < 0) {
    wsSize = nj_workspace_size(desc.get(), std::max<int64_t>(1, static_cast<int64_t>(c.blockSize)));
    if (wsSize < 0) wsSize = 0;
  }
  Array in[15] = {
      column(c.params),
      doubles(0, 0),
      doubles(0, 0),
      column(c.inputData),
      doubles(0, 0),
      doubles(0, 0),
      column(c.targets),
      column(c.errorWeights),
      column(c.masks),
      scalar(c.numSamples),
      scalar(c.numTimeSteps),
      scalar(c.numMasks),
      std::move(desc),
      doubles(wsSize, 1, std::vector<double>(static_cast<size_t>(wsSize), c.workspaceFill)),
      scalar(c.blockSize),
  };
  // raw borrows from in, so its pointers last only as long as x keeps the arrays.
  for (int i = 0; i < 15; ++i) {
    x.in[i] = std::move(in[i]);
    x.raw[i] = x.in[i].get();
  }
}

namespace {

void failure(Result& r) {
  r.errorId = nj_last_error_id() ? nj_last_error_id() : "";
  r.errorMessage = nj_last_error_message() ? nj_last_error_message() : "";
}

}  // namespace

Result runInputs(nj_array* const* raw, const nj_options* options) {
  nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
  Result r;
  r.ok = (options != nullptr ? nj_evaluate(4, out, 15, raw, options) : nj_call(4, out, 15, raw)) ==
         NJ_OK;
  if (!r.ok) failure(r);
  r.allOutputsNull = !out[0] && !out[1] && !out[2] && !out[3];
  r.je = values(out[0]);
  r.jj = values(out[1]);
  r.perfs = values(out[2]);
  r.counts = values(out[3]);
  r.jeRows = nj_rows(out[0]), r.jeColumns = nj_columns(out[0]);
  r.jjRows = nj_rows(out[1]), r.jjColumns = nj_columns(out[1]);
  r.perfsRows = nj_rows(out[2]), r.perfsColumns = nj_columns(out[2]);
  r.countsRows = nj_rows(out[3]), r.countsColumns = nj_columns(out[3]);
  // The values and sizes are in r by now, so the outputs can go; the live count in expectRefused
  // relies on it.
  for (auto* o : out) nj_free(o);
  return r;
}

Result run(const Call& c, const nj_options* options) {
  CallInputs x;
  buildInputs(c, x);
  return runInputs(x.raw, options);
}

Result simulate(const Call& c, const nj_simulate_options& options, int32_t outputCount) {
  CallInputs x;
  buildInputs(c, x);
  nj_array* out[3] = {nullptr, nullptr, nullptr};
  Result r;
  r.ok = nj_simulate(outputCount, out, 15, x.raw, &options) == NJ_OK;
  if (!r.ok) failure(r);
  r.allOutputsNull = !out[0] && !out[1] && !out[2];
  r.outputs = values(out[0]);
  r.outputsRows = nj_rows(out[0]), r.outputsColumns = nj_columns(out[0]);
  r.perfs = values(out[1]);
  r.counts = values(out[2]);
  for (auto* o : out) nj_free(o);
  return r;
}

// run and simulate free their inputs before they return, whereas a caller of runInputs still owns
// its inputs and must include them in `live`.
void expectRefused(const Result& r,
                   const std::string& identifier,
                   int64_t live,
                   const std::string& what) {
  EXPECT_FALSE(r.ok) << what;
  EXPECT_EQ(r.errorId, identifier) << what << ": " << r.errorMessage;
  EXPECT_FALSE(r.errorMessage.empty()) << what;
  EXPECT_TRUE(r.allOutputsNull) << what;
  EXPECT_EQ(nj_live_arrays(), live) << what;
}

}  // namespace netjac::test

namespace netjac::test {
// Six leading words and one group row, the header at 7, the order at 37, records of 6, 5, 10, 5,
// 14 and 14 words from 38, and one delay: 7 + 30 + 1 + 54 + 1 = 93. Words not set stay 0, the
// delay at 92 among them.
std::vector<int64_t> linearNeuronHints() {
  std::vector<int64_t> w(93, 0);
  w[3] = 1, w[4] = 1, w[5] = 1, w[6] = 1;
  int64_t* h = w.data() + 7;
  h[1] = 2, h[2] = 1, h[3] = 1, h[6] = 1, h[8] = 1, h[9] = 1, h[11] = 1, h[13] = 1, h[14] = 1;
  h[19] = 1, h[23] = 1;
  w[38 + 2] = 1;
  w[44 + 0] = 1, w[44 + 2] = 1, w[44 + 3] = 7;
  w[49 + 0] = 1, w[49 + 2] = 1;
  // The bias sits at parameter 1 and the weight at 0, the reverse of the order that assemble
  // gives.
  w[59 + 0] = 1, w[59 + 2] = 1, w[59 + 3] = 1, w[59 + 4] = 1;
  int64_t* iw = w.data() + 64;
  iw[0] = 1, iw[8] = 2, iw[9] = 1, iw[11] = 1, iw[13] = 1;
  return w;
}
}  // namespace netjac::test

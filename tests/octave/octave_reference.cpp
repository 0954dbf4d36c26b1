// Runs a table of calls through the built-in host and writes their inputs and results to a
// binary file, which test_reference.m replays through netjac.oct: both hosts must agree bit
// for bit. Each array is written as (kind: 0 double, 1 int64; rows; columns; elements).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

using netjac::test::Call;
using netjac::test::Result;

// Small linear-neuron calls are built in memory, run one by one and appended to a single stream of
// native 64-bit words and doubles. The stream opens with the number of cases; each case then gives
// its name, its inputs, the workspace size and the four results. Nothing in it labels the fields,
// so the order of the writes in main is the format, and a reader has to follow it exactly.
struct Writer {
  std::FILE* f;
  void word(int64_t v) { std::fwrite(&v, sizeof v, 1, f); }
  void doubles(int64_t rows, int64_t columns, const std::vector<double>& v) {
    word(0), word(rows), word(columns);
    if (!v.empty()) std::fwrite(v.data(), sizeof(double), v.size(), f);
  }
  void column(const std::vector<double>& v) { doubles(static_cast<int64_t>(v.size()), 1, v); }
  void longs(const std::vector<int64_t>& v) {
    word(1), word(static_cast<int64_t>(v.size())), word(1);
    if (!v.empty()) std::fwrite(v.data(), sizeof(int64_t), v.size(), f);
  }
  void text(const std::string& s) {
    word(static_cast<int64_t>(s.size()));
    std::fwrite(s.data(), 1, s.size(), f);
  }
};

// Error weights and double hints keep the defaults of Call. With q = 0 the data vectors stay
// empty, which the "no samples" case uses.
Call linear(int64_t q, double blockSize) {
  Call c;
  c.longHints = netjac::test::linearNeuronHints();
  c.params = {0.75, -0.5};
  c.numSamples = static_cast<double>(q);
  c.numTimeSteps = 1;
  c.numMasks = 1;
  c.blockSize = blockSize;
  for (int64_t i = 0; i < q; ++i) {
    const double s = static_cast<double>(i);
    c.inputData.push_back(std::sin(1.3 * s) + 0.1 * s);
    c.targets.push_back(std::cos(0.7 * s) - 0.3);
    c.masks.push_back(1.0);
  }
  return c;
}

struct Case {
  std::string name;
  Call call;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"7 samples, blockSize 3", linear(7, 3)});
  all.push_back({"blockSize above numSamples", linear(4, 9)});
  all.push_back({"blockSize 1", linear(5, 1)});
  {
    Call c = linear(6, 4);
    c.targets[2] = std::nan("");
    c.numMasks = 3;
    std::vector<double> m = c.masks;  // mask 0: ones
    // Masks follow one another, six values each, so the NaN of mask 1 is element 10 and that of
    // mask 2 is element 13.
    for (int64_t i = 0; i < 6; ++i) m.push_back(i == 4 ? std::nan("") : 0.5);
    for (int64_t i = 0; i < 6; ++i) m.push_back(i == 1 ? std::nan("") : 2.0);
    m[3] = std::nan("");  // mask 0 drops sample 3 from the Jacobian
    c.masks = m;
    all.push_back({"three masks with NaN targets and mask values", c});
  }
  {
    Call c = linear(3, 2);
    c.numTimeSteps = 2;
    // Three samples over two time steps need six values per array, which a six-sample call
    // supplies.
    const Call more = linear(6, 2);
    c.inputData = more.inputData;
    c.targets = more.targets;
    c.masks = more.masks;
    all.push_back({"two time steps", c});
  }
  {
    Call c = linear(5, 2);
    c.numMasks = 0;
    c.masks.clear();
    c.targets[1] = std::nan("");  // no mask: the NaN reaches je and jj
    all.push_back({"numMasks 0", c});
  }
  {
    Call c = linear(5, 2);
    c.longHints[7 + 1] = 0;    // numParams 0
    c.longHints[59 + 4] = 0;   // bias not learned
    c.longHints[64 + 13] = 0;  // weight not learned; both values still come from params
    all.push_back({"numParams 0", c});
  }
  {
    Call c = linear(3, 2);
    // The data still holds three samples, matching 3.7 cut to 3; the block size 2.9 becomes 2.
    c.numSamples = 3.7;
    c.blockSize = 2.9;
    all.push_back({"fractional scalars truncate", c});
  }
  all.push_back({"no samples", linear(0, 2)});
  return all;
}

}  // namespace

// Exits with 2 for a wrong argument count or a file that cannot be opened, and with 1 when a case
// fails or closing fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: octave_reference OUTPUT\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  Writer w{f};
  const std::vector<Case> all = cases();
  w.word(static_cast<int64_t>(all.size()));
  for (const Case& k : all) {
    const Call& c = k.call;
    const netjac::test::Array desc = netjac::test::description(c.longHints, c.doubleHints);
    // The size query takes an integer, so 2.9 becomes 2 and anything below 1 becomes 1. The file
    // still gets the untruncated blockSize.
    const int64_t block = c.blockSize < 1 ? 1 : static_cast<int64_t>(c.blockSize);
    const int64_t wsSize = nj_workspace_size(desc.get(), block);
    const Result r = netjac::test::run(c);
    // One failing case ends the run, since a table with a gap would not match the count already
    // written.
    if (!r.ok || wsSize < 0) {
      std::fprintf(
          stderr, "%s: %s %s\n", k.name.c_str(), r.errorId.c_str(), r.errorMessage.c_str());
      return 1;
    }
    w.text(k.name);
    w.column(c.params);
    w.column(c.inputData);
    w.column(c.targets);
    w.column(c.errorWeights);
    w.column(c.masks);
    // The workspace size travels as the fifth scalar, after the four scalars of the call.
    w.column({c.numSamples, c.numTimeSteps, c.numMasks, c.blockSize, static_cast<double>(wsSize)});
    w.longs(c.longHints);
    w.column(c.doubleHints);
    // Results keep their own rows and columns, so the shape of an empty one is recorded too.
    w.doubles(r.jeRows, r.jeColumns, r.je);
    w.doubles(r.jjRows, r.jjColumns, r.jj);
    w.doubles(r.perfsRows, r.perfsColumns, r.perfs);
    w.doubles(r.countsRows, r.countsColumns, r.counts);
  }
  // Closing flushes buffered data, so a full disk may only show up here.
  if (std::fclose(f) != 0) return 1;
  std::printf("%zu cases written to %s\n", all.size(), argv[1]);
  return 0;
}

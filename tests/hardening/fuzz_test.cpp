// A deterministic mutation fuzzer over whole calls. Every iteration takes one of the valid
// calls, changes one to four things (a description word, a scalar, the length of an array,
// the workspace size) and calls the module. Under the address and undefined-behaviour
// sanitizers any read or write outside the arrays aborts the test; besides, a rejected call
// must leave its outputs empty and release everything, and an accepted call must complete
// with outputs in their shapes. One iteration in eight changes only words that the engine does
// not read for that call instead, and must be accepted with the unchanged call's results, bit
// for bit. NETJAC_FUZZ_ITERATIONS and NETJAC_FUZZ_SEED change the run.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/valid_calls.h"

namespace netjac::test {
namespace {

int64_t envOr(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoll(v, nullptr, 10) : fallback;
}

struct Mutator {
  std::mt19937_64 rng;
  std::string log;

  int64_t below(int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); }

  // Values that sit on the edges of the checks: neighbours, zero, signs, other words, extremes.
  int64_t word(int64_t old, const std::vector<int64_t>& all) {
    // Wrapping arithmetic: the fuzzer itself must not overflow.
    const uint64_t u = static_cast<uint64_t>(old);
    switch (below(12)) {
      case 0:
        return static_cast<int64_t>(u + 1);
      case 1:
        return static_cast<int64_t>(u - 1);
      case 2:
        return 0;
      case 3:
        return -1;
      case 4:
        return below(8);
      case 5:
        return below(48) - 8;
      case 6:
        return all[static_cast<size_t>(below(static_cast<int64_t>(all.size())))];
      case 7:
        return static_cast<int64_t>(u * 2);
      case 8:
        return INT64_MAX - below(2);
      case 9:
        return INT64_MIN + below(2);
      case 10:
        return int64_t{1} << (31 + below(32));
      default:
        return static_cast<int64_t>(0 - u);
    }
  }

  double scalar(double old) {
    switch (below(8)) {
      case 0:
        return old + 1;
      case 1:
        return old - 1;
      case 2:
        return 0;
      case 3:
        return static_cast<double>(below(9));
      case 4:
        return old + 0.5;
      case 5:
        return NAN;
      case 6:
        return 1.0e19;
      default:
        return -2.5;
    }
  }

  template <typename T>
  void resize(std::vector<T>& v, const char* name) {
    const int64_t n = static_cast<int64_t>(v.size());
    const int64_t k = below(4) == 0 ? 0 : std::max<int64_t>(0, n + below(7) - 3);
    v.resize(static_cast<size_t>(k), T(1));
    log += std::string(name) + " length " + std::to_string(k) + "; ";
  }

  void mutate(Call& c) {
    switch (below(20)) {
      case 0:
      case 1: {
        double* s[] = {&c.numSamples, &c.numTimeSteps, &c.numMasks, &c.blockSize};
        const char* names[] = {"numSamples", "numTimeSteps", "numMasks", "blockSize"};
        const int64_t k = below(4);
        *s[k] = scalar(*s[k]);
        log += std::string(names[k]) + " " + std::to_string(*s[k]) + "; ";
        return;
      }
      case 2:
        return resize(c.params, "params");
      case 3:
        return resize(c.inputData, "inputData");
      case 4: {
        const int64_t k = below(4);
        if (k == 0) return resize(c.targets, "targets");
        if (k == 1) return resize(c.masks, "masks");
        if (k == 2) return resize(c.errorWeights, "errorWeights");
        return resize(c.doubleHints, "doubleHints");
      }
      case 5: {
        if (below(3) == 0) return resize(c.longHints, "long");
        const int64_t need = nj_workspace_size(
            description(c.longHints, c.doubleHints).get(),
            std::max<int64_t>(1, static_cast<int64_t>(std::fmin(c.blockSize, 1e9))));
        c.workspaceSize = need < 0 ? below(100) : std::max<int64_t>(0, need + below(5) - 3);
        log += "workspace " + std::to_string(c.workspaceSize) + "; ";
        return;
      }
      default: {
        if (c.longHints.empty()) return resize(c.longHints, "long");
        const int64_t at = below(static_cast<int64_t>(c.longHints.size()));
        int64_t& w = c.longHints[static_cast<size_t>(at)];
        w = word(w, c.longHints);
        log += "word " + std::to_string(at) + " = " + std::to_string(w) + "; ";
        return;
      }
    }
  }
};

// Words of a seed call that the engine does not read: reserved words, every word but `exists`
// of an absent weight or bias, the words of a layer weight that only input weights have, and the
// settings offsets that a step's kind does not use.
std::vector<int64_t> unreadWords(Call& c) {
  const Layout L = layoutOf(c.longHints);
  std::vector<int64_t> at;
  const auto index = [&](int64_t& word) { at.push_back(&word - c.longHints.data()); };
  index(L.control(1));
  for (int64_t k : {0, 4, 5, 7, 10, 12, 15, 16, 18, 25, 26, 27, 28, 29}) index(L.header(k));
  const int64_t numInputs = L.header(kNumInputs), numLayers = L.header(kNumLayers);
  for (int64_t i = 0; i < numInputs; ++i)
    for (int64_t k : {0, 1, 4, 5}) index(L.input(i, k));
  for (int64_t l = 0; l < numLayers; ++l) {
    index(L.layer(l, 4));
    index(L.output(l, 4)), index(L.output(l, 5));
    for (int64_t k = 1; k < 5; ++k)
      if (L.bias(l, kBiasExists) == 0 || k == 1) index(L.bias(l, k));
    for (int64_t i = 0; i < numInputs; ++i)
      for (int64_t k = 1; k < 14; ++k)
        if (L.inputWeight(l, i, kWeightExists) == 0 || k == 1 || (k >= 4 && k <= 6) || k == 10)
          index(L.inputWeight(l, i, k));
    for (int64_t j = 0; j < numLayers; ++j)
      for (int64_t k = 1; k < 14; ++k)
        if (L.layerWeight(l, j, kWeightExists) == 0 || k == 1 || (k >= 4 && k <= 6) || k >= 9)
          if (k != kWeightLearn || L.layerWeight(l, j, kWeightExists) == 0)
            index(L.layerWeight(l, j, k));
  }
  if (L.header(kStepAreaWords) >= 21) {
    index(L.step(0, kRealOffset));  // the rich network's IndicatorRows step
    index(L.step(2, kIntOffset));   // and its AffineRescaleA step
  }
  return at;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(Fuzz, MutatedCallsStayInsideTheirArrays) {
  const int64_t iterations = envOr("NETJAC_FUZZ_ITERATIONS", 100000);
  const uint64_t seed = static_cast<uint64_t>(envOr("NETJAC_FUZZ_SEED", 20240611));
  Call seeds[] = {linearNeuronCall(), richCall(false), richCall(true)};
  std::vector<int64_t> unread[3];
  Result seedResults[3];
  for (int64_t k = 0; k < 3; ++k) {
    unread[k] = unreadWords(seeds[k]);
    seedResults[k] = run(seeds[k]);
    ASSERT_TRUE(seedResults[k].ok) << seedResults[k].errorMessage;
  }
  Mutator m{std::mt19937_64(seed), {}};
  int64_t accepted = 0, rejected = 0, skipped = 0, unreadChanged = 0;
  const int64_t live = nj_live_arrays();
  for (int64_t it = 0; it < iterations; ++it) {
    const int64_t which = m.below(3);
    Call c = seeds[which];
    m.log = "seed " + std::to_string(which) + ": ";
    if (m.below(8) == 0) {
      const std::vector<int64_t>& words = unread[which];
      for (int64_t k = 1 + m.below(3); k > 0; --k) {
        const int64_t at = words[static_cast<size_t>(m.below(static_cast<int64_t>(words.size())))];
        int64_t& w = c.longHints[static_cast<size_t>(at)];
        w = m.word(w, c.longHints);
        m.log += "unread word " + std::to_string(at) + " = " + std::to_string(w) + "; ";
      }
      const Result r = run(c);
      const Result& expected = seedResults[which];
      ASSERT_TRUE(r.ok) << "iteration " << it << " (" << m.log << "): " << r.errorId << " "
                        << r.errorMessage;
      ASSERT_TRUE(sameBits(r.je, expected.je) && sameBits(r.jj, expected.jj) &&
                  sameBits(r.perfs, expected.perfs) && sameBits(r.counts, expected.counts))
          << "iteration " << it << " (" << m.log << ")";
      ++unreadChanged;
      continue;
    }
    const int64_t changes = 1 + m.below(4);
    for (int64_t k = 0; k < changes; ++k) m.mutate(c);
    if (!affordable(c)) {
      ++skipped;
      continue;
    }
    const Result r = run(c);
    const std::string where = "iteration " + std::to_string(it) + " (" + m.log + ")";
    if (r.ok) {
      ++accepted;
      const int64_t n =
          c.longHints[static_cast<size_t>(kControlWords + c.longHints[kEwGroupCount] + kNumParams)];
      ASSERT_EQ(r.jeRows, n) << where;
      ASSERT_EQ(r.jjColumns, n) << where;
      ASSERT_EQ(r.perfsColumns, static_cast<int64_t>(std::trunc(c.numMasks))) << where;
    } else {
      ++rejected;
      ASSERT_EQ(r.errorId.rfind("netjac:", 0), 0u) << where << r.errorId;
      ASSERT_NE(r.errorId, "netjac:internal") << where << r.errorMessage;
      ASSERT_FALSE(r.errorMessage.empty()) << where;
      ASSERT_TRUE(r.allOutputsNull) << where;
    }
    ASSERT_EQ(nj_live_arrays(), live) << where;
  }
  std::printf("%" PRId64 " calls: %" PRId64 " accepted, %" PRId64 " rejected, %" PRId64
              " skipped, %" PRId64 " with only unread words changed\n",
              iterations,
              accepted,
              rejected,
              skipped,
              unreadChanged);
  // Both paths must be well exercised for the run to mean anything.
  EXPECT_GT(accepted, iterations / 20);
  EXPECT_GT(rejected, iterations / 4);
}

}  // namespace
}  // namespace netjac::test

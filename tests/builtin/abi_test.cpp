// The structures of the C API that may grow: a caller built against an older header passes a
// shorter nj_options, nj_simulate_options or nj_plan (its `size`), and the library reads or
// writes those bytes alone, giving the fields past them their defaults. Each case below cuts
// today's structure at every field, as a caller from before that field was added would have
// it, and poisons what lies past the cut (or allocates no more than the cut, for the
// sanitizer build): the results must be those of the full structure with the same fields set.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "support/fixtures.h"

namespace netjac::test {
namespace {

constexpr unsigned char kPoison = 0xA5;

Call linearCall() {
  Call c;
  c.longHints = linearNeuronHints();
  c.params = {0.75, -0.5};
  c.numSamples = 5;
  c.numMasks = 1;
  c.blockSize = 2;
  for (int i = 0; i < 5; ++i) {
    c.inputData.push_back(0.3 * i - 0.4);
    c.targets.push_back(1.0 - 0.2 * i * i);
    c.masks.push_back(1.0);
  }
  return c;
}

// `full` cut after `size` bytes, in a buffer of `room` bytes whose tail is poisoned.
template <typename T>
std::unique_ptr<unsigned char[]> cut(const T& full, int64_t size, int64_t room) {
  auto buffer = std::make_unique<unsigned char[]>(static_cast<size_t>(room));
  std::memset(buffer.get(), kPoison, static_cast<size_t>(room));
  std::memcpy(buffer.get(), &full, static_cast<size_t>(size));
  std::memcpy(buffer.get(), &size, sizeof size);  // the caller's own size
  return buffer;
}

void expectSame(const Result& got, const Result& want, const std::string& what) {
  ASSERT_TRUE(got.ok) << what << ": " << got.errorId << " " << got.errorMessage;
  EXPECT_TRUE(identical(got.je, want.je)) << what;
  EXPECT_TRUE(identical(got.jj, want.jj)) << what;
  EXPECT_TRUE(identical(got.perfs, want.perfs)) << what;
  EXPECT_TRUE(identical(got.counts, want.counts)) << what;
  EXPECT_TRUE(identical(got.outputs, want.outputs)) << what;
}

TEST(GrowingStructures, ShorterOptionsGiveTheDefaultsPastTheirSize) {
  const Call c = linearCall();
  nj_options set = nj_default_options();
  set.threads = 1;  // the first field after size: set where the cut keeps it
  for (int64_t size = 8; size < static_cast<int64_t>(sizeof(nj_options)); size += 8) {
    nj_options expected = nj_default_options();
    if (size > static_cast<int64_t>(offsetof(nj_options, threads))) expected.threads = 1;
    const Result want = run(c, &expected);
    for (int64_t room : {static_cast<int64_t>(sizeof(nj_options)), size}) {
      const auto buffer = cut(set, size, room);
      const Result got = run(c, reinterpret_cast<const nj_options*>(buffer.get()));
      expectSame(got, want, "nj_options of " + std::to_string(size) + " bytes");
    }
  }
}

TEST(GrowingStructures, ShorterSimulateOptionsGiveTheDefaultsPastTheirSize) {
  const Call c = linearCall();
  nj_options one = nj_default_options();
  one.threads = 1;
  nj_simulate_options set = nj_default_simulate_options();
  set.evaluation = &one;
  const Result want = simulate(c, set, 3);
  for (int64_t size = 8; size < static_cast<int64_t>(sizeof(nj_simulate_options)); size += 8) {
    for (int64_t room : {static_cast<int64_t>(sizeof(nj_simulate_options)), size}) {
      const auto buffer = cut(set, size, room);
      const Result got =
          simulate(c, *reinterpret_cast<const nj_simulate_options*>(buffer.get()), 3);
      expectSame(got, want, "nj_simulate_options of " + std::to_string(size) + " bytes");
    }
  }
}

TEST(GrowingStructures, AShorterPlanIsWrittenUpToItsSize) {
  const Call c = linearCall();
  const Array d = description(c.longHints, c.doubleHints);
  nj_plan full = nj_empty_plan();
  ASSERT_EQ(nj_evaluation_plan(d.get(), 5, 1, 1, 2, nullptr, &full), NJ_OK);
  for (int64_t size = 8; size < static_cast<int64_t>(sizeof(nj_plan)); size += 8) {
    std::vector<unsigned char> buffer(sizeof(nj_plan), kPoison);
    std::memcpy(buffer.data(), &size, sizeof size);
    ASSERT_EQ(
        nj_evaluation_plan(d.get(), 5, 1, 1, 2, nullptr, reinterpret_cast<nj_plan*>(buffer.data())),
        NJ_OK)
        << nj_last_error_message();
    const auto* written = reinterpret_cast<const unsigned char*>(&full);
    for (int64_t b = 8; b < static_cast<int64_t>(sizeof(nj_plan)); ++b)
      ASSERT_EQ(buffer[static_cast<size_t>(b)], b < size ? written[b] : kPoison)
          << "plan of " << size << " bytes, byte " << b;
  }
}

TEST(GrowingStructures, SizesOfNoLayoutAreRefused) {
  const Call c = linearCall();
  const int64_t newer = static_cast<int64_t>(sizeof(nj_options)) + 8;
  struct Case {
    int64_t size;
    const char* words;
  } cases[] = {{0, "start from"},
               {4, "start from"},
               {20, "start from"},
               {-8, "start from"},
               {newer, "newer netjac header"}};
  for (const Case& k : cases) {
    std::vector<unsigned char> buffer(static_cast<size_t>(newer), 0);
    nj_options o = nj_default_options();
    std::memcpy(buffer.data(), &o, sizeof o);
    std::memcpy(buffer.data(), &k.size, sizeof k.size);
    const int64_t live = nj_live_arrays();
    const Result r = run(c, reinterpret_cast<const nj_options*>(buffer.data()));
    expectRefused(r, "netjac:options", live, "nj_options.size " + std::to_string(k.size));
    EXPECT_NE(r.errorMessage.find(k.words), std::string::npos) << r.errorMessage;

    nj_simulate_options s = nj_default_simulate_options();
    s.size = k.size;
    expectRefused(simulate(c, s, 3), "netjac:options", live, "nj_simulate_options.size");

    nj_plan plan = nj_empty_plan();
    plan.size = k.size == newer ? static_cast<int64_t>(sizeof(nj_plan)) + 8 : k.size;
    const Array d = description(c.longHints, c.doubleHints);
    EXPECT_EQ(nj_evaluation_plan(d.get(), 5, 1, 1, 2, nullptr, &plan), NJ_FAILED);
    EXPECT_STREQ(nj_last_error_id(), "netjac:argumentClass");
  }
}

// The regime is read at its full 64 bits: values that a 32-bit cast would take for 0, 1 or 2
// are refused, in nj_options and in the evaluation of nj_simulate_options alike.
TEST(GrowingStructures, RegimesAreCheckedAtTheirFullWidth) {
  const Call c = linearCall();
  const int64_t live = nj_live_arrays();
  for (const int64_t regime : {int64_t{1} << 32,
                               (int64_t{1} << 32) + 1,
                               (int64_t{1} << 32) + 2,
                               int64_t{-1},
                               int64_t{3},
                               std::numeric_limits<int64_t>::min()}) {
    const std::string words = "regime " + std::to_string(regime) + " is not 0, 1 or 2";
    nj_options o = nj_default_options();
    o.regime = regime;
    const Result r = run(c, &o);
    expectRefused(r, "netjac:options", live, words);
    EXPECT_EQ(r.errorMessage, words);
    nj_simulate_options s = nj_default_simulate_options();
    s.evaluation = &o;
    expectRefused(simulate(c, s, 3), "netjac:options", live, words);
  }
}

// A caller built against a newer header asks this library for its defaults: the fields the
// library knows get them, the rest is zeroed, and the call then says why it cannot go on.
TEST(GrowingStructures, InitialisersFillTheCallersLayout) {
  const int64_t newer = static_cast<int64_t>(sizeof(nj_options)) + 16;
  std::vector<unsigned char> buffer(static_cast<size_t>(newer), kPoison);
  auto* o = reinterpret_cast<nj_options*>(buffer.data());
  ASSERT_EQ(nj_init_options(o, newer), NJ_OK);
  const nj_options d = nj_default_options();
  EXPECT_EQ(o->size, newer);
  EXPECT_EQ(std::memcmp(&o->threads, &d.threads, sizeof d - 8), 0);
  for (size_t b = sizeof d; b < buffer.size(); ++b) ASSERT_EQ(buffer[b], 0) << "byte " << b;
  EXPECT_EQ(d.size, static_cast<int64_t>(sizeof d));
  EXPECT_EQ(d.threads, 0);
  EXPECT_EQ(d.symmetric, 1);
  EXPECT_EQ(d.interrupt, nullptr);
  const Result r = run(linearCall(), o);
  EXPECT_EQ(r.errorId, "netjac:options");

  nj_options small{};
  EXPECT_EQ(nj_init_options(&small, 12), NJ_FAILED);
  EXPECT_EQ(nj_init_options(nullptr, 8), NJ_FAILED);
  nj_simulate_options s{};
  ASSERT_EQ(nj_init_simulate_options(&s, sizeof s), NJ_OK);
  EXPECT_EQ(s.evaluation, nullptr);
  EXPECT_EQ(s.num_feedback, 0);
}

}  // namespace
}  // namespace netjac::test

// The entry's contract: output shapes and clearing, scalar conversion, and the failure path
// (a clear identifier and message, every output slot null, nothing left behind).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "borrowed.h"
#include "support/faults.h"
#include "support/fixtures.h"

namespace netjac::test {
namespace {

// Builds a call with two parameters and one input, target and mask value per sample. Three samples
// give inputs 0, 0.1, 0.2 and targets 1, 0.8, 0.6; with blockSize 2 they do not divide evenly into
// blocks.
Call linearCall(double numSamples) {
  Call c;
  c.longHints = linearNeuronHints();
  c.params = {0.5, -0.25};
  c.numSamples = numSamples;
  // A count of zero or below leaves the data vectors empty, while numSamples keeps the value as
  // given.
  const int64_t q = numSamples > 0 ? static_cast<int64_t>(numSamples) : 0;
  for (int64_t i = 0; i < q; ++i) {
    c.inputData.push_back(0.1 * static_cast<double>(i));
    c.targets.push_back(1.0 - 0.2 * static_cast<double>(i));
    c.masks.push_back(1.0);
  }
  c.numMasks = 1;
  c.blockSize = 2;
  return c;
}

// A call without samples or time steps succeeds, negative counts included. The output shapes
// follow the two parameters and the single mask, not the amount of data.
TEST(Entry, NothingToEvaluateGivesZerosInTheirShapes) {
  struct Case {
    const char* name;
    double numSamples, numTimeSteps;
  } cases[] = {{"no samples", 0, 1}, {"negative samples", -3, 1}, {"no time steps", 4, 0}};
  for (const Case& k : cases) {
    // The data is built for four samples and only the counts are changed afterwards, so the arrays
    // hold more than the call asks for.
    Call c = linearCall(4);
    c.numSamples = k.numSamples;
    c.numTimeSteps = k.numTimeSteps;
    const Result r = run(c);
    ASSERT_TRUE(r.ok) << k.name << ": " << r.errorMessage;
    EXPECT_EQ(r.jeRows, 2) << k.name;
    EXPECT_EQ(r.jeColumns, 1) << k.name;
    EXPECT_EQ(r.jjRows, 2) << k.name;
    EXPECT_EQ(r.jjColumns, 2) << k.name;
    EXPECT_EQ(r.perfsRows, 1) << k.name;
    EXPECT_EQ(r.perfsColumns, 1) << k.name;
    EXPECT_TRUE(identical(r.je, {0, 0})) << k.name;
    EXPECT_TRUE(identical(r.jj, {0, 0, 0, 0})) << k.name;
    EXPECT_TRUE(identical(r.perfs, {0})) << k.name;
    EXPECT_TRUE(identical(r.counts, {0})) << k.name;
  }
}

// Arrays over the caller's memory (the Python binding's inputs): the module reads and writes
// them in place, and freeing them leaves the memory to its owner.
TEST(Entry, BorrowedArraysAreUsedInPlaceAndLeftToTheirOwner) {
  const Call c = linearCall(3);
  // The same call over arrays made by the fixture gives the reference values for the borrowed run.
  const Result owned = run(c);
  ASSERT_TRUE(owned.ok) << owned.errorMessage;
  std::vector<double> params = c.params, inputData = c.inputData, targets = c.targets,
                      masks = c.masks;
  // Taken before the description is created, because the description is moved into the inner
  // scope's array and released there with the other handles.
  const int64_t live = nj_live_arrays();
  Array d = description(c.longHints, c.doubleHints);
  // The size is asked for with block size 2, which must match the last argument of the call below.
  // Starting from zeros lets the final check see whether the call wrote into this memory.
  std::vector<double> workspace(static_cast<size_t>(nj_workspace_size(d.get(), 2)), 0.0);
  {
    // The order is fixed by position: the description is slot 12, the workspace slot 13 and the
    // block size slot 14. The scope ends the wrappers' lives before the vectors are examined
    // again.
    Array in[15] = {
        Array(builtin::borrowDoubles(2, 1, params.data())),
        doubles(0, 0),
        doubles(0, 0),
        Array(builtin::borrowDoubles(1, 3, inputData.data())),
        doubles(0, 0),
        doubles(0, 0),
        Array(builtin::borrowDoubles(1, 3, targets.data())),
        doubles(0, 0),
        Array(builtin::borrowDoubles(1, 3, masks.data())),
        scalar(3),
        scalar(1),
        scalar(1),
        std::move(d),
        Array(builtin::borrowDoubles(static_cast<int64_t>(workspace.size()), 1, workspace.data())),
        scalar(2)};
    // These are plain views of the handles; the wrappers in the array above keep ownership.
    nj_array* raw[15];
    for (int k = 0; k < 15; ++k) raw[k] = in[k].get();
    nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(nj_call(4, out, 15, raw), NJ_OK) << nj_last_error_message();
    EXPECT_TRUE(identical(values(out[0]), owned.je));
    EXPECT_TRUE(identical(values(out[1]), owned.jj));
    EXPECT_TRUE(identical(values(out[2]), owned.perfs));
    // The outputs belong to the caller and must be freed here, or the live count below would not
    // return to its start.
    for (auto* o : out) nj_free(o);
  }
  EXPECT_EQ(nj_live_arrays(), live);
  EXPECT_TRUE(identical(params, c.params));
  EXPECT_TRUE(identical(inputData, c.inputData));
  // If every element were still 0.0, the count would equal the size. A difference shows that the
  // call worked in the caller's own buffer.
  EXPECT_NE(std::count(workspace.begin(), workspace.end(), 0.0),
            static_cast<std::ptrdiff_t>(workspace.size()));
}

TEST(Entry, EmptyMaskAndParameterShapes) {
  Call c = linearCall(3);
  // Without masks, perfs has one row and no columns. The call still succeeds, although the mask
  // vector keeps its three values.
  c.numMasks = 0;
  Result r = run(c);
  ASSERT_TRUE(r.ok) << r.errorMessage;
  EXPECT_EQ(r.perfsRows, 1);
  EXPECT_EQ(r.perfsColumns, 0);
  EXPECT_EQ(r.countsColumns, 0);

  c = linearCall(3);
  // The parameter count and both learning flags are cleared together, so that no learned weight is
  // left without a parameter. c.params still holds two values, and the outputs shrink to 0 by 1
  // and 0 by 0.
  c.longHints[7 + 1] = 0;    // numParams 0
  c.longHints[59 + 4] = 0;   // bias not learned
  c.longHints[64 + 13] = 0;  // weight not learned
  r = run(c);
  ASSERT_TRUE(r.ok) << r.errorMessage;
  EXPECT_EQ(r.jeRows, 0);
  EXPECT_EQ(r.jeColumns, 1);
  EXPECT_EQ(r.jjRows, 0);
  EXPECT_EQ(r.jjColumns, 0);
}

// One way to spoil a good call and the identifier it must produce. The change is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct FailureCase {
  const char* name;
  const char* identifier;
  void (*change)(Call&);
};

TEST(Entry, RejectedCallsNameTheArgumentAndLeaveNoOutputs) {
  // The two cut descriptions differ: 20 words end within the early part, while 80 of the 93 words
  // lose only the tail. 1e300 is a finite number but far outside int64_t.
  const FailureCase cases[] = {
      {"blockSize 0", "netjac:blockSize", [](Call& c) { c.blockSize = 0; }},
      {"blockSize -1", "netjac:blockSize", [](Call& c) { c.blockSize = -1.5; }},
      {"NaN scalar", "netjac:scalar", [](Call& c) { c.numSamples = std::nan(""); }},
      {"huge scalar", "netjac:scalar", [](Call& c) { c.numTimeSteps = 1e300; }},
      {"short long field", "netjac:description", [](Call& c) { c.longHints.resize(20); }},
      {"negative groups", "netjac:description", [](Call& c) { c.longHints[3] = -2; }},
      {"sections past the end", "netjac:description", [](Call& c) { c.longHints.resize(80); }},
      {"small workspace", "netjac:workspace", [](Call& c) { c.workspaceSize = 3; }},
      {"negative numMasks", "netjac:scalar", [](Call& c) { c.numMasks = -1; }},
  };
  const int64_t live = nj_live_arrays();
  for (const FailureCase& k : cases) {
    // A fresh call per case keeps one change from hiding or causing the next refusal.
    Call c = linearCall(3);
    k.change(c);
    expectRefused(run(c), k.identifier, live, k.name);
  }
}

TEST(Entry, ArgumentCountsClassesAndFields) {
  Array desc = description(linearNeuronHints(), {});
  Array num = scalar(1);
  nj_array* in[15];
  // One scalar can stand in all the slots, since the calls below are refused for their counts,
  // classes or fields. Only the description needs its own handle.
  for (auto*& p : in) p = num.get();
  in[12] = desc.get();
  nj_array* out[4] = {};
  EXPECT_EQ(nj_call(4, out, 14, in), NJ_FAILED);
  EXPECT_STREQ(nj_last_error_id(), "netjac:argumentCount");
  EXPECT_EQ(nj_call(3, out, 15, in), NJ_FAILED);
  EXPECT_STREQ(nj_last_error_id(), "netjac:argumentCount");

  in[12] = num.get();
  EXPECT_EQ(nj_call(4, out, 15, in), NJ_FAILED);
  EXPECT_STREQ(nj_last_error_id(), "netjac:argumentClass");

  // Only the field "long" is set, so the message has to name "double" as the one absent.
  Array noDouble(nj_struct(1));
  nj_set_field(noDouble.get(), 0, "long", nj_int64_from(93, 1, linearNeuronHints().data()));
  in[12] = noDouble.get();
  EXPECT_EQ(nj_call(4, out, 15, in), NJ_FAILED);
  EXPECT_STREQ(nj_last_error_id(), "netjac:missingField");
  EXPECT_NE(std::string(nj_last_error_message()).find("double"), std::string::npos);

  // Both fields exist and "long" has the right 93 by 1 shape, which leaves its class as the reason
  // for refusal.
  Array wrongLong(nj_struct(1));
  nj_set_field(wrongLong.get(), 0, "long", nj_double_matrix(93, 1));
  nj_set_field(wrongLong.get(), 0, "double", nj_double_matrix(0, 0));
  in[12] = wrongLong.get();
  EXPECT_EQ(nj_call(4, out, 15, in), NJ_FAILED);
  EXPECT_STREQ(nj_last_error_id(), "netjac:fieldClass");

  // The valid description goes back first, so that the two failures below come from slot 0. A
  // structure and a null pointer there give the same identifier.
  in[12] = desc.get();
  in[0] = desc.get();  // params must be numeric
  EXPECT_EQ(nj_call(4, out, 15, in), NJ_FAILED);
  EXPECT_STREQ(nj_last_error_id(), "netjac:argumentClass");
  in[0] = nullptr;
  EXPECT_EQ(nj_call(4, out, 15, in), NJ_FAILED);
  EXPECT_STREQ(nj_last_error_id(), "netjac:argumentClass");
  for (nj_array* o : out) EXPECT_EQ(o, nullptr);
}

// Slots holding stale pointers are cleared by every failure, the argument-count ones included,
// through both entry points.
TEST(Entry, EveryPassedSlotIsNullAfterAFailure) {
  Array desc = description(linearNeuronHints(), {});
  Array num = scalar(1);
  nj_array* in[15];
  for (auto*& p : in) p = num.get();
  in[12] = desc.get();
  // This is a live handle that is also an input of every call. The module may only overwrite the
  // output slots, not free what they held, or the later iterations would use a released array.
  nj_array* stale = num.get();
  // In the last case the counts are right, but the workspace is the one-element scalar. The
  // parameters are also one value short, yet the workspace is what gets reported.
  const struct {
    const char* name;
    int32_t outputCount, inputCount;
    const char* identifier;
  } cases[] = {
      {"too few outputs", 2, 15, "netjac:argumentCount"},
      {"too few inputs", 4, 3, "netjac:argumentCount"},
      {"no inputs", 4, 0, "netjac:argumentCount"},
      {"a workspace too small", 4, 15, "netjac:workspace"},
  };
  for (const auto& k : cases) {
    for (const bool withOptions : {false, true}) {
      nj_array* out[4] = {stale, stale, stale, stale};
      const nj_options options = nj_default_options();
      const int rc = withOptions ? nj_evaluate(k.outputCount, out, k.inputCount, in, &options)
                                 : nj_call(k.outputCount, out, k.inputCount, in);
      EXPECT_EQ(rc, NJ_FAILED) << k.name;
      EXPECT_STREQ(nj_last_error_id(), k.identifier) << k.name;
      for (int32_t s = 0; s < k.outputCount; ++s) EXPECT_EQ(out[s], nullptr) << k.name << s;
      // Slots beyond the count the caller gave are not the module's.
      for (int32_t s = k.outputCount; s < 4; ++s) EXPECT_EQ(out[s], stale) << k.name << s;
    }
  }
}

TEST(Entry, AccessorsAcceptNull) {
  EXPECT_EQ(nj_class_of(nullptr), NJ_NONE);
  EXPECT_EQ(nj_rows(nullptr), 0);
  EXPECT_EQ(nj_columns(nullptr), 0);
  EXPECT_EQ(nj_double_data(nullptr), nullptr);
  EXPECT_EQ(nj_int64_data(nullptr), nullptr);
  nj_free(nullptr);
}

// The sanitizer preset's leak check sees a handle left behind by the refusal.
TEST(Entry, AStructureTooLargeIsRefusedWithNothingLeft) {
  const int64_t live = nj_live_arrays();
  // No allocation can hold INT64_MAX elements, so the creation returns null and reports it as
  // running out of memory.
  EXPECT_EQ(nj_struct(INT64_MAX), nullptr);
  EXPECT_STREQ(nj_last_error_id(), "netjac:outOfMemory");
  EXPECT_EQ(nj_live_arrays(), live);
}

TEST(Entry, FailedOutputCreationReleasesTheEarlierOutputs) {
  const int64_t live = nj_live_arrays();
  // The value is the number of outputs created before the failure: 0 fails on the first, 3 on the
  // fourth with three already made that must be released.
  for (int64_t allowed = 0; allowed < 4; ++allowed) {
    Call c = linearCall(3);
    // run() creates 15 inputs plus the description's two fields before the call.
    failArrayCreationsAfter(17 + allowed);
    const Result r = run(c);
    // Turns the injected failure off before any check, so that later iterations and tests can
    // create arrays again.
    failArrayCreationsAfter(-1);
    EXPECT_FALSE(r.ok) << allowed;
    EXPECT_EQ(r.errorId, "netjac:outOfMemory") << allowed;
    EXPECT_TRUE(r.allOutputsNull) << allowed;
    EXPECT_EQ(nj_live_arrays(), live) << allowed;
  }
}

}  // namespace
}  // namespace netjac::test

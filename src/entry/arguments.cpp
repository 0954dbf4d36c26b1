// Argument decoding: data pointers, scalar conversion by truncation toward zero, the two
// fields of the description structure, and the checks that do not depend on the records.
#include "entry/arguments.h"

#include <cinttypes>
#include <cmath>

#include "engine/workspace.h"
#include "numeric/checked.h"
#include "numeric/counted.h"

namespace netjac {
namespace {

// Turns the host's untyped argument arrays into the pointers, counts and sizes of a CallArguments,
// stopping at the first problem and leaving its message in the status. Array inputs go through
// numericInput, which tests for null and for the double class before it takes a data pointer, and
// scalarInput builds on it to obtain one integer. decodeDescription locates the sections of the
// description, and the control and network words can be read only after it succeeds.
// decodeArguments strings these steps together for a whole call and ends in validateDescription,
// while workspaceSizeOf needs the description alone.
bool numericInput(
    const hvArray* inputs, int32_t index, const double** data, int64_t* count, Status& status) {
  const hvArray a = inputs[index];
  if (a == nullptr)
    return fail(status, kErrArgumentClass, "input %d (%s) is missing", index, kInputNames[index]);
  if (hvClassOf(a) != hvClass::Double)
    return fail(status,
                kErrArgumentClass,
                "input %d (%s) must be a real double array",
                index,
                kInputNames[index]);
  *count = hvElementCount(a);
  *data = hvRealData(a);
  return true;
}

}  // namespace

// Elements after the first are ignored. Negative values pass, so range checks are left to the
// callers: -3.7 gives -3, and -0.5 gives 0.
bool scalarInput(const hvArray* inputs, int32_t index, int64_t* value, Status& status) {
  const double* data = nullptr;
  int64_t count = 0;
  if (!numericInput(inputs, index, &data, &count, status)) return false;
  // An empty array has no first element, so this must come before data[0] is read.
  if (count < 1)
    return fail(status,
                kErrScalar,
                "input %d (%s) is empty; a scalar is needed",
                index,
                kInputNames[index]);
  const double v = data[0];
  // The comparison is negated so that NaN, which compares false with everything, is refused too.
  // The bound is 2^63: a double of that size or more does not fit int64_t, and casting it would be
  // undefined.
  if (!(std::fabs(v) < 9223372036854775808.0))
    return fail(status,
                kErrScalar,
                "input %d (%s) is %g; a finite count is needed",
                index,
                kInputNames[index],
                v);
  *value = static_cast<int64_t>(v);
  return true;
}

// Works from the outside in: the structure, its two fields and their classes, then the word
// counts, and only then the contents. The counts are stored in the arguments before the later
// checks, so a failed call can leave them partly filled.
bool decodeDescription(hvArray description, CallArguments& a, Status& status) {
  if (description == nullptr || hvClassOf(description) != hvClass::Struct)
    return fail(status, kErrArgumentClass, "input 12 (description) must be a structure");
  if (hvStructCount(description) < 1)
    return fail(status, kErrArgumentClass, "input 12 (description) is an empty structure");
  const hvArray longField = hvGetField(description, 0, "long");
  if (longField == nullptr)
    return fail(status, kErrMissingField, "the description has no field \"long\"");
  if (hvClassOf(longField) != hvClass::Int64)
    return fail(status, kErrFieldClass, "field \"long\" must be a 64-bit integer array");
  const hvArray doubleField = hvGetField(description, 0, "double");
  if (doubleField == nullptr)
    return fail(status, kErrMissingField, "the description has no field \"double\"");
  if (hvClassOf(doubleField) != hvClass::Double)
    return fail(status, kErrFieldClass, "field \"double\" must be a real double array");
  const int64_t* longHints = hvInt64Data(longField);
  a.longCount = hvElementCount(longField);
  a.doubleCount = hvElementCount(doubleField);
  const double* doubleHints = hvRealData(doubleField);

  // The control header and the NetworkHeader must be present before anything is located.
  if (a.longCount < kControlWords)
    return fail(status,
                kErrDescription,
                "\"long\" has %lld words; the control header needs 6",
                static_cast<long long>(a.longCount));
  // The group count comes from the data and sets where the NetworkHeader lies, so a negative one
  // is refused before it enters the sum below.
  const int64_t groups = longHints[kEwGroupCount];
  if (groups < 0)
    return fail(status,
                kErrDescription,
                "ewGroupCount is %lld; it cannot be negative",
                static_cast<long long>(groups));
  // One word per group sits between the control header and the NetworkHeader, so 3 groups move the
  // header's end by 3 words. The sum is checked because a huge group count could otherwise wrap
  // round and pass the length test.
  const Checked headerEnd = Checked(kControlWords) + groups + kNetworkHeaderWords;
  if (!headerEnd.ok() || a.longCount < headerEnd.value)
    return fail(status,
                kErrDescription,
                "\"long\" has %lld words; the NetworkHeader ends at word %lld",
                static_cast<long long>(a.longCount),
                static_cast<long long>(headerEnd.value));
  // Fills a.d, through which controlWord and networkWord read later. This function does not
  // compare the section starts with the length of "long"; workspaceSizeOf does so itself.
  if (!locateSections(longHints, doubleHints, a.d))
    return fail(status, kErrDescription, "the section starts of \"long\" overflow");

  return true;
}

// The caller sets a.readsErrors beforehand, as it decides which inputs are read. The order
// matters: the description must be decoded before the ring flag and numParams can be looked up,
// and the sizes must be known before the mask stride is formed.
bool decodeArguments(int32_t inputCount,
                     const hvArray* inputs,
                     CallArguments& a,
                     Status& status,
                     bool callerWorkspace) {
  // Indices up to 14 are read below, so the count is settled before any element of inputs is
  // touched.
  if (inputs == nullptr || inputCount < kEntryInputs)
    return fail(
        status, kErrArgumentCount, "%s given; 15 are needed", counted(inputCount, "input").c_str());
  if (!numericInput(inputs, 0, &a.params, &a.paramsCount, status)) return false;
  if (!numericInput(inputs, 3, &a.inputData, &a.inputDataCount, status)) return false;
  // When errors are not read, the targets, weights, masks and numMasks keep the values they had on
  // entry, and those inputs may be missing.
  if (a.readsErrors) {
    if (!numericInput(inputs, 6, &a.targets, &a.targetsCount, status)) return false;
    if (!numericInput(inputs, 7, &a.errorWeights, &a.errorWeightsCount, status)) return false;
    if (!numericInput(inputs, 8, &a.masks, &a.masksCount, status)) return false;
  }
  if (!scalarInput(inputs, 9, &a.numSamples, status)) return false;
  if (!scalarInput(inputs, 10, &a.numTimeSteps, status)) return false;
  if (a.readsErrors && !scalarInput(inputs, 11, &a.numMasks, status)) return false;
  if (callerWorkspace) {
    const double* workspace = nullptr;
    if (!numericInput(inputs, 13, &workspace, &a.workspaceCount, status)) return false;
    a.workspace = const_cast<double*>(workspace);  // the one input the module may overwrite
    if (!scalarInput(inputs, 14, &a.blockSize, status)) return false;
  }

  if (!decodeDescription(inputs[12], a, status)) return false;
  // Whether the layout is a ring is known only once the description is decoded, so without a
  // caller's workspace input 14 is read here and not with the other scalars.
  if (!callerWorkspace && controlWord(a.d, kInputRing) != 0 &&
      !scalarInput(inputs, 14, &a.blockSize, status))
    return false;
  // Records whether blockSize came from the inputs. If it did not, the field holds whatever it
  // held before and must not be judged below.
  const bool blockSizeRead = callerWorkspace || controlWord(a.d, kInputRing) != 0;
  a.numParams = networkWord(a.d, kNumParams);
  // Two limits apply: the host's largest row count, and a numParams by numParams element count
  // that fits 64 bits. For example, 4000000000 is within the row limit, but its square, 1.6e19, is
  // above 2^63 and is refused.
  if (a.numParams < 0 || a.numParams > kLargestHostRows ||
      !(Checked(a.numParams) * a.numParams).ok())
    return fail(status,
                kErrDescription,
                "numParams is %lld; it must lie in 0 .. 2^32 - 1",
                static_cast<long long>(a.numParams));
  if (a.numMasks < 0 || a.numMasks > kLargestHostRows)
    return fail(status,
                kErrScalar,
                "numMasks is %lld; it must lie in 0 .. 2^32 - 1",
                static_cast<long long>(a.numMasks));
  // A block size below 1 is let through when there are no samples, since there is then no block to
  // form.
  if (blockSizeRead && a.blockSize < 1 && a.numSamples > 0)
    return fail(status,
                kErrBlockSize,
                "blockSize is %lld; at least 1 is needed",
                static_cast<long long>(a.blockSize));
  // Two output rows, 10 time steps and 50 samples give a stride of 1000. All three factors come
  // from the caller, hence the checked product.
  const Checked stride = Checked(networkWord(a.d, kOutputRows)) * a.numTimeSteps * a.numSamples;
  if (!stride.ok())
    return fail(status,
                kErrArraySize,
                "the mask stride outputRows * numTimeSteps * numSamples overflows 64 bits");
  a.maskStride = stride.value;
  return validateDescription(a, status);
}

// Decodes into a temporary CallArguments, of which only the description and the word count are
// used. On overflow, size has already been set to -1 when false is returned.
bool workspaceSizeOf(hvArray description, int64_t blockSize, int64_t* size, Status& status) {
  CallArguments a;
  if (!decodeDescription(description, a, status)) return false;
  // validateDescription is not run on this path, so the length of "long" is compared with the
  // start of the integer settings here, before the workspace size is worked out from the
  // description.
  if (a.longCount < a.d.intSettingsStart)
    return fail(status,
                kErrDescription,
                "\"long\" has %" PRId64 " words; its sections end at word %" PRId64,
                a.longCount,
                a.d.intSettingsStart);
  if (blockSize < 1)
    return fail(status, kErrBlockSize, "blockSize is %" PRId64 "; at least 1 is needed", blockSize);
  *size = minimumWorkspaceSize(a.d, blockSize);
  if (*size < 0) return fail(status, kErrWorkspace, "the workspace size overflows");
  return true;
}

}  // namespace netjac

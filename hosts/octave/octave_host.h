// What the files of the Octave host share: the handle behind an hvArray, the failure of the
// current call, and the conversions, option readers and shape checks that the functions use.
// Internal to the Octave host.
#pragma once

#include <octave/oct-map.h>
#include <octave/oct.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "entry/arguments.h"
#include "entry/evaluate.h"
#include "entry/host_services.h"
#include "entry/simulate.h"

extern "C" void zevFunction(int32_t outputCount,
                            hvArray* outputs,
                            int32_t inputCount,
                            const hvArray* inputs);

struct hvArrayHandle {
  netjac::hvClass cls = netjac::hvClass::Other;
  int64_t rows = 0;
  int64_t columns = 0;
  int64_t count = 0;
  // Double: the caller's buffer, shared (kept alive here for the whole call), or a matrix of
  // the adapter's own (`owned`: the workspace and the outputs), which alone may be written.
  NDArray doubles;
  bool owned = false;
  // The private workspace, from the library's kept scratch, when set.
  std::unique_ptr<double[]> kept;
  int64_t keptCapacity = 0;
  int64NDArray longs;
  octave_map map;
  // Handles handed out by hvGetField; they live as long as their structure's handle.
  std::vector<std::unique_ptr<hvArrayHandle>> fields;
};

namespace netjac_octave {

using Handle = std::unique_ptr<hvArrayHandle>;

constexpr int kInputs = netjac::kEntryInputs;
constexpr int kOutputs = netjac::kEntryOutputs;
// A data array whose dimensions do not match the description (netjac_evaluate).
constexpr const char* kErrShape = "netjac:shape";

// The failure of the current call, filled by hvReportFailure (the entry's failure) or by the
// adapter itself (a failure inside a host service, which then takes precedence).
struct CallFailure {
  bool set = false;
  char identifier[64] = {};
  char message[512] = {};

  void record(const char* id, const char* text) {
    if (set) return;
    set = true;
    std::snprintf(identifier, sizeof identifier, "%s", id);
    std::snprintf(message, sizeof message, "%s", text);
  }
};

// Records a failure with a formatted message (the first one wins) and returns false, so checks
// read `if (bad) return fail(failure, ...);`.
__attribute__((format(printf, 3, 4))) inline bool fail(CallFailure& failure,
                                                       const char* identifier,
                                                       const char* format,
                                                       ...) {
  if (failure.set) return false;
  char text[sizeof failure.message];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  failure.record(identifier, text);
  return false;
}

extern thread_local CallFailure* serviceFailure;  // failures inside host services
extern thread_local CallFailure* entryFailure;    // the failure the entry reports

// Values and messages (octave_values.cpp).
// The handle of an input or a field value. Real double data is shared, except where Octave
// stores the value in another form (a range, a diagonal or sparse matrix): then the handle
// keeps the full copy. `readData` false leaves the data untouched (inputs that are never read).
Handle wrapValue(const octave_value& v, bool readData);
// The private workspace: as many elements as the caller's array has, taken from the scratch
// that the library keeps between calls (so that a call does not fault in a fresh buffer as
// large as its workspace; the pool bounds what it keeps) and handed back by callModule.
// Anything but a real double array is passed on as it is, for the entry to refuse.
Handle privateWorkspace(const octave_value& v);
// A double matrix of the adapter's own, standing in for an input the call does not read.
Handle placeholder(int64_t count, double value);
// Raises an Octave error whose message starts with the function's name, as Octave's own
// messages do ("netjac_evaluate: options.threads is -1; ...").
[[noreturn]] __attribute__((format(printf, 3, 4))) void raise(const char* function,
                                                              const char* identifier,
                                                              const char* format,
                                                              ...);
// Raises the failure as an Octave error of `function`. `fromModule`: the message is the
// module's, which counts from 0.
[[noreturn]] void raiseFailure(const CallFailure& f, bool fromModule, const char* function);

// Options (octave_options.cpp).
// The defaults of netjac_evaluate and netjac_simulate: threads from the work, the symmetric
// product, the caller's workspace, open loop.
netjac::EvalOptions evaluateDefaults();
// Reads the options structure that netjac_evaluate and netjac_simulate share (threads,
// symmetric, memoryBudget, feedback, horizon): both check every field, and each uses its own
// (netjac_simulate does not use symmetric, netjac_evaluate neither feedback nor horizon). An
// empty value ([]) keeps every default; `horizon` stays 0 (no forecast) unless given. Every
// failure is an Octave error of `function` (nothing is held yet).
void readOptions(const octave_value& v,
                 const char* function,
                 netjac::EvalOptions& options,
                 std::vector<netjac::FeedbackLink>& links,
                 int64_t& horizon);

// Data shapes (octave_shapes.cpp).
// The shapes of inputData, targets, errorWeights and masks, for netjac_evaluate and the
// functions beside it (netjac keeps the module's element-count contract). When the counts or
// the description cannot be read, the call's own checks report that instead.
// `errorArrays` false: only inputData is read (a simulation without perfs).
bool checkDataShapes(CallFailure& failure,
                     const octave_value_list& args,
                     const hvArray* in,
                     bool errorArrays);

// Forecasts (octave_forecast.cpp).
// The arguments of netjac_simulate's closed loop that continues `horizon` time steps past the
// history in `args`: inputData is inputRows x (delayStates + numTimeSteps + horizon) *
// numSamples (the history, then the forecast steps, whose fed-back rows are not read), or
// only the history when every input is fed back. The result holds the last delayStates
// history slots and the forecast slots, numTimeSteps = horizon and no targets or masks. Every
// refusal is an Octave error of `function` that says what the forecast needs.
octave_value_list forecastArguments(const octave_value_list& args,
                                    int64_t horizon,
                                    const std::vector<netjac::FeedbackLink>& links,
                                    const char* function);

}  // namespace netjac_octave

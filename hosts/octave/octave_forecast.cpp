// netjac_simulate's options.horizon: a closed loop that continues past the history of the
// data. The forecast starts from the last delayStates time slots of the history and runs
// `horizon` time steps on, so its inputData is those slots followed by the forecast slots.

#include <octave/oct-map.h>
#include <octave/oct.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "entry/arguments.h"
#include "forecast_layout.h"
#include "numeric/counted.h"
#include "octave_host.h"
#include "validate/status.h"

namespace netjac_octave {
namespace {

// What the forecast reads of the description: the sizes of the slots and the inputs that the
// links leave to the data.
struct ForecastShape {
  int64_t inputRows = 0;
  int64_t delayStates = 0;
  bool ring = false;
  std::string fromData;  // the inputs of some rows that no link feeds, "1, 3" (counted from 1)
};

// The description's sizes and the scalars numSamples and numTimeSteps, as the call itself
// reads them; a failure is raised as the call would raise it.
ForecastShape readShape(const octave_value_list& args,
                        const std::vector<netjac::FeedbackLink>& links,
                        int64_t& numSamples,
                        int64_t& numTimeSteps,
                        const char* function) {
  CallFailure adapter;
  netjac::Status status;
  netjac::CallArguments a;
  ForecastShape s;
  bool ok = false;
  try {
    serviceFailure = &adapter;
    Handle held[3] = {
        wrapValue(args(9), true), wrapValue(args(10), true), wrapValue(args(12), true)};
    hvArray in[kInputs] = {};
    in[9] = held[0].get();
    in[10] = held[1].get();
    in[12] = held[2].get();
    ok = netjac::scalarInput(in, 9, &numSamples, status) &&
         netjac::scalarInput(in, 10, &numTimeSteps, status) &&
         netjac::decodeDescription(in[12], a, status);
    if (ok) {
      s.inputRows = netjac::networkWord(a.d, netjac::kInputRows);
      s.delayStates = netjac::networkWord(a.d, netjac::kDelayStates);
      s.ring = netjac::controlWord(a.d, netjac::kInputRing) != 0;
      const int64_t numInputs = netjac::networkWord(a.d, netjac::kNumInputs);
      // The input records are read only where they lie inside "long"; an input of no rows
      // needs no data.
      const bool recordsInside =
          numInputs >= 0 && a.d.inputRecordsStart >= 0 &&
          numInputs <= (a.longCount - a.d.inputRecordsStart) / netjac::kInputRecordWords;
      for (int64_t i = 0; i < numInputs; ++i) {
        const bool fed = std::any_of(links.begin(),
                                     links.end(),
                                     [&](const netjac::FeedbackLink& l) { return l.input == i; });
        if (fed || (recordsInside && netjac::inputRecord(a.d, i)[netjac::kInputSize] == 0))
          continue;
        s.fromData += (s.fromData.empty() ? "" : ", ") + std::to_string(i + 1);
      }
    }
  } catch (const std::bad_alloc&) {
    adapter.record(netjac::kErrOutOfMemory, "not enough memory to read the description");
  } catch (...) {
    adapter.record(netjac::kErrInternal, "unexpected failure while reading the description");
  }
  serviceFailure = nullptr;
  if (adapter.set) raiseFailure(adapter, false, function);
  if (!ok) {
    CallFailure entry;
    entry.record(status.identifier, status.message);
    raiseFailure(entry, true, function);
  }
  if (numSamples < 0 || numTimeSteps < 0)
    raise(function,
          netjac::kErrScalar,
          "input %d (%s) is %lld; the forecast needs 0 or more",
          numSamples < 0 ? 10 : 11,
          numSamples < 0 ? "numSamples" : "numTimeSteps",
          static_cast<long long>(numSamples < 0 ? numSamples : numTimeSteps));
  return s;
}

}  // namespace

octave_value_list forecastArguments(const octave_value_list& args,
                                    int64_t horizon,
                                    const std::vector<netjac::FeedbackLink>& links,
                                    const char* function) {
  if (links.empty())
    raise(function,
          netjac::kErrOptions,
          "options.horizon forecasts in closed loop: give options.feedback, the fed-back inputs");
  if (args.length() < kInputs)
    raise(function,
          netjac::kErrArgumentCount,
          "%s given; a forecast takes the 15 inputs and the options",
          netjac::counted(args.length(), "input").c_str());
  int64_t Q = 0, T = 0;
  const ForecastShape s = readShape(args, links, Q, T, function);
  if (s.ring)
    raise(function,
          netjac::kErrOptions,
          "options.horizon needs the normal layout of inputData; the description uses the ring "
          "layout");
  const octave_value& x = args(3);
  if (!x.is_double_type() || x.iscomplex() || x.ndims() != 2)
    raise(function,
          netjac::kErrArgumentClass,
          "input 4 (inputData) must be a real double matrix for a forecast");
  const int64_t D = s.delayStates;
  const int64_t H = horizon;
  const auto slots = [&](int64_t n) { return static_cast<long double>(n) * Q; };
  const long double history = slots(D + T), whole = slots(D + T + H);
  const auto columns = static_cast<long double>(x.columns());
  const bool withFuture = columns == whole;
  const bool historyOnly = columns == history && s.fromData.empty();
  if (x.rows() != s.inputRows || !(withFuture || historyOnly)) {
    const std::string need =
        std::to_string(static_cast<long long>(s.inputRows)) + " x " +
        std::to_string(static_cast<long long>(whole)) +
        " ((delayStates + numTimeSteps + horizon) * numSamples: the history, then the inputs "
        "of the forecast steps)";
    if (x.rows() == s.inputRows && columns == history)
      raise(function,
            kErrShape,
            "options.horizon is %lld: input 4 (inputData) holds the history alone, and the "
            "inputs that are not fed back (input %s) need their values at the %lld forecast "
            "steps; it must be %s",
            static_cast<long long>(H),
            s.fromData.c_str(),
            static_cast<long long>(H),
            need.c_str());
    raise(function,
          kErrShape,
          "input 4 (inputData) is %lld x %lld; with options.horizon %lld the description needs "
          "%s%s",
          static_cast<long long>(x.rows()),
          static_cast<long long>(x.columns()),
          static_cast<long long>(H),
          need.c_str(),
          s.fromData.empty() ? ", or the history alone as without the horizon" : "");
  }
  // The last D history slots, then the forecast slots, by the trainer's layout of a forecast
  // (zeros stand in for forecast slots that only fed-back rows would fill).
  const Matrix given = x.matrix_value();
  const std::vector<double> inputs =
      netjac::train::forecastInputs(given.data(),
                                    s.inputRows,
                                    Q,
                                    Q > 0 ? static_cast<int64_t>(given.columns()) / Q : 0,
                                    D,
                                    std::vector<int64_t>(static_cast<size_t>(Q), D + T),
                                    H);
  Matrix forecast(static_cast<octave_idx_type>(s.inputRows),
                  static_cast<octave_idx_type>((D + H) * Q));
  std::copy(inputs.begin(), inputs.end(), forecast.fortran_vec());

  octave_value_list out = args;
  out(3) = forecast;
  out(6) = Matrix();  // no targets: a forecast is not measured
  out(8) = Matrix();
  out(10) = static_cast<double>(H);
  out(11) = 0.0;
  return out;
}

}  // namespace netjac_octave

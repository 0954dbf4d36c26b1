// netjac_predict's and netjac_backtest's compiled parts, __netjac_predict__ and
// __netjac_backtest__, in __netjac_train__.oct beside the training (octave_train.cpp): the
// trainer's predictions of a trained network, and the origins and scores of its backtests.
#include <octave/oct-map.h>
#include <octave/oct.h>
#include <octave/quit.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "backtest.h"
#include "difference.h"
#include "ensemble.h"
#include "failure.h"
#include "numeric/counted.h"
#include "octave_train_values.h"
#include "predict.h"
#include "train.h"

namespace {

namespace train = netjac::train;

using netjac_octave::kErrOptions;
using netjac_octave::membersOf;
using netjac_octave::transposedHint;

// Messages carry the name of the function the user called, not that of the compiled part behind
// it.
constexpr const char* kPredict = "netjac_predict";

// A scalar option of netjac_predict, a whole number of 0 or more (netjac_predict.m checks the
// fields' kinds; this is the last guard).
int64_t countOf(const octave_value& v, const char* name) {
  // An empty option counts as 0, which the code below treats as not given.
  const double x = v.isempty() ? 0.0 : v.double_value();
  // The range test is negated so that NaN, which fails both comparisons, is refused too. The bound
  // stays below 2^53, so every accepted value is an exact whole number in a double and the cast
  // cannot overflow; 2.5 fails because its floor is 2.
  if (!(x >= 0 && x <= 9.0e15) || x != std::floor(x))
    error_with_id(
        kErrOptions, "%s: options.%s must be a whole number of 0 or more", kPredict, name);
  return static_cast<int64_t>(x);
}

}  // namespace

DEFUN_DLD(__netjac_predict__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{y}, @var{spread}, @var{lower}, @var{upper}] =} "
          "__netjac_predict__ (@var{definition}, @var{params}, @var{x}, @var{numSamples}, "
          "@var{feedback}, @var{horizon}, @var{threads}, @var{interval}, @var{difference})\n"
          "The compiled part of @code{netjac_predict}: the trainer's predictions of a trained "
          "network.\n"
          "@end deftypefn") {
  // The exact count lets the code below read args(0) to args(8) without testing the length again.
  if (args.length() != 9)
    error_with_id("netjac:argumentCount", "%s: __netjac_predict__ takes 9 inputs", kPredict);
  const std::string definition = args(0).string_value();
  // A complex double matrix also counts as double, hence the separate test. Single and integer
  // data are refused rather than converted.
  if (!args(1).is_double_type() || args(1).iscomplex() || args(1).ndims() != 2)
    error_with_id("netjac:argumentClass", "%s: net.params must be a real double matrix", kPredict);
  if (!args(2).is_double_type() || args(2).iscomplex() || args(2).ndims() != 2)
    error_with_id("netjac:argumentClass", "%s: input 2 (x) must be a real double matrix", kPredict);
  const Matrix params = args(1).matrix_value();
  const Matrix x = args(2).matrix_value();
  const int64_t givenSamples = countOf(args(3), "numSamples");
  // Anything but a string, such as [], means no feedback, and the request then runs open loop.
  const std::string feedback = args(4).is_string() ? args(4).string_value() : std::string();
  const int64_t horizon = countOf(args(5), "horizon");
  const int64_t threads = countOf(args(6), "threads");
  const int64_t difference = countOf(args(8), "difference");
  netjac::builder::Shape shape;
  try {
    shape = netjac::builder::readShape(definition);
  } catch (const std::exception& e) {
    // The definition is read before the request is built, so a malformed one is reported under its
    // own identifier, not as a failure of the prediction.
    error_with_id("netjac:definition", "%s: %s", kPredict, e.what());
  }
  const int64_t D = shape.delayStates, rows = shape.inputRows;
  // Static data: one column per sample; a series: numSamples sequences (default 1), slot by
  // slot. A forecast's data are the history and, unless every input with rows is fed back,
  // the inputs of its steps after it.
  const bool series = D > 0 || horizon > 0 || givenSamples > 0;
  // Static data become one time step of many samples: a 3 x 50 x without delays, horizon or
  // numSamples gives q = 50, one slot and steps = 1, so both kinds share the checks below.
  const int64_t q = givenSamples > 0 ? givenSamples : series ? 1 : x.columns();
  // With no feedback name, each input that has rows counts here. The result is false only when
  // nothing but the fed-back input has rows, and x then ends with the history.
  bool othersHaveRows = false;
  for (size_t i = 0; i < shape.inputNames.size(); ++i)
    othersHaveRows = othersHaveRows || (shape.inputNames[i] != feedback && shape.inputSizes[i] > 0);
  // -1 marks columns that do not divide evenly among the samples. Testing q first avoids a
  // remainder by zero when static data have no columns.
  const int64_t slots = q > 0 && x.columns() % q == 0 ? x.columns() / q : -1;
  // The time steps are what remains after the delay slots and the forecast's input slots. With 30
  // columns, numSamples 2, delayStates 2 and horizon 3 there are 15 slots and 10 steps; if every
  // input with rows is fed back, 24 columns give the same 10.
  const int64_t steps = slots - D - (horizon > 0 && othersHaveRows ? horizon : 0);
  if (x.rows() != rows || q < 1 || slots < 0 || steps < 1) {
    const std::string need =
        !series ? "(inputRows x numSamples, one column per sample, in data units)"
        : horizon > 0
            ? (othersHaveRows ? "(inputRows x (delayStates + numTimeSteps + horizon) * "
                                "numSamples: the history, then the inputs of the forecast steps)"
                              : "(inputRows x (delayStates + numTimeSteps) * numSamples: the "
                                "history)")
            : "(inputRows x (delayStates + numTimeSteps) * numSamples, numTimeSteps 1 or more)";
    // The strings built in the argument list live until the call has ended, so their c_str
    // pointers stay valid while the message is formatted.
    error_with_id("netjac:shape",
                  "%s: input 2 (x) is %lld x %lld; the network needs %s and %s columns "
                  "with numSamples %lld, delayStates %lld%s %s%s",
                  kPredict,
                  static_cast<long long>(x.rows()),
                  static_cast<long long>(x.columns()),
                  netjac::counted(rows, "row").c_str(),
                  series ? "(delayStates + numTimeSteps) * numSamples" : "numSamples",
                  static_cast<long long>(q),
                  static_cast<long long>(D),
                  horizon > 0 ? (", horizon " + std::to_string(horizon)).c_str() : "",
                  need.c_str(),
                  transposedHint(x, rows));
  }
  netjac::train::PredictRequest request;
  request.numSamples = q;
  // Neither the delay slots nor the forecast steps are counted here; the horizon travels in its
  // own field.
  request.numTimeSteps = steps;
  request.inputData.assign(x.data(), x.data() + x.numel());
  request.closedLoop = !feedback.empty();
  request.feedback = feedback;
  request.horizon = horizon;
  request.threads = threads;
  request.difference = difference;
  // Without levels the request keeps its own initial intervals.
  if (!args(7).isempty()) {
    const NDArray levels = args(7).array_value();
    request.intervals.assign(levels.data(), levels.data() + levels.numel());
  }
  // The request gets the address of Octave's interrupt flag, not a copy, so a Ctrl-C during the
  // prediction shows through it. The assertion stops the build where the flag's size differs from
  // the type it is read as.
  static_assert(sizeof(octave_interrupt_state) == sizeof(int32_t));
  request.interrupt = reinterpret_cast<const volatile int32_t*>(&octave_interrupt_state);
  netjac::train::Prediction p;
  // A failure is only noted inside the try block and raised after it, so that the interrupt can be
  // looked at first.
  std::string id, message;
  try {
    request.trained = netjac::train::savedNetworkJson(definition, membersOf(params), "");
    p = netjac::train::predictNetwork(request);
  } catch (const netjac::train::Failure& f) {
    id = f.id;
    message = f.message;
  } catch (const std::bad_alloc&) {
    id = "netjac:outOfMemory";
    message = "not enough memory for the prediction";
  }
  // This must stay ahead of the failure test: if the user interrupted, that takes precedence over
  // a failure noted by the same call.
  if (octave_interrupt_state > 0) octave_quit();  // Ctrl-C: back to the prompt
  if (!id.empty()) error_with_id(id.c_str(), "%s: %s", kPredict, message.c_str());
  Matrix y(static_cast<octave_idx_type>(p.rows), static_cast<octave_idx_type>(p.columns));
  Matrix spread(y.dims());
  // Both copies need the prediction's values in column order, rows x columns of them, because they
  // go straight into the matrices' storage.
  std::copy(p.outputs.begin(), p.outputs.end(), y.fortran_vec());
  std::copy(p.spread.begin(), p.spread.end(), spread.fortran_vec());
  // A forecast's bounds: level l in page l.
  const dim_vector pages(static_cast<octave_idx_type>(p.rows),
                         static_cast<octave_idx_type>(p.columns),
                         static_cast<octave_idx_type>(p.lower.size()));
  NDArray lower(pages), upper(pages);
  for (size_t l = 0; l < p.lower.size(); ++l) {
    // Each page holds y.numel() values: for a 1 x 3 forecast with two levels, the second level
    // starts at element 3.
    const auto at = static_cast<octave_idx_type>(l) * y.numel();
    std::copy(p.lower[l].begin(), p.lower[l].end(), lower.fortran_vec() + at);
    std::copy(p.upper[l].begin(), p.upper[l].end(), upper.fortran_vec() + at);
  }
  return ovl(y, spread, lower, upper);
}
// netjac_backtest's compiled part: the trainer's origins and scores of rolling-origin
// forecasts (train/backtest.h), so that Octave scores as the command does.
DEFUN_DLD(__netjac_backtest__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn  {} {@var{ends} =} __netjac_backtest__ (@var{rows}, @var{origins}, "
          "@var{horizon}, @var{step}, @var{season}, @var{minRows})\n"
          "@deftypefnx {} {@var{scores} =} __netjac_backtest__ (@var{series}, @var{ends}, "
          "@var{forecasts}, @var{lower}, @var{upper}, @var{season})\n"
          "The compiled part of @code{netjac_backtest}: where the origins lie, and the "
          "scores of the forecasts from them.\n"
          "@end deftypefn") {
  constexpr const char* kBacktest = "netjac_backtest";
  if (args.length() != 6)
    error_with_id("netjac:argumentCount", "%s: __netjac_backtest__ takes 6 inputs", kBacktest);
  // A single element as the first input means a row count and asks for the origins; otherwise it
  // is the series to score. A series that can be scored has more than one element, since it needs
  // history and at least one step after it.
  if (args(0).numel() == 1) {
    netjac::train::BacktestSettings s;
    s.origins = static_cast<int64_t>(args(1).double_value());
    s.horizon = static_cast<int64_t>(args(2).double_value());
    s.step = static_cast<int64_t>(args(3).double_value());
    s.season = static_cast<int64_t>(args(4).double_value());
    try {
      const std::vector<int64_t> ends =
          netjac::train::backtestOrigins(static_cast<int64_t>(args(0).double_value()),
                                         s,
                                         static_cast<int64_t>(args(5).double_value()));
      // The ends go back as doubles in a row vector, the form in which the scoring call takes them
      // as its second input.
      RowVector r(static_cast<octave_idx_type>(ends.size()));
      for (size_t k = 0; k < ends.size(); ++k)
        r(static_cast<octave_idx_type>(k)) = static_cast<double>(ends[k]);
      return ovl(r);
    } catch (const netjac::train::Failure& f) {
      error_with_id(f.id.c_str(), "%s: %s", kBacktest, f.message.c_str());
    }
  }
  // series: outputRows x rows; forecasts: outputRows x horizon x origins; lower and upper:
  // outputRows x horizon x origins x levels.
  const Matrix series = args(0).matrix_value();
  const RowVector ends = args(1).row_vector_value();
  const NDArray forecasts = args(2).array_value(), lower = args(3).array_value(),
                upper = args(4).array_value();
  const auto season = static_cast<int64_t>(args(5).double_value());
  const auto O = static_cast<int64_t>(series.rows());
  const auto N = static_cast<int64_t>(ends.numel());
  // H and L come from element counts because Octave drops trailing dimensions of 1, as with a
  // single origin. With O = 2 and N = 3, 24 forecasts give H = 4, and 48 lower bounds give L = 2.
  // The guards avoid dividing by zero without origins or steps. Only lower sets L, so upper must
  // have its size.
  const int64_t H = N > 0 ? static_cast<int64_t>(forecasts.numel()) / (O * N) : 0;
  const int64_t L = N > 0 && H > 0 ? static_cast<int64_t>(lower.numel()) / (O * H * N) : 0;
  const std::vector<double> values(series.data(), series.data() + series.numel());
  std::vector<netjac::train::BacktestOrigin> origins;
  for (int64_t o = 0; o < N; ++o) {
    netjac::train::BacktestOrigin x;
    x.historyRows = static_cast<int64_t>(ends(static_cast<octave_idx_type>(o)));
    // Each origin needs at least one row of history, a full season if that is longer, and H rows
    // after it to score against. With season 12, H = 4 and 40 columns, ends from 12 to 36 pass.
    if (x.historyRows < std::max<int64_t>(1, season) || x.historyRows + H > series.columns())
      error_with_id("netjac:data", "%s: an origin lies outside the series", kBacktest);
    const double* f = forecasts.data() + o * O * H;
    x.forecast.assign(f, f + O * H);
    for (int64_t l = 0; l < L; ++l) {
      // Levels vary slowest, then origins, so level l skips l * N whole blocks of O * H values.
      // With O = 1, H = 2 and N = 3, level 1 of origin 2 starts at (3 + 2) * 2 = 10.
      const int64_t at = (l * N + o) * O * H;
      x.lower.emplace_back(lower.data() + at, lower.data() + at + O * H);
      x.upper.emplace_back(upper.data() + at, upper.data() + at + O * H);
    }
    // This completes the origin from the series with what it is compared against, so it has to run
    // before x is moved into the list.
    netjac::train::naiveForecasts(x, values, O, H, season);
    origins.push_back(std::move(x));
  }
  const netjac::train::BacktestSummary s = netjac::train::scoreBacktest(origins, O, H, L);
  auto scores = [](const netjac::train::BacktestScores& v) {
    octave_scalar_map m;
    RowVector perStep(static_cast<octave_idx_type>(v.msePerStep.size()));
    for (size_t h = 0; h < v.msePerStep.size(); ++h)
      perStep(static_cast<octave_idx_type>(h)) = v.msePerStep[h];
    m.assign("msePerStep", perStep);
    m.assign("mse", v.mse);
    m.assign("mae", v.mae);
    return m;
  };
  octave_scalar_map r;
  r.assign("network", scores(s.network));
  r.assign("naive", scores(s.naive));
  // The seasonal field is absent without a season, whereas seasonal_forecasts below is present but
  // empty, so a caller must test for the former.
  if (season > 0) r.assign("seasonal", scores(s.seasonal));
  RowVector coverage(static_cast<octave_idx_type>(s.coverage.size()));
  for (size_t l = 0; l < s.coverage.size(); ++l)
    coverage(static_cast<octave_idx_type>(l)) = s.coverage[l];
  r.assign("coverage", coverage);
  NDArray actual(dim_vector(O, H, N)), naive(dim_vector(O, H, N)),
      seasonal(dim_vector(O, season > 0 ? H : 0, N));
  for (int64_t o = 0; o < N; ++o) {
    const netjac::train::BacktestOrigin& x = origins[static_cast<size_t>(o)];
    // Origin o fills page o, the same layout as the forecasts that came in, so the arrays can be
    // compared element by element.
    std::copy(x.actual.begin(), x.actual.end(), actual.fortran_vec() + o * O * H);
    std::copy(x.naive.begin(), x.naive.end(), naive.fortran_vec() + o * O * H);
    if (season > 0)
      std::copy(x.seasonal.begin(), x.seasonal.end(), seasonal.fortran_vec() + o * O * H);
  }
  r.assign("actual", actual);
  r.assign("naive_forecasts", naive);
  r.assign("seasonal_forecasts", seasonal);
  return ovl(r);
}

// The trainer's series rules for netjac_backtest: the lag of differencing that the default
// takes for a series (train::defaultDifference, each row of `series` one target) and the
// settings the series defaults change for a training whose options name `given`
// (train::applySeriesDefaults).
DEFUN_DLD(__netjac_series__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{lag}, @var{defaults}] =} __netjac_series__ (@var{series}, "
          "@var{given})\n"
          "The compiled part of @code{netjac_backtest}'s series defaults.\n"
          "@end deftypefn") {
  // The length is tested first, so args(1) is read only when it exists. An empty cell array passes
  // and means that no option was named.
  if (args.length() != 2 || !args(1).iscellstr())
    error_with_id("netjac:argumentCount", "netjac_backtest: __netjac_series__ takes 2 inputs");
  const Matrix series = args(0).matrix_value();
  std::vector<double> values;
  std::vector<int64_t> lengths;
  for (octave_idx_type r = 0; r < series.rows(); ++r) {
    // Octave stores columns first, so each target is gathered row by row: [1 2 3; 4 5 6] becomes 1
    // to 6 with lengths 3 and 3.
    for (octave_idx_type c = 0; c < series.columns(); ++c) values.push_back(series(r, c));
    lengths.push_back(static_cast<int64_t>(series.columns()));
  }
  const Array<std::string> names = args(1).cellstr_value();
  std::vector<std::string> given(names.data(), names.data() + names.numel());
  netjac::train::Settings s;
  // The callback tells the defaults which options the user named, by exact match against the list.
  netjac::train::applySeriesDefaults(s, [&given](std::string_view name) {
    return std::find(given.begin(), given.end(), std::string(name)) != given.end();
  });
  octave_scalar_map defaults;
  // Only settings that now differ from a fresh Settings are reported, so the structure may be
  // empty. Just these two are compared: another setting changed by the series defaults would need
  // its own test here to reach the caller.
  if (s.regularization != netjac::train::Settings{}.regularization)
    defaults.assign("regularization", netjac::train::regularizationWord(s.regularization));
  if (s.regularizeBiases != netjac::train::Settings{}.regularizeBiases)
    defaults.assign("regularizeBiases", s.regularizeBiases);
  return ovl(static_cast<double>(netjac::train::defaultDifference(values, lengths)), defaults);
}

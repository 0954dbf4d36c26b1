// Predictions of a trained network: the saved definition built without data (its fitted steps
// are written out), the inputs carried through its input steps, and the members run forward
// by simulateMembers, the path of the command's eval and simulate.
#include "predict.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "difference.h"
#include "ensemble.h"
#include "failure.h"
#include "forecast.h"
#include "netjac/builder.hpp"
#include "network_setup.h"
#include "numeric/counted.h"
#include "train.h"

namespace netjac::train {
namespace {

using json = nlohmann::json;

// Shared by every refusal of a closed loop below, and by the failures of a running closed loop,
// which the end of predictNetwork turns into it.
constexpr const char* kFeedbackFailure = "netjac:feedback";

// a * b * c, or a Failure naming `what` when the product leaves int64_t.
int64_t checkedProduct(int64_t a, int64_t b, int64_t c, const char* what) {
  int64_t ab = 0, abc = 0;
  // A count of 0 passes and gives 0, so a network without input rows asks for an empty inputData.
  // The second multiplication runs only when the first one fitted, so abc is never formed from an
  // overflowed ab.
  if (a < 0 || b < 0 || c < 0 || __builtin_mul_overflow(a, b, &ab) ||
      __builtin_mul_overflow(ab, c, &abc))
    throw Failure(kDataFailure, std::string(what) + ": the counts give no array size");
  return abc;
}

}  // namespace

std::string savedNetworkJson(const std::string& definition,
                             const std::vector<std::vector<double>>& members,
                             const std::string& feedback,
                             int64_t difference) {
  // With exceptions turned off, a text that is not JSON comes back as a discarded value, which the
  // next test turns into a Failure.
  const json def = json::parse(definition, nullptr, false);
  if (def.is_discarded() || !def.is_object())
    throw Failure(kDefinitionFailure, "the definition is not a JSON object");
  // The build is made to check the definition and to learn what the file depends on: the parameter
  // count, the input names and the delays. The network itself is not kept.
  builder::BuildResult built = builder::tryBuild(definition);
  if (!built.ok) throw Failure(kDefinitionFailure, built.error);
  if (members.empty()) throw Failure(kDefinitionFailure, "a trained network needs parameters");
  // One member of the wrong size refuses the whole file. Members are counted from 1 in the
  // message.
  for (size_t k = 0; k < members.size(); ++k)
    if (static_cast<int64_t>(members[k].size()) != built.network.numParams)
      throw Failure(kDefinitionFailure,
                    "member " + std::to_string(k + 1) + " holds " +
                        counted(static_cast<int64_t>(members[k].size()), "parameter") +
                        ", the network has " + std::to_string(built.network.numParams));
  if (!feedback.empty()) {
    const std::vector<std::string>& names = built.network.inputNames;
    if (std::find(names.begin(), names.end(), feedback) == names.end())
      throw Failure(kDefinitionFailure,
                    "the network has no input \"" + feedback + "\" to feed back");
  }
  json t;
  t["format"] = kTrainedFormat;
  t["definition"] = def;
  t["params"] = paramsJson(members);
  // A network without delays is still a series when an input is fed back. No feedback is written
  // as null, which predictNetwork's is_string test reads as no name.
  t["data"] = {{"layout", built.network.delayStates > 0 || !feedback.empty() ? "series" : "static"},
               {"feedback", feedback.empty() ? json(nullptr) : json(feedback)}};
  // Left out at 0, since a missing key is read back as a lag of 0.
  if (difference > 0) t["data"]["difference"] = difference;
  return t.dump(2) + "\n";
}

Prediction predictNetwork(const PredictRequest& request) {
  const json file = json::parse(request.trained, nullptr, false);
  // The contains tests must precede the lookups: the file is const, and operator[] on a const json
  // requires the key to exist.
  if (file.is_discarded() || !file.is_object() || !file.contains("format") ||
      file["format"] != kTrainedFormat || !file.contains("definition") || !file.contains("params"))
    throw Failure(kDefinitionFailure,
                  "predictions need a trained network file (\"format\": \"" +
                      std::string(kTrainedFormat) +
                      "\", with its definition and parameters), as training writes it");
  const json& def = file["definition"];
  // Only the shape is read at this point, because the build needs a Dataset and the Dataset can be
  // laid out only after the counts have been checked against the shape.
  builder::Shape shape;
  try {
    shape = builder::readShape(def.dump());
  } catch (const builder::DefinitionError& e) {
    throw Failure(kDefinitionFailure, e.what());
  }
  const int64_t Q = request.numSamples, H = request.horizon;
  // Not const like Q and H: a network of changes loses `lag` steps of its history below, and
  // everything after that uses the shorter T.
  int64_t T = request.numTimeSteps;
  const int64_t D = shape.delayStates, rows = shape.inputRows;
  if (Q < 1 || T < 1)
    throw Failure(kDataFailure, "the data need at least one sample and one time step");
  if (H < 0) throw Failure(kDataFailure, "the horizon must be 0 or more");

  // The input fed back, by its name in the network.
  int64_t loopInput = -1;
  // Past this block a horizon above 0 implies loopInput >= 0, which the forecast code relies on
  // when it indexes inputSizes. In open loop loopInput stays -1.
  if (request.closedLoop || H > 0) {
    if (!request.closedLoop)
      throw Failure(kFeedbackFailure,
                    "a forecast (a horizon of " + std::to_string(H) +
                        ") runs in closed loop: ask for the closed loop");
    // The request's name wins over the one saved in the file, which is consulted only when the
    // request leaves it empty.
    std::string name = request.feedback;
    if (name.empty() && file.contains("data") && file["data"].is_object() &&
        file["data"].contains("feedback") && file["data"]["feedback"].is_string())
      name = file["data"]["feedback"].get<std::string>();
    if (name.empty())
      throw Failure(kFeedbackFailure,
                    "a closed loop feeds an input from the network's output: name the input (the "
                    "network was trained without one)");
    for (size_t i = 0; i < shape.inputNames.size(); ++i)
      if (shape.inputNames[i] == name) loopInput = static_cast<int64_t>(i);
    if (loopInput < 0) {
      std::string names;
      for (const std::string& n : shape.inputNames) names += (names.empty() ? "" : ", ") + n;
      throw Failure(
          kFeedbackFailure,
          "the network has no input \"" + name + "\" to feed back (its inputs: " + names + ")");
    }
  }

  // The inputs' rows that the data must give: in closed loop the fed input's rows after the
  // history are not read.
  std::vector<bool> fedRow(static_cast<size_t>(rows), false);
  // Input sizes {2, 1} with input 1 fed back give fedRow {false, false, true}, and othersHaveRows
  // is true because input 0 has rows. An input without rows does not count, as there is nothing to
  // supply for it.
  bool othersHaveRows = false;
  for (int64_t i = 0, row = 0; i < static_cast<int64_t>(shape.inputSizes.size()); ++i) {
    const int64_t size = shape.inputSizes[static_cast<size_t>(i)];
    for (int64_t r = 0; r < size; ++r) fedRow[static_cast<size_t>(row + r)] = i == loopInput;
    othersHaveRows = othersHaveRows || (i != loopInput && size > 0);
    row += size;
  }
  const int64_t historyCount = checkedProduct(rows, D + T, Q, "inputData");
  const int64_t given = static_cast<int64_t>(request.inputData.size());
  bool withFuture = false;
  // With 1 row, D = 2, T = 10, H = 5 and Q = 1, a forecast takes 17 values, or the 12 of the
  // history if no other input has rows. withFuture records which of the two was given and later
  // sets the number of time steps.
  if (H > 0) {
    const int64_t future = checkedProduct(rows, D + T + H, Q, "inputData");
    withFuture = given == future;
    if (!withFuture && (given != historyCount || othersHaveRows))
      throw Failure(kDataFailure,
                    "inputData holds " + counted(given, "value") + "; a forecast of " +
                        counted(H, "step") + " needs " + std::to_string(rows) + " x " +
                        std::to_string((D + T + H) * Q) +
                        " ((delayStates + numTimeSteps + horizon) * numSamples: the history, "
                        "then the inputs of the forecast steps)" +
                        (othersHaveRows ? ""
                                        : ", or the history alone, " + std::to_string(rows) +
                                              " x " + std::to_string((D + T) * Q)));
  } else if (given != historyCount) {
    throw Failure(kDataFailure,
                  "inputData holds " + counted(given, "value") + "; the network reads " +
                      std::to_string(rows) + " x " + std::to_string((D + T) * Q) +
                      " (input rows x (delayStates + numTimeSteps) * numSamples, column-major)");
  }
  // Values the run never reads may be unknown: in a forecast the history before its last
  // delayStates slots, and in closed loop the fed rows after the history.
  const auto read = [&](int64_t k) {
    // Data are column-major with column = slot * Q + sample. In a forecast with D = 2, T = 10 and
    // Q = 3 the history has 36 columns, and those from 30 on (slots 10 and 11) are read. The
    // columns after the history are numbered from slot D, so the last test exempts their fed rows.
    const int64_t row = k % rows, column = k / rows;
    if (H > 0 && k < historyCount) return column >= T * Q;
    const int64_t slot = H > 0 ? D + (k - historyCount) / rows / Q : column / Q;
    return !(loopInput >= 0 && fedRow[static_cast<size_t>(row)] && slot >= D);
  };
  // Without input rows `given` is 0 here, so the divisions by rows are not reached.
  for (int64_t k = 0; k < given; ++k)
    if (std::isnan(request.inputData[static_cast<size_t>(k)]) && read(k))
      throw Failure(kDataFailure,
                    "inputData: the inputs that are read must be known (a NaN in row " +
                        std::to_string(k % rows + 1) + ", column " + std::to_string(k / rows + 1) +
                        ")");

  // A network of changes: the fed-back rows differenced over the lag, the history's last levels
  // kept for the sum back.
  const json* stored =
      file.contains("data") && file["data"].is_object() && file["data"].contains("difference")
          ? &file["data"]["difference"]
          : nullptr;
  // A request of 0 or more overrides the file, so 0 turns the differencing off even for a file
  // that stores a lag. A stored value that is not an integer counts as 0.
  const int64_t lag = request.difference >= 0                 ? request.difference
                      : stored && stored->is_number_integer() ? stored->get<int64_t>()
                                                              : 0;
  // Checked after the choice, so that a lag read from the file is held to the same limits as one
  // from the request.
  if (lag < 0 || lag > kMaxDifferenceLag)
    throw Failure(kDataFailure,
                  "the difference's lag is " + std::to_string(lag) + "; it must be 0 to " +
                      std::to_string(kMaxDifferenceLag));
  // A copy, because the differencing rewrites it while `at` keeps reading the original levels from
  // the request.
  std::vector<double> inputData = request.inputData;
  std::vector<double> levels;
  if (lag > 0) {
    if (H == 0)
      throw Failure(kDataFailure,
                    "the network was trained on its targets' changes over " + counted(lag, "step") +
                        " (data.difference): it predicts forecasts only; give a horizon");
    const int64_t fedRows = shape.inputSizes[static_cast<size_t>(loopInput)];
    if (fedRows != shape.outputRows)
      throw Failure(kFeedbackFailure,
                    "a forecast of changes sums them onto the fed-back input's levels, which "
                    "must have the outputs' rows");
    // Leaves at least one time step once T is shortened by the lag.
    if (T <= lag)
      throw Failure(kDataFailure,
                    "a forecast of changes over " + counted(lag, "step") + " needs a history of " +
                        "more than delayStates + " + std::to_string(lag) + " slots");
    const auto first =
        static_cast<int64_t>(std::find(fedRow.begin(), fedRow.end(), true) - fedRow.begin());
    // Counts the forecast's slots as well when they were given, so that they survive the shift
    // below.
    const int64_t slots = static_cast<int64_t>(inputData.size()) / (rows * Q);
    auto at = [&](int64_t slot, int64_t q, int64_t r) {
      return request.inputData[static_cast<size_t>((slot * Q + q) * rows + r)];
    };
    // Ordered by sample, then slot, then row, so each sample's lag * fedRows levels lie together.
    // With D = 2, T = 10 and lag 1 they come from slot 11, the last of the history.
    for (int64_t q = 0; q < Q; ++q)
      for (int64_t k = 0; k < lag; ++k)
        for (int64_t r = 0; r < fedRows; ++r) levels.push_back(at(D + T - lag + k, q, first + r));
    inputData.assign(static_cast<size_t>((slots - lag) * Q * rows), 0.0);
    // Slot `lag` becomes slot 0. A fed row 5, 7, 10 with lag 1 becomes 2, 3. The other rows, and
    // all rows after the history, are moved without differencing, so they stay aligned with the
    // changes of the same slot.
    for (int64_t slot = lag; slot < slots; ++slot)
      for (int64_t q = 0; q < Q; ++q)
        for (int64_t r = 0; r < rows; ++r)
          inputData[static_cast<size_t>(((slot - lag) * Q + q) * rows + r)] =
              fedRow[static_cast<size_t>(r)] && slot < D + T ? at(slot, q, r) - at(slot - lag, q, r)
                                                             : at(slot, q, r);
    // Must follow the loops above, which still address the history by its full length D + T.
    T -= lag;
  }

  // The data as given (a forecast's: the history and the inputs after it), then for a
  // forecast its closed loop from the last delayStates slots of each history.
  Dataset data;
  data.inputRows = rows;
  data.outputRows = shape.outputRows;
  data.delayStates = D;
  data.numSamples = Q;
  data.numTimeSteps = T + (withFuture ? H : 0);
  data.hasTargets = false;
  data.inputData = inputData;
  // All targets start as unknown; the block below fills those that the history supplies, and
  // forecast steps stay NaN.
  data.targets.assign(
      static_cast<size_t>(checkedProduct(shape.outputRows, data.numTimeSteps, Q, "the outputs")),
      std::numeric_limits<double>::quiet_NaN());
  // A forecast's intervals measure the one-step errors of the history, whose targets the
  // fed-back input holds (as data, before its steps): the rows of slot delayStates + t are the
  // targets of step t.
  if (H > 0 && !request.intervals.empty()) {
    const auto first =
        static_cast<int64_t>(std::find(fedRow.begin(), fedRow.end(), true) - fedRow.begin());
    const int64_t fedRows = shape.inputSizes[static_cast<size_t>(loopInput)];
    // With other row counts the fed input cannot stand for the targets, and they stay NaN. For a
    // network of changes inputData already holds differences, so these targets are changes like
    // the outputs they are compared with.
    if (fedRows == shape.outputRows)
      for (int64_t t = 0; t < T; ++t)
        for (int64_t q = 0; q < Q; ++q)
          for (int64_t k = 0; k < fedRows; ++k)
            data.targets[static_cast<size_t>((t * Q + q) * shape.outputRows + k)] =
                inputData[static_cast<size_t>(((D + t) * Q + q) * rows + first + k)];
  }
  // Has to come after the targets are copied and inputData is complete, since it replaces
  // data.inputData by the processed rows. `true` marks the definition as trained, so no default
  // steps are added.
  NetworkOnData built = buildOnData(def, data, true);
  const builder::Network& net = built.net;
  if (net.hasErrorWeights)  // not read by a forward run, which the call still sizes
    data.errorWeights.assign(static_cast<size_t>(net.errorWeightRows * net.errorWeightColumns),
                             1.0);
  // Read after the build, which is what gives the parameter count.
  const std::vector<std::vector<double>> members = paramsOfJson(file["params"], net.numParams);
  nj_options options = nj_default_options();
  options.threads = request.threads;
  options.interrupt = request.interrupt;
  Prediction p;
  p.rows = data.outputRows;
  // Without a horizon the lag is 0, so T here is still the number of steps requested.
  p.columns = (H > 0 ? H : T) * Q;
  p.numMembers = static_cast<int64_t>(members.size());
  try {
    // Each sample's history is D + T slots, with T already shortened for a network of changes to
    // match the differenced data. The levels let the forecast be summed back.
    if (H > 0) {
      ForecastSettings settings;
      settings.horizon = H;
      settings.intervals = request.intervals;
      settings.intervalPaths = request.intervalPaths;
      settings.intervalSeed = request.intervalSeed;
      settings.difference = lag;
      settings.levels = levels;
      Forecast f = forecast(net,
                            data,
                            std::vector<int64_t>(static_cast<size_t>(Q), D + T),
                            members,
                            loopInput,
                            settings,
                            0,
                            options);
      p.outputs = std::move(f.mean);
      p.spread = std::move(f.spread);
      p.lower = std::move(f.lower);
      p.upper = std::move(f.upper);
    } else {
      // A loopInput of -1 is an open-loop run.
      p.outputs = simulateMembers(net, data, members, 0, options, loopInput, {}, &p.spread).outputs;
    }
  } catch (const Failure& f) {
    // A closed loop the network cannot run is the caller's choice of feedback.
    if (loopInput >= 0 && f.id == kTrainingFailure) throw Failure(kFeedbackFailure, f.message);
    // Rethrows the same Failure, keeping its id, for open-loop runs and for failures of other
    // kinds.
    throw;
  }
  return p;
}

}  // namespace netjac::train

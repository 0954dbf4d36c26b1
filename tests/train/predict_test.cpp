// Predictions through the C API of libnetjac.so: the example's against the command's on the
// same trained file, a closed loop against open-loop runs fed by hand one step at a time, a
// forecast against the command's, an ensemble against its members, the refused calls, and
// the growing options structure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "netjac/train.h"

namespace {

// Put into the y slots a run must not read: arithmetic on a NaN gives NaN and NaN equals nothing,
// so a value read by mistake would fail the comparisons below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The null check comes first because building a std::string from a null pointer is undefined; with
// no error set, the text is empty.
std::string lastId() { return nj_last_error_id() ? nj_last_error_id() : ""; }
std::string lastMessage() { return nj_last_error_message() ? nj_last_error_message() : ""; }

// A temporary directory that lives as long as the object. A copy would remove the same directory
// when destroyed, so each test keeps one local Folder and passes on only paths made with
// operator/.
struct Folder {
  std::string path;
  Folder() {
    // mkdtemp replaces the six X's inside t's own buffer, so on success t already holds the
    // created name.
    std::string t = testing::TempDir() + "netjac_predict_XXXXXX";
    path = mkdtemp(t.data()) ? t : std::string();
  }
  ~Folder() {
    // The empty path of a failed mkdtemp is skipped. The negation uses system's result, which a
    // bare cast to void does not always do for functions whose result must be used.
    if (!path.empty()) (void)!std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The numbers of the columns `names` of a CSV file with a header, row by row.
std::vector<std::vector<double>> csvColumns(const std::string& path,
                                            const std::vector<std::string>& names) {
  // A file that cannot be opened gives no rows, so the columns come back empty rather than as an
  // error; two missing files would compare equal.
  std::ifstream in(path);
  std::string line, field;
  std::getline(in, line);
  std::vector<std::string> header;
  std::stringstream head(line);
  while (std::getline(head, field, ',')) header.push_back(field);
  // One vector per requested name, in the order of `names`; a name missing from the header leaves
  // its vector empty.
  std::vector<std::vector<double>> out(names.size());
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream fields(line);
    // Fields are split at each comma, with no quoting. An empty field between commas counts as 0,
    // since strtod finds no number, but one after the last comma is not produced at all: "0.5,"
    // gives one field, so that row adds nothing to the second column.
    for (size_t c = 0; std::getline(fields, field, ','); ++c)
      for (size_t n = 0; n < names.size(); ++n)
        if (c < header.size() && header[c] == names[n])
          out[n].push_back(std::strtod(field.c_str(), nullptr));
  }
  return out;
}

// Only standard output is dropped, so a failing command's error text still reaches the test log.
// The result is 0 only when the command ran and exited with 0.
int run(const std::string& command) { return std::system((command + " > /dev/null").c_str()); }

// Copies that outlive the nj_prediction. Both vectors hold rows x columns values; after a refusal
// they are empty and the counts are 0.
struct Predicted {
  std::vector<double> outputs, spread;
  int64_t rows = 0, columns = 0;
};

// nj_predict's result as vectors; fails the test on a refusal.
Predicted predict(const nj_train_network* net,
                  int64_t samples,
                  int64_t steps,
                  const std::vector<double>& inputs,
                  const nj_predict_options& o) {
  Predicted p;
  nj_train_data* x = nj_train_data_new(
      samples, steps, inputs.data(), static_cast<int64_t>(inputs.size()), nullptr, 0);
  nj_prediction* y = nj_predict(net, x, &o);
  // The input data is freed before the result is read, so the tests also rely on a prediction
  // standing on its own.
  nj_train_data_free(x);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions; the early return below keeps the null result from being read.
  EXPECT_NE(y, nullptr) << lastId() << ": " << lastMessage();
  if (!y) return p;
  p.rows = nj_prediction_rows(y);
  p.columns = nj_prediction_columns(y);
  // One length serves outputs and spread. Both are copied before nj_prediction_free, after which
  // the pointers are no longer valid.
  const size_t n = static_cast<size_t>(p.rows * p.columns);
  p.outputs.assign(nj_prediction_outputs(y), nj_prediction_outputs(y) + n);
  p.spread.assign(nj_prediction_spread(y), nj_prediction_spread(y) + n);
  nj_prediction_free(y);
  return p;
}

// The order matters: the example leaves its trained network, its data and its predictions in the
// folder, and the command then evaluates that same network on that same data.
TEST(Predict, TheExamplePredictsWhatTheCommandEvaluates) {
  const Folder f;
  ASSERT_EQ(run(std::string(PREDICT_EXAMPLE) + " " + f.path), 0);
  ASSERT_EQ(run(std::string(NETJAC_EXECUTABLE) + " eval " + (f / "trained.json") + " --data " +
                (f / "data.csv") + " --outputs " + (f / "outputs.csv") + " --spread -q"),
            0);
  const auto mine = csvColumns(f / "predictions.csv", {"output1", "output1_sd"});
  const auto command = csvColumns(f / "outputs.csv", {"output1", "output1_sd"});
  // Checked before the comparisons, since two empty columns would also be equal.
  ASSERT_EQ(mine[0].size(), 200u);
  EXPECT_EQ(mine[0], command[0]);  // the mean, bit for bit
  EXPECT_EQ(mine[1], command[1]);  // the members' spread
}

// A NARX model: u at delays 1 and 2 and the output fed back at delays 1 and 2, trained in open
// loop on one series as a C program gives it (the y rows hold the past targets).
constexpr const char* kNarx = R"({
  "inputs": [{"name": "u", "size": 1}, {"name": "y", "size": 1, "stepsOf": "out"}],
  "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
             {"name": "out", "size": 1}],
  "weights": [{"from": "u", "to": "h", "delays": [1, 2]}, {"from": "y", "to": "h", "delays": [1, 2]},
              {"from": "h", "to": "out"}],
  "outputs": [{"layer": "out"}]
})";
// kHistory is the longest delay, so step 0 already has its two earlier slots. The inputs cover 2 +
// 70 = 72 slots of u and y, 144 values, while targets exist for the 70 steps only.
constexpr int64_t kHistory = 2, kSteps = 70;

// A synthetic series the network can learn: each y depends on the two y before it and on the
// previous u, matching the delays in kNarx. It starts from zeros, so y[0] = 3.0 and, with u[0] =
// 0.5, y[1] = 1.5 + 0.8 tanh(0.5) + 3.0, about 4.87.
struct Series {
  std::vector<double> u, y;  // kHistory + kSteps + the forecast's rows
  explicit Series(int64_t rows) {
    double y1 = 0.0, y2 = 0.0;
    for (int64_t t = 0; t < rows; ++t) {
      const double time = static_cast<double>(t);
      u.push_back(std::sin(0.3 * time) + 0.5 * std::cos(1.7 * time));
      const double u1 = t > 0 ? u[static_cast<size_t>(t - 1)] : 0.0;
      const double v = 0.5 * y1 - 0.2 * y2 + 0.8 * std::tanh(u1) + 3.0;
      y.push_back(v);
      // y2 must take the old y1 before y1 is overwritten; the comma operator guarantees that
      // order.
      y2 = y1, y1 = v;
    }
  }
  // inputData of slots [first, first + count): rows u, y per slot.
  std::vector<double> slots(int64_t first, int64_t count) const {
    std::vector<double> x;
    // Slots are interleaved, so slot t of a run starting at 0 has u at index 2t and y at 2t + 1;
    // the tests below use this to overwrite single y values. The range is not checked, so first +
    // count must stay within the rows of the series.
    for (int64_t t = first; t < first + count; ++t) x.push_back(u[t]), x.push_back(y[t]);
    return x;
  }
};

// The trained ensemble's file, written by nj_train_result_write; `fromResult` (when given)
// receives the result's own network.
std::string trainNarx(const Series& s,
                      const std::string& path,
                      int64_t members,
                      nj_train_network** fromResult = nullptr) {
  nj_train_network* net = nj_train_network_from_json(kNarx);
  const std::vector<double> x = s.slots(0, kHistory + kSteps);
  // Targets start after the history: the target of step 0 is y[2], which also stands in input slot
  // 2, where step 1 reads it at delay 1.
  const std::vector<double> t(s.y.begin() + kHistory, s.y.begin() + kHistory + kSteps);
  nj_train_data* d =
      nj_train_data_new(1, kSteps, x.data(), 2 * (kHistory + kSteps), t.data(), kSteps);
  nj_train_settings* settings = nj_train_settings_new();
  nj_train_settings_set_number(settings, "epochs", 15);
  nj_train_settings_set_number(settings, "ensemble", static_cast<double>(members));
  nj_train_result* r = nj_train(net, d, settings, nullptr, nullptr, nullptr);
  EXPECT_NE(r, nullptr) << lastMessage();
  EXPECT_EQ(nj_train_result_write(r, path.c_str()), NJ_OK) << lastMessage();
  // Taken before the result is freed; the caller then owns this network and frees it separately.
  if (fromResult) *fromResult = nj_train_result_network(r);
  nj_train_result_free(r);
  nj_train_settings_free(settings);
  nj_train_data_free(d);
  nj_train_network_free(net);
  // The text is read back from disk, so tests that parse it use what was really written.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file with only member k's parameters.
nj_train_network* memberOf(const std::string& trained, int64_t k) {
  nlohmann::json j = nlohmann::json::parse(trained);
  // For an ensemble, "params" is an array with one element per member. The chosen element is
  // copied first because it lives inside the array being replaced; round brackets copy it, where
  // braces could wrap it in a new array.
  j["params"] = nlohmann::json(j["params"][static_cast<size_t>(k)]);
  return nj_train_network_from_json(j.dump().c_str());
}

// Compares one closed-loop call on the three-member ensemble with loops closed by hand, one for
// each member, and then checks that the result differs from a plain open-loop run.
TEST(Predict, AClosedLoopIsTheOpenLoopFedItsOwnOutputsStepByStep) {
  const Folder f;
  const Series s(kHistory + kSteps);
  const std::string trained = trainNarx(s, f / "narx.json", 3);
  nj_train_network* net = nj_train_network_from_json(trained.c_str());
  ASSERT_NE(net, nullptr);
  nj_predict_options closed = nj_default_predict_options();
  closed.closed_loop = 1;
  closed.feedback = "y";
  std::vector<double> x = s.slots(0, kHistory + kSteps);
  // The y values at indices 5, 7, up to 143 become NaN. Those at 1 and 3, the history, stay,
  // because the first two steps need them.
  for (int64_t t = kHistory; t < kHistory + kSteps; ++t) x[2 * t + 1] = kNaN;  // not read
  const Predicted loop = predict(net, 1, kSteps, x, closed);
  ASSERT_EQ(loop.columns, kSteps);

  // Each member by hand: open loop on the data whose y rows after the history hold that
  // member's own earlier outputs, one step at a time.
  std::vector<std::vector<double>> each;
  for (int64_t k = 0; k < 3; ++k) {
    nj_train_network* member = memberOf(trained, k);
    std::vector<double> fed = s.slots(0, kHistory + kSteps), outputs;
    for (int64_t t = 0; t < kSteps; ++t) {
      // The whole 70-step run is repeated for each t, but only output t is kept: its delayed y
      // slots already hold this member's outputs or the history, while later steps still see
      // measured values.
      const Predicted open = predict(member, 1, kSteps, fed, nj_default_predict_options());
      outputs.push_back(open.outputs[static_cast<size_t>(t)]);
      // Output t goes into y's slot kHistory + t, so output 0 lands at index 5. Step t + 1 reads
      // it at delay 1 and step t + 2 at delay 2, so it must be stored before the next pass.
      fed[static_cast<size_t>(2 * (kHistory + t) + 1)] = outputs.back();
    }
    each.push_back(outputs);
    nj_train_network_free(member);
  }
  for (int64_t t = 0; t < kSteps; ++t) {
    // The mean is taken across finished loops. Each member feeds back its own output, not the
    // ensemble's mean, and as the network is nonlinear the two would give different results.
    const double mean = (each[0][t] + each[1][t] + each[2][t]) / 3.0;
    double var = 0.0;
    for (int k = 0; k < 3; ++k) var += (each[k][t] - mean) * (each[k][t] - mean);
    EXPECT_NEAR(loop.outputs[t], mean, 1e-12 * std::abs(mean)) << "step " << t;
    // The spread divides by the 3 members, not by 2, so it is the population standard deviation.
    // The tolerance scales with the mean to allow for rounding between the two ways of computing.
    EXPECT_NEAR(loop.spread[t], std::sqrt(var / 3.0), 1e-12 * std::abs(mean)) << "step " << t;
  }
  // The loop really is closed: the outputs drift from the open loop's.
  const Predicted open =
      predict(net, 1, kSteps, s.slots(0, kHistory + kSteps), nj_default_predict_options());
  EXPECT_NE(open.outputs, loop.outputs);
  nj_train_network_free(net);
}

TEST(Predict, AForecastIsTheCommands) {
  const Folder f;
  constexpr int64_t kHorizon = 9;
  // The series has 2 + 70 + 9 = 81 rows, but trainNarx uses the first 72, so the forecast period
  // plays no part in training.
  const Series s(kHistory + kSteps + kHorizon);
  trainNarx(s, f / "narx.json", 2);
  nj_train_network* net = nj_train_network_from_file((f / "narx.json").c_str());
  ASSERT_NE(net, nullptr) << lastMessage();
  nj_predict_options o = nj_default_predict_options();
  o.closed_loop = 1;
  o.feedback = "y";
  o.horizon = kHorizon;
  std::vector<double> x = s.slots(0, kHistory + kSteps + kHorizon);
  // Future y is unknown to a forecast, so indices 145 to 161 become NaN; future u stays, since it
  // is not fed back and must be supplied.
  for (int64_t h = 0; h < kHorizon; ++h) x[2 * (kHistory + kSteps + h) + 1] = kNaN;
  const Predicted forecast = predict(net, 1, kSteps, x, o);
  // With a horizon set, the result holds the forecast steps only, not the 70 steps before them.
  ASSERT_EQ(forecast.columns, kHorizon);

  // The command on the same series: the history's rows, then the forecast's inputs.
  std::ofstream csv(f / "series.csv");
  csv << "u,y\n";
  // 17 significant digits restore a double exactly, so the command starts from the same values and
  // the results can be compared with EXPECT_EQ.
  csv.precision(17);
  for (int64_t t = 0; t < kHistory + kSteps + kHorizon; ++t) {
    csv << s.u[t] << ",";
    // The last nine rows leave y empty, the file's counterpart of the NaN values in x.
    if (t < kHistory + kSteps) csv << s.y[t];
    csv << "\n";
  }
  // Closing flushes the file before another process reads it.
  csv.close();
  ASSERT_EQ(run(std::string(NETJAC_EXECUTABLE) + " simulate " + (f / "narx.json") + " --data " +
                (f / "series.csv") + " --feedback y --closed-loop --horizon " +
                std::to_string(kHorizon) + " --outputs " + (f / "forecast.csv") + " --spread -q"),
            0);
  const auto command = csvColumns(f / "forecast.csv", {"y", "y_sd"});
  EXPECT_EQ(forecast.outputs, command[0]);
  EXPECT_EQ(forecast.spread, command[1]);

  // Its intervals are the command's --interval, bit for bit.
  const double levels[] = {80, 95};
  // The options hold a pointer to levels, so the array must live until the call. The order of the
  // levels sets the index for the bounds: 0 is 80 and 1 is 95.
  o.num_intervals = 2;
  o.intervals = levels;
  nj_train_data* whole =
      nj_train_data_new(1, kSteps, x.data(), static_cast<int64_t>(x.size()), nullptr, 0);
  nj_prediction* bounded = nj_predict(net, whole, &o);
  nj_train_data_free(whole);
  ASSERT_NE(bounded, nullptr) << lastMessage();
  ASSERT_EQ(
      run(std::string(NETJAC_EXECUTABLE) + " simulate " + (f / "narx.json") + " --data " +
          (f / "series.csv") + " --feedback y --closed-loop --horizon " + std::to_string(kHorizon) +
          " --interval 80,95 --outputs " + (f / "bounds.csv") + " -q"),
      0);
  // One lower and one upper bound, from different levels, check both sides and both indices.
  const auto bounds = csvColumns(f / "bounds.csv", {"y_lower_80", "y_upper_95"});
  EXPECT_EQ(std::vector<double>(nj_prediction_lower(bounded, 0),
                                nj_prediction_lower(bounded, 0) + kHorizon),
            bounds[0]);
  EXPECT_EQ(std::vector<double>(nj_prediction_upper(bounded, 1),
                                nj_prediction_upper(bounded, 1) + kHorizon),
            bounds[1]);
  EXPECT_EQ(nj_prediction_lower(bounded, 2), nullptr);
  nj_prediction_free(bounded);
  // Dropped again so that the refusal below concerns only the missing input rows.
  o.num_intervals = 0;

  // The history alone is enough when every input with rows is fed back: here u is not.
  const std::vector<double> history(x.begin(), x.begin() + 2 * (kHistory + kSteps));
  nj_train_data* d =
      nj_train_data_new(1, kSteps, history.data(), 2 * (kHistory + kSteps), nullptr, 0);
  EXPECT_EQ(nj_predict(net, d, &o), nullptr);
  EXPECT_EQ(lastId(), "netjac:data");
  EXPECT_NE(lastMessage().find("the history, then the inputs of the forecast steps"),
            std::string::npos)
      << lastMessage();
  nj_train_data_free(d);
  nj_train_network_free(net);
}

// A file trained by the command on the changes of a trending series (--difference 1) forecasts
// from a history in levels: nj_predict gives the command's forecast and bounds bit for bit, and
// refuses an open loop, which would read levels as changes.
TEST(Predict, AForecastOfChangesIsTheCommands) {
  const Folder f;
  constexpr int64_t kRows = 80, kHorizon = 6;
  std::ofstream csv(f / "trend.csv");
  csv << "y\n";
  csv.precision(17);
  std::vector<double> y;
  for (int64_t t = 0; t < kRows; ++t) {
    // A slope of 0.4 per row with a sine on top: the level keeps rising while the changes stay in
    // a fixed range.
    y.push_back(0.4 * static_cast<double>(t) + std::sin(0.9 * static_cast<double>(t)));
    csv << y.back() << "\n";
  }
  csv.close();
  // The stream is a temporary, closed at the end of this statement and so before the command reads
  // the file.
  std::ofstream(f / "ar.json") << R"({"inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "h", "delays": [1, 2]}, {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o"}]})";
  const std::string command = NETJAC_EXECUTABLE;
  ASSERT_EQ(run(command + " train " + (f / "ar.json") + " --data " + (f / "trend.csv") +
                " --feedback y --difference 1 --epochs 20 -q --save " + (f / "t.json")),
            0);
  ASSERT_EQ(run(command + " simulate " + (f / "t.json") + " --data " + (f / "trend.csv") +
                " --closed-loop --horizon " + std::to_string(kHorizon) +
                " --interval 80 --outputs " + (f / "forecast.csv") + " -q"),
            0);
  nj_train_network* net = nj_train_network_from_file((f / "t.json").c_str());
  ASSERT_NE(net, nullptr) << lastMessage();
  nj_predict_options o = nj_default_predict_options();
  // Training named y as the feedback; here neither the simulate command nor these options name it
  // again.
  o.closed_loop = 1;
  o.horizon = kHorizon;
  const double level = 80;
  o.num_intervals = 1;
  o.intervals = &level;
  // The history: y's 80 rows, the first two the delay slots.
  nj_train_data* d = nj_train_data_new(1, kRows - 2, y.data(), kRows, nullptr, 0);
  nj_prediction* p = nj_predict(net, d, &o);
  ASSERT_NE(p, nullptr) << lastId() << ": " << lastMessage();
  const auto want = csvColumns(f / "forecast.csv", {"y", "y_lower_80"});
  EXPECT_EQ(std::vector<double>(nj_prediction_outputs(p), nj_prediction_outputs(p) + kHorizon),
            want[0]);
  EXPECT_EQ(std::vector<double>(nj_prediction_lower(p, 0), nj_prediction_lower(p, 0) + kHorizon),
            want[1]);
  // The sixth forecast row stands for t = 85, where the series itself would be 34 + sin(76.5),
  // about 34.9, against about 32.5 at t = 79.
  EXPECT_GT(want[0].back(), y.back());  // the trend goes on past the history's range
  nj_prediction_free(p);
  // Null options mean the defaults, an open loop. The same data has just been accepted in closed
  // loop, so only the mode can cause the refusal.
  EXPECT_EQ(nj_predict(net, d, nullptr), nullptr);
  EXPECT_EQ(lastId(), "netjac:data");
  EXPECT_NE(lastMessage().find("it predicts forecasts only"), std::string::npos) << lastMessage();
  nj_train_data_free(d);
  nj_train_network_free(net);
}

TEST(Predict, ResultsFilesAndRefusals) {
  const Folder f;
  const Series s(kHistory + kSteps);
  nj_train_network* fromResult = nullptr;
  const std::string trained = trainNarx(s, f / "narx.json", 1, &fromResult);
  nj_train_network* net = nj_train_network_from_json(trained.c_str());
  const std::vector<double> x = s.slots(0, kHistory + kSteps);
  nj_train_data* data = nj_train_data_new(1, kSteps, x.data(), 2 * (kHistory + kSteps), nullptr, 0);
  nj_train_data* shortData =
      nj_train_data_new(1, kSteps, x.data(), 2 * (kHistory + kSteps) - 1, nullptr, 0);
  std::vector<double> unknown = x;
  // Index 4 is the first value of slot 2, which the message counts from one as row 1, column 3.
  // Step 1 reads it at delay 1.
  unknown[2 * kHistory] = kNaN;  // u at the first step, which the run reads
  nj_train_data* nan =
      nj_train_data_new(1, kSteps, unknown.data(), 2 * (kHistory + kSteps), nullptr, 0);
  nj_train_network* definition = nj_train_network_from_json(kNarx);
  nj_predict_options closed = nj_default_predict_options();
  closed.closed_loop = 1;
  nj_predict_options unknownInput = closed;
  unknownInput.feedback = "z";
  nj_predict_options openHorizon = nj_default_predict_options();
  openHorizon.horizon = 3;
  nj_predict_options small = nj_default_predict_options();
  // Too small even for the size field itself, which takes eight bytes.
  small.size = 4;
  // One refused call: `id` must match exactly, while `words` need only occur in the message. Most
  // cases start from the valid net and data and spoil one thing; null options stand for the
  // defaults.
  struct Case {
    const nj_train_network* net;
    const nj_train_data* data;
    const nj_predict_options* options;
    const char* id;
    const char* words;
  } cases[] = {
      {definition, data, nullptr, "netjac:definition", "need a trained network file"},
      {net,
       shortData,
       nullptr,
       "netjac:data",
       "inputData holds 143 values; the network reads 2 x 72"},
      {net, nan, nullptr, "netjac:data", "row 1, column 3"},
      {net, data, &closed, "netjac:feedback", "name the input"},
      {net,
       data,
       &unknownInput,
       "netjac:feedback",
       "no input \"z\" to feed back (its inputs: u, y)"},
      {net, data, &openHorizon, "netjac:feedback", "runs in closed loop"},
      {net, data, &small, "netjac:options", "nj_predict_options.size is 4"},
      {net, nullptr, nullptr, "netjac:host", "NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nj_predict(c.net, c.data, c.options), nullptr) << c.words;
    // Read straight after the refused call, before another library call can replace the error.
    EXPECT_EQ(lastId(), c.id) << c.words;
    EXPECT_NE(lastMessage().find(c.words), std::string::npos) << lastMessage();
  }
  EXPECT_EQ(nj_train_network_from_file((f / "none.json").c_str()), nullptr);
  EXPECT_EQ(lastId(), "netjac:file");
  // The folder exists but is a directory, so this reaches a different refusal from the missing
  // file above.
  EXPECT_EQ(nj_train_network_from_file(f.path.c_str()), nullptr);
  EXPECT_NE(lastMessage().find("not a regular file"), std::string::npos) << lastMessage();

  // A result predicts as the file it writes; options cut after any field keep the defaults
  // past the cut, as a caller built against an older header has them.
  nj_train_network* fromFile = nj_train_network_from_file((f / "narx.json").c_str());
  const Predicted want = predict(fromFile, 1, kSteps, x, nj_default_predict_options());
  // With a single member the mean is that member's own output, so the spread is exactly 0.
  EXPECT_EQ(want.spread, std::vector<double>(kSteps, 0.0));
  ASSERT_NE(fromResult, nullptr) << lastMessage();
  EXPECT_EQ(predict(fromResult, 1, kSteps, x, nj_default_predict_options()).outputs, want.outputs);
  nj_train_network_free(fromResult);
  // These values ask for the same open-loop prediction as the defaults, so want.outputs holds
  // wherever the structure is cut.
  nj_predict_options set = nj_default_predict_options();
  set.closed_loop = 0;
  set.threads = 1;
  for (int64_t size = 8; size <= static_cast<int64_t>(sizeof set); size += 8) {
    // The buffer is exactly as long as the declared size, so a read past the cut would leave the
    // allocation, where a memory checker can see it.
    std::vector<unsigned char> buffer(static_cast<size_t>(size));
    std::memcpy(buffer.data(), &set, static_cast<size_t>(size));
    // Overwrites the leading size field with the cut length: at 8 the buffer holds nothing but the
    // size, at 16 also the next eight bytes of `set`.
    std::memcpy(buffer.data(), &size, sizeof size);
    nj_prediction* p =
        nj_predict(fromFile, data, reinterpret_cast<const nj_predict_options*>(buffer.data()));
    ASSERT_NE(p, nullptr) << size << ": " << lastMessage();
    EXPECT_EQ(std::vector<double>(nj_prediction_outputs(p), nj_prediction_outputs(p) + kSteps),
              want.outputs);
    nj_prediction_free(p);
  }
  // Two structures in a row stand in for a longer future one. Initialising accepts the doubled
  // size and records it, and only nj_predict refuses it.
  nj_predict_options newer[2];
  EXPECT_EQ(nj_init_predict_options(newer, sizeof newer), NJ_OK);
  EXPECT_EQ(newer[0].size, static_cast<int64_t>(sizeof newer));
  EXPECT_EQ(nj_predict(fromFile, data, newer), nullptr);
  EXPECT_NE(lastMessage().find("newer netjac header"), std::string::npos) << lastMessage();

  nj_train_network_free(fromFile);
  nj_train_network_free(definition);
  nj_train_data_free(nan);
  nj_train_data_free(shortData);
  nj_train_data_free(data);
  nj_train_network_free(net);
}

}  // namespace

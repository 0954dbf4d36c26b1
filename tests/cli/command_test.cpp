// The netjac command as a person runs it, in-process: the demo converges, eval reproduces what
// train reported from the saved file, outputs match plain formulas, and every bad argument or
// file gives one line, a non-zero exit status and no half-written file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "commands.h"
#include "csv.h"
#include "dataset.h"

namespace netjac::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome r;
  r.status = runNetjac(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

class ToolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps builds that test at the same time apart.
    dir = fs::path(::testing::TempDir()) /
          ("netjac_cli_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name)) << content;
    return path(name);
  }
  // The demo's network and data as files.
  void demoFiles() {
    const Outcome net = run({"demo", "--print-network"});
    ASSERT_EQ(net.status, 0) << net.err;
    write("net.json", net.out);
    const Outcome data = run({"demo", "--write-data", path("data.csv"), "-q"});
    ASSERT_EQ(data.status, 0) << data.err;
  }

  fs::path dir;
};

TEST_F(ToolCli, DemoTrainingFallsByOrdersOfMagnitude) {
  for (const char* variant : {"", "--narx"}) {
    std::vector<std::string> args = {"demo", "--json"};
    if (*variant) args.push_back(variant);
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = jsonLines(r.out);
    ASSERT_GE(lines.size(), 3u);
    const json& result = lines.back();
    EXPECT_EQ(result["result"], "trained");
    const double first = lines.front()["train"], last = result["mse"]["train"];
    EXPECT_LT(last, first * 1e-4) << variant << ": from " << first << " to " << last;
    EXPECT_LT(result["mse"]["test"].get<double>(), first * 1e-3) << variant;
    // One progress object per epoch, epochs counted from 0.
    for (size_t k = 0; k + 1 < lines.size(); ++k) EXPECT_EQ(lines[k]["epoch"], k);
  }
}

TEST_F(ToolCli, EvalOfTheSavedNetworkReproducesTheReportedPerformance) {
  demoFiles();
  const Outcome t = run({"train",
                         path("net.json"),
                         "--data",
                         path("data.csv"),
                         "--layout",
                         "series",
                         "--epochs",
                         "15",
                         "--json",
                         "--save",
                         path("trained.json"),
                         "--plot",
                         path("plot.svg")});
  ASSERT_EQ(t.status, 0) << t.err;
  const json reported = jsonLines(t.out).back()["mse"];
  // The layout and split come back from the trained file.
  const Outcome e = run({"eval", path("trained.json"), "--data", path("data.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  const json evaluated = json::parse(e.out)["mse"];
  for (const char* set : {"train", "validation", "test"})
    EXPECT_NEAR(evaluated[set].get<double>(),
                reported[set].get<double>(),
                1e-12 * reported[set].get<double>())
        << set;
  const json numbers = json::parse(e.out);
  EXPECT_EQ(numbers["je"].size(), 41u);
  EXPECT_EQ(numbers["jj"].size(), 41u * 41u);
  // The same parameters given to the plain definition with --params.
  const Outcome p = run({"eval",
                         path("net.json"),
                         "--params",
                         path("trained.json"),
                         "--data",
                         path("data.csv"),
                         "--layout",
                         "series",
                         "--split",
                         "0.7,0.15,0.15",
                         "--json"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NEAR(json::parse(p.out)["mse"]["train"].get<double>(),
              reported["train"].get<double>(),
              1e-12 * reported["train"].get<double>());
  std::ifstream plot(path("plot.svg"));
  std::string head;
  std::getline(plot, head);
  EXPECT_EQ(head.rfind("<svg", 0), 0u);
}

TEST_F(ToolCli, FittedStepsAreFittedOnTheDataAndSavedExplicitly) {
  // The output step is fitted on the targets at training time; eval of the saved file must
  // not fit again (on other data it would fit differently) and reproduces the result.
  write("net.json", R"({
    "inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
               {"name": "out", "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "out"}],
    "outputs": [{"layer": "out", "size": 1,
                 "steps": [{"kind": "AffineRescaleA", "fit": {"min": -1, "max": 1}}]}]
  })");
  std::string csv = "x,t\n", shifted = "x,t\n";
  for (int k = 0; k < 40; ++k) {
    const double x = -2.0 + 0.1 * k;
    csv += std::to_string(x) + "," + std::to_string(10.0 + 5.0 * std::sin(x)) + "\n";
    shifted += std::to_string(x) + "," + std::to_string(100.0 + 50.0 * std::sin(x)) + "\n";
  }
  write("data.csv", csv);
  write("shifted.csv", shifted);
  const Outcome t = run({"train",
                         path("net.json"),
                         "--data",
                         path("data.csv"),
                         "--epochs",
                         "20",
                         "--json",
                         "-o",
                         path("trained.json")});
  ASSERT_EQ(t.status, 0) << t.err;
  const double trained = jsonLines(t.out).back()["mse"]["train"];
  std::ifstream in(path("trained.json"));
  const json saved = json::parse(in);
  const json& step = saved["definition"]["outputs"][0]["steps"][0];
  EXPECT_FALSE(step.contains("fit"));
  EXPECT_TRUE(step.contains("gains"));
  const Outcome e = run({"eval", path("trained.json"), "--data", path("data.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_NEAR(json::parse(e.out)["mse"]["train"].get<double>(), trained, 1e-12 * trained);
  const Outcome other =
      run({"eval", path("trained.json"), "--data", path("shifted.csv"), "--json"});
  ASSERT_EQ(other.status, 0) << other.err;
  // Other data is held out: one set "all" of every target.
  EXPECT_GT(json::parse(other.out)["mse"]["all"].get<double>(), 100.0);
}

// A yearly-cycle series in raw units (0 to about 250) with its own past as input: trained on
// the raw targets the tanh neurons saturate and training stalls; with the default min-max
// scaling of the output the same network and start train to a fraction of that error.
TEST_F(ToolCli, OutputScalingByDefaultTrainsWhatRawUnitsStall) {
  std::string csv = "y\n";
  Random noise(3);
  for (int t = 0; t < 300; ++t) {
    const double amplitude = 120 + 60 * std::sin(2 * M_PI * t / 90);
    const double y =
        amplitude * (0.5 + 0.5 * std::sin(2 * M_PI * t / 11)) + 10 * (noise.uniform() - 0.5);
    csv += std::to_string(std::max(0.0, y)) + "\n";
  }
  write("ssn.csv", csv);
  const std::string net = R"({
    "inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "h", "size": 6, "transfer": "HyperbolicTangent"},
               {"name": "out", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "y", "to": "h", "delays": [1, 2, 3]}, {"from": "h", "to": "out"}],
    "outputs": [{"layer": "out"STEPS}]
  })";
  write("scaled.json", std::regex_replace(net, std::regex("STEPS"), ""));
  write("raw.json", std::regex_replace(net, std::regex("STEPS"), ", \"steps\": []"));
  for (const char* seed : {"1", "3"}) {
    double test[2] = {0, 0};
    for (int scaled = 0; scaled < 2; ++scaled) {
      const Outcome r = run({"train",
                             path(scaled ? "scaled.json" : "raw.json"),
                             "--data",
                             path("ssn.csv"),
                             "--feedback",
                             "y",
                             "--init-seed",
                             seed,
                             "--json",
                             "-o",
                             path("trained.json")});
      ASSERT_EQ(r.status, 0) << r.err;
      test[scaled] = jsonLines(r.out).back()["mse"]["test"];
    }
    EXPECT_GT(test[0], 4 * test[1])
        << "seed " << seed << ": raw " << test[0] << ", scaled " << test[1];
    // The scaling is saved with its fitted settings; the raw network stays without steps.
    std::ifstream in(path("trained.json"));
    const json steps = json::parse(in)["definition"]["outputs"][0]["steps"];
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]["kind"], "AffineRescaleA");
  }
  const Outcome text = run({"train",
                            path("scaled.json"),
                            "--data",
                            path("ssn.csv"),
                            "--feedback",
                            "y",
                            "--epochs",
                            "1"});
  EXPECT_NE(text.out.find("scaled to [-1, 1]"), std::string::npos) << text.out;
  const Outcome raw = run(
      {"train", path("raw.json"), "--data", path("ssn.csv"), "--feedback", "y", "--epochs", "1"});
  EXPECT_EQ(raw.out.find("scaled"), std::string::npos) << raw.out;
}

TEST_F(ToolCli, ValidationStopKeepsTheBestEpoch) {
  // With max-fail 1 the NARX demo stops at its first validation rise; the saved network is
  // the best epoch's, not the last one's, and eval of the file shows the best epoch's numbers.
  const Outcome r = run({"demo",
                         "--narx",
                         "--seed",
                         "2",
                         "--json",
                         "--max-fail",
                         "1",
                         "--epochs",
                         "300",
                         "-o",
                         path("best.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> lines = jsonLines(r.out);
  const json& result = lines.back();
  ASSERT_EQ(result["stop"], "validation");
  const size_t best = result["bestEpoch"], last = result["epochs"];
  ASSERT_LT(best, last);
  EXPECT_GE(lines[last]["validation"].get<double>(), lines[best]["validation"].get<double>());
  EXPECT_EQ(result["mse"]["train"], lines[best]["train"]);
  EXPECT_EQ(result["mse"]["validation"], lines[best]["validation"]);
  const Outcome demoData =
      run({"demo", "--narx", "--seed", "2", "--write-data", path("narx.csv"), "-q"});
  ASSERT_EQ(demoData.status, 0) << demoData.err;
  const Outcome e = run({"eval", path("best.json"), "--data", path("narx.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_NEAR(json::parse(e.out)["mse"]["validation"].get<double>(),
              lines[best]["validation"].get<double>(),
              1e-12 * lines[best]["validation"].get<double>());
}

TEST_F(ToolCli, TrainingContinuesFromASavedNetwork) {
  demoFiles();
  const std::vector<std::string> common = {
      "--data", path("data.csv"), "--layout", "series", "--json"};
  auto train = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return jsonLines(r.out);
  };
  const auto first = train({"train", path("net.json"), "--epochs", "5", "-o", path("a.json")});
  const auto again = train({"train", path("a.json"), "--epochs", "5"});
  EXPECT_NEAR(
      again.front()["train"].get<double>(), first.back()["mse"]["train"].get<double>(), 1e-12);
  EXPECT_LT(again.back()["mse"]["train"].get<double>(), again.front()["train"].get<double>());
}

TEST_F(ToolCli, OutputsFollowThePlainFormulas) {
  // y(t) = 2 x(t) + 3 x(t-1) + 1 with given weights, over two sequences of unequal length.
  write("net.json", R"({
    "inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "out", "size": 1, "transfer": "Linear", "bias": {"values": [1]}}],
    "weights": [{"from": "x", "to": "out", "kind": "DotProduct", "delays": [0, 1],
                 "values": [2, 3]}],
    "outputs": [{"layer": "out", "steps": []}]
  })");
  write("data.csv", "x\n0.5\n-1\n2\n0.25\n\n3\n-2\n");
  const Outcome r = run({"eval",
                         path("net.json"),
                         "--data",
                         path("data.csv"),
                         "--layout",
                         "series",
                         "--outputs",
                         path("out.csv"),
                         "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const CsvTable out = readCsv(path("out.csv"));
  const std::vector<double> x1 = {0.5, -1, 2, 0.25}, x2 = {3, -2};
  std::vector<double> expected;
  for (size_t t = 1; t < x1.size(); ++t) expected.push_back(2 * x1[t] + 3 * x1[t - 1] + 1);
  expected.push_back(2 * x2[1] + 3 * x2[0] + 1);
  ASSERT_EQ(out.rows, 4);
  EXPECT_EQ(out.blockStarts, (std::vector<int64_t>{0, 3}));
  for (size_t k = 0; k < expected.size(); ++k)
    EXPECT_NEAR(out.values[k], expected[k], 1e-12 * (1 + std::fabs(expected[k]))) << k;
}

TEST_F(ToolCli, StaticTwoLayerOutputsAndPerformance) {
  // y = 1.5 tanh(0.5 x - 0.2) + 0.1; targets t = 0 make perfs the plain sum of y^2.
  write("net.json", R"({
    "inputs": [{"name": "x", "size": 1}],
    "layers": [
      {"name": "h", "size": 1, "transfer": "HyperbolicTangent", "bias": {"values": [-0.2]}},
      {"name": "out", "size": 1, "transfer": "Linear", "bias": {"values": [0.1]}}
    ],
    "weights": [{"from": "x", "to": "h", "values": [0.5]},
                {"from": "h", "to": "out", "values": [1.5]}],
    "outputs": [{"layer": "out", "steps": []}]
  })");
  const std::vector<double> x = {-3, -0.5, 0, 1, 4};
  std::string csv = "x,t\n";
  for (double v : x) csv += std::to_string(v) + ",0\n";
  write("data.csv", csv);
  const Outcome r = run({"eval",
                         path("net.json"),
                         "--data",
                         path("data.csv"),
                         "--outputs",
                         path("out.csv"),
                         "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const CsvTable out = numericColumns(readText(path("out.csv")), {0});
  double sum = 0.0;
  for (size_t k = 0; k < x.size(); ++k) {
    const double y = 1.5 * std::tanh(0.5 * x[k] - 0.2) + 0.1;
    EXPECT_NEAR(out.values[k], y, 1e-12) << k;
    sum += y * y;
  }
  const json result = json::parse(r.out);
  EXPECT_NEAR(result["perfs"][0].get<double>(), sum, 1e-12 * sum);
  EXPECT_EQ(result["counts"][0], 5.0);
}

TEST_F(ToolCli, BadArgumentsAndFilesGiveOneLineAndWriteNothing) {
  demoFiles();
  write("bad_number.csv", "u,y\n0.1,0.2\n0.3,zz\n");
  write("three_columns.csv", "1,2,3\n4,5,6\n7,8,9\n");
  write("broken.json", "{\"inputs\": [");
  write("bad_kind.json", R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "out", "size": 1, "transfer": "Tanh"}],
    "weights": [{"from": "x", "to": "out"}], "outputs": [{"layer": "out"}]})");
  write("other.json", R"({"format": "netjac trained network", "params": [1, 2],
    "definition": {"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "out", "size": 1}], "weights": [{"from": "x", "to": "out"}],
    "outputs": [{"layer": "out"}]}})");
  const std::string net = path("net.json"), data = path("data.csv"), save = path("saved.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // a part of the one line
  };
  const std::vector<Case> cases = {
      {"missing network",
       {"train", path("none.json"), "--data", data},
       1,
       "none.json: cannot open the file"},
      {"missing data",
       {"train", net, "--data", path("none.csv")},
       1,
       "none.csv: cannot open the file"},
      {"malformed csv",
       {"train", net, "--data", path("bad_number.csv"), "--layout", "series"},
       1,
       "bad_number.csv:3: field 2 \"zz\" is not a number"},
      {"column count",
       {"train", net, "--data", path("three_columns.csv"), "--layout", "series"},
       1,
       "three_columns.csv: 3 columns, expected 2"},
      {"static data for a delayed network",
       {"train", net, "--data", data},
       1,
       "use the series layout"},
      {"parameters of another network",
       {"eval", net, "--params", path("other.json"), "--data", data, "--layout", "series"},
       1,
       "holds 2 parameters, the network has 41"},
      {"not json", {"train", path("broken.json"), "--data", data}, 1, "not valid JSON"},
      {"bad definition",
       {"train", path("bad_kind.json"), "--data", data},
       1,
       "layers[0].transfer: unknown transfer kind \"Tanh\""},
      {"unknown option", {"train", net, "--data", data, "--frobnicate"}, 2, "--frobnicate"},
      {"unknown command", {"fit", net}, 2, "unknown command \"fit\""},
      {"no command", {}, 2, "subcommand is required"},
      {"no data option", {"train", net}, 2, "--data is required"},
      {"bad layout", {"train", net, "--data", data, "--layout", "rows"}, 2, "--layout"},
      {"bad number", {"train", net, "--data", data, "--epochs", "ten"}, 2, "--epochs"},
      {"bad split",
       {"train", net, "--data", data, "--layout", "series", "--split", "0.9,0.9"},
       2,
       "--split: the fractions must add up to 1"},
      {"bad mu",
       {"train", net, "--data", data, "--layout", "series", "--mu", "0"},
       2,
       "--mu must be above 0"},
      {"unknown feedback input",
       {"train", net, "--data", data, "--layout", "series", "--feedback", "z"},
       2,
       "--feedback: the network has no input \"z\""},
      {"feedback at delay 0",
       {"train", net, "--data", data, "--layout", "series", "--feedback", "u"},
       2,
       "needs delays of at least 1"},
      {"quiet and json", {"demo", "-q", "--json"}, 2, "exclude each other"},
      {"unwritable save path",
       {"train",
        net,
        "--data",
        data,
        "--layout",
        "series",
        "--epochs",
        "1",
        "-q",
        "--save",
        path("no/such/dir/saved.json")},
       1,
       "cannot write the file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (!args.empty() && args[0] == "train" && c.name != std::string("unwritable save path"))
      args.insert(args.end(), {"--save", save});
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("netjac: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(save)) << c.name;
    EXPECT_FALSE(fs::exists(save + ".partial")) << c.name;
  }
}

TEST_F(ToolCli, HelpExplainsEveryCommand) {
  const Outcome top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* word : {"eval", "train", "simulate", "demo", "Exit status"})
    EXPECT_NE(top.out.find(word), std::string::npos) << word;
  for (const char* command : {"eval", "train", "simulate", "demo"}) {
    const Outcome r = run({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_NE(r.out.find(std::string("netjac ") + command), std::string::npos) << command;
  }
  const Outcome train = run({"train", "--help"});
  for (const char* word : {"--data",
                           "--layout",
                           "--feedback",
                           "--split",
                           "--epochs",
                           "--save",
                           "--plot",
                           "--json",
                           "Data layouts"})
    EXPECT_NE(train.out.find(word), std::string::npos) << word;
}

// A NARX network trained in open loop: simulate gives the open-loop MSE that eval gives, and
// in closed loop the MSE that train --closed-loop-report printed; the outputs file holds the
// closed-loop outputs, one row per time step after the history rows.
TEST_F(ToolCli, SimulateOpenAndClosedLoopAgreeWithTrainAndEval) {
  const Outcome net = run({"demo", "--narx", "--print-network"});
  ASSERT_EQ(net.status, 0) << net.err;
  write("narx.json", net.out);
  ASSERT_EQ(run({"demo", "--narx", "--write-data", path("narx.csv"), "-q"}).status, 0);
  const Outcome t = run({"train",
                         path("narx.json"),
                         "--data",
                         path("narx.csv"),
                         "--layout",
                         "series",
                         "--feedback",
                         "y",
                         "--epochs",
                         "20",
                         "--closed-loop-report",
                         "--json",
                         "--save",
                         path("trained.json")});
  ASSERT_EQ(t.status, 0) << t.err;
  const json summary = jsonLines(t.out).back();
  ASSERT_TRUE(summary.contains("closedLoopMse"));

  const Outcome e = run({"eval", path("trained.json"), "--data", path("narx.csv"), "--json"});
  const Outcome open =
      run({"simulate", path("trained.json"), "--data", path("narx.csv"), "--json"});
  const Outcome closed = run({"simulate",
                              path("trained.json"),
                              "--data",
                              path("narx.csv"),
                              "--closed-loop",
                              "--json",
                              "--outputs",
                              path("closed.csv"),
                              "--plot",
                              path("closed.svg")});
  ASSERT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(open.status, 0) << open.err;
  ASSERT_EQ(closed.status, 0) << closed.err;
  const json evaluated = json::parse(e.out), o = json::parse(open.out), c = json::parse(closed.out);
  EXPECT_EQ(o["perfs"], evaluated["perfs"]);  // the same sums, bit for bit
  EXPECT_EQ(o["counts"], evaluated["counts"]);
  for (const char* set : {"train", "validation", "test"}) {
    const double want = summary["closedLoopMse"][set].get<double>();
    EXPECT_NEAR(c["mse"][set].get<double>(), want, 1e-12 * want) << set;
  }
  EXPECT_NE(c["perfs"], o["perfs"]);
  std::ifstream file(path("closed.csv"));
  std::string line;
  int64_t rows = 0;
  while (std::getline(file, line)) rows += line.empty() ? 0 : 1;  // blank lines part sequences
  EXPECT_EQ(rows, 1 + c["numOutputs"].get<int64_t>());  // a header, then one value per row

  // A closed loop needs the fed-back input.
  write("plain.json", run({"demo", "--print-network"}).out);
  ASSERT_EQ(run({"demo", "--write-data", path("plain.csv"), "-q"}).status, 0);
  const Outcome bad = run({"simulate",
                           path("plain.json"),
                           "--data",
                           path("plain.csv"),
                           "--layout",
                           "series",
                           "--closed-loop"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--feedback"), std::string::npos) << bad.err;
  EXPECT_EQ(run({"train",
                 path("plain.json"),
                 "--data",
                 path("plain.csv"),
                 "--layout",
                 "series",
                 "--closed-loop-report"})
                .status,
            2);
}

// A network that weights its errors per sample trains with --error-weights, and the sums it
// reports are the weighted squared errors of its own outputs: sum of w (t - y)^2.
TEST_F(ToolCli, ErrorWeightsFromAFileWeightTheSums) {
  write("net.json", R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"}, {"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
    "outputs": [{"layer": "y"}],
    "errorWeights": {"layout": "shared", "perElement": false, "samples": 6, "timeSteps": 1}})");
  const std::vector<double> x = {0.1, 0.5, -0.3, 0.9, -0.8, 0.2},
                            t = {0.2, 0.4, -0.1, 0.7, -0.5, 0.3};
  const std::vector<double> w = {1, 2, 0.5, 1, 0, 3};
  std::string data = "x,t\n", weights = "# one weight per sample\n";
  for (size_t q = 0; q < x.size(); ++q) {
    data += std::to_string(x[q]) + "," + std::to_string(t[q]) + "\n";
    weights += std::to_string(w[q]) + "\n";
  }
  write("d.csv", data);
  write("w.csv", weights);
  const Outcome tr = run({"train",
                          path("net.json"),
                          "--data",
                          path("d.csv"),
                          "--error-weights",
                          path("w.csv"),
                          "--split",
                          "1,0,0",
                          "--epochs",
                          "5",
                          "--json",
                          "--save",
                          path("trained.json")});
  ASSERT_EQ(tr.status, 0) << tr.err;
  const Outcome e = run({"eval",
                         path("trained.json"),
                         "--data",
                         path("d.csv"),
                         "--error-weights",
                         path("w.csv"),
                         "--json",
                         "--outputs",
                         path("y.csv")});
  ASSERT_EQ(e.status, 0) << e.err;
  const json r = json::parse(e.out);
  EXPECT_NEAR(r["mse"]["train"].get<double>(),
              jsonLines(tr.out).back()["mse"]["train"].get<double>(),
              1e-12);
  const CsvTable y = numericColumns(readText(path("y.csv")), {0});  // the outputs, not the sets
  ASSERT_EQ(y.rows, 6);
  double sum = 0.0;
  for (size_t q = 0; q < x.size(); ++q) sum += w[q] * (t[q] - y.values[q]) * (t[q] - y.values[q]);
  EXPECT_NEAR(r["perfs"][0].get<double>(), sum, 1e-12 * sum);
  EXPECT_EQ(r["counts"][0].get<double>(), 6.0);
  // simulate weights its sums the same way.
  const Outcome s = run({"simulate",
                         path("trained.json"),
                         "--data",
                         path("d.csv"),
                         "--error-weights",
                         path("w.csv"),
                         "--json"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(json::parse(s.out)["perfs"], r["perfs"]);

  // Without the file, or with one of another shape, the command says what it needs.
  const Outcome missing = run({"eval", path("net.json"), "--data", path("d.csv")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--error-weights"), std::string::npos) << missing.err;
  write("short.csv", "1\n2\n");
  const Outcome shortFile = run(
      {"eval", path("net.json"), "--data", path("d.csv"), "--error-weights", path("short.csv")});
  EXPECT_EQ(shortFile.status, 1);
  EXPECT_NE(shortFile.err.find("6 lines"), std::string::npos) << shortFile.err;
}

}  // namespace
}  // namespace netjac::cli

// The netjac command as a person runs it, in-process: the demo converges, eval reproduces what
// train reported from the saved file, outputs match plain formulas, and every bad argument or
// file gives one line, a non-zero exit status and no half-written file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/error.h"
#include "command_folder.h"
#include "commands/commands.h"
#include "data/csv.h"
#include "data/dataset.h"
#include "data/json_file.h"
#include "json_lines.h"
#include "support/memory_limit.h"

namespace netjac::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The prefix goes into the folder name with the process id and the test's name, so a test here
// works in a folder such as netjac_cli_4711_PlotsAsSvgAndPng. Interrupted, further down, derives
// from this class and shares the prefix; the names of its tests tell its folders from these.
class CommandLine : public CommandFolder {
 protected:
  CommandLine() : CommandFolder("netjac_cli_") {}
};

// Runs both variants of the demo and measures the end of the training against its start. The first
// line of the --json output is epoch 0, so its train MSE is the yardstick: from a start of 0.5 the
// training set must end below 5e-5 and the test set below 5e-4.
TEST_F(CommandLine, DemoTrainingFallsByOrdersOfMagnitude) {
  for (const char* variant : {"", "--narx"}) {
    std::vector<std::string> args = {"demo", "--json"};
    // The empty variant stands for the plain demo and is left out of the arguments; passed on, it
    // would be an argument of its own, an empty string.
    if (*variant) args.push_back(variant);
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = jsonLines(r.out);
    // Two progress lines and the result line at least. With fewer, front() and back() could be the
    // same object, and the comparison of first with last would say nothing.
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

// Under Bayes the demo trains on every target, as a training without --split does: no
// validation or test MSE, in the progress, the summary and the saved file.
TEST_F(CommandLine, DemoUnderBayesTrainsOnEveryTarget) {
  const Outcome r = run({"demo",
                         "--regularization",
                         "bayes",
                         "--epochs",
                         "3",
                         "--json",
                         "--save",
                         path("bayes.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> lines = jsonLines(r.out);
  // One progress line and the summary at least, so that front() and back() below are two different
  // objects.
  ASSERT_GE(lines.size(), 2u);
  // The vector is const, and nlohmann's const operator[] requires that the key exists. The command
  // therefore has to write "validation": null; leaving the key out would break this check and not
  // satisfy it. The same holds for the two sets of the summary.
  EXPECT_TRUE(lines.front()["validation"].is_null());
  for (const char* set : {"validation", "test"})
    EXPECT_TRUE(lines.back()["mse"][set].is_null()) << set;
  EXPECT_TRUE(lines.back()["mse"]["train"].is_number());
  std::ifstream in(path("bayes.json"));
  // The split is saved as the fractions in force, not as the general default of 0.7, 0.15 and
  // 0.15. As eval takes the split from the file, it then sees one training set of every target.
  EXPECT_EQ(json::parse(in)["data"]["split"], json::parse("[1.0, 0.0, 0.0]"));
}

// A constant input column takes the range [v - 1, v + 1], as in every host (train/'s
// inputRange): a zero width would scale its initial weights by 1e12.
TEST_F(CommandLine, AConstantInputColumnGetsAUnitHalfWidth) {
  // The empty "steps" lists keep both sides in raw units: a list that is given, even an empty one,
  // gets no default scaling. The range saved for the input can then be compared with the data
  // file's own numbers.
  write("net.json", R"({"inputs": [{"name": "x", "size": 2, "steps": []}],
    "layers": [{"name": "y", "size": 1}], "weights": [{"from": "x", "to": "y"}],
    "outputs": [{"layer": "y", "steps": []}]})");
  // Column a is 5 in every row, the case under test; column b runs from 0 to 5 and is the ordinary
  // case beside it.
  write("data.csv", "a,b,t\n5,0,0\n5,1,1\n5,2,2\n5,3,3\n5,4,4\n5,5,5\n");
  const Outcome r = run({"train",
                         path("net.json"),
                         "--data",
                         path("data.csv"),
                         "--epochs",
                         "1",
                         "-q",
                         "--save",
                         path("trained.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(path("trained.json"));
  // Row 0 is the constant column, 5 - 1 to 5 + 1. Row 1 is the plain minimum and maximum, 0 to 5,
  // so the widening must touch the constant row alone.
  EXPECT_EQ(json::parse(in)["definition"]["inputs"][0]["range"],
            json::parse("[[4.0, 6.0], [0.0, 5.0]]"));
}

// One training is evaluated twice: from its own saved file, which brings the layout and the split
// with it, and from the plain definition with the parameters taken out of that file. Both have to
// reach the MSE that train printed, to a relative 1e-12, so neither the saved numbers nor the
// re-created sets may drift.
TEST_F(CommandLine, EvalOfTheSavedNetworkReproducesTheReportedPerformance) {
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
  // The last line of train's --json output is the summary; the lines before it are progress, one
  // per epoch.
  const json reported = jsonLines(t.out).back()["mse"];
  // The layout and split come back from the trained file.
  const Outcome e = run({"eval", path("trained.json"), "--data", path("data.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  const json evaluated = json::parse(e.out)["mse"];
  // The tolerance is scaled by the reported value because the three errors may differ by orders of
  // magnitude; a fixed 1e-12 would be strict for a large one and meaningless for a tiny one.
  for (const char* set : {"train", "validation", "test"})
    EXPECT_NEAR(evaluated[set].get<double>(),
                reported[set].get<double>(),
                1e-12 * reported[set].get<double>())
        << set;
  const json numbers = json::parse(e.out);
  // The network has 41 parameters, so je holds one entry for each and jj the full square of 41 x
  // 41 = 1681 entries, not one triangle of it.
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
  // net.json holds no data settings, which is why this call names the layout and the split itself.
  // The fractions equal those that the training above used by default; with others the training
  // set and thus its MSE would differ.
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NEAR(json::parse(p.out)["mse"]["train"].get<double>(),
              reported["train"].get<double>(),
              1e-12 * reported["train"].get<double>());
  // The first line of the file is enough to tell an SVG: rfind with position 0 matches at the
  // start alone, so a file with anything before the tag fails.
  std::ifstream plot(path("plot.svg"));
  std::string head;
  std::getline(plot, head);
  EXPECT_EQ(head.rfind("<svg", 0), 0u);
}

// Trains with an output step that is fitted, then evaluates the saved file on the training data
// and on targets ten times as large. The first must give the trained error back, the second a
// large one, which shows that the stored scaling is applied as it stands.
TEST_F(CommandLine, FittedStepsAreFittedOnTheDataAndSavedExplicitly) {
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
  // Both files have the same x from -2.0 to 1.9; only the targets differ, 10 + 5 sin(x) against
  // 100 + 50 sin(x). A step fitted anew on the second file would stretch the network's outputs by
  // ten and hide the difference.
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
  // The train MSE of the summary, kept to compare eval's result with; the tolerance below is a
  // fraction of it.
  const double trained = jsonLines(t.out).back()["mse"]["train"];
  std::ifstream in(path("trained.json"));
  const json saved = json::parse(in);
  const json& step = saved["definition"]["outputs"][0]["steps"][0];
  // The request to fit is replaced in the saved definition by its outcome: "fit" is gone and
  // "gains" is there. This is what lets eval build the network without looking at the targets.
  EXPECT_FALSE(step.contains("fit"));
  EXPECT_TRUE(step.contains("gains"));
  const Outcome e = run({"eval", path("trained.json"), "--data", path("data.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_NEAR(json::parse(e.out)["mse"]["train"].get<double>(), trained, 1e-12 * trained);
  // The network still answers near 10 + 5 sin(x) while the targets are 100 + 50 sin(x). The gap is
  // 90 + 45 sin(x), at least 45, so the squared error is about 2000 or more at each row and clears
  // the bound of 100 below by far.
  const Outcome other =
      run({"eval", path("trained.json"), "--data", path("shifted.csv"), "--json"});
  ASSERT_EQ(other.status, 0) << other.err;
  // Other data is held out: one set "all" of every target.
  EXPECT_GT(json::parse(other.out)["mse"]["all"].get<double>(), 100.0);
}

// A yearly-cycle series in raw units (0 to about 250) with its own past as input: trained on
// the raw targets the tanh neurons saturate and training stalls; with the default min-max
// scaling of the output the same network and start train to a fraction of that error.
TEST_F(CommandLine, OutputScalingByDefaultTrainsWhatRawUnitsStall) {
  // One column only: with --feedback y it is the target and, delayed by 1 to 3 steps, the input as
  // well.
  std::string csv = "y\n";
  // A fixed seed gives the same series on each run, so the ratio of the errors asserted below does
  // not vary from run to run.
  train::Random noise(3);
  for (int t = 0; t < 300; ++t) {
    // The amplitude swings between 60 and 180 over 90 steps. It multiplies a cycle of 11 steps
    // that lies in [0, 1], and the noise adds at most 5 either way; where the cycle is near 0 the
    // sum can fall below zero, and the max in the row written cuts it there.
    const double amplitude = 120 + 60 * std::sin(2 * M_PI * t / 90);
    const double y =
        amplitude * (0.5 + 0.5 * std::sin(2 * M_PI * t / 11)) + 10 * (noise.uniform() - 0.5);
    csv += std::to_string(std::max(0.0, y)) + "\n";
  }
  write("ssn.csv", csv);
  // STEPS marks where the output's "steps" field may go. The two network files made from this text
  // are equal in everything else, so a difference in training comes from the scaling.
  const std::string net = R"({
    "inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "h", "size": 6, "transfer": "HyperbolicTangent"},
               {"name": "out", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "y", "to": "h", "delays": [1, 2, 3]}, {"from": "h", "to": "out"}],
    "outputs": [{"layer": "out"STEPS}]
  })";
  // The position is taken once from the constant text, and both replacements work on copies of it,
  // so neither shifts the other. Without the field the default scaling applies; with an empty list
  // the output stays in raw units.
  const size_t at = net.find("STEPS");
  write("scaled.json", std::string(net).replace(at, 5, ""));
  write("raw.json", std::string(net).replace(at, 5, ", \"steps\": []"));
  // Two starts, so that the result does not hang on one lucky or unlucky draw of the initial
  // weights.
  for (const char* seed : {"1", "3"}) {
    double test[2] = {0, 0};
    // The raw network runs first and the scaled one second, both saving to trained.json. The order
    // matters: after the loop the file holds the scaled network, and the checks of its saved steps
    // below rely on that.
    for (int scaled = 0; scaled < 2; ++scaled) {
      const Outcome r = run({"train",
                             path(scaled ? "scaled.json" : "raw.json"),
                             "--data",
                             path("ssn.csv"),
                             "--feedback",
                             "y",
                             "--init-seed",
                             seed,
                             "--split-mode",  // test columns between training ones
                             "random",
                             "--regularization",  // early stopping, not the series default
                             "none",
                             "--json",
                             "-o",
                             path("trained.json")});
      ASSERT_EQ(r.status, 0) << r.err;
      test[scaled] = jsonLines(r.out).back()["mse"]["test"];
    }
    // Both test errors are in the target's own units, or the ratio would mean nothing: scaling the
    // output for training must not change the unit in which the MSE is reported.
    EXPECT_GT(test[0], 4 * test[1])
        << "seed " << seed << ": raw " << test[0] << ", scaled " << test[1];
    // The scaling is saved with its fitted settings; the raw network stays without steps.
    std::ifstream in(path("trained.json"));
    const json steps = json::parse(in)["definition"]["outputs"][0]["steps"];
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]["kind"], "AffineRescaleA");
  }
  // Without --json and -q the command prints text for a person, and there it has to say that it
  // scaled the data. The raw network, run the same way next, must not mention any scaling.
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

// Follows one early-stopped run through three places: the progress lines, the summary and an eval
// of the saved file. Progress line k belongs to epoch k, so the epochs named in the summary serve
// directly as indices into the lines.
TEST_F(CommandLine, ValidationStopKeepsTheBestEpoch) {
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
  // An ASSERT, because the comparisons below make sense only if validation ended the run; 300
  // epochs leave room for that, and a stop for another reason should show up here and not as a
  // puzzling number later.
  ASSERT_EQ(result["stop"], "validation");
  // With max-fail 1 the last epoch is one whose validation error did not improve, so it lies after
  // the best one. If best equalled last, saving the last parameters by mistake would pass
  // unnoticed.
  const size_t best = result["bestEpoch"], last = result["epochs"];
  ASSERT_LT(best, last);
  EXPECT_GE(lines[last]["validation"].get<double>(), lines[best]["validation"].get<double>());
  // Exact equality is right here: the summary has to repeat the numbers of the best epoch's line,
  // not compute them in another way.
  EXPECT_EQ(result["mse"]["train"], lines[best]["train"]);
  EXPECT_EQ(result["mse"]["validation"], lines[best]["validation"]);
  // The same --narx and --seed 2 write out the data that the training above used, so the saved
  // network can be evaluated on it from a file.
  const Outcome demoData =
      run({"demo", "--narx", "--seed", "2", "--write-data", path("narx.csv"), "-q"});
  ASSERT_EQ(demoData.status, 0) << demoData.err;
  const Outcome e = run({"eval", path("best.json"), "--data", path("narx.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_NEAR(json::parse(e.out)["mse"]["validation"].get<double>(),
              lines[best]["validation"].get<double>(),
              1e-12 * lines[best]["validation"].get<double>());
}

// Trains for 5 epochs, then starts a second training from the saved file. Its epoch 0 has to show
// the error at which the first one ended; initial weights drawn anew, or a different split, would
// give another number.
TEST_F(CommandLine, TrainingContinuesFromASavedNetwork) {
  demoFiles();
  const std::vector<std::string> common = {
      "--data", path("data.csv"), "--layout", "series", "--json"};
  // Appends the shared options, runs the command and returns its JSON lines. The status is checked
  // with EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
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
  // Continuing also has to improve: equality at epoch 0 alone would hold for a command that loaded
  // the parameters and then did nothing.
  EXPECT_LT(again.back()["mse"]["train"].get<double>(), again.front()["train"].get<double>());
}

TEST_F(CommandLine, OutputsFollowThePlainFormulas) {
  // y(t) = 2 x(t) + 3 x(t-1) + 1 with given weights, over two sequences of unequal length.
  write("net.json", R"({
    "inputs": [{"name": "x", "size": 1, "steps": []}],
    "layers": [{"name": "out", "size": 1, "transfer": "Linear", "bias": {"values": [1]}}],
    "weights": [{"from": "x", "to": "out", "kind": "DotProduct", "delays": [0, 1],
                 "values": [2, 3]}],
    "outputs": [{"layer": "out", "steps": []}]
  })");
  // The blank line ends the first sequence. There is no target column either: outputs can be
  // computed from inputs alone.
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
  // With -q a successful run prints nothing, although it wrote the outputs file.
  EXPECT_EQ(r.out, "");
  const CsvTable out = readCsv(path("out.csv"));
  // The delay of one step uses up the first row of each sequence, which leaves 3 + 1 outputs. By
  // hand: 2(-1) + 3(0.5) + 1 = 0.5, then 2, 7.5, and 2(-2) + 3(3) + 1 = 6 for the second sequence.
  const std::vector<double> x1 = {0.5, -1, 2, 0.25}, x2 = {3, -2};
  std::vector<double> expected;
  for (size_t t = 1; t < x1.size(); ++t) expected.push_back(2 * x1[t] + 3 * x1[t - 1] + 1);
  // The second sequence starts with a history of its own. Were the last value of the first one,
  // 0.25, taken as the past of 3, there would be a fifth output.
  expected.push_back(2 * x2[1] + 3 * x2[0] + 1);
  ASSERT_EQ(out.rows, 4);
  // The outputs file is parted like the data: the second sequence begins at output row 3, and the
  // blank line between the two is not counted as a row.
  EXPECT_EQ(out.blockStarts, (std::vector<int64_t>{0, 3}));
  for (size_t k = 0; k < expected.size(); ++k)
    EXPECT_NEAR(out.values[k], expected[k], 1e-12 * (1 + std::fabs(expected[k]))) << k;
}

// Fixes every weight and bias in the definition, so the outputs and the performance can be worked
// out from the formula without any training. At x = 0, for example, y = 1.5 tanh(-0.2) + 0.1,
// about -0.196.
TEST_F(CommandLine, StaticTwoLayerOutputsAndPerformance) {
  // y = 1.5 tanh(0.5 x - 0.2) + 0.1; targets t = 0 make perfs the plain sum of y^2.
  write("net.json", R"({
    "inputs": [{"name": "x", "size": 1, "steps": []}],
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
  // Takes the first column alone, the network's output, whatever else the file lists beside it.
  const CsvTable out = numericColumns(readText(path("out.csv")), {0});
  double sum = 0.0;
  for (size_t k = 0; k < x.size(); ++k) {
    const double y = 1.5 * std::tanh(0.5 * x[k] - 0.2) + 0.1;
    EXPECT_NEAR(out.values[k], y, 1e-12) << k;
    sum += y * y;
  }
  const json result = json::parse(r.out);
  // perfs is a sum of squared errors and not a mean: with targets of 0 it is the sum of y^2 over
  // the 5 rows, and counts holds the 5 by which a mean would divide. The untrained network has one
  // set, hence index 0.
  EXPECT_NEAR(result["perfs"][0].get<double>(), sum, 1e-12 * sum);
  EXPECT_EQ(result["counts"][0], 5.0);
}

// A table of calls that must fail, each with its exit status and a part of its message. Status 1
// goes with files that cannot be read or do not fit, status 2 with a command line that is wrong in
// itself. A new case belongs in the table; the loop at the end checks the form of the message and
// the absence of output files.
TEST_F(CommandLine, BadArgumentsAndFilesGiveOneLineAndWriteNothing) {
  demoFiles();
  write("bad_number.csv", "u,y\n0.1,0.2\n0.3,zz\n");
  write("three_columns.csv", "1,2,3\n4,5,6\n7,8,9\n");
  write("broken.json", "{\"inputs\": [");
  write("bad_kind.json", R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "out", "size": 1, "transfer": "Tanh"}],
    "weights": [{"from": "x", "to": "out"}], "outputs": [{"layer": "out"}]})");
  // A trained file that is consistent in itself: one weight and one bias make its 2 parameters.
  // The case that uses it can therefore fail only when those 2 are given to the network of 41.
  write("other.json", R"({"format": "netjac trained network", "params": [1, 2],
    "definition": {"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "out", "size": 1}], "weights": [{"from": "x", "to": "out"}],
    "outputs": [{"layer": "out"}]}})");
  // One path for all cases that save. No case may create it, so whatever a single case leaves
  // behind is caught by the checks of that case.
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
      {"bad split mode",
       {"train", net, "--data", data, "--layout", "series", "--split-mode", "blocks"},
       2,
       "--split-mode must be block, interleaved or random, not \"blocks\""},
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
       2,
       "no/such/dir does not exist"},
  };
  // Goes through the table and checks five things per case: the status, the "netjac: " at the very
  // start of the error text, exactly one line, the expected part of the message, and that no file
  // was left.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Each train case gets a --save so that the check for a leftover file means something, even
    // when the mistake is found late. The case of the unwritable path brings its own --save. The
    // name is compared with a std::string, hence by its characters and not by its address.
    if (!args.empty() && args[0] == "train" && c.name != std::string("unwritable save path"))
      args.insert(args.end(), {"--save", save});
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("netjac: ", 0), 0u) << c.name << ": " << r.err;
    // One newline exactly: a second one would mean a usage text or a second message after the
    // first, none at all a line that was not ended.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(save)) << c.name;
    // Neither the file itself nor a begun one beside it under the name with .partial added.
    EXPECT_FALSE(fs::exists(save + ".partial")) << c.name;
  }
}

// Checks the help of the command and of four subcommands by words that have to appear. Asking for
// help is not an error: the status is 0 and the text goes to the standard output.
TEST_F(CommandLine, HelpExplainsEveryCommand) {
  const Outcome top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* word : {"eval", "train", "simulate", "demo", "Exit status"})
    EXPECT_NE(top.out.find(word), std::string::npos) << word;
  for (const char* command : {"eval", "train", "simulate", "demo"}) {
    const Outcome r = run({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    // The usage has to name the subcommand together with the program, as in "netjac train", so
    // that a reader can copy the line.
    EXPECT_NE(r.out.find(std::string("netjac ") + command), std::string::npos) << command;
    // Every option is shown by the name it is given by (no "{false}" of a negated flag).
    EXPECT_EQ(r.out.find("{false}"), std::string::npos) << command;
  }
  // The help of train is looked at once more for its main options and for the section on data
  // layouts, which explains what --layout chooses between.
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
TEST_F(CommandLine, SimulateOpenAndClosedLoopAgreeWithTrainAndEval) {
  const Outcome net = run({"demo", "--narx", "--print-network"});
  ASSERT_EQ(net.status, 0) << net.err;
  write("narx.json", net.out);
  ASSERT_EQ(run({"demo", "--narx", "--write-data", path("narx.csv"), "-q"}).status, 0);
  // The closed-loop report is asked for at training time, which puts closedLoopMse into the
  // summary. The feedback input is saved as well, so the simulate calls below need not repeat
  // --feedback.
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

  // Three readings of the same trained file: eval, simulate in open loop and simulate in closed
  // loop. The first two must agree exactly, the third with what train reported.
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
  // The three statuses are asserted before any output is parsed, so that a failed run shows its
  // own message and not an exception of the JSON parser.
  ASSERT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(open.status, 0) << open.err;
  ASSERT_EQ(closed.status, 0) << closed.err;
  const json evaluated = json::parse(e.out), o = json::parse(open.out), c = json::parse(closed.out);
  EXPECT_EQ(o["perfs"], evaluated["perfs"]);  // the same sums, bit for bit
  EXPECT_EQ(o["counts"], evaluated["counts"]);
  // The closed-loop error is compared per set, so the sets have to be the ones of the training: a
  // split made anew would change the three numbers even with equal outputs.
  for (const char* set : {"train", "validation", "test"}) {
    const double want = summary["closedLoopMse"][set].get<double>();
    EXPECT_NEAR(c["mse"][set].get<double>(), want, 1e-12 * want) << set;
  }
  // Guards the test itself: if --closed-loop were ignored, the sums would equal the open-loop
  // ones.
  EXPECT_NE(c["perfs"], o["perfs"]);
  std::ifstream file(path("closed.csv"));
  std::string line;
  int64_t rows = 0;
  while (std::getline(file, line)) rows += line.empty() ? 0 : 1;  // blank lines part sequences
  EXPECT_EQ(rows, 1 + c["numOutputs"].get<int64_t>());  // a header, then one value per row

  // A closed loop needs the fed-back input.
  write("plain.json", run({"demo", "--print-network"}).out);
  ASSERT_EQ(run({"demo", "--write-data", path("plain.csv"), "-q"}).status, 0);
  // A plain network file names no input that is fed back, and no --feedback is given, so there is
  // nothing to close the loop with. That is a mistake in the call, status 2, and the message has
  // to point to the missing option.
  const Outcome bad = run({"simulate",
                           path("plain.json"),
                           "--data",
                           path("plain.csv"),
                           "--layout",
                           "series",
                           "--closed-loop"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--feedback"), std::string::npos) << bad.err;
  // train refuses the same request for the same reason, also with status 2.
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
TEST_F(CommandLine, ErrorWeightsFromAFileWeightTheSums) {
  // The definition fixes the shape of the weights: one per sample, for 6 samples of 1 time step.
  // The data file below has to have as many rows and the weights file as many values.
  write("net.json", R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"}, {"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
    "outputs": [{"layer": "y"}],
    "errorWeights": {"layout": "shared", "perElement": false, "samples": 6, "timeSteps": 1}})");
  const std::vector<double> x = {0.1, 0.5, -0.3, 0.9, -0.8, 0.2},
                            t = {0.2, 0.4, -0.1, 0.7, -0.5, 0.3};
  // The weights cover the cases that matter: above 1, below 1, and a 0 that takes the fifth sample
  // out of the sum.
  const std::vector<double> w = {1, 2, 0.5, 1, 0, 3};
  // The file of weights begins with a comment line, which must not be counted as a weight.
  std::string data = "x,t\n", weights = "# one weight per sample\n";
  for (size_t q = 0; q < x.size(); ++q) {
    data += std::to_string(x[q]) + "," + std::to_string(t[q]) + "\n";
    weights += std::to_string(w[q]) + "\n";
  }
  write("d.csv", data);
  write("w.csv", weights);
  // The split 1,0,0 puts all six samples into the training set, so that perfs[0] of the eval below
  // is the sum over the whole file and can be formed by hand.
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
  // Formed from the outputs that eval wrote, not from a formula for the network: the test is about
  // the weighting, so whatever the training arrived at serves equally well.
  for (size_t q = 0; q < x.size(); ++q) sum += w[q] * (t[q] - y.values[q]) * (t[q] - y.values[q]);
  EXPECT_NEAR(r["perfs"][0].get<double>(), sum, 1e-12 * sum);
  // The count stays 6 although one weight is 0: a weighted sample still counts as a known target,
  // so the weights change the sum and not the number of values.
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
  // Status 1, as the call is well formed and it is the network's definition that asks for weights;
  // the message names the option which supplies them.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--error-weights"), std::string::npos) << missing.err;
  write("short.csv", "1\n2\n");
  // Two weights where six are needed. The message has to give the number of lines expected, so
  // that the file can be put right without reading the definition.
  const Outcome shortFile = run(
      {"eval", path("net.json"), "--data", path("d.csv"), "--error-weights", path("short.csv")});
  EXPECT_EQ(shortFile.status, 1);
  EXPECT_NE(shortFile.err.find("6 lines"), std::string::npos) << shortFile.err;
}

// A network trained with the default input scaling gives the outputs of the same network
// trained in raw units on inputs scaled by hand with the mapping its file stores.
TEST_F(CommandLine, ScaledInputsTrainAsInputsScaledByHand) {
  // The two inputs have very different ranges, 0 to 100 and -5 to 5, so the scaling has real work
  // to do and a mix-up of the two rows would show.
  train::Random r(5);
  std::vector<std::array<double, 3>> rows;
  for (int k = 0; k < 60; ++k) {
    const double a = r.uniform(0, 100), b = r.uniform(-5, 5);
    rows.push_back({a, b, std::sin(a / 30) + b / 5});
  }
  // Writes the rows as CSV with each input passed through scale(value, column); the target is
  // written as it is. With 17 significant digits a double comes back from the text unchanged, so
  // the files add no rounding of their own.
  auto csv = [&](auto scale) {
    std::string text = "a,b,t\n";
    char line[128];
    for (const auto& v : rows) {
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", scale(v[0], 0), scale(v[1], 1), v[2]);
      text += line;
    }
    return text;
  };
  // The identity: these are the raw inputs. The same function writes the scaled file further down
  // with the mapping of the trained network.
  write("raw.csv", csv([](double v, int) { return v; }));
  const std::string net = R"({
    "inputs": [{"name": "x", "size": 2STEPS}],
    "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o"}]
  })";
  // Here the placeholder stands in the input, not the output. The output has no "steps" in either
  // file, so both networks treat their targets alike and differ in the inputs alone.
  const size_t at = net.find("STEPS");
  write("scaled.json", std::string(net).replace(at, 5, ""));
  write("plain.json", std::string(net).replace(at, 5, ", \"steps\": []"));
  const std::vector<std::string> training = {"--epochs", "8", "--init-seed", "2", "-q"};
  // Trains one network file on one data file with the shared options. The fixed seed and number of
  // epochs are what make the two trainings comparable.
  auto train = [&](const std::string& netFile, const std::string& data, const std::string& out) {
    std::vector<std::string> args = {"train", path(netFile), "--data", path(data), "-o", path(out)};
    args.insert(args.end(), training.begin(), training.end());
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
  };
  train("scaled.json", "raw.csv", "a.json");
  // The mapping is read back from the first trained file, so the second data set is scaled with
  // the very numbers in use and not with a range worked out again here.
  const json step =
      json::parse(std::ifstream(path("a.json")))["definition"]["inputs"][0]["steps"][0];
  ASSERT_EQ(step["kind"], "AffineRescaleA");
  // The stored mapping by hand: (v - offset) * gain + targetOffset. A row running from 0 to 100
  // and mapped to [-1, 1] would have offset 0, gain 0.02 and targetOffset -1, which takes 50 to 0.
  write("byhand.csv", csv([&](double v, int row) {
          return (v - step["offsets"][row].get<double>()) * step["gains"][row].get<double>() +
                 step["targetOffset"].get<double>();
        }));
  // The second network sees its inputs already scaled and has empty steps, so inside it the
  // numbers are those of the first. Initial weights and every epoch should then agree up to
  // rounding.
  train("plain.json", "byhand.csv", "b.json");
  for (const auto& [file, data, out] :
       {std::array<const char*, 3>{"a.json", "raw.csv", "a.csv"},
        std::array<const char*, 3>{"b.json", "byhand.csv", "b.csv"}})
    ASSERT_EQ(run({"eval", path(file), "--data", path(data), "--outputs", path(out), "-q"}).status,
              0);
  const CsvTable a = numericColumns(readText(path("a.csv")), {0});
  const CsvTable b = numericColumns(readText(path("b.csv")), {0});
  // The number of outputs is checked before they are compared, as the loop reads both tables by
  // the same index.
  ASSERT_EQ(a.values.size(), rows.size());
  for (size_t k = 0; k < a.values.size(); ++k) EXPECT_NEAR(a.values[k], b.values[k], 1e-12) << k;
}

// --horizon continues a trained NARX past its history in closed loop; by hand the same forecast
// is one open-loop step at a time, each forecast appended to the history as its next target
// (the row being forecast holds a placeholder target, read by no delay). The file's date column
// is skipped by giving --targets alone.
TEST_F(CommandLine, HorizonEqualsAppendingOneForecastAtATime) {
  // Eighty years, 1900 to 1979, so the first year to be forecast is 1980.
  std::string history = "year,y\n";
  for (int t = 0; t < 80; ++t)
    history += std::to_string(1900 + t) + "," +
               std::to_string(50 + 40 * std::sin(t / 5.0) + 10 * std::sin(t / 2.3)) + "\n";
  write("history.csv", history);
  write("narx.json", R"({"inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "h", "delays": [1, 2, 3]}, {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o"}]})");
  // With --targets y named, the year column is not read as data; every call on this history needs
  // the same two options.
  const std::vector<std::string> data = {"--data", path("history.csv"), "--targets", "y"};
  auto args = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), data.begin(), data.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(run(args({"train", path("narx.json")},
                     {"--feedback", "y", "--epochs", "20", "-q", "--save", path("t.json")}))
                .status,
            0);
  const int horizon = 4;
  // The run under test: one call that forecasts four steps, feeding its own outputs back. The loop
  // below rebuilds the four values one at a time.
  const Outcome r = run(args(
      {"simulate", path("t.json")},
      {"--closed-loop", "--horizon", std::to_string(horizon), "--outputs", path("forecast.csv")}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The rows go on from the history's years, the column takes the target's name.
  EXPECT_EQ(readText(path("forecast.csv")).header, (std::vector<std::string>{"year", "y"}));
  const CsvTable forecast = readCsv(path("forecast.csv"));
  ASSERT_EQ(forecast.rows, horizon);
  // The history as it grows: each pass adds the forecast just made as if it had been observed.
  std::string grown = history;
  for (int k = 0; k < horizon; ++k) {
    // The row to be forecast has to exist for the network to give an output there. Its target of 0
    // is not used for that output, since the smallest delay is 1; in the next pass the row appears
    // with the forecast in place of the 0.
    write("step.csv", grown + std::to_string(1980 + k) + ",0\n");
    const Outcome one = run({"simulate",
                             path("t.json"),
                             "--data",
                             path("step.csv"),
                             "--targets",
                             "y",
                             "--outputs",
                             path("step_out.csv"),
                             "-q"});
    ASSERT_EQ(one.status, 0) << one.err;
    const CsvTable outputs = numericColumns(readText(path("step_out.csv")), {0});
    // The open-loop outputs cover the whole history; the last one belongs to the placeholder row
    // and is the forecast for the year 1980 + k.
    const double next = outputs.values.back();
    // The table is stored row by row with two columns, so row k has its year at 2k and its
    // forecast at 2k + 1.
    EXPECT_EQ(forecast.values[static_cast<size_t>(2 * k)], 1980 + k);
    EXPECT_NEAR(forecast.values[static_cast<size_t>(2 * k + 1)], next, 1e-9 * (1 + std::fabs(next)))
        << k;
    char line[64];
    // 17 significant digits, so that the next pass reads the same double which the closed loop
    // passes on in memory. Fewer digits would add an error that builds up from step to step.
    std::snprintf(line, sizeof line, "%d,%.17g\n", 1980 + k, next);
    grown += line;
  }
  // Inputs that are not fed back need rows after the history.
  write("u.json", R"({"inputs": [{"name": "u", "size": 1}, {"name": "y", "size": 1}],
    "layers": [{"name": "o", "size": 1}],
    "weights": [{"from": "u", "to": "o"}, {"from": "y", "to": "o", "delays": [1]}],
    "outputs": [{"layer": "o"}]})");
  // The last row gives u but leaves y empty: one future step for which the input that is not fed
  // back is known. The file beside it holds the three complete rows and is used for training.
  write("uy.csv", "u,y\n1,2\n2,3\n3,4\n4,\n");
  write("uy_known.csv", "u,y\n1,2\n2,3\n3,4\n");
  ASSERT_EQ(run({"train",
                 path("u.json"),
                 "--data",
                 path("uy_known.csv"),
                 "--layout",
                 "series",
                 "--feedback",
                 "y",
                 "--epochs",
                 "1",
                 "-q",
                 "--save",
                 path("u_t.json")})
                .status,
            0);
  // Two steps are asked for, but u is known for one. The message has to state the number of rows
  // found after the history.
  const Outcome shortOfRows = run(
      {"simulate", path("u_t.json"), "--data", path("uy.csv"), "--closed-loop", "--horizon", "2"});
  EXPECT_NE(shortOfRows.status, 0);
  EXPECT_NE(shortOfRows.err.find("has 1 row after its history"), std::string::npos)
      << shortOfRows.err;
  // A count that is not a whole number says so.
  for (const char* bad : {"2.5", "1e0.5"}) {
    // Two kinds of bad count: 2.5 is a number but not a whole one, and 1e0.5 is no number at all.
    // Each gets its own wording, repeats the text as given and names the lowest value allowed.
    const Outcome notWhole = run({"simulate",
                                  path("u_t.json"),
                                  "--data",
                                  path("uy.csv"),
                                  "--closed-loop",
                                  "--horizon",
                                  bad});
    EXPECT_EQ(notWhole.status, 2);
    EXPECT_NE(notWhole.err.find(std::string("--horizon: ") + bad), std::string::npos)
        << notWhole.err;
    EXPECT_NE(notWhole.err.find(std::string(bad) == "2.5" ? "is not a whole number (give 1 to"
                                                          : "is not a number (give 1 to"),
              std::string::npos)
        << notWhole.err;
  }
  // The limit from the other side: a horizon of 1 uses exactly the one known row of u and
  // succeeds.
  EXPECT_EQ(run({"simulate",
                 path("u_t.json"),
                 "--data",
                 path("uy.csv"),
                 "--closed-loop",
                 "--horizon",
                 "1",
                 "-q"})
                .status,
            0);
}

// --interval adds each level's bounds beside the target's column, nested about the forecast,
// in --outputs and --json alike; the rows carry the history's months on across the year's end.
TEST_F(CommandLine, ForecastIntervalsLieBesideTheForecastAtTheHistorysTimes) {
  // Sixty months from 1995-01 to 1999-12, so a forecast of three steps has to move on to the next
  // year at once, to 2000-01.
  std::string history = "month,sales\n";
  train::Random random(4);
  for (int t = 0; t < 60; ++t) {
    char row[64];
    // The month is padded to two digits, 01 to 12; the times continued from it must come out in
    // the same form.
    std::snprintf(row,
                  sizeof row,
                  "%d-%02d,%.6f\n",
                  1995 + t / 12,
                  t % 12 + 1,
                  10 + 3 * std::sin(t / 2.0) + random.uniform(-1.0, 1.0));
    history += row;
  }
  write("history.csv", history);
  write("narx.json", R"({"inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "o", "delays": [1, 2]}], "outputs": [{"layer": "o"}]})");
  const std::vector<std::string> data = {"--data", path("history.csv"), "--targets", "sales"};
  // Puts the data options between the command with its file and the rest, as all runs in this test
  // read the same column of the same file.
  auto args = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), data.begin(), data.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(run(args({"train", path("narx.json")},
                     {"--feedback", "y", "--epochs", "10", "-q", "--save", path("t.json")}))
                .status,
            0);
  const std::vector<std::string> forecast = {
      "--closed-loop", "--horizon", "3", "--interval", "80,95", "--outputs", path("f.csv")};
  const Outcome r = run(args({"simulate", path("t.json")}, forecast));
  ASSERT_EQ(r.status, 0) << r.err;
  // Read as text and not as numbers, because the first column holds months such as 2000-01.
  const TextTable f = readText(path("f.csv"));
  // The column of times keeps its name, then comes the target's own, then a lower and an upper
  // bound for each level in the order of --interval.
  EXPECT_EQ(f.header,
            (std::vector<std::string>{"month",
                                      "sales",
                                      "sales_lower_80",
                                      "sales_upper_80",
                                      "sales_lower_95",
                                      "sales_upper_95"}));
  ASSERT_EQ(f.rows, 3);
  const Outcome j = run(args({"simulate", path("t.json")},
                             {"--closed-loop", "--horizon", "3", "--interval", "80,95", "--json"}));
  ASSERT_EQ(j.status, 0) << j.err;
  const json out = json::parse(j.out);
  EXPECT_EQ(out["time"], "month");
  // The same times as in the file. They are text that continues the pattern of the history, not
  // numbers of rows.
  EXPECT_EQ(out["times"], (json{"2000-01", "2000-02", "2000-03"}));
  EXPECT_EQ(out["targets"], (json{"sales"}));
  for (int64_t h = 0; h < 3; ++h) {
    EXPECT_EQ(f.at(h, 0), out["times"][static_cast<size_t>(h)]);
    // Collects the numbers of a row in the order of the header: v[0] is the forecast, v[1] and
    // v[2] the 80 % bounds, v[3] and v[4] the 95 % bounds.
    std::vector<double> v;
    for (int64_t c = 1; c < 6; ++c) v.push_back(std::stod(f.at(h, c)));
    // lower 95 <= lower 80 < forecast < upper 80 <= upper 95
    EXPECT_LE(v[3], v[1]);
    // Strict on both sides: an interval of width 0 would pass a comparison that allows equality.
    EXPECT_LT(v[1], v[0]);
    EXPECT_LT(v[0], v[2]);
    EXPECT_LE(v[2], v[4]);
    const auto k = static_cast<size_t>(h);
    // The file and the JSON come from two separate runs, yet the values must be equal bit for bit:
    // the intervals may not depend on chance, and both forms have to print enough digits.
    EXPECT_EQ(v[0], out["forecast"][k].get<double>());
    EXPECT_EQ(v[1], out["intervals"]["80"]["lower"][k].get<double>());
    EXPECT_EQ(v[4], out["intervals"]["95"]["upper"][k].get<double>());
  }
  struct Refused {
    std::vector<std::string> options;
    const char* message;
  };
  // Three refusals, all with status 2: an interval without a forecast to belong to, a level of
  // 100, and a list in which one of two levels is not a number. The last message must name the
  // faulty part alone.
  const Refused refused[] = {
      {{"--interval", "80"},
       "--interval gives a forecast's intervals: add --closed-loop --horizon"},
      {{"--closed-loop", "--horizon", "3", "--interval", "100"}, "\"100\" is not a level"},
      {{"--closed-loop", "--horizon", "3", "--interval", "80,x"}, "\"x\" is not a level"},
  };
  for (const Refused& c : refused) {
    const Outcome bad = run(args({"simulate", path("t.json")}, c.options));
    EXPECT_EQ(bad.status, 2) << c.message;
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
  }
}

// backtest is a hand loop of train on the rows before each origin and simulate --horizon from
// the trained file, with the naive and seasonal-naive forecasts and the scores beside.
TEST_F(CommandLine, BacktestEqualsTrainingAndForecastingAtEachOrigin) {
  // Forty quarters from 1990Q1 to 1999Q4 with a cycle of about four steps. The rows are kept as
  // text, so that histories of any length can be cut from the same lines.
  std::vector<std::string> rows;
  train::Random random(8);
  for (int t = 0; t < 40; ++t) {
    char row[64];
    std::snprintf(row,
                  sizeof row,
                  "%dQ%d,%.6f",
                  1990 + t / 4,
                  t % 4 + 1,
                  5 + 2 * std::sin(t * 1.5708) + random.uniform(-0.5, 0.5));
    rows.push_back(row);
  }
  // The header and the first n rows. The whole series goes to backtest, the shorter ones are what
  // a forecaster would have had at each origin.
  auto csv = [&](size_t n) {
    std::string text = "quarter,y\n";
    for (size_t r = 0; r < n; ++r) text += rows[r] + "\n";
    return text;
  };
  write("series.csv", csv(rows.size()));
  write("narx.json", R"({"inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "h", "delays": [1, 2, 4]}, {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o"}]})");
  // Shared by backtest and by the hand-made trainings. Any option given to one side alone would
  // make the comparison bit for bit fail.
  const std::vector<std::string> training = {"--targets", "y", "--feedback", "y", "--epochs", "5"};
  std::vector<std::string> backtest = {"backtest",
                                       path("narx.json"),
                                       "--data",
                                       path("series.csv"),
                                       "--horizon",
                                       "3",
                                       "--origins",
                                       "2",
                                       "--season",
                                       "4",
                                       "--interval",
                                       "80",
                                       "--outputs",
                                       path("bt.csv"),
                                       "--json"};
  backtest.insert(backtest.end(), training.begin(), training.end());
  const Outcome b = run(backtest);
  ASSERT_EQ(b.status, 0) << b.err;
  const json summary = json::parse(b.out);
  const TextTable bt = readText(path("bt.csv"));
  EXPECT_EQ(bt.header,
            (std::vector<std::string>{"after_quarter",
                                      "step",
                                      "y",
                                      "y_forecast",
                                      "y_naive",
                                      "y_seasonal",
                                      "y_lower_80",
                                      "y_upper_80"}));
  // Two origins of three steps each, one row per origin and step.
  ASSERT_EQ(bt.rows, 6);
  double squares = 0.0;
  for (int o = 0; o < 2; ++o) {
    // The number of rows known at the origin: 34 for the first and 37 for the second, so the last
    // forecast covers rows 37 to 39 and ends with the series.
    const size_t end = 34 + 3 * static_cast<size_t>(o);  // the last origin 3 rows before the end
    write("history.csv", csv(end));
    std::vector<std::string> train = {
        "train", path("narx.json"), "--data", path("history.csv"), "-q", "--save", path("t.json")};
    train.insert(train.end(), training.begin(), training.end());
    ASSERT_EQ(run(train).status, 0);
    // Forecasts from the file trained on the shortened history, with the horizon and level of the
    // backtest. The quarter, forecast, lower and upper bound become columns 0 to 3 of f.csv.
    const Outcome f = run({"simulate",
                           path("t.json"),
                           "--data",
                           path("history.csv"),
                           "--targets",
                           "y",
                           "--closed-loop",
                           "--horizon",
                           "3",
                           "--interval",
                           "80",
                           "--outputs",
                           path("f.csv"),
                           "-q"});
    ASSERT_EQ(f.status, 0) << f.err;
    const TextTable forecast = readText(path("f.csv"));
    // The number after the comma of a row's text, that is, the series as the command reads it,
    // rounded to six decimals and not as it was generated.
    auto value = [&](size_t row) { return std::stod(rows[row].substr(rows[row].find(',') + 1)); };
    for (int64_t h = 0; h < 3; ++h) {
      // The rows of the backtest run origin by origin and, within one, step by step: origin 1,
      // step 2 is row 5.
      const int64_t r = o * 3 + h;
      // An origin is named by the last quarter known, not by the first one forecast; for the first
      // origin that is row 33, 1998Q2.
      EXPECT_EQ(bt.at(r, 0), rows[end - 1].substr(0, rows[end - 1].find(',')));
      const double actual = value(end + static_cast<size_t>(h));
      EXPECT_EQ(std::stod(bt.at(r, 2)), actual);
      // The naive and seasonal columns lie between the forecast and its bounds in the backtest's
      // file. Column 1 therefore maps to 3, but 2 and 3 map to 6 and 7, which is what the added 2
      // is for.
      for (int64_t c : {1, 2, 3})  // the forecast and its bounds, bit for bit
        EXPECT_EQ(std::stod(bt.at(r, 2 + c + (c > 1 ? 2 : 0))), std::stod(forecast.at(h, c)))
            << o << " " << h << " " << c;
      // The naive forecast repeats the last known value for all three steps.
      EXPECT_EQ(std::stod(bt.at(r, 4)), value(end - 1));                               // naive
      // The seasonal one repeats the value of the same quarter a season of 4 earlier: steps 0, 1
      // and 2 take the rows end - 4, end - 3 and end - 2. The remainder would begin the season
      // again for a horizon above 4.
      EXPECT_EQ(std::stod(bt.at(r, 5)), value(end - 4 + static_cast<size_t>(h % 4)));  // seasonal
      const double e = actual - std::stod(forecast.at(h, 1));
      squares += e * e;
    }
  }
  // The mean runs over all 2 x 3 = 6 errors together, not over a mean per origin.
  EXPECT_NEAR(summary["network"]["mse"].get<double>(), squares / 6, 1e-12 * squares);
  EXPECT_EQ(summary["origins"].size(), 2u);
  // The coverage is a fraction between 0 and 1, not a percentage.
  const double coverage = summary["coverage"]["80"]["all"].get<double>();
  EXPECT_TRUE(coverage >= 0.0 && coverage <= 1.0);
  // The plot of the errors per step ahead names every forecaster.
  std::vector<std::string> plotted = backtest;
  *std::find(plotted.begin(), plotted.end(), "--json") = "-q";
  // This run works on a copy in which --json has become -q, as the two exclude each other; the
  // original keeps its options for the refused call below.
  plotted.insert(plotted.end(), {"--plot", path("bt.svg")});
  ASSERT_EQ(run(plotted).status, 0);
  std::ifstream svg(path("bt.svg"));
  const std::string drawn((std::istreambuf_iterator<char>(svg)), {});
  for (const char* name : {">network<", ">naive<", ">seasonal naive<", ">steps ahead<"})
    EXPECT_NE(drawn.find(name), std::string::npos) << name;
  // Too few rows for the origins asked.
  backtest[7] = "20";
  // Element 7 is the value of --origins. Twenty origins three rows apart would take 60 rows from a
  // series of 40, so the call is refused with status 2 and a message that repeats both numbers.
  const Outcome tooMany = run(backtest);
  EXPECT_EQ(tooMany.status, 2);
  EXPECT_NE(tooMany.err.find("20 origins 3 rows apart"), std::string::npos) << tooMany.err;
}

// A random walk with drift: a network of its own past alone trains by default under Bayes on
// its changes (a straight line explains most of it), and the file says so. Its forecast is the
// forecast of the changes (the same file without the lag, on the changes' file) summed by hand
// onto the last level; it continues the drift; a backtest of differences equals a training and
// a forecast at its origin, bit for bit. A closed loop over the history is refused.
TEST_F(CommandLine, DifferencedTargetsForecastTheDriftSummedOntoTheLastLevel) {
  // Two files grow side by side: the levels, and the changes between successive levels. The second
  // lets a network without differencing be run on exactly what the differenced one sees inside.
  std::string levels = "quarter,y\n", changes = "quarter,y\n";
  train::Random random(6);
  double y = 20.0, before = 0.0;
  for (int t = 0; t < 60; ++t) {
    const std::string quarter = std::to_string(1990 + t / 4) + "Q" + std::to_string(t % 4 + 1);
    // The first level stays at 20; from then on each quarter adds 1 plus or minus at most 0.3.
    // This is the drift that the forecast is later held against.
    y += t > 0 ? 1.0 + random.uniform(-0.3, 0.3) : 0.0;
    const std::string value = std::to_string(y);
    levels += quarter + "," + value + "\n";
    // The changes of the levels as written, as the command forms them.
    char change[40];
    // The change is formed from the rounded text of the level, not from y itself, and printed with
    // 17 digits. Taken from y it would differ in the last places from the changes the command
    // forms from the file.
    std::snprintf(change, sizeof change, "%.17g", std::stod(value) - before);
    if (t > 0) changes += quarter + "," + change + "\n";
    before = std::stod(value);
  }
  write("walk.csv", levels);
  write("narx.json", R"({"inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "h", "delays": [1, 2]}, {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o"}]})");
  const std::vector<std::string> data = {"--data", path("walk.csv"), "--targets", "y"};
  // Joins two lists of arguments. Nested calls build the longer command lines, and the order is
  // kept, which matters wherever an option's value follows in the second list.
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Neither --difference nor --regularization is given: the two values checked in the saved file
  // are the command's own choice for this network and series.
  ASSERT_EQ(
      run(with({"train", path("narx.json"), "--feedback", "y", "-q", "--save", path("t.json")},
               data))
          .status,
      0);
  json trained = json::parse(std::ifstream(path("t.json")));
  EXPECT_EQ(trained["data"]["difference"], 1);
  EXPECT_EQ(trained["training"]["regularization"], "bayes");
  // Ends with --outputs on purpose: each use appends the path that belongs to it, so nothing may
  // be put between this list and its path.
  const std::vector<std::string> forecast = {"--closed-loop", "--horizon", "4", "-q", "--outputs"};
  ASSERT_EQ(
      run(with(with({"simulate", path("t.json")}, data), with(forecast, {path("f.csv")}))).status,
      0);
  // The same network on the changes, as a network of levels.
  trained["data"].erase("difference");
  // Same parameters and definition, but without the lag: to the command this is now an ordinary
  // network whose target happens to be a change.
  write("changes.json", trained.dump());
  write("changes.csv", changes);
  ASSERT_EQ(
      run(with({"simulate", path("changes.json"), "--data", path("changes.csv"), "--targets", "y"},
               with(forecast, {path("d.csv")})))
          .status,
      0);
  const TextTable f = readText(path("f.csv")), d = readText(path("d.csv"));
  ASSERT_EQ(f.rows, 4);
  // The last level, cut from the text: the search for the comma starts before the final newline,
  // and the number after it is the value of the last row.
  double level = std::stod(levels.substr(levels.rfind(',', levels.size() - 2) + 1));
  const double last = level;
  for (int64_t h = 0; h < 4; ++h) {
    EXPECT_EQ(f.at(h, 0), d.at(h, 0));
    // Adds up the forecast changes onto the last known level. From 79 with changes of 1.1 and 0.9
    // the levels would be 80.1 and 81.0.
    level += std::stod(d.at(h, 1));
    EXPECT_NEAR(std::stod(f.at(h, 1)), level, 1e-12 * level) << h;
    // After h + 1 steps the forecast must have risen by h + 1, give or take 30 %: the drift goes
    // on instead of levelling off.
    EXPECT_NEAR(
        std::stod(f.at(h, 1)) - last, static_cast<double>(h + 1), 0.3 * static_cast<double>(h + 1))
        << h;
  }
  // In open loop the outputs are levels: each row's level before plus the network's change on
  // the changes' file (whose first two rows are the delays; the levels' first three).
  ASSERT_EQ(run(with({"eval", path("t.json"), "--outputs", path("eo.csv")}, data)).status, 0);
  ASSERT_EQ(run({"eval",
                 path("changes.json"),
                 "--data",
                 path("changes.csv"),
                 "--targets",
                 "y",
                 "--outputs",
                 path("do.csv")})
                .status,
            0);
  const TextTable eo = readText(path("eo.csv")), dOut = readText(path("do.csv")),
                  walk = readText(path("walk.csv"));
  // Sixty levels give 59 changes, and the delays of 1 and 2 take two of those as history, which
  // leaves 57 outputs on either side.
  ASSERT_EQ(eo.rows, 57);
  ASSERT_EQ(dOut.rows, 57);
  // Output r belongs to the level in row r + 3, so the level before it is in row r + 2. The first
  // output is thus walk row 2 plus the first change that the network gave.
  for (int64_t r = 0; r < eo.rows; ++r)
    EXPECT_DOUBLE_EQ(std::stod(eo.at(r, 0)),
                     std::stod(walk.at(r + 2, 1)) + std::stod(dOut.at(r, 0)))
        << r;
  // A backtest of one origin: the same as training on the rows before it and forecasting.
  const Outcome b = run(with({"backtest",
                              path("narx.json"),
                              "--feedback",
                              "y",
                              "--horizon",
                              "4",
                              "--origins",
                              "1",
                              "--difference",
                              "1",
                              "--interval",
                              "80",
                              "--json"},
                             data));
  ASSERT_EQ(b.status, 0) << b.err;
  // A copy of the levels from which the loop removes the last four lines, leaving the 56 rows that
  // a backtest with one origin and a horizon of 4 trains on.
  std::string history = levels.substr(0, levels.size());
  // The search starts before the final newline, finds the one that ends the line before, and
  // erases everything after it. The text thus still ends with a newline and the next pass can do
  // the same.
  for (int k = 0; k < 4; ++k) history.erase(history.rfind('\n', history.size() - 2) + 1);
  write("history.csv", history);
  ASSERT_EQ(run({"train",
                 path("narx.json"),
                 "--data",
                 path("history.csv"),
                 "--targets",
                 "y",
                 "--feedback",
                 "y",
                 "--difference",
                 "1",
                 "-q",
                 "--save",
                 path("h.json")})
                .status,
            0);
  // A forecast from the network trained on the shortened history. Its file has the quarter, the
  // forecast and the two bounds in columns 0 to 3, which the comparison with the backtest's JSON
  // relies on.
  ASSERT_EQ(run(with({"simulate",
                      path("h.json"),
                      "--data",
                      path("history.csv"),
                      "--targets",
                      "y",
                      "--interval",
                      "80"},
                     with(forecast, {path("hf.csv")})))
                .status,
            0);
  const TextTable hf = readText(path("hf.csv"));
  const json origin = json::parse(b.out)["origins"][0];
  // Bit for bit again: backtest has to train on the same rows, from the same start and with the
  // same lag as the separate commands. The lower bound is compared too, as the intervals are
  // summed back to levels as well.
  for (int64_t h = 0; h < 4; ++h) {
    EXPECT_EQ(origin["forecast"][h].get<double>(), std::stod(hf.at(h, 1))) << h;
    EXPECT_EQ(origin["intervals"]["80"]["lower"][h].get<double>(), std::stod(hf.at(h, 2))) << h;
  }
  // What a network of changes does not do, and a lag that is none.
  const Outcome loop = run(with({"simulate", path("t.json"), "--closed-loop"}, data));
  EXPECT_EQ(loop.status, 2);
  EXPECT_NE(loop.err.find("its closed loop is a forecast"), std::string::npos) << loop.err;
  // A lag that is neither a number nor one of the two words is refused as a mistake in the call,
  // and the message lists what is allowed.
  const Outcome bad =
      run(with({"train", path("narx.json"), "--feedback", "y", "--difference", "x"}, data));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("\"x\" is not auto, none or a lag"), std::string::npos) << bad.err;
  ASSERT_EQ(run(with({"train",
                      path("narx.json"),
                      "--feedback",
                      "y",
                      "--difference",
                      "none",
                      "-q",
                      "--save",
                      path("n.json")},
                     data))
                .status,
            0);
  // Without differencing the key is left out and not written as 0, so its presence alone tells a
  // network of changes from one of levels.
  EXPECT_FALSE(json::parse(std::ifstream(path("n.json")))["data"].contains("difference"));
  // Asking for a validation split keeps early stopping, the general default.
  ASSERT_EQ(run(with({"train",
                      path("narx.json"),
                      "--feedback",
                      "y",
                      "--split",
                      "0.5,0.5,0",
                      "-q",
                      "--save",
                      path("s.json")},
                     data))
                .status,
            0);
  EXPECT_EQ(json::parse(std::ifstream(path("s.json")))["training"]["regularization"], "none");
}

// The forecast's plot runs over the file's own time: the values of a date column of numbers
// that the data does not read, else the rows' numbers (a date column of text).
TEST_F(CommandLine, AForecastPlotTakesTheFilesTime) {
  // A network of past values alone: the forecast needs no input beyond the history, so the time
  // axis is the sole thing that differs between the two cases.
  write("narx.json", R"({"inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "o", "delays": [1, 2]}], "outputs": [{"layer": "o"}]})");
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing; it gives
    // the text of the first column for a row.
    std::string (*time)(int row);
    const char* axis;
    const char* tick;    // a tick label of the time axis
    const char* absent;  // a label that the other time would have
  };
  // In the first case row 30 is the year 1960 and a tick of 40 could come only from counting rows;
  // in the second it is the other way round. The plotted values lie near [-1, 1], so the other
  // axis cannot supply either label.
  const Case cases[] = {
      {"numbers", [](int r) { return std::to_string(1900 + 2 * r); }, "year", ">1960<", ">40<"},
      {"text",
       [](int r) {
         // Texts such as a-0, b-1 and c-2, which cannot be read as numbers, so the plot has to
         // fall back to the rows.
         return std::string(1, 'a' + static_cast<char>(r % 26)) + "-" + std::to_string(r);
       },
       "row",
       ">40<",
       ">1960<"},
  };
  for (const Case& c : cases) {
    // The header says "year" in both cases. The axis title "row" of the second one therefore
    // follows from the values in the column and not from its name.
    std::string csv = "year,y\n";
    for (int r = 0; r < 50; ++r) csv += c.time(r) + "," + std::to_string(std::sin(r / 3.0)) + "\n";
    write("history.csv", csv);
    const std::vector<std::string> data = {"--data", path("history.csv"), "--targets", "y", "-q"};
    std::vector<std::string> train = {
        "train", path("narx.json"), "--feedback", "y", "--epochs", "5", "--save", path("t.json")};
    train.insert(train.end(), data.begin(), data.end());
    ASSERT_EQ(run(train).status, 0) << c.name;
    std::vector<std::string> simulate = {"simulate",
                                         path("t.json"),
                                         "--closed-loop",
                                         "--horizon",
                                         "10",
                                         "--plot",
                                         path("forecast.svg")};
    simulate.insert(simulate.end(), data.begin(), data.end());
    const Outcome r = run(simulate);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    std::ifstream in(path("forecast.svg"));
    const std::string svg((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(svg.find(std::string(">") + c.axis + "</text>"), std::string::npos) << c.name;
    EXPECT_NE(svg.find(c.tick), std::string::npos) << c.name;
    EXPECT_EQ(svg.find(c.absent), std::string::npos) << c.name;
    // The plot states how far the forecast goes, and this must be the horizon asked for.
    EXPECT_NE(svg.find("(10 time steps)"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace netjac::cli

namespace netjac::cli {
namespace {

// A static regression file with an id and a date column that the network does not use.
std::string regressionCsv(int rows, double shift) {
  // The target is the same function of x1 and x2 for any shift; shift moves x1 alone. A second
  // file with another shift thus holds new samples of the same relation, fit for testing a network
  // trained on the first.
  std::string csv = "id,date,x1,x2,y\n";
  for (int k = 0; k < rows; ++k) {
    const double x1 = std::sin(0.37 * k + shift), x2 = std::cos(0.23 * k);
    csv += std::to_string(k) + ",2020-01-" + std::to_string(1 + k % 28) + "," + std::to_string(x1) +
           "," + std::to_string(x2) + "," + std::to_string(0.8 * x1 - 0.5 * x2 * x2 + 0.3) + "\n";
  }
  return csv;
}

// Two input rows against four non-target columns in the file: the columns have to be chosen by
// option, which the tests below make use of.
constexpr const char* kRegressionNet = R"({
  "inputs": [{"name": "x", "size": 2}],
  "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
             {"name": "out", "size": 1}],
  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "out"}],
  "outputs": [{"layer": "out"}]
})";

// One training is started in four ways: with columns by name, by index, with none chosen for the
// inputs, and from a file with another delimiter. Those that describe the same data must give
// identical errors; the others must say what to change.
TEST_F(CommandLine, ColumnsByNameAndByIndexGiveTheSameTraining) {
  write("net.json", kRegressionNet);
  write("data.csv", regressionCsv(60, 0.0));
  // Returns the summary's errors, or an empty JSON value when the run failed, so that a failure is
  // reported by the EXPECT and not by an exception from parsing an empty output.
  auto train = [&](std::vector<std::string> columns) {
    std::vector<std::string> args = {
        "train", path("net.json"), "--data", path("data.csv"), "--epochs", "5", "--json"};
    args.insert(args.end(), columns.begin(), columns.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? jsonLines(r.out).back()["mse"] : json();
  };
  const json byName = train({"--inputs", "x1,x2", "--targets", "y"});
  // Indices count from 1 and ranges include both ends: 3-4 are x1 and x2, 5 is y.
  EXPECT_EQ(byName, train({"--inputs", "3-4", "--targets", "5"}));
  // The inputs are the columns left over: here id and date too, which the network cannot take.
  const Outcome rest =
      run({"train", path("net.json"), "--data", path("data.csv"), "--targets", "y"});
  EXPECT_EQ(rest.status, 2) << rest.err;
  EXPECT_NE(rest.err.find("--inputs: 4 columns chosen, but the network's inputs (x) take 2 rows"),
            std::string::npos)
      << rest.err;
  // Semicolons with a trailing delimiter, read with --delimiter; the hint without it.
  std::string semi = regressionCsv(60, 0.0);
  std::string converted;
  // Each comma becomes a semicolon and each line gets one more at its end. The trailing delimiter
  // must not be taken for a sixth, empty column.
  for (char c : semi)
    converted += c == ',' ? std::string(";") : c == '\n' ? ";\n" : std::string(1, c);
  write("semi.csv", converted);
  const Outcome hint = run({"train", path("net.json"), "--data", path("semi.csv")});
  EXPECT_EQ(hint.status, 1);
  // Without the option the file is refused with status 1, but the message recognises the
  // semicolons and names the option that reads them.
  EXPECT_NE(hint.err.find("give --delimiter ';'"), std::string::npos) << hint.err;
  const Outcome semiRun = run({"train",
                               path("net.json"),
                               "--data",
                               path("semi.csv"),
                               "--delimiter",
                               ";",
                               "--inputs",
                               "x1,x2",
                               "--targets",
                               "y",
                               "--epochs",
                               "5",
                               "--json"});
  ASSERT_EQ(semiRun.status, 0) << semiRun.err;
  EXPECT_EQ(jsonLines(semiRun.out).back()["mse"], byName);
}

// A held-out file evaluates as one set "all"; the training file gets its split back; the sets
// go out with --outputs and come back with --split-file.
TEST_F(CommandLine, HeldOutDataIsOneSetAndSetsRoundTrip) {
  write("net.json", kRegressionNet);
  write("train.csv", regressionCsv(80, 0.0));
  // Thirty rows with x1 shifted, so the data differ from the training file in both length and
  // values.
  write("heldout.csv", regressionCsv(30, 1.0));
  const std::vector<std::string> columns = {"--inputs", "x1,x2", "--targets", "y"};
  std::vector<std::string> t = {"train",
                                path("net.json"),
                                "--data",
                                path("train.csv"),
                                "--epochs",
                                "10",
                                "-q",
                                "--save",
                                path("trained.json")};
  t.insert(t.end(), columns.begin(), columns.end());
  ASSERT_EQ(run(t).status, 0);
  // The column choice is saved with the network.
  const Outcome held = run({"eval", path("trained.json"), "--data", path("heldout.csv"), "--json"});
  ASSERT_EQ(held.status, 0) << held.err;
  const json h = json::parse(held.out);
  // Unknown data are not split: the fractions of the training would say nothing about them, so all
  // 30 targets form a single set.
  EXPECT_EQ(h["sets"], json::array({"all"}));
  EXPECT_EQ(h["counts"], json::array({30.0}));
  EXPECT_TRUE(h["figures"][0]["r2"].is_number());
  const Outcome text = run({"eval", path("trained.json"), "--data", path("heldout.csv")});
  EXPECT_NE(text.out.find("all"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("R²"), std::string::npos) << text.out;

  const Outcome own = run({"eval",
                           path("trained.json"),
                           "--data",
                           path("train.csv"),
                           "--json",
                           "--outputs",
                           path("out.csv")});
  ASSERT_EQ(own.status, 0) << own.err;
  const json o = json::parse(own.out);
  EXPECT_EQ(o["sets"], json::array({"train", "validation", "test"}));
  const TextTable written = readText(path("out.csv"));
  // The sets go out beside the outputs, one name per row. That makes the same file usable as a
  // split file below.
  EXPECT_EQ(written.header, (std::vector<std::string>{"output1", "set"}));
  const Outcome back = run({"eval",
                            path("trained.json"),
                            "--data",
                            path("train.csv"),
                            "--json",
                            "--split-file",
                            path("out.csv")});
  ASSERT_EQ(back.status, 0) << back.err;
  // The set column must lead back to the same rows in each set: equal counts alone could come from
  // another division of the same sizes, equal sums could not by any likely chance.
  EXPECT_EQ(json::parse(back.out)["perfs"], o["perfs"]);
  EXPECT_EQ(json::parse(back.out)["counts"], o["counts"]);
  // --all overrides the saved split even on the training file and gives one set of its 80 rows.
  const Outcome all =
      run({"eval", path("trained.json"), "--data", path("train.csv"), "--all", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(json::parse(all.out)["counts"], json::array({80.0}));
  // A split file of another length is refused with the count it needs.
  write("short.csv", "set\ntrain\ntest\n");
  const Outcome bad = run({"eval",
                           path("trained.json"),
                           "--data",
                           path("train.csv"),
                           "--split-file",
                           path("short.csv")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("2 rows, expected 80"), std::string::npos) << bad.err;
}

// A series splits in time by default and a static sample at random; the mode is saved, and a
// trained file from before the setting (no splitMode) evaluates with the random split it was
// trained with.
TEST_F(CommandLine, SplitModesAreSavedAndReadBack) {
  write("net.json", kRegressionNet);
  write("train.csv", regressionCsv(40, 0.0));
  // Trains with the given extra options and returns two things: the set of each row as a string of
  // letters, and the split mode written to the trained file. Successive calls overwrite both
  // files, so trained.json holds the last training afterwards.
  const auto setsOf = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> t = {"train",
                                  path("net.json"),
                                  "--data",
                                  path("train.csv"),
                                  "--inputs",
                                  "x1,x2",
                                  "--targets",
                                  "y",
                                  "--epochs",
                                  "2",
                                  "-q",
                                  "--save",
                                  path("trained.json"),
                                  "--outputs",
                                  path("out.csv")};
    t.insert(t.end(), extra.begin(), extra.end());
    const Outcome r = run(t);
    EXPECT_EQ(r.status, 0) << r.err;
    // One letter a row: r(train), a(validation), e(test).
    std::string sets;
    const TextTable out = readText(path("out.csv"));
    // The set is the last column of a table stored row by row, and the second letter of its name
    // tells train, validation and test apart; the first would not, as train and test share it.
    for (int64_t row = 0; row < out.rows; ++row)
      sets += out.fields[static_cast<size_t>(row * out.columns + out.columns - 1)][1];
    std::ifstream in(path("trained.json"));
    return std::make_pair(sets, json::parse(in)["data"]["splitMode"]);
  };
  const auto [series, seriesMode] = setsOf({"--layout", "series"});
  // Forty rows at the default fractions make 28, 6 and 6, in order of time: the test set is the
  // end of the series.
  EXPECT_EQ(series, std::string(28, 'r') + std::string(6, 'a') + std::string(6, 'e'));
  EXPECT_EQ(seriesMode, "block");
  const auto [interleaved, interleavedMode] =
      setsOf({"--layout", "series", "--split-mode", "interleaved", "--split", "0.5,0.5"});
  // Half and half, interleaved, means that the rows take turns. The third fraction is left out,
  // and no row goes to a test set here.
  EXPECT_EQ(interleaved.substr(0, 6), "rarara");
  EXPECT_EQ(interleavedMode, "interleaved");
  const auto [sample, sampleMode] = setsOf({});
  EXPECT_EQ(sampleMode, "random");
  // A random split of 28 training rows out of 40 that put all of them first would look like the
  // block split, so the first 28 must not all be training rows.
  EXPECT_NE(sample.substr(0, 28), std::string(28, 'r'));

  // The saved static file without its mode: eval re-creates the same sets.
  const Outcome withMode =
      run({"eval", path("trained.json"), "--data", path("train.csv"), "--json"});
  std::ifstream in(path("trained.json"));
  json t = json::parse(in);
  // Removes the setting from the static network trained last. Counts of 28, 6 and 6 would also
  // come out of a block split; the equal sums below show that the same rows are in each set.
  t["data"].erase("splitMode");
  write("old.json", t.dump());
  const Outcome old = run({"eval", path("old.json"), "--data", path("train.csv"), "--json"});
  ASSERT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(json::parse(old.out)["perfs"], json::parse(withMode.out)["perfs"]);
  EXPECT_EQ(json::parse(old.out)["counts"], json::array({28.0, 6.0, 6.0}));
}

// An output that names one of the inputs, or two outputs that name one file, would destroy data.
// The command has to notice before the first epoch, whether the names are equal or merely lead to
// the same file.
TEST_F(CommandLine, OutputsThatAreInputsAreRefusedBeforeTraining) {
  demoFiles();
  const std::string net = path("net.json"), data = path("data.csv");
  std::ifstream before(data);
  // The bytes of the data file before the attempts, compared with those after them.
  const std::string original((std::istreambuf_iterator<char>(before)), {});
  ASSERT_EQ(link(data.c_str(), path("same.csv").c_str()), 0);  // a second name, the same inode
  const std::vector<std::string> base = {"train", net, "--data", data, "--layout", "series"};
  struct Case {
    std::vector<std::string> extra;
    const char* message;
  };
  // The third case needs a comparison of the files and not of the paths, as same.csv is a hard
  // link to the data. In the last one neither file exists yet, so there the names have to be
  // compared.
  const Case cases[] = {
      {{"--save", data}, "is the data file"},
      {{"--outputs", net}, "is the network file"},
      {{"--outputs", path("same.csv")}, "is the data file"},
      {{"--save", path("a.json"), "--outputs", path("a.json")}, "name the same file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // No text at all on the standard output: even one progress line would mean that the training
    // had begun.
    EXPECT_EQ(r.out, "") << "refused before training";
  }
  std::ifstream after(data);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), original);
  // eval has an output of its own, --result, and must apply the same rule to it.
  const Outcome e = run({"eval", net, "--data", data, "--layout", "series", "--result", net});
  EXPECT_EQ(e.status, 2);
}

// First the targets that must be refused, then a run whose inputs carry the names that outputs
// might use for their temporaries, and at the end the permissions of a file that is replaced.
TEST_F(CommandLine, OutputsGoOnlyToRegularFilesThroughAUniqueTemporary) {
  demoFiles();
  const std::string net = path("net.json"), data = path("data.csv");
  write("target.json", "kept\n");
  ASSERT_EQ(symlink(path("target.json").c_str(), path("link.json").c_str()), 0);
  // Opening a FIFO for writing waits until someone reads from it, so the command has to look at
  // the kind of the file before opening it; otherwise this test would stand still.
  ASSERT_EQ(mkfifo(path("fifo.csv").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.svg");
  const std::vector<std::string> base = {
      "train", net, "--data", data, "--layout", "series", "--epochs", "1"};
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  // Each kind of target that is not a regular file gets its own words. For a missing folder the
  // message names the folder and not the file in it.
  const Case cases[] = {
      {{"--save", path("link.json")}, "is a symbolic link; netjac does not write through links"},
      {{"--outputs", path("fifo.csv")}, "is a FIFO; netjac writes only regular files"},
      {{"--save", "/dev/null"}, "--save /dev/null is a character device"},
      {{"--plot", path("folder.svg")}, "is a folder"},
      {{"--outputs", path("none/out.csv")}, "the folder " + path("none") + " does not exist"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The refused targets must still be what they were; a file put in their place by a rename would
  // turn the link or the FIFO into a regular file.
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_TRUE(fs::is_fifo(path("fifo.csv")));
  // Inputs named like the temporary of an output of the old scheme stay as they were, and
  // the folder holds no temporary afterwards.
  fs::copy_file(net, path("model.json.partial"));
  fs::copy_file(data, path("out.csv.partial"));
  // The inputs are called model.json.partial and out.csv.partial while the outputs are model.json
  // and out.csv. A temporary named by adding .partial would overwrite the files being read.
  const Outcome r = run({"train",
                         path("model.json.partial"),
                         "--data",
                         path("out.csv.partial"),
                         "--layout",
                         "series",
                         "--epochs",
                         "1",
                         "-q",
                         "--save",
                         path("model.json"),
                         "--outputs",
                         path("out.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream kept(path("out.csv.partial")), given(data);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}),
            std::string((std::istreambuf_iterator<char>(given)), {}));
  EXPECT_TRUE(fs::exists(path("model.json.partial")));
  // Looks through the whole folder for names with .netjac- in them, since a temporary with a
  // unique name cannot be asked for by name.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".netjac-"), std::string::npos) << entry.path();
  // A file replaced keeps its permissions.
  fs::permissions(path("model.json"), fs::perms::owner_read | fs::perms::owner_write);
  // The second run replaces model.json, which now is readable and writable for its owner alone. A
  // newly created file would take its mode from the process's umask, so the old mode has to be
  // carried over.
  ASSERT_EQ(run({"train",
                 net,
                 "--data",
                 data,
                 "--layout",
                 "series",
                 "--epochs",
                 "1",
                 "-q",
                 "--save",
                 path("model.json")})
                .status,
            0);
  EXPECT_EQ(fs::status(path("model.json")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// Network and trained files that are broken, deep, endless or of the wrong types: one line
// each, by file, line and column, in the command's words.
TEST_F(CommandLine, NetworkFilesAreRefusedAtTheirLineAndColumn) {
  // A real training supplies the file that most cases start from: the cases change one field of
  // it, so that field alone can be the cause of the message.
  demoFiles();
  const std::string net = path("net.json"), data = path("data.csv");
  const std::vector<std::string> series = {"--data", data, "--layout", "series"};
  std::vector<std::string> train = {"train", net};
  train.insert(train.end(), series.begin(), series.end());
  train.insert(train.end(), {"--epochs", "1", "-q", "--save", path("trained.json")});
  ASSERT_EQ(run(train).status, 0);
  std::ifstream saved(path("trained.json"));
  const json trained = json::parse(saved);

  write("broken.json", "{\n  \"inputs\": [\n}\n");
  // The opening brace and the key take columns 1 to 12, and the brackets start at 13. The object
  // is level 1, so the 256th bracket, at column 268, is the first beyond 256 levels; the other
  // brackets show that the reader stops there.
  write("deep.json", "{\"comment\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  write("typed.json", "{\n  \"inputs\": [{\"name\": \"x\", \"size\": \"two\"}]\n}\n");
  write("format.json", "{\"format\": \"netjac trained\", \"inputs\": []}");
  struct Case {
    const char* name;
    std::string file;  // a file of this test, or a path
    std::string message;
  };
  // The files that are wrong as a whole, with line and column as part of the expected message. The
  // cases made from the trained file are added to this list further down.
  std::vector<Case> cases = {
      {"broken",
       "broken.json",
       "broken.json:3:1: not valid JSON: unexpected '}' where a value "
       "should be"},
      {"deep", "deep.json", "deep.json:1:268: arrays and objects nest deeper than 256 levels"},
      {"wrong type", "typed.json", "typed.json:2:36: inputs[0].size: must be an integer"},
      {"wrong format",
       "format.json",
       "format.json:1:12: format: must be \"netjac trained network\""},
      {"endless NUL bytes", "/dev/zero", "/dev/zero:1:1: not valid JSON: a NUL byte"},
  };
  // Trained files with one field changed: the change and the message.
  const std::vector<std::tuple<const char*, std::function<void(json&)>, std::string>> changes = {
      {"split as text",
       [](json& t) { t["data"]["split"] = "0.7"; },
       "data.split: must be three fractions [train, validation, test]"},
      {"split not adding up",
       [](json& t) {
         t["data"]["split"] = {0.5, 0.5, 0.5};
       },
       "data.split: the fractions must add up to 1"},
      {"layout",
       [](json& t) { t["data"]["layout"] = "ring"; },
       "data.layout: must be one of \"static\", \"series\""},
      {"split mode",
       [](json& t) { t["data"]["splitMode"] = "shuffle"; },
       "data.splitMode: must be one of \"block\", \"interleaved\", \"random\""},
      {"negative seed",
       [](json& t) { t["data"]["seed"] = -1; },
       "data.seed: must be an integer of 0 or more"},
      {"delimiter",
       [](json& t) { t["data"]["delimiter"] = ";;"; },
       "data.delimiter: must be one character or \"tab\""},
      {"fingerprint", [](json& t) { t["data"]["fingerprint"] = 7; }, "data.fingerprint: must be"},
      {"unknown data field",
       [](json& t) { t["data"]["layuot"] = "series"; },
       "data.layuot: unknown field"},
      {"data not an object", [](json& t) { t["data"] = json::array(); }, "data: must be an object"},
      {"epochs",
       [](json& t) { t["training"]["epochs"] = "1"; },
       "training.epochs: must be an integer of 0 or more"},
      {"best epoch past the end",
       [](json& t) { t["training"]["bestEpoch"] = 99; },
       "training.bestEpoch: must not exceed training.epochs"},
      {"regularization",
       [](json& t) { t["training"]["regularization"] = "l2"; },
       "training.regularization: must be one of \"none\", \"bayes\""},
      {"perfs",
       [](json& t) {
         t["training"]["perfs"] = {1, 2};
       },
       "training.perfs: must be three"},
      {"a parameter", [](json& t) { t["params"][3] = "0.5"; }, "params[3]: must be a number"},
      {"no parameters", [](json& t) { t.erase("params"); }, "params: missing"},
      {"definition",
       [](json& t) { t["definition"]["layers"][0]["size"] = 0; },
       "definition.layers[0].size: must be at least 1"},
  };
  // Each change is made to a fresh copy of the trained file, so the changes do not add up. The
  // number in the file name is the length of the list so far, from changed_5.json on, which makes
  // every name different.
  for (const auto& [name, change, message] : changes) {
    json t = trained;
    change(t);
    const std::string file = std::string("changed_") + std::to_string(cases.size()) + ".json";
    write(file, t.dump(2));
    cases.push_back({name, file, message});
  }
  for (const Case& c : cases) {
    // A name beginning with a slash, here /dev/zero, is used as it is; the others are files in the
    // test's folder.
    const std::string file = c.file[0] == '/' ? c.file : path(c.file);
    std::vector<std::string> args = {"eval", file};
    args.insert(args.end(), series.begin(), series.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    const size_t at = r.err.find(c.message);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << r.err;
    // Before the message: the file, a line and a column.
    const std::string before = "netjac: " + file + ":";
    const std::string place = r.err.substr(0, at);
    // Messages that contain the file name have their position spelled out already. For the others,
    // the text before the message has to be the file and then something like "12:5: ".
    if (c.message.find(c.file) == std::string::npos) {
      ASSERT_EQ(place.substr(0, before.size()), before) << r.err;
      const std::string digits = place.substr(before.size());
      // In "12:5: " the first character that is neither a digit nor a colon must be the last one,
      // the space; with the two colons counted below this leaves just a line and a column.
      EXPECT_EQ(digits.find_first_not_of("0123456789:"), digits.size() - 1) << r.err;
      EXPECT_EQ(std::count(digits.begin(), digits.end(), ':'), 2) << r.err;
    }
    // The name that nlohmann's own exceptions begin with must not show: the message has to be in
    // the command's words and not passed on from the library.
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Messages that do more than refuse: they give the allowed range, the help page of the subcommand
// in use, or the option that would put the call right.
TEST_F(CommandLine, MessagesGiveTheRangeTheHelpAndTheFix) {
  demoFiles();
  const Outcome narx = run({"demo", "--narx", "--print-network"});
  write("narx.json", narx.out);
  ASSERT_EQ(run({"demo", "--narx", "--write-data", path("narx.csv"), "-q"}).status, 0);
  const std::string net = path("net.json"), data = path("data.csv");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The last but one case is the instructive one: the network has inputs u and y and one target,
  // so without feedback three columns are expected. The file has two, because y is the target's
  // own past; the message suggests --feedback y.
  const Case cases[] = {
      {{"train", net, "--data", data, "--threads", "-1"},
       2,
       "--threads -1 is out of range: give 0 to 1024"},
      {{"train", net, "--data", data, "--threads", "100000"}, 2, "give 0 to 1024"},
      {{"eval", net, "--data", data, "--block-size", "0"},
       2,
       "--block-size 0 is out of range: give 1 to 1073741824 (see netjac eval --help)"},
      {{"train", net, "--data", data, "--frobnicate"}, 2, "(see netjac train --help)"},
      {{"train", net, "--data", data, "--layout", "static", "--feedback", "u"},
       2,
       "--feedback needs the series layout: leave out --layout static"},
      {{"train", path("narx.json"), "--data", path("narx.csv"), "--layout", "series"},
       1,
       "2 columns, expected 3: 2 input columns (u, y) then 1 target column; if input \"y\" "
       "receives the past targets, give --feedback y"},
      {{"train", net, "--data", data, "--plot", path("p.jpg")},
       2,
       "give a path ending in .svg or .png"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // --feedback alone implies the series layout.
  const Outcome implied = run({"train",
                               path("narx.json"),
                               "--data",
                               path("narx.csv"),
                               "--feedback",
                               "y",
                               "--epochs",
                               "2",
                               "-q"});
  EXPECT_EQ(implied.status, 0) << implied.err;
}

// Checks both formats by what makes the files valid to a reader: the fixed parts of a PNG, and
// labels that are found as text in an SVG.
TEST_F(CommandLine, PlotsAsSvgAndPng) {
  const Outcome r =
      run({"demo", "--epochs", "5", "-q", "--plot", path("p.png"), "--save", path("t.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream png(path("p.png"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), {});
  ASSERT_GT(bytes.size(), 1000u);
  // The signature of eight bytes. Its length is given to the string explicitly, so the comparison
  // does not depend on how the bytes are terminated.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Each PNG chunk starts with four bytes of length, so the type of the first one stands at 8 + 4
  // = 12. The last chunk, IEND, is empty and ends with its type and a checksum of four bytes each,
  // hence size - 8.
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND");
  const Outcome s = run({"demo", "--epochs", "5", "-q", "--plot", path("p.svg")});
  ASSERT_EQ(s.status, 0) << s.err;
  std::ifstream svg(path("p.svg"));
  const std::string text((std::istreambuf_iterator<char>(svg)), {});
  // The plot marks the epoch whose parameters were kept, here the last of the five.
  EXPECT_NE(text.find("kept: epoch 5"), std::string::npos);
  EXPECT_NE(text.find(">validation</text>"), std::string::npos);
}

// Sizes that no file may make the command take on: endless inputs fail at their first bytes,
// counts past what an array can hold before anything is allocated.
TEST_F(CommandLine, EndlessAndHugeInputsFailEarly) {
  const std::string net = R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "y", "size": 1}], "weights": [{"from": "x", "to": "y"}],
    "outputs": [{"layer": "y", "steps": []}],
    "errorWeights": {"layout": "shared", "samples": SAMPLES, "timeSteps": STEPS}})";
  // Fills the two placeholders with text, so that a number can be written in any JSON form, such
  // as 1e12. The search heeds the case of letters and passes over the "steps" and "timeSteps" in
  // the definition.
  auto withWeights = [&](const std::string& samples, const std::string& steps) {
    std::string text = net;
    text.replace(text.find("SAMPLES"), 7, samples);
    text.replace(text.find("STEPS"), 5, steps);
    return text;
  };
  write("w3.json", withWeights("3", "1"));
  // The product of the two counts is 10^24, which does not fit into 64 bits. It therefore has to
  // be checked before it is formed or used as a size.
  write("huge.json", withWeights("1e12", "1e12"));
  write("d.csv", "x,t\n1,2\n3,4\n5,6\n");
  // A hundred thousand weights where three are needed: the reader has to give up near the start
  // and not after loading the whole file.
  std::string lines;
  for (int k = 0; k < 100000; ++k) lines += "1\n";
  write("long_weights.csv", lines);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Reading /dev/zero delivers NUL bytes without end and without a line break, so a reader that
  // looks for the end of the line first would not return. The first byte has to be enough for the
  // refusal.
  const Case cases[] = {
      {"data of NUL bytes",
       {"eval", path("w3.json"), "--data", "/dev/zero"},
       "/dev/zero:1: field 1 holds the control character 0x00"},
      {"error weights of NUL bytes",
       {"eval", path("w3.json"), "--data", path("d.csv"), "--error-weights", "/dev/zero"},
       "/dev/zero:1: field 1 holds the control character 0x00"},
      {"error weights past the count needed",
       {"eval",
        path("w3.json"),
        "--data",
        path("d.csv"),
        "--error-weights",
        path("long_weights.csv")},
       "long_weights.csv:5: more than the 3 data lines that are needed"},
      {"error weights of 10^24 columns",
       {"eval", path("huge.json"), "--data", path("d.csv")},
       "errorWeights: samples x timeSteps (1000000000000 x 1000000000000) is more than the "
       "4294967295 columns an array can have"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Out of memory under a limit on the address space: a message and status 1, never an abort
// or a process that waits for ever, at its start (no library starts threads when it is
// loaded), at exit or in between. Twenty runs in a row, each one bounded: a process that hung
// one time in a few would fail here.
TEST_F(CommandLine, OutOfMemoryEndsWithAMessage) {
  // 4,000 hidden neurons: 12,001 parameters, a jj of 1.2 GB, past the limit below.
  write("big.json", R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "h", "size": 4000, "transfer": "HyperbolicTangent"},
               {"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
    "outputs": [{"layer": "y"}]})");
  // Fifty rows are plenty: the memory needed comes from the number of parameters, not from the
  // data.
  std::string data = "x,t\n";
  for (int k = 0; k < 50; ++k) data += std::to_string(k * 0.02) + "," + std::to_string(k) + "\n";
  write("d.csv", data);
  const std::string err = path("err.txt");
  for (int run = 0; run < 20; ++run) {
    // A child process is needed because the limit holds for a whole process: set here, it would
    // also bind the test program and everything run after it.
    const pid_t pid = fork();
    if (pid == 0) {
      // 512 MiB as both the soft and the hard limit. 12,001 x 12,001 doubles take about 1.15 GB,
      // so jj cannot be allocated whatever else the process uses.
      const rlimit limit{int64_t{512} << 20, int64_t{512} << 20};
      setrlimit(RLIMIT_AS, &limit);
      // The error output goes to a file, emptied for each run, as the parent has to read it after
      // the child has ended.
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      execl(NETJAC_EXECUTABLE,
            NETJAC_EXECUTABLE,
            "train",
            path("big.json").c_str(),
            "--data",
            path("d.csv").c_str(),
            "--epochs",
            "2",
            "-q",
            static_cast<char*>(nullptr));
      // Reached only if the executable could not be started. The status 127 differs from the 1
      // that is expected, and _exit leaves out the exit handlers and buffers copied from the test
      // program.
      _exit(127);
    }
    // A run takes a fraction of a second; 30 s only bounds one that never ends.
    int status = 0;
    bool ended = false;
    // Asks every 10 ms whether the child has ended, 3000 times at most. A plain waitpid would wait
    // for ever on the very hang that this test looks for.
    for (int k = 0; k < 3000 && !ended; ++k) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      // A child that hangs is killed and then waited for, so that neither it nor its process entry
      // outlives the test.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "run " << run << ": still running after 30 s";
    // Ending by a signal, as after an abort, is a failure of its own and is told apart from a
    // wrong exit status.
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "run " << run;
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Which allocation fails first depends on the layout of the address space: the command's
    // own, a host array's or one of the module's outputs; each says so in one line.
    const bool said = text.find("netjac: out of memory") != std::string::npos ||
                      text.find("netjac: not enough memory") != std::string::npos ||
                      text.find("netjac:outOfMemory") != std::string::npos;
    ASSERT_TRUE(said) << "run " << run << ": " << text;
  }
}

// The command run with its address space limited to `limit` bytes (0: none), its output and
// errors kept in the files `files`.out and `files`.err; not ended when it still ran after 30 s
// (then killed).
struct LimitedCommand {
  // False means that the time ran out and the process was killed; status, out and err then keep
  // their initial values.
  bool ended = false;
  int status = 0;
  std::string out, err;
};
// Runs the executable in a child process and returns what it printed. The two files are emptied at
// the start of each call, so a caller may use the same name again once it has the result.
LimitedCommand runLimited(const std::string& files,
                          int64_t limit,
                          const std::vector<std::string>& args) {
  const std::string out = files + ".out", err = files + ".err";
  // The pointers refer to the strings in args, which stay alive through the call. The list is
  // built before the fork, so the child has little left to do before it turns into the command,
  // and it ends with the null that execv requires.
  std::vector<const char*> argv{NETJAC_EXECUTABLE};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (limit > 0) {
      // Set in the child after the fork and before execv, so the limit covers the command from its
      // first allocation, including the loading of its libraries.
      const rlimit l{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_AS, &l);
    }
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    execv(NETJAC_EXECUTABLE, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  LimitedCommand r;
  int status = 0;
  for (int k = 0; k < 3000 && !r.ended; ++k) {
    r.ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!r.ended) usleep(10000);
  }
  if (!r.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return r;
  }
  // One number for both ways of ending, as a shell gives it: the exit status, or 128 plus the
  // signal. An abort, for instance, is 134 and cannot be mistaken for a refusal with status 1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto read = [](const std::string& name) {
    std::ifstream in(name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  r.out = read(out), r.err = read(err);
  return r;
}

// The evaluation's BLAS under an address-space limit: a buffer that cannot be mapped ends the
// call with the out-of-memory message, never a wait for memory; threads left without one sit
// out, and the result is the one of a single thread, bit for bit. The limits lie a little and
// well above what the command needs to start (found first): below one BLAS buffer, between one
// and two, and room for a few.
TEST_F(CommandLine, BlasBuffersUnderAMemoryLimitNeverHang) {
  write("small.json", R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "h", "size": 10, "transfer": "HyperbolicTangent"},
               {"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
    "outputs": [{"layer": "y"}]})");
  std::string data = "x,t\n";
  // Four thousand samples for a small network: the parameters need little memory, so what the
  // limits act on is the buffers of the evaluation.
  for (int k = 0; k < 4000; ++k)
    data += std::to_string(k * 0.00025) + "," + std::to_string(std::sin(k * 0.01)) + "\n";
  write("d.csv", data);
  const std::vector<std::string> train{
      "train", path("small.json"), "--data", path("d.csv"), "--epochs", "2", "-q"};
  const std::vector<std::string> eval{
      "eval", path("small.json"), "--data", path("d.csv"), "--threads", "4", "--json"};
  // The same eval with one thread: element 5 is the value of --threads. Its output without any
  // limit is the reference for the runs with four.
  std::vector<std::string> evalOne = eval;
  evalOne[5] = "1";
  const LimitedCommand reference = runLimited(path("limited"), 0, evalOne);
  ASSERT_TRUE(reference.ended && reference.status == 0) << reference.err;

  constexpr int64_t kMiB = int64_t{1} << 20;
  int64_t start = 0;
  // Raises the limit from 16 MiB in steps of 8 until --help succeeds. What the command needs just
  // to start depends on the machine and its libraries, so it is measured and not written down; the
  // value found is at most 8 MiB too high.
  for (int64_t limit = 16 * kMiB; limit <= 1024 * kMiB && start == 0; limit += 8 * kMiB) {
    const LimitedCommand r = runLimited(path("limited"), limit, {"--help"});
    ASSERT_TRUE(r.ended) << "--help under " << limit / kMiB << " MiB";
    if (r.status == 0) start = limit;
  }
  ASSERT_GT(start, 0) << "the command does not start under 1 GiB";

  struct Case {
    const std::vector<std::string>* args;
    int64_t above;  // MiB above the start
    bool refused;   // must end with the message (no room for one buffer)
  };
  // The runs with 64 MiB to spare must be refused. With 200 or 330 MiB a run may succeed or be
  // refused, depending on what the threads get, but it must end either way.
  const Case cases[] = {{&train, 64, true},
                        {&eval, 64, true},
                        {&eval, 200, false},
                        {&train, 200, false},
                        {&eval, 330, false}};
  // Four rounds, because whether the threads reach for memory at the same moment varies from run
  // to run.
  for (int round = 0; round < 4; ++round)
    for (const Case& c : cases) {
      const std::string name = (*c.args)[0] + " at " + std::to_string(c.above) + " MiB above " +
                               std::to_string(start / kMiB) + ", round " + std::to_string(round);
      const LimitedCommand r = runLimited(path("limited"), start + c.above * kMiB, *c.args);
      ASSERT_TRUE(r.ended) << name << ": still running after 30 s";
      ASSERT_TRUE(r.status == 0 || r.status == 1) << name << ": status " << r.status << r.err;
      // A refusal must carry the message wherever it occurs, and the cases marked as refused must
      // not succeed. An eval that does succeed has to print exactly what the single thread
      // printed.
      if (r.status == 1 || c.refused) {
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("out of memory"), std::string::npos) << name << ": " << r.err;
      } else if (c.args == &eval) {
        EXPECT_EQ(r.out, reference.out) << name;
      }
    }
}
#endif

// Fewer known target values in the training set than parameters: the training runs, and says
// that its fit is underdetermined.
TEST_F(CommandLine, FewerKnownTargetsThanParametersWarn) {
  // Sixteen neurons with a weight and a bias each, then sixteen weights and one bias to the
  // output: 16 + 16 + 16 + 1 = 49 parameters.
  write("h.json", R"({"inputs": [{"name": "x", "size": 1}],
    "layers": [{"name": "h", "size": 16, "transfer": "HyperbolicTangent"}, {"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}], "outputs": [{"layer": "y"}]})");
  // Four rows, but three targets are empty. The warning has to count the known values and not the
  // rows.
  write("one.csv", "x,t\n0,1\n1,\n2,\n3,\n");
  const Outcome r = run({"train", path("h.json"), "--data", path("one.csv"), "--epochs", "2"});
  // A warning and not an error: the status stays 0, and the text goes to the standard output with
  // the rest of the report.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("warning: the training set holds 1 known target value, fewer than the "
                       "network's 49 parameters: the fit is underdetermined"),
            std::string::npos)
      << r.out;
  // The other side: 100 known targets, of which the training set keeps 70 at the default
  // fractions. That is more than 49, so the warning must not appear.
  write(
      "many.csv", "x,t\n" + [] {
        std::string rows;
        for (int k = 0; k < 100; ++k)
          rows += std::to_string(k) + "," + std::to_string(k % 7) + "\n";
        return rows;
      }());
  const Outcome enough =
      run({"train", path("h.json"), "--data", path("many.csv"), "--epochs", "2"});
  EXPECT_EQ(enough.out.find("underdetermined"), std::string::npos) << enough.out;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// JSON files under a limit on the address space: one whose parsed form does not fit, and one
// longer than a network file may be, are refused in one line, every time, without reading
// more than the file (a parse that ran out of memory half-way could abort while it unwound).
TEST_F(CommandLine, JsonFilesTooLargeForTheMemoryLeftAreRefused) {
  {
    // 13 million empty objects: 40 MB of text, over 1.2 GB once parsed.
    std::ofstream f(path("wide.json"));
    f << R"({"inputs": [{"name": "x", "size": 1}], "layers": [{"name": "y", "size": 1}],
    "weights": [{"from": "x", "to": "y"}], "outputs": [{"layer": "y"}], "notes": [{})";
    std::string chunk;
    // One chunk holds about a million objects in 3 MiB of text. It is written 13 times, so the
    // test itself does not have to hold the whole file.
    for (int k = 0; k < 1 << 20; ++k) chunk += ",{}";
    for (int k = 0; k < 13; ++k) f << chunk;
    f << "]}";
  }
  // One byte over the limit of 1 GiB. The file is extended without writing data, so it takes up
  // hardly any disk space, yet its length alone has to be enough for the refusal.
  std::filesystem::resize_file(write("long.json", "{"), (size_t{1} << 30) + 1);  // sparse
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"wide.json",
       path("wide.json") + ": not enough memory to read it: its parsed form takes up to 1249 MiB"},
      {"long.json", path("long.json") + ": longer than the 1024 MiB a network file may have"},
  };
  for (const auto& c : cases)
    for (int run = 0; run < 5; ++run) {
      // 256 MiB hold the 40 MB of text of the first file but not its parsed form. The message that
      // the reader throws comes back as the reported text of the run.
      const test::LimitedRun r = test::runUnderMemoryLimit(int64_t{256} << 20, [&] {
        // Only the command's own error is turned into a report. Any other exception, such as one
        // from a failed allocation, does not produce the expected text and so fails the test.
        try {
          readJsonFile(path(c.file));
        } catch (const CommandError& e) {
          return std::string(e.what());
        }
        // Reached if the file was read after all; the comparison with the expected message then
        // fails and shows this text.
        return std::string("(read)");
      });
      // Three separate failures: still running, ended by a signal, and a wrong exit code. The
      // order matters, as the later values mean something only for a process that has ended by
      // itself.
      ASSERT_TRUE(r.ended) << c.file << " run " << run << ": still running after 60 s";
      ASSERT_TRUE(r.exited) << c.file << " run " << run << ": ended by signal " << r.code;
      EXPECT_EQ(r.code, 0) << c.file;
      EXPECT_EQ(r.reported, c.message);
    }
}
#endif

// Ctrl-C: the executable as a child process, interrupted while it trains.
class Interrupted : public CommandLine {
 protected:
  // Starts netjac with `args`, its standard output into `out`.
  pid_t start(const std::vector<std::string>& args, const std::string& out) {
    // The child's standard output goes to a file that the parent can read while the training runs;
    // this is how the tests know when to send the signal. The caller has to pass the returned id
    // to finish, which collects the child.
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      std::vector<char*> argv{const_cast<char*>(NETJAC_EXECUTABLE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(NETJAC_EXECUTABLE, argv.data());
      _exit(127);
    }
    return pid;
  }
  // Waits up to `seconds` for `predicate`.
  static bool within(double seconds, const std::function<bool()>& predicate) {
    // Tries the condition every 10 ms and returns as soon as it holds. The last try after the loop
    // gives a condition that came true during the final pause its chance.
    for (int k = 0; k < static_cast<int>(seconds * 100); ++k) {
      if (predicate()) return true;
      usleep(10000);
    }
    return predicate();
  }
  // The exit status of `pid`, or -1 after a timeout (the child is then killed).
  static int finish(pid_t pid) {
    int status = 0;
    // The condition has an effect of its own: the waitpid that succeeds also collects the child
    // and fills in status. As within returns at once when it is true, it is not called again for a
    // process that is gone.
    if (!within(30, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    // -2 stands for an end by a signal, so a command killed by the interrupt is told apart from
    // one that caught it and left with a status of its own.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  // Gives an empty string for a file that does not exist yet, so the conditions that wait for
  // progress can call it before the child has written anything.
  std::string read(const std::string& name) {
    std::ifstream in(path(name));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(Interrupted, FirstInterruptKeepsTheBestParametersAndWritesTheFiles) {
  demoFiles();
  // The number of epochs, the failures allowed and the gradient limit are set so that the training
  // does not stop by itself before the signal arrives: what ends it has to be the interrupt.
  const pid_t pid = start({"train",          path("net.json"),   "--data",
                           path("data.csv"), "--layout",         "series",
                           "--epochs",       "1000000",          "--max-fail",
                           "1000000",        "--min-gradient",   "0",
                           "--json",         "--threads",        "1",
                           "--save",         path("saved.json"), "--outputs",
                           path("out.csv"),  "--plot",           path("plot.svg")},
                          path("progress.txt"));
  ASSERT_GT(pid, 0);
  // Waits for three whole lines, which shows that the training is under way. A signal sent right
  // after the start could hit the command before it is ready to handle an interrupt.
  ASSERT_TRUE(within(30, [&] {
    const std::string p = read("progress.txt");
    return std::count(p.begin(), p.end(), '\n') >= 3;
  })) << "no progress";
  kill(pid, SIGINT);
  // 130 is 128 + 2, the status by which shells report SIGINT. The command returns it itself after
  // writing its files, since finish gives -2 for a process that the signal ended.
  EXPECT_EQ(finish(pid), 130);
  const std::vector<json> lines = jsonLines(read("progress.txt"));
  ASSERT_FALSE(lines.empty());
  // The JSON output is complete in spite of the interrupt: its last line is a result object like
  // that of a finished run, with another word for how it ended.
  EXPECT_EQ(lines.back()["result"], "interrupted");
  const json saved = json::parse(read("saved.json"));
  EXPECT_EQ(saved["training"]["stop"], "interrupted");
  // The file and the last line must name the same best epoch, so the parameters saved are those
  // whose errors were reported.
  EXPECT_EQ(saved["training"]["bestEpoch"], lines.back()["bestEpoch"]);
  EXPECT_EQ(saved["params"].size(), 41u);
  // The plot and the outputs are written as after an ordinary end, not left out because of the
  // interrupt.
  EXPECT_EQ(read("plot.svg").rfind("<svg", 0), 0u);
  EXPECT_EQ(readText(path("out.csv")).rows, 12 * 60);
  // The saved network evaluates to the reported figures.
  const Outcome e = run({"eval", path("saved.json"), "--data", path("data.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_NEAR(json::parse(e.out)["mse"]["train"].get<double>(),
              lines.back()["mse"]["train"].get<double>(),
              1e-12 * lines.back()["mse"]["train"].get<double>());
}

TEST_F(Interrupted, SecondInterruptEndsAtOnce) {
  demoFiles();
  // The same endless training, but without --json and without any output files: this test is about
  // how the command ends and not about what it leaves.
  const pid_t pid = start({"train",
                           path("net.json"),
                           "--data",
                           path("data.csv"),
                           "--layout",
                           "series",
                           "--epochs",
                           "1000000",
                           "--max-fail",
                           "1000000",
                           "--min-gradient",
                           "0",
                           "--threads",
                           "1"},
                          path("progress.txt"));
  ASSERT_GT(pid, 0);
  // Without --json the progress is a table for a person, so the test waits for the row of epoch 2
  // in its text, spaces included. A change to the width of that column has to be made here too.
  ASSERT_TRUE(
      within(30, [&] { return read("progress.txt").find("epoch    2") != std::string::npos; }));
  kill(pid, SIGINT);
  kill(pid, SIGINT);
  // The status is the same 130 as after a single interrupt. -1 would mean that the command was
  // still running after 30 s, -2 that a signal ended it directly.
  EXPECT_EQ(finish(pid), 130);
}

}  // namespace
}  // namespace netjac::cli

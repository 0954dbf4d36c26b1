// Ensembles through the command: train --ensemble K saves K members equal to K single
// trainings of consecutive --init-seed; eval and simulate (open loop, closed loop, --horizon)
// give the mean of the members' outputs and with --spread their standard deviation, against
// the single networks' outputs averaged by hand; the ensemble file's checks; bad counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "command_folder.h"
#include "commands/commands.h"
#include "data/csv.h"
#include "json_lines.h"

namespace netjac::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// "stem3.ext" (by snprintf: GCC 12 warns falsely on a string sum with to_string).
std::string named(const char* stem, int k, const char* ext) {
  char name[64];
  // The result is a bare file name, so named("single", 1, "json") gives "single1.json"; callers
  // wrap it in path() where a command needs the full path. snprintf cuts anything beyond 63
  // characters, which the short stems used here stay well under.
  std::snprintf(name, sizeof name, "%s%d.%s", stem, k, ext);
  return name;
}

// A file that cannot be opened reads as empty input, and json::parse throws on that as it does on
// malformed text, so a save that did not happen fails the test instead of giving an empty object.
json readJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The demo's time-delay network on its series data, three members trained for a few epochs,
// and the three single trainings of the same seeds.
class CommandEnsemble : public CommandFolder {
 protected:
  CommandEnsemble() : CommandFolder("netjac_ensemble_") {}
  void SetUp() override {
    // The base class sets up first, since the demo files go into its folder. The tests read
    // net.json and data.csv without writing them, so both must be there once SetUp returns.
    CommandFolder::SetUp();
    demoFiles();
  }

  // train NET --data DATA --layout series --epochs 8 -q --save SAVE, then `more`.
  Outcome train(const std::string& net,
                const std::string& save,
                const std::vector<std::string>& more) const {
    std::vector<std::string> a = {"train",
                                  net,
                                  "--data",
                                  path("data.csv"),
                                  "--layout",
                                  "series",
                                  "--epochs",
                                  "8",
                                  "-q",
                                  "--save",
                                  path(save)};
    a.insert(a.end(), more.begin(), more.end());
    return run(a);
  }
  // The ensemble of 3 from --init-seed 5 and the singles of seeds 5, 6 and 7.
  void trainAll(const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = {"--ensemble", "3", "--init-seed", "5"};
    e.insert(e.end(), more.begin(), more.end());
    const Outcome r = train(path("net.json"), "ensemble.json", e);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 0; k < 3; ++k) {
      std::vector<std::string> s = {"--init-seed", std::to_string(5 + k)};
      s.insert(s.end(), more.begin(), more.end());
      const Outcome one = train(path("net.json"), named("single", k, "json"), s);
      ASSERT_EQ(one.status, 0) << one.err;
    }
  }
  // The first `columns` columns of an outputs file, row-major.
  CsvTable outputs(const std::string& name, int64_t columns, int64_t first = 0) const {
    std::vector<int64_t> keep;
    for (int64_t c = first; c < first + columns; ++c) keep.push_back(c);
    return numericColumns(readText(path(name)), keep);
  }
  // Runs `args` + --outputs FILE for the ensemble and for every single, and checks that the
  // ensemble's first column is the singles' mean and its second their standard deviation (a
  // forecast's after its `first` column of times).
  void expectMeanAndSpread(const std::vector<std::string>& command,
                           const std::vector<std::string>& options,
                           int64_t first = 0) const {
    auto withFile = [&](const std::string& net, const std::string& out, bool spread) {
      std::vector<std::string> a = command;
      a.insert(a.begin() + 1, net);
      a.insert(a.end(), options.begin(), options.end());
      a.insert(a.end(), {"--outputs", path(out), "-q"});
      if (spread) a.push_back("--spread");
      return run(a);
    };
    const Outcome e = withFile(path("ensemble.json"), "e.csv", true);
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<CsvTable> singles;
    for (int k = 0; k < 3; ++k) {
      const std::string out = named("s", k, "csv");
      const Outcome s = withFile(path(named("single", k, "json")), out, false);
      ASSERT_EQ(s.status, 0) << s.err;
      singles.push_back(outputs(out, 1, first));
    }
    const CsvTable mean = outputs("e.csv", 2, first);
    ASSERT_EQ(mean.rows, singles[0].rows);
    ASSERT_GT(mean.rows, 0);
    double spread = 0.0;
    for (int64_t q = 0; q < mean.rows; ++q) {
      const auto i = static_cast<size_t>(q);
      const double y[3] = {singles[0].values[i], singles[1].values[i], singles[2].values[i]};
      const double m = (y[0] + y[1] + y[2]) / 3.0;
      const double sd = std::sqrt(
          ((y[0] - m) * (y[0] - m) + (y[1] - m) * (y[1] - m) + (y[2] - m) * (y[2] - m)) / 3.0);
      ASSERT_NEAR(mean.values[2 * i], m, 1e-14 * (1.0 + std::fabs(m))) << q;
      ASSERT_NEAR(mean.values[2 * i + 1], sd, 1e-12 * (1.0 + sd)) << q;
      spread += sd;
    }
    EXPECT_GT(spread, 0.0);  // the members differ
  }
};

// Member k of --ensemble 3 --init-seed 5 is the training of --init-seed 5 + k, bit for bit: side
// by side (the default threads of this small network) and one after another (--threads 2).
TEST_F(CommandEnsemble, MembersAreTheSingleTrainingsOfTheirSeeds) {
  for (const char* threads : {"0", "2"}) {
    // The second pass saves under the same names as the first, so each pass must be compared
    // before the next one trains.
    trainAll({"--threads", threads});
    const json e = readJson(path("ensemble.json"));
    ASSERT_EQ(e["params"].size(), 3u);
    ASSERT_EQ(e["training"]["members"].size(), 3u);
    for (int k = 0; k < 3; ++k) {
      const json s = readJson(path(named("single", k, "json")));
      // An ensemble's params is a list of one vector per member, while a single network's is the
      // vector itself. The comparison has no tolerance: one differing bit in a weight that
      // survives the saving fails it.
      EXPECT_EQ(e["params"][k], s["params"]) << threads << " member " << k;
      EXPECT_EQ(e["training"]["members"][k]["epochs"], s["training"]["epochs"]) << k;
      EXPECT_EQ(e["training"]["members"][k]["mse"], s["training"]["mse"]) << k;
    }
  }
}

// The summary gives every member's figures and the ensemble's; eval reports the mean output's
// figures, which are those of the mean of the singles' outputs.
TEST_F(CommandEnsemble, SummaryAndEvalGiveTheMembersAndTheMeanOutput) {
  trainAll();
  // This run leaves out -q, because the printed summary is what is checked; with no --save it
  // leaves ensemble.json from trainAll in place for the eval below.
  const Outcome shown = run({"train",
                             path("net.json"),
                             "--data",
                             path("data.csv"),
                             "--layout",
                             "series",
                             "--epochs",
                             "3",
                             "--ensemble",
                             "2"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("member 0: 3 epochs, stop epochs"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("member 1: 3 epochs"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("the ensemble (the mean of 2 members' outputs):"), std::string::npos);
  const Outcome lines = run({"train",
                             path("net.json"),
                             "--data",
                             path("data.csv"),
                             "--layout",
                             "series",
                             "--epochs",
                             "2",
                             "--ensemble",
                             "2",
                             "--json"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  const std::vector<json> records = jsonLines(lines.out);
  // With --epochs 2 each member accounts for three records, one more than its epochs, and a
  // closing record follows for the whole run: 2 * 3 + 1 = 7.
  ASSERT_EQ(records.size(), 2u * 3u + 1u);
  EXPECT_EQ(records.back()["members"].size(), 2u);
  EXPECT_TRUE(records.front().contains("member"));

  // eval's ensemble MSE per set from the mean of the singles' outputs.
  const Outcome e = run({"eval", path("ensemble.json"), "--data", path("data.csv"), "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  const json r = json::parse(e.out);
  ASSERT_EQ(r["members"].size(), 3u);
  EXPECT_FALSE(r.contains("jj"));
  const json file = readJson(path("ensemble.json"));
  // eval gets neither a layout nor a split here, so the figures agree only if it arrives at the
  // same samples and the same three sets as the training did.
  for (const char* set : {"train", "validation", "test"})
    EXPECT_NEAR(r["mse"][set].get<double>(),
                file["training"]["mse"][set].get<double>(),
                1e-12 * file["training"]["mse"][set].get<double>())
        << set;
  std::vector<CsvTable> singles;
  for (int k = 0; k < 3; ++k) {
    const std::string out = named("s", k, "csv");
    ASSERT_EQ(run({"eval",
                   path(named("single", k, "json")),
                   "--data",
                   path("data.csv"),
                   "--outputs",
                   path(out),
                   "-q"})
                  .status,
              0);
    singles.push_back(outputs(out, 1));
  }
  // The targets of each sequence after its two history rows (the demo's delays 0 to 2).
  const CsvTable data = numericColumns(readText(path("data.csv")), {1});
  std::vector<double> targets;
  // blockStarts holds row indices, not file lines. If sequences started at rows 0 and 60, rows 0,
  // 1, 60 and 61 would be left out. The rest keep file order, which must match the order of the
  // outputs rows.
  for (int64_t q = 0; q < data.rows; ++q) {
    bool history = false;
    for (int64_t start : data.blockStarts) history = history || q == start || q == start + 1;
    if (!history) targets.push_back(data.values[static_cast<size_t>(q)]);
  }
  // The loop below indexes the singles' values by target, so the lengths have to agree first.
  ASSERT_EQ(static_cast<int64_t>(targets.size()), singles[0].rows);
  double sum = 0.0;
  for (size_t i = 0; i < targets.size(); ++i) {
    // The outputs are averaged before the error is taken. For a target of 0 and outputs 1, -1 and
    // 0 the ensemble's error is 0, although the members' own squared errors average 2/3.
    const double m = (singles[0].values[i] + singles[1].values[i] + singles[2].values[i]) / 3.0;
    sum += (targets[i] - m) * (targets[i] - m);
  }
  const auto count = static_cast<int64_t>(targets.size());
  // perfs are compared as sums of squared errors, not means, so the three sets can simply be added
  // up to the total over all targets.
  const double all =
      r["perfs"][0].get<double>() + r["perfs"][1].get<double>() + r["perfs"][2].get<double>();
  const double counted =
      r["counts"][0].get<double>() + r["counts"][1].get<double>() + r["counts"][2].get<double>();
  // The sets' counts adding up to the number of targets shows that none was dropped or counted
  // twice in the total.
  EXPECT_EQ(counted, static_cast<double>(count));
  EXPECT_NEAR(all, sum, 1e-10 * sum);
}

TEST_F(CommandEnsemble, EvalAndSimulateGiveTheMeanAndSpreadOfTheMembers) {
  trainAll();
  // Both calls write e.csv and s0.csv to s2.csv again; each compares its own files before it
  // returns, so the order of the two does not matter.
  expectMeanAndSpread({"eval", "--data", path("data.csv")}, {});
  expectMeanAndSpread({"simulate", "--data", path("data.csv")}, {});
}

// In closed loop each member runs its own loop; --horizon forecasts the same way.
TEST_F(CommandEnsemble, ClosedLoopsAndForecastsAreEachMembersOwnLoopAveraged) {
  std::string history = "year,y\n";
  for (int t = 0; t < 80; ++t)
    history += std::to_string(1900 + t) + "," +
               std::to_string(50 + 40 * std::sin(t / 5.0) + 10 * std::sin(t / 2.3)) + "\n";
  std::ofstream(path("history.csv")) << history;
  std::ofstream(path("narx.json")) << R"({"inputs": [{"name": "y", "size": 1}],
    "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "h", "delays": [1, 2, 3]}, {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o"}]})";
  const std::vector<std::string> data = {"--data", path("history.csv"), "--targets", "y"};
  auto narx = [&](const std::string& save, std::vector<std::string> more) {
    std::vector<std::string> a = {"train", path("narx.json")};
    a.insert(a.end(), data.begin(), data.end());
    a.insert(a.end(), {"--feedback", "y", "--epochs", "10", "-q", "--save", path(save)});
    a.insert(a.end(), more.begin(), more.end());
    return run(a);
  };
  ASSERT_EQ(narx("ensemble.json", {"--ensemble", "3", "--init-seed", "5"}).status, 0);
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(narx(named("single", k, "json"), {"--init-seed", std::to_string(5 + k)}).status, 0);
  std::vector<std::string> simulate = {"simulate"};
  simulate.insert(simulate.end(), data.begin(), data.end());
  expectMeanAndSpread(simulate, {"--closed-loop"});
  expectMeanAndSpread(simulate, {"--closed-loop", "--horizon", "5"}, 1);
}

TEST_F(CommandEnsemble, BadCountsAndFilesAreRefused) {
  // One epoch is enough, as only the form of the saved file matters here; the spoiled copies are
  // made from it.
  const Outcome trained = run({"train",
                               path("net.json"),
                               "--data",
                               path("data.csv"),
                               "--layout",
                               "series",
                               "--epochs",
                               "1",
                               "--ensemble",
                               "2",
                               "-q",
                               "--save",
                               path("e.json")});
  ASSERT_EQ(trained.status, 0) << trained.err;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const json good = readJson(path("e.json"));
  // Each call starts from a fresh copy of the good file, so a spoiled file has just one defect and
  // its message can be traced to that.
  auto spoiled = [&](const char* name, auto change) {
    json j = good;
    change(j);
    std::ofstream(path(name)) << j.dump(2);
    return path(name);
  };
  // Removing one number leaves member 1 a vector shorter than the 41 the message asks for, while
  // member 0 stays intact.
  const std::string unequal = spoiled("unequal.json", [](json& j) { j["params"][1].erase(0); });
  // One record is left for two parameter vectors.
  const std::string fewer =
      spoiled("fewer.json", [](json& j) { j["training"]["members"].erase(1); });
  const std::string unknown =
      spoiled("unknown.json", [](json& j) { j["training"]["members"][1]["speed"] = 1; });
  // The file was trained for one epoch, so a kept epoch of 99 lies beyond the member's own count.
  const std::string late =
      spoiled("late.json", [](json& j) { j["training"]["members"][0]["bestEpoch"] = 99; });
  const std::vector<std::string> data = {"--data", path("data.csv")};
  const Case cases[] = {
      {"none", {"--ensemble", "0"}, "--ensemble must be a whole number of 1 to 1000"},
      {"too many", {"--ensemble", "1001"}, "--ensemble must be a whole number of 1 to 1000"},
      {"another count of the file's",
       {"train", path("e.json"), "--data", path("data.csv"), "--ensemble", "3"},
       "holds 2 members; give --ensemble 2 or leave it out"},
      {"vectors of other lengths", {"eval", unequal}, "params[1]: must be a list of 41 numbers"},
      {"a member without figures", {"eval", fewer}, "training.members: must be a list of one"},
      {"an unknown field of a member", {"eval", unknown}, "members[1].speed: unknown field"},
      {"a member's kept epoch", {"eval", late}, "must not exceed training.members[0].epochs"},
      {"--spread with nowhere to go", {"eval", path("e.json"), "--spread"}, "give --outputs"},
      {"--spread of simulate with nowhere to go",
       {"simulate", path("e.json"), "--data", path("data.csv"), "--spread", "--json"},
       "--spread adds columns to --outputs"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Cases that begin with --ensemble are only options and get a whole train command put before
    // them; eval cases get the data appended, the one without --outputs included. Cases that begin
    // with train or simulate are already complete.
    if (args[0] == "--ensemble")
      args.insert(args.begin(),
                  {"train", path("net.json"), "--data", path("data.csv"), "--layout", "series"});
    else if (args[0] == "eval")
      args.insert(args.end(), data.begin(), data.end());
    const Outcome r = run(args);
    EXPECT_NE(r.status, 0) << c.name;
    // Only a part of the message is looked for, so wording around it, such as a file path, may
    // vary.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  // Training goes on from the file's two members.
  const Outcome more = train(path("e.json"), "more.json", {});
  ASSERT_EQ(more.status, 0) << more.err;
  // No --ensemble was given, so the count of 2 can only come from e.json itself.
  EXPECT_EQ(readJson(path("more.json"))["params"].size(), 2u);
}

}  // namespace
}  // namespace netjac::cli

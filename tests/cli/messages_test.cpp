// The command's messages on files a person is likely to have: one row per message, each with
// the smallest file that shows it, the exit status and the words the message must hold; the
// progress lines; Ctrl-C before the first epoch has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/commands.h"
#include "report/report.h"

namespace netjac::cli {
namespace {

namespace fs = std::filesystem;

// Three kinds of check share these files. Each row of the table is written out as a small network
// and data file and passed to runNetjac in this process, which gives the exit status and the text
// of standard error. The progress functions are called directly with made-up times. The interrupt
// runs the built executable in a forked child, so the signal reaches only that process.
constexpr const char* kNetwork =
    R"({"inputs": [{"name": "x", "size": 2}],
        "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"},
                   {"name": "y", "size": 1}],
        "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
        "outputs": [{"layer": "y"}]})";

// The name becomes part of a folder name and the test's name, so it must be unique and hold only
// letters and digits. The network comes last and has a default, so a row may leave it out when its
// data has two inputs and one target.
struct Case {
  const char* name;
  const char* data;                // the data file's content
  std::vector<std::string> extra;  // arguments after train NET --data DATA
  int status;
  const char* message;  // words of standard error (status 0: of nothing)
  const char* network = kNetwork;
};

// Rows with status 2 are refused for their options, those with status 1 for what a file holds. The
// byte order mark stands in a literal of its own because a hex escape takes every hex digit after
// it: joined, \xBF would swallow the a of "age". In 1:12 the 12 is the column of the quote that
// opens "netjac-foo".
const Case kCases[] = {
    {"ByteOrderMarkLeftOutOfTheFirstName",
     "\xEF\xBB\xBF"
     "age,b,y\n1,2,3\n2,3,4\n3,1,2\n4,4,4\n",
     {"--inputs", "age,b", "--targets", "y"},
     0,
     ""},
    {"DecimalCommaIsNotSentToTheCommaDelimiter",
     "a;b;y\n1,5;2;3\n2,5;3;4\n",
     {"--delimiter", ";"},
     1,
     "field 1 \"1,5\" is not a number; it looks like a number with a decimal comma: write the "
     "numbers with decimal points"},
    {"SemicolonsUnderTheCommaDelimiter",
     "a;b;y\n1,5;2;3\n2,5;3;4\n",
     {},
     1,
     "the fields look separated by semicolons: give --delimiter ';'"},
    {"CommasUnderTheSemicolonDelimiter",
     "a,b,y\n1,2,3\n2,3,4\n",
     {"--delimiter", ";"},
     1,
     "field 1 \"1,2,3\" is not a number; the fields look separated by commas: give --delimiter "
     "','"},
    {"TextColumnPointsToTheColumnOptions",
     "id,a,b,y\nx1,1,2,3\nx2,2,3,4\n",
     {},
     1,
     "field 1 \"x1\" is not a number; column 1 (\"id\") holds text: name the columns to use "
     "with --inputs and --targets"},
    {"CountThatIsNotWholeSaysSo",
     "a,b,y\n1,2,3\n2,3,4\n",
     {"--ensemble", "2.5"},
     2,
     "--ensemble: 2.5 is not a whole number"},
    {"CountThatIsNoNumberSaysSo",
     "a,b,y\n1,2,3\n2,3,4\n",
     {"--max-fail", "six"},
     2,
     "--max-fail: six is not a number"},
    {"UnknownFormatIsNamed",
     "a,b,y\n1,2,3\n2,3,4\n",
     {},
     1,
     "net.json:1:12: format: must be \"netjac trained network\" (a file written by train "
     "--save), or left out in a network definition",
     R"({"format": "netjac-foo", "inputs": []})"},
    {"DifferenceLongerThanTheSequence",
     "y\n1\n2\n3\n",
     {"--feedback", "y", "--difference", "3"},
     1,
     "data.csv:2: sequence 1 has 3 rows; its changes over 3 rows need more than 3",
     R"({"inputs": [{"name": "y", "size": 1}], "layers": [{"name": "o", "size": 1}],
         "weights": [{"from": "y", "to": "o", "delays": [1]}], "outputs": [{"layer": "o"}]})"},
    {"DifferenceNeedsAFedBackInput",
     "a,b,y\n1,2,3\n2,3,4\n",
     {"--difference", "1"},
     2,
     "--difference: differenced targets are for a series whose input is fed back (--feedback "
     "INPUT)"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure prints the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Messages : public ::testing::TestWithParam<Case> {};

TEST_P(Messages, SayWhatIsWrongAndTheFix) {
  const Case& c = GetParam();
  // The process id and the row's name keep tests that run at the same time out of each other's
  // files.
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("netjac_messages_" + std::to_string(getpid()) + "_" + c.name);
  fs::create_directories(dir);
  const std::string net = (dir / "net.json").string(), data = (dir / "data.csv").string();
  // The unnamed streams are closed at the end of their statements, so both files are complete
  // before the command reads them.
  std::ofstream(net) << c.network;
  std::ofstream(data) << c.data;
  std::vector<std::string> args{"train", net, "--data", data, "--epochs", "2", "-q"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  std::ostringstream out, err;
  const int status = runNetjac(args, out, err);
  // Removed before the checks, so a failing row leaves no folder behind.
  fs::remove_all(dir);
  const std::string text = err.str();
  EXPECT_EQ(status, c.status) << text;
  if (c.status == 0)
    EXPECT_EQ(text, "");
  else
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  // An error must be exactly one line, ended by its newline; a successful quiet run writes none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.status == 0 ? 0 : 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Command,
                         Messages,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

// A file that does not exist yet reads as an empty string, which the polling of the interrupt test
// relies on.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Progress, LinesCountTheEpochsOfTheLimitAndTimeThem) {
  train::EpochRecord r;
  r.epoch = 3;
  r.mu = 1e-2;
  r.mse[0] = 0.5;
  r.mse[1] = 0.25;
  // A set without a figure is NaN and shows as "-" in the line.
  r.mse[2] = std::numeric_limits<double>::quiet_NaN();
  r.gradient = 0.125;
  // Epoch 0 ended at 1 s, epoch 2 at 5 s, epoch 3 at 7 s: 2 s per epoch, 97 epochs to go.
  const ProgressTimes t = progressTimes(3, 100, 7.0, 5.0, 1.0);
  EXPECT_DOUBLE_EQ(t.epoch, 2.0);
  // 97 epochs of 2 s are 194 s, which the line below shows as 3.2 min.
  EXPECT_DOUBLE_EQ(t.left, 194.0);
  EXPECT_EQ(progressLine(r, 100, 9, t),
            "epoch    3/100  mu 1.0e-02  train 5.000e-01  val 2.500e-01  test -  gradient "
            "1.25e-01     7.00 s  (epoch 2.00 s, about 3.2 min left)");
  // At epoch 0 no epoch has been timed, so the time left is NaN; at the limit it is exactly 0.
  EXPECT_TRUE(std::isnan(progressTimes(0, 100, 1.0, 0.0, 1.0).left));
  EXPECT_EQ(progressTimes(100, 100, 9.0, 8.0, 1.0).left, 0.0);
  const std::string json = progressJson(r, 100, 9, false, t);
  EXPECT_NE(json.find("\"epoch\":3,\"epochLimit\":100,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"epochSeconds\":2.000,\"secondsLeft\":194.000"), std::string::npos) << json;
  // 0.125 is exact in binary and a tie, which rounds to the even digit: 0.12. 210 s / 60 gives 3.5
  // min and 7560 s / 3600 gives 2.1 h.
  for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
           {0.125, "0.12 s"}, {42.4, "42 s"}, {210.0, "3.5 min"}, {7560.0, "2.1 h"}})
    EXPECT_EQ(duration(seconds), text);
}

// Ctrl-C while the start is still being evaluated: the executable as a child process, on data
// whose first evaluation takes far longer than the test waits.
TEST(Interrupt, BeforeTheFirstEpochSaysNothingWasTrained) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("netjac_first_epoch_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string net = (dir / "net.json").string(), data = (dir / "data.csv").string();
  const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
  const std::string saved = (dir / "saved.json").string();
  std::ofstream(net) << R"({"inputs": [{"name": "x", "size": 10}],
      "layers": [{"name": "h", "size": 200, "transfer": "HyperbolicTangent"},
                 {"name": "y", "size": 1}],
      "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
      "outputs": [{"layer": "y"}]})";
  {
    // The block closes the stream, so all rows are on disk before the child starts.
    std::ofstream d(data);
    for (int r = 0; r < 40000; ++r) {
      // Ten inputs and one target, repeatable values from 0 to 1.6: row 0 starts 0, 1.3, 0.9.
      for (int c = 0; c < 11; ++c) d << (c ? "," : "") << ((r * 7 + c * 13) % 17) * 0.1;
      d << "\n";
    }
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's output goes to files, which the parent can read while the child runs.
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    execl(NETJAC_EXECUTABLE,
          NETJAC_EXECUTABLE,
          "train",
          net.c_str(),
          "--data",
          data.c_str(),
          "--threads",
          "1",
          "--save",
          saved.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 then fails the status check.
    _exit(127);
  }
  // Must come before kill: a failed fork returns -1, and kill(-1) signals every process the user
  // may signal.
  ASSERT_GT(pid, 0);
  // The header is out before the first evaluation starts.
  bool header = false;
  // Waits at least 30 s in steps of 10 ms before giving up.
  for (int k = 0; k < 3000 && !header; ++k) {
    header = readFile(out).find("training ") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sent even if the header never came, so that the child is told to stop before waitpid blocks on
  // it.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string progress = readFile(out), messages = readFile(err);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(header) << progress;
  EXPECT_EQ(progress.find("epoch "), std::string::npos) << progress;
  // The child must exit by itself; a death by the signal has no exit status to read. 130 is 128 +
  // 2, the number of SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << messages;
  EXPECT_EQ(messages,
            "\nnetjac: interrupted: stopping before the first epoch has ended (interrupt again to "
            "quit at once)\nnetjac: interrupted before the first epoch ended: nothing was trained "
            "and no file was written\n");
  EXPECT_FALSE(std::filesystem::exists(saved));
}

}  // namespace
}  // namespace netjac::cli

// The command's messages on files a person is likely to have: one row per message, each with
// the smallest file that shows it, the exit status and the words the message must hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"

namespace netjac::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNetwork =
    R"({"inputs": [{"name": "x", "size": 2}],
        "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"},
                   {"name": "y", "size": 1}],
        "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "y"}],
        "outputs": [{"layer": "y"}]})";

struct Case {
  const char* name;
  const char* data;                // the data file's content
  std::vector<std::string> extra;  // arguments after train NET --data DATA
  int status;
  const char* message;  // words of standard error (status 0: of nothing)
  const char* network = kNetwork;
};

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
    {"UnknownFormatIsNamed",
     "a,b,y\n1,2,3\n2,3,4\n",
     {},
     1,
     "net.json:1:12: format: must be \"netjac trained network\" (a file written by train "
     "--save), or left out in a network definition",
     R"({"format": "netjac-foo", "inputs": []})"},
};

class Messages : public ::testing::TestWithParam<Case> {};

TEST_P(Messages, SayWhatIsWrongAndTheFix) {
  const Case& c = GetParam();
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("netjac_messages_" + std::to_string(getpid()) + "_" + c.name);
  fs::create_directories(dir);
  const std::string net = (dir / "net.json").string(), data = (dir / "data.csv").string();
  std::ofstream(net) << c.network;
  std::ofstream(data) << c.data;
  std::vector<std::string> args{"train", net, "--data", data, "--epochs", "2", "-q"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  std::ostringstream out, err;
  const int status = runNetjac(args, out, err);
  fs::remove_all(dir);
  const std::string text = err.str();
  EXPECT_EQ(status, c.status) << text;
  if (c.status == 0)
    EXPECT_EQ(text, "");
  else
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.status == 0 ? 0 : 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Command,
                         Messages,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace netjac::cli

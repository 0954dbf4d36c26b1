// The command's data files: CSV parsing and its messages, the static and series layouts as
// the module's inputData and targets, feedback inputs, and the seeded split into masks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "data/csv.h"
#include "data/dataset.h"
#include "data/stall_guard.h"
#include "data/times.h"
#include "support/numeric.h"

namespace netjac::cli {
namespace {

CsvTable parse(const std::string& text) {
  std::istringstream in(text);
  return parseCsv(in, "d.csv");
}

std::string parseError(const std::string& text) {
  try {
    parse(text);
  } catch (const CommandError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CommandCsv, ReadsHeaderCommentsUnknownsAndSequences) {
  const CsvTable t = parse(
      "# made by hand\n"
      "x, \"y\"\r\n"
      "1, 2\n"
      "3,\n"
      "\n"
      ",,\n"
      "-4.5e-1,NaN\n"
      "5,NA\n");
  EXPECT_EQ(t.header, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.columns, 2);
  EXPECT_EQ(t.rows, 4);
  EXPECT_EQ(t.blockStarts, (std::vector<int64_t>{0, 2}));  // the blank line and ",," both end one
  EXPECT_EQ(t.lineOfRow, (std::vector<int64_t>{3, 4, 7, 8}));
  EXPECT_EQ(t.values[0], 1.0);
  EXPECT_EQ(t.values[4], -0.45);
  EXPECT_TRUE(std::isnan(t.values[3]));
  EXPECT_TRUE(std::isnan(t.values[5]));
  EXPECT_TRUE(std::isnan(t.values[7]));
  EXPECT_TRUE(parse("1,2\n3,4\n").header.empty());
}

TEST(CommandCsv, BadFilesGiveOneLineWithTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"1,2\n3\n", "d.csv:2: 1 field, expected 2 as on line 1"},
      {"a,b\n1,2,3\n", "d.csv:2: 3 fields, expected 2 as on line 1"},
      {"1,2\n3,abc\n", "d.csv:2: field 2 \"abc\" is not a number"},
      {"1,2,abc\n", "d.csv:1: field 3 \"abc\" is not a number"},  // not a header: it has numbers
      {"1,2\n3,0x10\n", "d.csv:2: field 2 \"0x10\" is not a number"},
      {"1,inf\n", "d.csv:1: field 2 \"inf\" is not a number"},
      {"x,y\n", "d.csv: no data rows"},
      {"", "d.csv: no data rows"},
      {"x,y\n1,2\nx,y\n", "d.csv:3: field 1 \"x\" is not a number"},
      {"x;y\n1;2\n",
       "d.csv:2: field 1 \"1;2\" is not a number; the fields look separated by semicolons: give "
       "--delimiter ';'"},
      {"1\t2\n3\t4\n",
       "d.csv:2: field 1 \"3\t4\" is not a number; the fields look separated by tabs: give "
       "--delimiter tab"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.message) << c.text;
  EXPECT_THROW(readCsv("/nonexistent/data.csv"), CommandError);
}

// An endless input of one byte (/dev/zero for '\0').
struct EndlessBytes : std::streambuf {
  explicit EndlessBytes(char c) { std::fill(std::begin(buffer), std::end(buffer), c); }
  int_type underflow() override {
    setg(buffer, buffer, buffer + sizeof buffer);
    return traits_type::to_int_type(buffer[0]);
  }
  char buffer[4096];
};

TEST(CommandCsv, HostileBytesAndSizesFailEarlyNamingTheLine) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string longField(50000, 'z');
  const Case cases[] = {
      {"1,2\n0.3\0"
       "999,4\n"s,
       "d.csv:2: field 1 holds the control character 0x00 (byte 4 of the line)"},
      {"1,2\n3,\x1b[0m\n", "d.csv:2: field 2 holds the control character 0x1b"},
      {"1,2\n3,4\x7f\n", "d.csv:2: field 2 holds the control character 0x7f"},
      {"1\x0c,2\n", "d.csv:1: field 1 holds the control character 0x0c"},
      // Tabs and CR stay allowed: CR ends Windows lines, a tab is blank around a field.
      {"1,2\n3,\t4\r\n", "(no error)"},
      {"1,2\n3," + longField + "\n",
       "d.csv:2: field 2 \"" + std::string(40, 'z') + "...\" (50000 bytes) is not a number"},
  };
  for (const Case& c : cases) {
    const std::string message = parseError(c.text);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    EXPECT_LT(message.size(), 200u);
  }
  // Endless inputs: NUL bytes fail at the first byte, an endless line at the length limit.
  for (const char c : {'\0', '7'}) {
    EndlessBytes bytes(c);
    std::istream in(&bytes);
    try {
      parseCsv(in, "endless");
      ADD_FAILURE() << "an endless input was read to its end";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()),
                c == '\0' ? "endless:1: field 1 holds the control character 0x00 (byte 1 of the "
                            "line); a text file has none"
                          : "endless:1: the line is longer than 64 MiB");
    }
  }
  // A limit on the rows stops the reading one line past it.
  std::istringstream many("1\n2\n3\n4\n5\n");
  CsvSelection twoRows;
  twoRows.maxRows = 2;
  try {
    parseCsv(many, "w.csv", twoRows);
    ADD_FAILURE() << "no limit";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "w.csv:4: more than the 2 data lines that are needed");
  }
}

// A reading that blocks for ever (a FIFO without a writer) ends the process with a message
// once the bound has passed; one that goes on reading lines is left alone.
TEST(StallGuardDeathTest, ABlockedReadingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string fifo = ::testing::TempDir() + "netjac_stall_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        const StallGuard guard(0.3, "stalled reading");
        readCsv(fifo);
      },
      ::testing::ExitedWithCode(1),
      "netjac: stalled reading");
  unlink(fifo.c_str());
  // Readings that go on: the test's own clock moves 0.1 s only after each reading has read its
  // lines, so 2 s pass under a 0.3 s bound with no gap the watcher could take for a stall,
  // however late it is scheduled.
  static std::atomic<double> clock{0.0};
  const StallGuard guard(0.3, "not stalled", [] { return clock.load(); });
  for (int k = 0; k < 20; ++k) {
    std::istringstream lines("1\n2\n");
    parseCsv(lines, "d.csv");
    clock.store(clock.load() + 0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(CommandCsv, HeaderRuleTrailingDelimiterAndOtherDelimiters) {
  // Column names that begin with numbers: the line is a header because "y" stands where the
  // next line has a number. A date column with text on every line decides nothing.
  const CsvTable numbered = parse("1990,1991,y\n1,2,3\n");
  EXPECT_EQ(numbered.header, (std::vector<std::string>{"1990", "1991", "y"}));
  EXPECT_EQ(numbered.rows, 1);
  std::istringstream dated("2020-01-01,1,2\n2020-01-02,3,4\n");
  const TextTable text = parseText(dated, "d.csv");
  EXPECT_TRUE(text.header.empty());
  EXPECT_EQ(text.rows, 2);
  // A delimiter at the end of every line adds no column; an empty last field on some lines
  // only is an unknown value.
  const CsvTable trailing = parse("x,y,\n1,2,\n3,4,\n");
  EXPECT_EQ(trailing.columns, 2);
  EXPECT_EQ(trailing.header, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(trailing.values, (std::vector<double>{1, 2, 3, 4}));
  const CsvTable unknown = parse("1,2\n3,\n");
  EXPECT_EQ(unknown.columns, 2);
  EXPECT_TRUE(std::isnan(unknown.values[3]));
  std::istringstream semicolons("a;b\n1,5;2\n");
  EXPECT_THROW(parseCsv(semicolons, "d.csv", {}, ';'),
               CommandError);  // decimal commas are not read
  std::istringstream tabs("a\tb\n1\t2\n");
  EXPECT_EQ(parseCsv(tabs, "d.csv", {}, delimiterOf("tab")).values, (std::vector<double>{1, 2}));
  EXPECT_THROW(delimiterOf("ab"), UsageError);
}

TEST(CommandCsv, ColumnsByNameAndByIndex) {
  std::istringstream in("date,x1,x2,y\n2020-01-01,1,2,3\n2020-01-02,4,5,6\n");
  const TextTable text = parseText(in, "d.csv");
  EXPECT_EQ(selectColumns("x2,x1", text, "--inputs"), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(selectColumns("2-3", text, "--inputs"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(selectColumns("y", text, "--targets"), (std::vector<int64_t>{3}));
  const CsvTable picked = numericColumns(text, {2, 3});
  EXPECT_EQ(picked.values, (std::vector<double>{2, 3, 5, 6}));
  EXPECT_EQ(picked.fileColumn, (std::vector<int64_t>{3, 4}));
  // The date column is text, which only matters when it is used.
  EXPECT_THROW(numericColumns(text, {0}), CommandError);
  struct Case {
    const char* list;
    const char* message;
  };
  const Case cases[] = {
      {"z", "--inputs: no column named \"z\" in d.csv (its columns: date, x1, x2, y)"},
      {"5", "--inputs: column 5 is outside 1..4 (d.csv has 4 columns)"},
      {"x1,2", "--inputs: column 2 is named twice"},
      {"x1,", "--inputs: an empty column name in \"x1,\""},
  };
  for (const Case& c : cases) {
    std::string message = "(no error)";
    try {
      selectColumns(c.list, text, "--inputs");
    } catch (const UsageError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.list;
  }
}

TEST(CommandCsv, ASelectionKeepsItsShareOfRowsOrSequences) {
  // A header, a comment, three sequences (2, 3 and 1 rows); a bad field in sequence 2 only.
  const std::string text = "u,y\n# c\n1,2\n3,4\n\n5,6\n7,x\n9,10\n\n11,12\n";
  auto keep = [&](bool byBlock, int64_t first, int64_t count) {
    std::istringstream in(text);
    return parseCsv(in, "d.csv", CsvSelection{byBlock, first, count});
  };
  const CsvTable first = keep(true, 0, 1);
  EXPECT_EQ(first.header, (std::vector<std::string>{"u", "y"}));
  EXPECT_EQ(first.rows, 2);
  EXPECT_EQ(first.lineOfRow, (std::vector<int64_t>{3, 4}));
  const CsvTable last = keep(true, 2, 1);
  EXPECT_EQ(last.columns, 2);
  EXPECT_EQ(last.values, (std::vector<double>{11, 12}));
  EXPECT_EQ(last.lineOfRow, (std::vector<int64_t>{10}));
  EXPECT_EQ(last.blockStarts, (std::vector<int64_t>{0}));
  // Rows 4-5 (0-based) are 9,10 and 11,12: two blocks of the file, two block starts here.
  const CsvTable rows = keep(false, 4, 5);
  EXPECT_EQ(rows.values, (std::vector<double>{9, 10, 11, 12}));
  EXPECT_EQ(rows.blockStarts, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(keep(false, 9, 1).rows, 0);  // past the end: empty, no error
  // The bad field belongs to the middle sequence and only its reader reports it.
  try {
    keep(true, 1, 1);
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "d.csv:7: field 2 \"x\" is not a number");
  }
  // Without a header the first line still fixes the width for every share.
  std::istringstream ragged("1,2\n3,4\n5,6,7\n");
  EXPECT_THROW(parseCsv(ragged, "r.csv", CsvSelection{false, 2, 1}), CommandError);
  // Whether a delimiter ends every line counts the lines a share leaves out too, so the column
  // count is the same for every share, and so is a message about a line's width.
  std::istringstream uneven("x,y,\n1,2,\n3,4,\n5,6\n");
  EXPECT_EQ(parseCsv(uneven, "d.csv", CsvSelection{false, 0, 2}).columns, 3);
  std::istringstream short_("1,2,\n3,\n5,6,\n");
  try {
    parseCsv(short_, "d.csv", CsvSelection{false, 1, 1});
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "d.csv:2: 1 field, expected 2 as on line 1");
  }
}

DataShape shape(std::vector<int64_t> inputSizes,
                int64_t outputRows,
                int64_t delayStates,
                int64_t feedback = -1) {
  DataShape s;
  for (size_t i = 0; i < inputSizes.size(); ++i) s.inputNames.push_back("in" + std::to_string(i));
  s.inputSizes = std::move(inputSizes);
  s.outputRows = outputRows;
  s.delayStates = delayStates;
  s.feedbackInput = feedback;
  return s;
}

TEST(CommandDataset, StaticSamplesStackTheInputsAndTargets) {
  // Two inputs of 1 and 2 rows, one target row.
  const CsvTable t = parse("1,2,3,10\n4,5,6,NaN\n");
  const train::Dataset d = formDataset(t, Layout::Static, shape({1, 2}, 1, 0), false, "d.csv");
  EXPECT_EQ(d.numSamples, 2);
  EXPECT_EQ(d.numTimeSteps, 1);
  EXPECT_EQ(d.inputData, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(d.targets[0], 10.0);
  EXPECT_TRUE(std::isnan(d.targets[1]));
}

TEST(CommandDataset, SeriesUsesTheFirstRowsAsHistoryAndPadsShortSequences) {
  // delayStates 1; sequences of 4 and 3 rows: 3 time steps, the second padded by one.
  const CsvTable t = parse("1,10\n2,20\n3,30\n4,40\n\n5,50\n6,60\n7,70\n");
  const train::Dataset d = formDataset(t, Layout::Series, shape({1}, 1, 1), false, "d.csv");
  EXPECT_EQ(d.numSamples, 2);
  EXPECT_EQ(d.numTimeSteps, 3);
  // Slot by slot, two samples per slot: column slot * 2 + sample.
  EXPECT_EQ(d.inputData, (std::vector<double>{1, 5, 2, 6, 3, 7, 4, 0}));
  // Targets of time steps 0..2 (rows 1..3 of each sequence); the padded one unknown.
  ASSERT_EQ(d.targets.size(), 6u);
  EXPECT_EQ(d.targets[0], 20.0);
  EXPECT_EQ(d.targets[1], 60.0);
  EXPECT_EQ(d.targets[4], 40.0);
  EXPECT_TRUE(std::isnan(d.targets[5]));
  EXPECT_EQ(d.sequenceLengths, (std::vector<int64_t>{4, 3}));
  const std::vector<double> outputs = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(outputsCsv(d, outputs), "output1\n1\n3\n5\n\n2\n4\n");
}

TEST(CommandDataset, FeedbackInputReceivesTheTargets) {
  // Inputs u (external) and y (fed back, 1 row); the CSV holds u then the target.
  const CsvTable t = parse("1,10\n2,20\n3,30\n");
  const train::Dataset d = formDataset(t, Layout::Series, shape({1, 1}, 1, 1, 1), false, "d.csv");
  EXPECT_EQ(d.inputRows, 2);
  EXPECT_EQ(d.inputData, (std::vector<double>{1, 10, 2, 20, 3, 30}));
  EXPECT_EQ(d.targets, (std::vector<double>{20, 30}));
}

TEST(CommandDataset, MismatchesGiveClearMessages) {
  struct Case {
    const char* name;
    const char* text;
    Layout layout;
    DataShape shape;
    const char* message;
  };
  const Case cases[] = {
      {"columns",
       "1,2,3\n",
       Layout::Static,
       shape({1}, 1, 0),
       "d.csv: 3 columns, expected 2: 1 input column (in0) then 1 target column"},
      {"delays",
       "1,2\n",
       Layout::Static,
       shape({1}, 1, 2),
       "the network has input delays (2 history steps): use the series layout (--layout series)"},
      {"short",
       "1,2\n2,3\n3,4\n\n4,5\n",
       Layout::Series,
       shape({1}, 1, 2),
       "d.csv:5: sequence 2 has 1 row; the network needs at least 3 (2 history rows and one "
       "time step)"},
      {"unknown input",
       "1,2\nNaN,3\n",
       Layout::Static,
       shape({1}, 1, 0),
       "d.csv:2: column 1 is an input and must be known"},
      {"feedback size",
       "1,2\n2,3\n",
       Layout::Series,
       shape({1, 2}, 1, 1, 1),
       "input \"in1\" has 2 rows and cannot receive the targets, which have 1"},
      {"feedback static",
       "1,2\n",
       Layout::Static,
       shape({1, 1}, 1, 0, 1),
       "a feedback input needs the series layout and delays of at least 1"},
      {"feedback unknown",
       "1,2\n2,NaN\n3,4\n",
       Layout::Series,
       shape({1, 1}, 1, 1, 1),
       "d.csv:2: target column 2 feeds input \"in1\" and must be known"},
  };
  for (const Case& c : cases) {
    std::string message = "(no error)";
    try {
      formDataset(parse(c.text), c.layout, c.shape, false, "d.csv");
    } catch (const CommandError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
  // Without target columns: accepted only where targets are optional; all unknown then.
  const train::Dataset d =
      formDataset(parse("1\n2\n"), Layout::Static, shape({1}, 1, 0), true, "d.csv");
  EXPECT_FALSE(d.hasTargets);
  EXPECT_TRUE(std::isnan(d.targets[0]) && std::isnan(d.targets[1]));
}

TEST(Split, EveryKnownColumnFallsIntoExactlyOneSet) {
  train::Dataset d;
  d.outputRows = 2;
  d.numSamples = 50;
  d.numTimeSteps = 2;
  d.targets.assign(200, 1.0);
  d.targets[2 * 7] = d.targets[2 * 7 + 1] = std::nan("");  // column 7 wholly unknown
  d.targets[2 * 9] = std::nan("");                         // column 9 half known
  const train::Split split = parseSplit("0.6,0.2,0.2", 42, train::SplitMode::Random);
  const std::vector<double> masks = train::splitMasks(d, split);
  const int64_t P = 200;
  int64_t sizes[3] = {0, 0, 0};
  for (int64_t c = 0; c < 100; ++c) {
    int sets = 0;
    for (int g = 0; g < 3; ++g) {
      const double a = masks[static_cast<size_t>(g * P + 2 * c)];
      const double b = masks[static_cast<size_t>(g * P + 2 * c + 1)];
      EXPECT_EQ(std::isnan(a), std::isnan(b)) << "rows of one column share the set";
      if (std::isnan(a)) continue;
      ++sets, ++sizes[g];
      EXPECT_EQ(a, 1.0);
    }
    EXPECT_EQ(sets, c == 7 ? 0 : 1) << "column " << c;
  }
  EXPECT_EQ(sizes[0], 59);  // 99 known columns
  EXPECT_EQ(sizes[1], 20);
  EXPECT_EQ(sizes[2], 20);
  EXPECT_TRUE(netjac::test::identical(train::splitMasks(d, split),
                                      masks));  // the same seed, the same split
  EXPECT_FALSE(netjac::test::identical(
      train::splitMasks(d, parseSplit("0.6,0.2,0.2", 43, train::SplitMode::Random)), masks));
}

TEST(Split, ParsesFractionsAndRejectsNonsense) {
  const train::Split s = parseSplit("0.8,0.2", 1, train::SplitMode::Random);
  EXPECT_EQ(s.fractions[2], 0.0);
  for (const char* bad :
       {"0.5", "0.5,0.6", "-0.1,0.5,0.6", "abc,0.5", "0,0.5,0.5", "0.2,0.2,0.2,0.4"})
    EXPECT_THROW(parseSplit(bad, 1, train::SplitMode::Random), UsageError) << bad;
}

// A forecast's times go on from the history's last two rows at their step, across year ends:
// numbers, months, quarters, dates by the day, by the month (month ends staying month ends) and
// by the year; the rows' own times first while the sequence has rows after the history.
TEST(Times, ContinueAtTheHistorysStepAcrossYearEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // the sequence's times; the history ends at row `last`
    int64_t last;
    std::vector<std::string> next;
  };
  const Case cases[] = {
      {"years", {"1998", "1999"}, 1, {"2000", "2001"}},
      {"quarter years", {"1999.5", "1999.75"}, 1, {"2000", "2000.25"}},
      {"months", {"1999-11", "1999-12"}, 1, {"2000-01", "2000-02"}},
      {"every other month", {"1999-09", "1999-11"}, 1, {"2000-01", "2000-03"}},
      {"quarters", {"1999Q3", "1999Q4"}, 1, {"2000Q1", "2000Q2"}},
      {"days", {"1999-12-30", "1999-12-31"}, 1, {"2000-01-01", "2000-01-02"}},
      {"weeks", {"2000-02-15", "2000-02-22"}, 1, {"2000-02-29", "2000-03-07"}},
      {"monthly dates", {"1999-11-15", "1999-12-15"}, 1, {"2000-01-15", "2000-02-15"}},
      {"month ends", {"2000-01-31", "2000-02-29"}, 1, {"2000-03-31", "2000-04-30"}},
      {"quarterly dates", {"1999-07-01", "1999-10-01"}, 1, {"2000-01-01", "2000-04-01"}},
      {"yearly dates", {"1999-01-01", "2000-01-01"}, 1, {"2001-01-01", "2002-01-01"}},
      {"rows after the history",
       {"1999-10", "1999-11", "1999-12"},
       0,
       {"1999-11", "1999-12", "2000-01"}},
  };
  for (const Case& c : cases) {
    RowTimes t;
    for (const std::string& text : c.rows) {
      const std::optional<TimePoint> p = parseTime(text);
      ASSERT_TRUE(p) << c.name << ": " << text;
      t.kind = p->kind;
      t.counts.push_back(p->count);
      t.values.push_back(timeAxisValue(p->kind, p->count));
    }
    EXPECT_EQ(
        followingTimes(
            t, 0, static_cast<int64_t>(c.rows.size()), c.last, static_cast<int64_t>(c.next.size())),
        c.next)
        << c.name;
  }
  for (const char* text : {"1999-13", "1999Q5", "1999-02-30", "99-01", "January", "1999-1"})
    EXPECT_FALSE(parseTime(text)) << text;
}

}  // namespace
}  // namespace netjac::cli

// The trainer's settings: every name of the table can be read and set, unknown names and
// values of the wrong kind are refused by name, and each check names its setting.
#include "settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "data.h"

namespace netjac::train {
namespace {

// Each value read from a fresh Settings is written straight back, so reader, setter and default
// text are held to one another for each entry, including any added to the table later.
TEST(Settings, EveryNameOfTheTableReadsAndSetsItsDefault) {
  for (const SettingInfo& info : settingTable()) {
    Settings s;
    const std::optional<SettingValue> v = getSetting(s, info.name);
    // ASSERT rather than EXPECT, since the next line dereferences v.
    ASSERT_TRUE(v.has_value()) << info.name;
    EXPECT_FALSE(setSetting(s, info.name, *v).has_value()) << info.name;
    EXPECT_EQ(getSetting(s, info.name), v) << info.name;
    EXPECT_FALSE(defaultText(info.name).empty()) << info.name;
  }
  // The literals pin the spelling as well as the value: 1e10 must not come out as 10000000000.
  EXPECT_EQ(defaultText("muMax"), "1e10");
  EXPECT_EQ(defaultText("minGradient"), "1e-10");
  EXPECT_EQ(defaultText("split"), "0.7,0.15,0.15");
  EXPECT_EQ(defaultText("regularization"), "none");
  EXPECT_EQ(defaultText("epochs"), "100");
  EXPECT_EQ(defaultText("muIncrease"), "10");
  EXPECT_EQ(defaultText("mu"), "0.001");
  // The split's defaults are the settings'.
  EXPECT_EQ(Split{}.fractions, Settings{}.split);
}

TEST(Settings, RefusesUnknownNamesAndValuesOfTheWrongKind) {
  struct Case {
    const char* name;
    SettingValue value;
    // Starts with its own space or colon, so it can follow the setting's name directly.
    const char* problem;
  };
  // Names match in the table's spelling only: mu_max is refused although muMax exists. A value can
  // have the right type and still fail, as 0.5 + 0.6 = 1.1 does for split.
  const Case cases[] = {
      {"learningRate", 0.1, " is not a training setting"},
      {"mu_max", 1.0, " is not a training setting"},
      {"epochs", 2.5, " must be a whole number of 0 or more"},
      {"epochs", -1.0, " must be a whole number of 0 or more"},
      {"epochs", std::string("ten"), " takes a number"},
      {"mu", std::vector<double>{1.0}, " takes a number"},
      {"regularization", std::string("ridge"), " must be none or bayes, not \"ridge\""},
      {"regularization", 1.0, " takes a word: none or bayes"},
      {"splitMode", std::string("blocks"), " must be block, interleaved or random, not \"blocks\""},
      {"symmetric", 2.0, " must be true or false"},
      {"split", std::vector<double>{0.5, 0.6}, ": the fractions must add up to 1"},
      {"split", std::vector<double>{0.0, 0.5, 0.5}, ": the training fraction must be above 0"},
      {"split", std::vector<double>{0.5}, ": give two or three fractions, e.g. 0.7,0.15,0.15"},
      {"splitSeed", -1.0, " must be a whole number of 0 or more"},
      {"ensemble", 2.5, " must be a whole number of 0 or more"},
      {"ensemble", std::string("8"), " takes a number"},
      {"regularized", std::vector<double>{1.0, 0.5}, " holds 1 or 0 per parameter"},
  };
  for (const Case& c : cases) {
    Settings s;
    const std::optional<SettingFault> fault = setSetting(s, c.name, c.value);
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(fault->setting, c.name);
    EXPECT_EQ(fault->problem, c.problem) << c.name;
  }
  Settings s;
  EXPECT_FALSE(setSetting(s, "split", std::vector<double>{0.8, 0.2}).has_value());
  // Compared exactly: computing 1 - 0.8 - 0.2 in doubles would leave about -5.6e-17 and fail here.
  EXPECT_EQ(s.split[2], 0.0);  // the third is the rest
}

TEST(Settings, ChecksNameTheSettingInEachHostsSpelling) {
  Settings s;
  // The defaults pass, so each fault below comes from the one field changed.
  EXPECT_FALSE(s.check().has_value());
  // Below the default mu of 0.001; the fault is reported under muMax, not mu.
  s.muMax = 1e-4;
  const std::optional<SettingFault> fault = s.check();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->message(), "muMax must be at least mu");
  EXPECT_EQ(fault->message(snakeName), "mu_max must be at least mu");
  // The spelling function is applied to both names in the message, the one at fault and the one it
  // is compared with.
  EXPECT_EQ(fault->message([](std::string_view n) { return "--" + kebabName(n); }),
            "--mu-max must be at least --mu");
  // One field is out of range in each, and names[] below follows the same order; ensemble appears
  // twice, for its lower and upper bounds.
  Settings checks[7];
  checks[0].mu = 0.0;
  checks[1].muDecrease = 1.0;
  checks[2].muIncrease = 1.0;
  checks[3].maxFail = 0;
  checks[4].threads = kMaxThreads + 1;
  checks[5].ensemble = 0;
  checks[6].ensemble = kMaxEnsemble + 1;
  const char* names[] = {
      "mu", "muDecrease", "muIncrease", "maxFail", "threads", "ensemble", "ensemble"};
  for (int k = 0; k < 7; ++k) {
    const std::optional<SettingFault> f = checks[k].check();
    ASSERT_TRUE(f.has_value()) << names[k];
    EXPECT_EQ(f->setting, names[k]);
  }
  EXPECT_EQ(checks[5].check()->message(), "ensemble must be a whole number of 1 to 1000");
  EXPECT_EQ(camelName("mu_max"), "muMax");
  EXPECT_EQ(camelName("bayes-tolerance"), "bayesTolerance");
}

// The table of defaults in docs/training.md against the settings table: every setting once,
// each default as defaultText gives it.
TEST(Settings, TheDocsTableOfDefaultsIsTheTable) {
  std::ifstream in(std::string(NETJAC_DOCS_DIR) + "/training.md");
  ASSERT_TRUE(in) << NETJAC_DOCS_DIR;
  std::set<std::string> seen;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    // rfind from position 0 is a prefix test, so the header must match to the space. If it is
    // never found, seen stays empty and the last loop fails for each setting.
    if (line.rfind("| setting | command | Python | default |", 0) == 0) inTable = true;
    if (!inTable) continue;
    // The first line that is not a row ends the table, so later tables in the page are not read.
    if (line.empty() || line[0] != '|') break;
    // The cells between unescaped bars.
    std::vector<std::string> cells;
    std::string cell;
    // Starting at 1 skips the opening bar and keeps line[k - 1] in range. A cell is stored when
    // its closing bar is met; an escaped bar stays in the cell with its backslash.
    for (size_t k = 1; k < line.size(); ++k) {
      if (line[k] == '|' && line[k - 1] != '\\') {
        cells.push_back(cell.substr(cell.find_first_not_of(' ')));
        cell.clear();
      } else {
        cell += line[k];
      }
    }
    // Passes over the header and the dashes under it, whose first cells do not open with a
    // backtick.
    if (cells.size() < 4 || cells[0].front() != '`') continue;
    // Must come before the name is cut out, which takes the closing backtick to be the last
    // character: `mu` has size 4, so substr(1, 2) gives mu.
    for (std::string* c : {&cells[0], &cells[3]})
      while (!c->empty() && c->back() == ' ') c->pop_back();
    const std::string name = cells[0].substr(1, cells[0].size() - 2);
    ASSERT_NE(findSetting(name), nullptr) << name << " is not a setting";
    EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    EXPECT_EQ(cells[3], defaultText(name)) << name;
  }
  // The other direction: the rows above were each shown to be a setting, listed once; this finds
  // settings without a row.
  for (const SettingInfo& info : settingTable())
    EXPECT_EQ(seen.count(info.name), 1u) << info.name << " is missing from the docs table";
}

}  // namespace
}  // namespace netjac::train

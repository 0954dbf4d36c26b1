// The C API of training through libnetjac.so: settings by name (unknown names and bad values
// refused with the setting's name), failures as identifier and message, a callback that stops,
// and the trained file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netjac/train.h"
namespace {

// y = 0.5 x1 - x2 through a 2-3-1 tanh network: static data, 40 samples (inputs in raw units).
constexpr const char* kNet = R"({
  "inputs": [{"name": "x", "size": 2, "steps": []}],
  "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"},
             {"name": "o", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
  "outputs": [{"layer": "o"}]
})";

// Holds the samples in the layout the C API is given: inputs sample by sample, two values each, so
// x has 80 values and y has 40. For q = 0, a = 0 and b = 1, which stores the inputs 0, 1 and the
// target -1.
struct Data {
  std::vector<double> x, y;
  Data() {
    for (int q = 0; q < 40; ++q) {
      const double a = std::sin(q * 0.7), b = std::cos(q * 1.3);
      x.push_back(a), x.push_back(b);
      y.push_back(0.5 * a - b);
    }
  }
};

// A null pointer becomes an empty string, because building a std::string from null is undefined. A
// missing error then shows up as a failed comparison instead of a crash.
std::string lastId() { return nj_last_error_id() ? nj_last_error_id() : ""; }
std::string lastMessage() { return nj_last_error_message() ? nj_last_error_message() : ""; }

TEST(TrainCApi, SettingsAreSetByNameAndUnknownNamesRefused) {
  nj_train_settings* s = nj_train_settings_new();
  ASSERT_NE(s, nullptr);
  double v = 0.0;
  // Read before anything is set, so 1e10 is the default. Later tests lean on it when they raise mu
  // alone.
  ASSERT_EQ(nj_train_settings_get_number(s, "muMax", &v), NJ_OK);
  EXPECT_EQ(v, 1e10);
  EXPECT_EQ(nj_train_settings_set_number(s, "muMax", 1e8), NJ_OK);
  ASSERT_EQ(nj_train_settings_get_number(s, "muMax", &v), NJ_OK);
  EXPECT_EQ(v, 1e8);
  // The two fractions add up to 1.1, which the split case below expects to be refused.
  const double split[] = {0.5, 0.6};
  // Each case wraps its call in a std::function because the cases use different setters and a
  // getter. Nothing runs until the loop invokes it, so the error can be read straight after its
  // own call.
  struct Case {
    std::function<int()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { return nj_train_settings_set_number(s, "learningRate", 0.1); },
       "learningRate is not a training setting"},
      {[&] { return nj_train_settings_set_number(s, "mu_max", 1.0); },
       "mu_max is not a training setting"},
      {[&] { return nj_train_settings_set_text(s, "regularization", "ridge"); },
       "regularization must be none or bayes, not \"ridge\""},
      {[&] { return nj_train_settings_set_text(s, "epochs", "ten"); }, "epochs takes a number"},
      {[&] { return nj_train_settings_set_number(s, "epochs", 2.5); },
       "epochs must be a whole number of 0 or more"},
      {[&] { return nj_train_settings_set_values(s, "split", split, 2); },
       "split: the fractions must add up to 1"},
      {[&] { return nj_train_settings_get_number(s, "speed", &v); },
       "speed is not a training setting"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), NJ_FAILED) << c.message;
    // The identifier and message are those of the latest failure, so both are compared before the
    // next case runs and replaces them.
    EXPECT_EQ(lastId(), "netjac:setting") << c.message;
    EXPECT_EQ(lastMessage(), c.message);
  }
  nj_train_settings_free(s);
}

TEST(TrainCApi, TrainsAsTheJobApiAndReportsFailuresAsValues) {
  const Data d;
  nj_train_network* net = nj_train_network_from_json(kNet);
  ASSERT_NE(net, nullptr) << lastMessage();
  // The data are made from counts alone: 40 samples, 1 time step, 80 input values and 40 targets.
  // The number of input rows comes from the network, so the two are first matched in nj_train.
  nj_train_data* data = nj_train_data_new(40, 1, d.x.data(), 80, d.y.data(), 40);
  nj_train_settings* s = nj_train_settings_new();
  ASSERT_EQ(nj_train_settings_set_number(s, "epochs", 15), NJ_OK);
  ASSERT_EQ(nj_train_settings_set_number(s, "threads", 1), NJ_OK);
  // The default split holds out 6 of the 40 targets for validation, too few to stop on: the
  // training falls back to Bayes and says so.
  nj_train_result* r = nj_train(net, data, s, nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr) << lastId() << ": " << lastMessage();
  EXPECT_STREQ(nj_train_result_regularization(r), "bayes");
  nj_train_result_free(r);
  // With the minimum lowered to the 6 targets that are held out, validation is enough to stop on
  // and the fallback to Bayes no longer happens.
  ASSERT_EQ(nj_train_settings_set_number(s, "minValidation", 6), NJ_OK);
  r = nj_train(net, data, s, nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr) << lastId() << ": " << lastMessage();
  EXPECT_STREQ(nj_train_result_regularization(r), "none");
  EXPECT_EQ(nj_train_result_start_kept(r), 0);
  EXPECT_EQ(nj_train_result_weights_pruned(r), 0);
  EXPECT_EQ(nj_train_result_member_weights_pruned(r, 0), 0);
  EXPECT_TRUE(std::isnan(nj_train_result_log_evidence(r)));  // no evidence without Bayes

  // Two runs of the same settings on one thread agree bit for bit, and training lowers the MSE.
  nj_train_result* again = nj_train(net, data, s, nullptr, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  // The hidden layer has 3 x 2 weights and 3 biases, the output layer 3 weights and 1 bias: 9 + 4
  // = 13. The literal 13 is then used as the length of the raw parameter arrays, so this must hold
  // before they are read.
  ASSERT_EQ(nj_train_result_num_params(r), 13);
  const std::vector<double> params(nj_train_result_params(r), nj_train_result_params(r) + 13);
  // The vectors are compared with exact equality and no tolerance, which is what the single thread
  // set above is for.
  EXPECT_EQ(std::vector<double>(nj_train_result_params(again), nj_train_result_params(again) + 13),
            params);
  nj_train_result_free(again);
  EXPECT_STREQ(nj_train_result_stop(r), "epochs");
  nj_train_epoch first{};
  ASSERT_EQ(nj_train_result_epoch(r, 0, &first), NJ_OK);
  nj_train_epoch e{};
  // Records run from 0 to the epoch count inclusive, so 15 epochs give 16 records. Index 15 is the
  // last valid one, and the read at index 16 further down must fail.
  ASSERT_EQ(nj_train_result_epoch(r, nj_train_result_epochs(r), &e), NJ_OK);
  EXPECT_LT(e.mse[0], 0.01 * first.mse[0]);
  EXPECT_EQ(e.epoch, 15);
  // This run ended up with no regularization, so its records carry NaN for alpha in place of a
  // number.
  EXPECT_TRUE(std::isnan(e.alpha));
  EXPECT_EQ(nj_train_result_epoch(r, nj_train_result_epochs(r) + 1, &e), NJ_FAILED);

  // The trained file holds the parameters in the command's format.
  const std::string path = testing::TempDir() + "train_c_api_trained.json";
  ASSERT_EQ(nj_train_result_write(r, path.c_str()), NJ_OK) << lastMessage();
  std::ifstream in(path);
  const nlohmann::json j = nlohmann::json::parse(in);
  EXPECT_EQ(j["format"], "netjac trained network");
  // Exact equality after parsing means the file must write each double with enough digits to read
  // back as the same value.
  EXPECT_EQ(j["params"].get<std::vector<double>>(), params);
  EXPECT_EQ(j["training"]["stop"], "epochs");
  std::remove(path.c_str());
  nj_train_result_free(r);

  // A callback that stops after epoch 3.
  auto stopAtThree = [](const nj_train_epoch* epoch, void*) { return epoch->epoch >= 3 ? 1 : 0; };
  r = nj_train(net, data, s, stopAtThree, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(nj_train_result_stop(r), "interrupted");
  // The epoch limit in the settings is still 15, so a count of 3 can only come from the callback.
  // Its nonzero return at epoch 3 ends the run, and a result is still handed back.
  EXPECT_EQ(nj_train_result_epochs(r), 3);
  nj_train_result_free(r);

  // Failures: a bad definition, data of the wrong size, a setting without sense.
  EXPECT_EQ(nj_train_network_from_json("{\"inputs\": 3}"), nullptr);
  EXPECT_EQ(lastId(), "netjac:definition");
  // One input value too few. The object can still be made, since 79 is only wrong once the network
  // says that each sample has 2 rows; the refusal therefore comes from nj_train.
  nj_train_data* shortData = nj_train_data_new(40, 1, d.x.data(), 79, d.y.data(), 40);
  EXPECT_EQ(nj_train(net, shortData, s, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(lastId(), "netjac:data");
  EXPECT_EQ(lastMessage(), "inputData: expected 2 x 40 values, got 79");
  // The setter accepts 1e12 because it is a legal value by itself. It only conflicts with muMax,
  // still at its default of 1e10, and nj_train checks the pair before training.
  ASSERT_EQ(nj_train_settings_set_number(s, "mu", 1e12), NJ_OK);
  EXPECT_EQ(nj_train(net, data, s, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(lastId(), "netjac:setting");
  EXPECT_EQ(lastMessage(), "muMax must be at least mu");
  nj_train_data_free(shortData);
  nj_train_settings_free(s);
  nj_train_data_free(data);
  nj_train_network_free(net);
}

// Hostile settings, counts and data values: each refused before the training with its
// identifier and a message that names what is wrong, or (settings that make mu overflow)
// trained to an end.
TEST(TrainCApi, HostileSettingsCountsAndValuesAreRefusedByName) {
  const Data d;
  nj_train_network* net = nj_train_network_from_json(kNet);
  ASSERT_NE(net, nullptr) << lastMessage();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> five(5, 1.0);
  // A case damages either the settings through set or the data through spoil, then names the
  // identifier and the full message that nj_train must leave.
  struct Case {
    const char* name;
    std::function<void(nj_train_settings*)> set;
    std::function<void(std::vector<double>& x, std::vector<double>& y)> spoil;
    const char* id;
    std::string message;
  };
  // Builds a setter step for one number. The name and value are captured by copy because the
  // returned lambda outlives this call. The ASSERT inside also requires that the setter itself
  // accepts NaN or Inf, so the refusal has to come later, from nj_train.
  const auto number = [](const char* name, double v) {
    return
        [=](nj_train_settings* s) { ASSERT_EQ(nj_train_settings_set_number(s, name, v), NJ_OK); };
  };
  // Stand for the side a case leaves alone, so the loop can call set and spoil without testing for
  // empty functions.
  const auto none = [](nj_train_settings*) {};
  const auto same = [](std::vector<double>&, std::vector<double>&) {};
  const Case cases[] = {
      {"muMax Inf", number("muMax", inf), same, "netjac:setting", "muMax must be a finite number"},
      {"mu NaN", number("mu", nan), same, "netjac:setting", "mu must be above 0"},
      {"muIncrease NaN",
       number("muIncrease", nan),
       same,
       "netjac:setting",
       "muIncrease must be above 1"},
      {"muIncrease Inf",
       number("muIncrease", inf),
       same,
       "netjac:setting",
       "muIncrease must be above 1"},
      {"muDecrease NaN",
       number("muDecrease", nan),
       same,
       "netjac:setting",
       "muDecrease must lie between 0 and 1"},
      {"regularized of 5 without bayes",
       [&](nj_train_settings* s) {
         // Five values are accepted here because the settings know nothing of the network. The
         // mismatch with its 13 parameters is found in nj_train, with or without Bayes.
         ASSERT_EQ(nj_train_settings_set_values(s, "regularized", five.data(), 5), NJ_OK);
       },
       same,
       "netjac:setting",
       "regularized holds 5 values, one per parameter, but the network has 13 parameters"},
      {"regularized of 5 with bayes",
       [&](nj_train_settings* s) {
         ASSERT_EQ(nj_train_settings_set_values(s, "regularized", five.data(), 5), NJ_OK);
         ASSERT_EQ(nj_train_settings_set_text(s, "regularization", "bayes"), NJ_OK);
       },
       same,
       "netjac:setting",
       "regularized holds 5 values, one per parameter, but the network has 13 parameters"},
      {"an Inf target",
       none,
       [=](std::vector<double>&, std::vector<double>& y) { y[2] = inf; },
       "netjac:data",
       "targets: the value in row 1, column 3 is Inf; the values must be finite numbers, or NaN "
       "where unknown"},
      {"a -Inf input",
       none,
       [=](std::vector<double>& x, std::vector<double>&) { x[9] = -inf; },
       "netjac:data",
       "inputData: the value in row 2, column 5 is -Inf; the values must be finite numbers "
       "(known, no NaN)"},
      {"a NaN input",
       none,
       [=](std::vector<double>& x, std::vector<double>&) { x[0] = nan; },
       "netjac:data",
       "inputData: the value in row 1, column 1 is NaN; the values must be finite numbers "
       "(known, no NaN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nj_train_settings* s = nj_train_settings_new();
    ASSERT_EQ(nj_train_settings_set_number(s, "epochs", 3), NJ_OK);
    c.set(s);
    // Fresh copies for each case, so a spoiled value cannot leak into the next one and change
    // which error is reported first.
    std::vector<double> x = d.x, y = d.y;
    // The messages count rows and columns from 1, with two input rows per column. Index 9 of x is
    // 2 x 4 + 1, hence row 2, column 5; index 2 of y, with one row, is row 1, column 3.
    c.spoil(x, y);
    nj_train_data* data = nj_train_data_new(40, 1, x.data(), 80, y.data(), 40);
    // NaN and Inf do not stop the data from being made; the values are judged in nj_train.
    ASSERT_NE(data, nullptr) << lastMessage();
    EXPECT_EQ(nj_train(net, data, s, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(lastId(), c.id);
    EXPECT_EQ(lastMessage(), c.message);
    nj_train_data_free(data);
    nj_train_settings_free(s);
  }

  // Counts whose products wrap: refused when the data are made, or when the network gives
  // their rows.
  const int64_t wraps = (int64_t{1} << 62) + 1;
  // (2^62 + 1) x 4 is 2^64 + 4, which wraps to 4 in 64 bits. That would agree with the 4 targets
  // and, at 2 rows, with the 8 inputs passed here, so a plain size comparison would let it
  // through.
  EXPECT_EQ(nj_train_data_new(wraps, 4, d.x.data(), 8, d.y.data(), 4), nullptr);
  EXPECT_EQ(lastId(), "netjac:data");
  EXPECT_EQ(lastMessage(),
            "numSamples x numTimeSteps (4611686018427387905 x 4) are more columns than can be "
            "counted");
  // 2^62 x 1 still fits in an int64_t, so this object is made. The network's 2 input rows bring
  // the product to 2^63, one more than the largest int64_t, and nj_train must refuse it before
  // using the count.
  nj_train_data* huge = nj_train_data_new(int64_t{1} << 62, 1, d.x.data(), 8, d.y.data(), 4);
  ASSERT_NE(huge, nullptr) << lastMessage();
  nj_train_settings* s = nj_train_settings_new();
  EXPECT_EQ(nj_train(net, huge, s, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(lastId(), "netjac:data");
  EXPECT_EQ(lastMessage(),
            "inputData: 2 rows of that many samples and time steps are more values than can be "
            "counted");
  nj_train_data_free(huge);

  // A factor so large that mu * muIncrease overflows: every epoch still ends.
  nj_train_data* data = nj_train_data_new(40, 1, d.x.data(), 80, d.y.data(), 40);
  // 1e9 x 1e308 is beyond the largest double, about 1.8e308, so the first increase of mu gives
  // Inf. The settings still pass the checks, as muMax is finite and above mu.
  ASSERT_EQ(nj_train_settings_set_number(s, "muIncrease", 1e308), NJ_OK);
  ASSERT_EQ(nj_train_settings_set_number(s, "mu", 1e9), NJ_OK);
  ASSERT_EQ(nj_train_settings_set_number(s, "muMax", 1e300), NJ_OK);
  ASSERT_EQ(nj_train_settings_set_number(s, "epochs", 20), NJ_OK);
  nj_train_result* r = nj_train(net, data, s, nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr) << lastMessage();
  // Only the end of the run is required. The stop reason is left open, since an overflowing mu may
  // end the training before the 20 epochs are used up.
  EXPECT_LE(nj_train_result_epochs(r), 20);
  nj_train_result_free(r);
  nj_train_data_free(data);
  nj_train_settings_free(s);
  nj_train_network_free(net);
}

// The trained file is written as the command writes its files: a symbolic link, a FIFO, a
// device or a folder at the path is refused and left as it is; a regular file replaced keeps
// its permissions.
TEST(TrainCApi, TheTrainedFileReplacesOnlyARegularFileAndKeepsItsMode) {
  const Data d;
  nj_train_network* net = nj_train_network_from_json(kNet);
  nj_train_data* data = nj_train_data_new(40, 1, d.x.data(), 80, d.y.data(), 40);
  nj_train_settings* s = nj_train_settings_new();
  ASSERT_EQ(nj_train_settings_set_number(s, "epochs", 2), NJ_OK);
  nj_train_result* r = nj_train(net, data, s, nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr) << lastMessage();
  // The process id keeps test processes that run at the same time out of each other's folder.
  // Clearing it first removes what an earlier run with the same id left behind, which would upset
  // the entry count at the end.
  const std::string dir = testing::TempDir() + "train_c_api_files_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/folder");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // link to it is tried.
  std::ofstream(dir + "/target.json") << "kept";
  std::filesystem::create_symlink(dir + "/target.json", dir + "/link.json");
  // Opening a FIFO for writing normally blocks until a reader appears. The kind of file must be
  // found out before such an open, or this test would hang.
  ASSERT_EQ(mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  // The kind is the wording expected in the message, so each entry also checks that the file type
  // was recognised and not merely refused.
  const struct {
    std::string path, kind;
  } refused[] = {{dir + "/link.json", "a symbolic link"},
                 {dir + "/fifo.json", "a FIFO"},
                 {dir + "/folder", "a folder"},
                 {"/dev/null", "a character device"}};
  for (const auto& c : refused) {
    EXPECT_EQ(nj_train_result_write(r, c.path.c_str()), NJ_FAILED) << c.path;
    EXPECT_EQ(lastId(), "netjac:file");
    EXPECT_EQ(lastMessage(), c.path + " is " + c.kind + "; netjac writes only regular files");
  }
  // is_symlink looks at the link itself and does not follow it. Together with the unchanged text
  // of target.json, this shows that the link was neither replaced nor written through.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.json"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir + "/fifo.json"));
  std::ifstream kept(dir + "/target.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

  const std::string own = dir + "/own.json";
  std::ofstream(own) << "old";
  // 0600 is narrower than the 0644 a new file gets under the common umask of 022, so a replacement
  // that did not carry the mode over would be noticed.
  ASSERT_EQ(chmod(own.c_str(), 0600), 0);
  ASSERT_EQ(nj_train_result_write(r, own.c_str()), NJ_OK) << lastMessage();
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream written(own);
  EXPECT_EQ(nlohmann::json::parse(written)["format"], "netjac trained network");
  // Nothing but the files above is left in the folder (no temporary).
  int64_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // The five are target.json, link.json, fifo.json, folder and own.json. The iterator does not
  // descend into folders, and /dev/null lies elsewhere.
  EXPECT_EQ(entries, 5);
  std::filesystem::remove_all(dir);
  nj_train_result_free(r);
  nj_train_settings_free(s);
  nj_train_data_free(data);
  nj_train_network_free(net);
}

// An ensemble's members through the C API: member 0 is what the single-result functions give,
// each member's parameters and records can be read, the callback says whose record it sees,
// and the file holds the K vectors.
TEST(TrainCApi, EnsembleMembersCanBeRead) {
  const Data d;
  nj_train_network* net = nj_train_network_from_json(kNet);
  nj_train_data* data = nj_train_data_new(40, 1, d.x.data(), 80, d.y.data(), 40);
  nj_train_settings* s = nj_train_settings_new();
  ASSERT_EQ(nj_train_settings_set_number(s, "epochs", 5), NJ_OK);
  ASSERT_EQ(nj_train_settings_set_number(s, "ensemble", 3), NJ_OK);
  // The refused value must not disturb the 3 set just before, which the member count of the result
  // confirms.
  EXPECT_EQ(nj_train_settings_set_number(s, "ensemble", 0.5), NJ_FAILED);
  EXPECT_EQ(lastMessage(), "ensemble must be a whole number of 0 or more");
  // One counter per member. The array length has to match the ensemble size of 3, because the
  // callback uses the member number as an index without checking it.
  struct Seen {
    int64_t records[3] = {0, 0, 0};
  } seen;
  // The lambda captures nothing, so it converts to a C function pointer, and the counters reach it
  // through the user pointer. Returning 0 lets the training go on.
  auto count = [](const nj_train_epoch*, void* user) {
    static_cast<Seen*>(user)->records[nj_train_callback_member()] += 1;
    return 0;
  };
  nj_train_result* r = nj_train(net, data, s, count, &seen, nullptr);
  ASSERT_NE(r, nullptr) << lastMessage();
  ASSERT_EQ(nj_train_result_num_members(r), 3);
  EXPECT_EQ(nj_train_result_member_params(r, 0)[12], nj_train_result_params(r)[12]);
  for (int64_t k = 0; k < 3; ++k) {
    // The callback also sees record 0, so a member that ran 5 epochs is counted 6 times.
    EXPECT_EQ(seen.records[k], nj_train_result_member_epochs(r, k) + 1) << k;
    nj_train_epoch e{};
    ASSERT_EQ(nj_train_result_member_epoch(r, k, nj_train_result_member_epochs(r, k), &e), NJ_OK);
    EXPECT_EQ(e.epoch, nj_train_result_member_epochs(r, k));
    EXPECT_NE(nj_train_result_member_stop(r, k), nullptr);
  }
  // Two members with the same first parameter would suggest that the same network had been trained
  // twice.
  EXPECT_NE(nj_train_result_member_params(r, 1)[0], nj_train_result_member_params(r, 2)[0]);
  EXPECT_EQ(nj_train_result_member_params(r, 3), nullptr);
  EXPECT_EQ(lastMessage(), "member 3 is out of range: give 0 to 2");
  // 6 validation values are too few to stop on: each member trained under Bayes, with its own
  // log evidence (member 0's is the result's).
  EXPECT_STREQ(nj_train_result_regularization(r), "bayes");
  EXPECT_TRUE(std::isfinite(nj_train_result_member_log_evidence(r, 1)));
  EXPECT_NE(nj_train_result_member_log_evidence(r, 1), nj_train_result_member_log_evidence(r, 2));
  EXPECT_EQ(nj_train_result_member_log_evidence(r, 0), nj_train_result_log_evidence(r));
  // A function that returns a double has no null to give, so NaN reports both a member out of
  // range and a null result.
  EXPECT_TRUE(std::isnan(nj_train_result_member_log_evidence(r, 3)));
  EXPECT_TRUE(std::isnan(nj_train_result_log_evidence(nullptr)));
  double mse[3];
  ASSERT_EQ(nj_train_result_ensemble_mse(r, mse), NJ_OK);
  EXPECT_GT(mse[0], 0.0);

  const std::string path = testing::TempDir() + "train_c_api_ensemble.json";
  ASSERT_EQ(nj_train_result_write(r, path.c_str()), NJ_OK) << lastMessage();
  std::ifstream in(path);
  const nlohmann::json j = nlohmann::json::parse(in);
  // For an ensemble, params is a list with one parameter vector per member, while the file of a
  // single network holds one flat list of numbers.
  ASSERT_EQ(j["params"].size(), 3u);
  EXPECT_EQ(j["params"][2].get<std::vector<double>>(),
            std::vector<double>(nj_train_result_member_params(r, 2),
                                nj_train_result_member_params(r, 2) + 13));
  std::remove(path.c_str());
  nj_train_result_free(r);
  nj_train_settings_free(s);
  nj_train_data_free(data);
  nj_train_network_free(net);
}

}  // namespace

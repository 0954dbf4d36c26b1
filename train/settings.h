// The trainer's settings: the one home of every default (the Levenberg-Marquardt constants,
// the split, the seeds, the evaluation's threads) and of the checks on them. A check returns
// the setting at fault and what is wrong with it, never a message in one host's words: each
// host names the setting its own way (`--mu-max`, `mu_max`, `muMax`) through SettingFault.
// Settings are also set and read by name, so that hosts built against one version of the
// table keep working when it grows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace netjac::train {

enum class Regularization { None, Bayes };

// The word of a regularisation ("none", "bayes") and back (nullopt for an unknown word).
const char* regularizationWord(Regularization r);
std::optional<Regularization> regularizationOf(std::string_view word);

// How the known target columns are cut into training, validation and test: Block in column
// order (a series: training first in time, then validation, then test), Interleaved (the
// sets spread evenly in column order), Random (a seeded shuffle). ByLayout is Block for a
// series and Random for a static sample, which has no time order.
enum class SplitMode { ByLayout, Block, Interleaved, Random };

// The word of a split mode ("default", "block", "interleaved", "random") and back.
const char* splitModeWord(SplitMode m);
std::optional<SplitMode> splitModeOf(std::string_view word);
// The mode in force: `m`, or for ByLayout the one of the layout.
SplitMode splitModeFor(SplitMode m, bool series);

// The largest thread count, block size and ensemble size the trainer accepts.
inline constexpr int64_t kMaxThreads = 1024;
inline constexpr int64_t kMaxEnsemble = 1000;
inline constexpr int64_t kMaxBlockSize = int64_t{1} << 30;

struct Settings {
  // Levenberg-Marquardt.
  int64_t epochs = 100;        // epoch limit
  double goal = 0.0;           // stop when the training MSE is at most this
  double minGradient = 1e-10;  // stop when the gradient norm over the count falls below this
  double mu = 1e-3;            // initial mu
  double muDecrease = 0.1;     // factor after a successful step
  double muIncrease = 10.0;    // factor after a failed step
  double muMax = 1e10;         // stop when mu would exceed this
  int64_t maxFail = 6;         // stop after this many epochs in a row without a better
                               // validation MSE; the best parameters are kept
  // Early stopping needs at least this many known validation values: with fewer (but some),
  // the training is regularised by Bayes instead, or with alpha above 0 by the weight decay
  // alone (validationTooSmall).
  int64_t minValidation = 20;
  // Regularisation.
  Regularization regularization = Regularization::None;
  // Weight decay without Bayes: minimise E_D + alpha E_W', E_W' the sum of squares of the
  // weights (the biases left out: `decayed`). That is the objective whose gradient
  // scikit-learn's MLPRegressor follows for the same alpha (its loss is that over 2 n), with
  // E_D in the targets' units (the output steps undone) and the weights in the units the
  // network trains in (its scaled inputs and outputs). Bayes estimates its own alpha: alpha
  // above 0 is refused there.
  double alpha = 0.0;
  // Weight decay: 1 for each weight it covers, 0 for a bias (numParams; empty: every
  // parameter). Filled from the network by the trainer, not a setting of the table.
  std::vector<double> decayed;
  // Bayes: stop when an epoch, or the last two epochs together (a stationary cycle of two
  // steps), change alpha, beta, E_D and E_W each by a relative amount below this.
  double bayesTolerance = 1e-6;
  // Bayes: the biases are regularised too (false: the weights only).
  bool regularizeBiases = true;
  // Bayes: 1 for a regularised parameter, 0 for one left out (numParams; empty: from
  // regularizeBiases and the network, or all 1 where the trainer sees no network).
  std::vector<double> regularized;
  // Bayes: one alpha per group of parameters (the input weights of each layer, the layer
  // weights of each layer, the biases), each re-estimated from its own share of gamma (false:
  // one alpha for every regularised parameter).
  bool bayesGroups = true;
  // Bayes with bayesGroups: the group of each parameter, 0 to G - 1 (numParams; empty: one
  // group). Filled from the network by the trainer, not a setting of the table.
  std::vector<int64_t> paramGroups;
  // Bayes with bayesGroups: each group's re-estimate is alpha_g = gamma_g / (2 E_W,g + N_g s^2)
  // with s this scale, which keeps every group's prior spread of a parameter at s or more (the
  // maximum of the evidence under an exponential prior on alpha_g of mean 2 / (N_g s^2)). It
  // stops the runaway of a near-linear hidden layer: its input weights shrinking and the next
  // layer's growing without end, each group's alpha following. Parameters are in the units of
  // the scaled data (inputs and targets mapped to [-1, 1] by default). Not a setting of the
  // table; 0 gives the unbounded re-estimate.
  double bayesGroupScale = 0.03;
  // Bayes with bayesGroups: no group's alpha_g falls below 1 / S^2 with S this spread, which
  // keeps every group's prior spread of a parameter below about S (the maximum of the evidence
  // over alpha_g >= 1 / S^2). It stops the other runaway: a layer's weights growing without
  // end while its alpha_g = gamma_g / (2 E_W,g + ...) falls as 1 / E_W,g, so that the penalty
  // alpha_g E_W,g stays near gamma_g / 2 and never holds them (on real sets the output
  // weights of a nearly linear tanh layer reached 1e3 to 1e5 in the scaled units, cancelling
  // each other, and still grew at epoch 1000). In the units of the scaled data, as the scale
  // above; not a setting of the table; 0 gives no floor.
  double bayesGroupSpread = 30.0;
  // The data: fractions of the known target columns for training, validation and test, the
  // seed of their shuffle, and the seed of the initial parameters of a definition.
  std::array<double, 3> split = {0.7, 0.15, 0.15};
  bool splitGiven = false;  // split was set (by setSetting or the host): Bayes keeps it
  uint64_t splitSeed = 1;
  SplitMode splitMode = SplitMode::ByLayout;
  uint64_t initSeed = 1;
  // Networks trained, each from its own initial parameters (memberSeed in ensemble.h), on the
  // same split; their outputs are averaged.
  int64_t ensemble = 1;
  // The evaluation: threads of each call (0: chosen from the work), samples per block (0: the
  // largest within the workspace budget), jj by one symmetric update.
  int64_t threads = 0;
  int64_t blockSize = 0;
  bool symmetric = true;

  // The first setting at fault, or nothing when all make sense.
  std::optional<struct SettingFault> check() const;
};

// Whether a training of `s` with `validationValues` known validation values falls back from
// early stopping to Bayesian regularisation: without regularisation, with a validation set of
// 1 to minValidation - 1 values, whose MSE is too noisy to stop on (20 values measure an MSE to
// about a third of itself). The one home of the rule, for the loop and for hosts that split.
bool validationTooSmall(const Settings& s, double validationValues);

// The defaults of a training of a network on a series' own past alone (every input of the
// network fed back from its outputs: a model for forecasts), chosen by rolling-origin forecasts
// of real series (docs/accuracy.md, Series): Bayesian regularisation, which trains on every row
// of the history (an early-stopped fit on the block split never sees the newest 30 % of the
// series it is to continue), of the weights alone (regularizeBiases false). `given` tells
// whether the host's user gave a setting, by its table name; a setting given, or a choice that
// excludes them (alpha, maxFail, minValidation, split or splitMode given: early stopping on a
// validation set, or weight decay), keeps the general defaults.
void applySeriesDefaults(Settings& s, const std::function<bool(std::string_view)>& given);

// A setting that is refused: its name in the table below and what is wrong, as a phrase that
// follows the name (" must be 0 or more", ": the fractions must add up to 1"). `other` names a
// second setting that the phrase ends with (" must be at least" mu).
struct SettingFault {
  std::string setting;
  std::string problem;
  std::string other;

  // The sentence, with each setting named by `nameOf` (the host's spelling of a table name).
  std::string message(const std::function<std::string(std::string_view)>& nameOf) const;
  // The table's own names: "muMax must be at least mu".
  std::string message() const;
};

// The fractions of a split checked alone: the three add up to 1, none below 0, training above 0.
std::optional<SettingFault> checkSplit(const std::array<double, 3>& fractions);

enum class SettingKind {
  Count,      // a whole number (epochs, threads)
  Real,       // a real number
  Seed,       // a whole number 0 to 2^64 - 1
  Flag,       // true or false (0 or 1 as a number)
  Choice,     // a word out of a list (regularization)
  Fractions,  // the three fractions of the split
  Values,     // one value per parameter (regularized)
};

struct SettingInfo {
  const char* name;  // lower camel case: the table's name, Octave's field name
  SettingKind kind;
  const char* help;  // what it does, a phrase without its default
};

// Every setting, in the order a help text lists them.
const std::vector<SettingInfo>& settingTable();
const SettingInfo* findSetting(std::string_view name);

// A value given by a host: a number, a word or a list of numbers.
using SettingValue = std::variant<double, std::string, std::vector<double>>;

// Sets one setting by name. An unknown name, a value of the wrong kind or a value out of range
// for its kind (a fraction of a count, a negative seed) is a fault; the settings' own checks
// (mu below muMax, ...) are check()'s.
std::optional<SettingFault> setSetting(Settings& s, std::string_view name, const SettingValue& v);
// The value of a setting (nullopt for an unknown name).
std::optional<SettingValue> getSetting(const Settings& s, std::string_view name);
// The default as a help text shows it ("100", "1e-10", "0.7,0.15,0.15", "none").
std::string defaultText(std::string_view name);

// The table's names in other spellings: "muMax" as "mu_max" and as "mu-max".
std::string snakeName(std::string_view name);
std::string kebabName(std::string_view name);
// And back: "mu_max" or "mu-max" as "muMax".
std::string camelName(std::string_view name);

}  // namespace netjac::train

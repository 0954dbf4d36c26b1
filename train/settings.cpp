// The settings' defaults, checks and the table that sets and reads them by name.
#include "settings.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace netjac::train {

namespace {

// `problem` carries its own leading space or colon, because SettingFault::message puts it straight
// after the setting's name: "split" with ": the fractions must add up to 1" reads as one sentence.
// `other` names a second setting to be added at the end and stays empty for a fault of one
// setting.
std::optional<SettingFault> fault(const char* setting,
                                  std::string problem,
                                  const char* other = "") {
  return SettingFault{setting, std::move(problem), other};
}

std::optional<SettingFault> wrongKind(const char* name, const char* wanted) {
  return fault(name, std::string(" takes ") + wanted);
}

// A whole number within [low, high] from a host's number.
template <typename T>
std::optional<SettingFault> wholeNumber(
    const char* name, const SettingValue& v, double low, double high, T& out) {
  // get_if gives null when the variant holds another kind, so a word or a list is refused here
  // before any value is read.
  const double* x = std::get_if<double>(&v);
  if (!x) return wrongKind(name, "a number");
  // Comparing with floor inside a negation also refuses NaN, which equals nothing. An infinity
  // equals its own floor and is caught by the bounds instead.
  if (!(*x == std::floor(*x)) || *x < low || *x > high)
    return fault(name, " must be a whole number" + std::string(low >= 0.0 ? " of 0 or more" : ""));
  // The bounds have already been checked, which keeps this cast defined: a double outside the
  // range of T must not reach it. On a refusal `out` keeps its old value.
  out = static_cast<T>(*x);
  return std::nullopt;
}

// Takes any double, NaN and infinities included. The ranges are left to Settings::check, whose
// tests are written so that NaN fails them.
std::optional<SettingFault> realNumber(const char* name, const SettingValue& v, double& out) {
  const double* x = std::get_if<double>(&v);
  if (!x) return wrongKind(name, "a number");
  out = *x;
  return std::nullopt;
}

// A flag travels as the number 1 or 0, the form getSetting returns. Any other number, NaN
// included, is refused rather than read as true.
std::optional<SettingFault> flag(const char* name, const SettingValue& v, bool& out) {
  const double* x = std::get_if<double>(&v);
  if (!x) return wrongKind(name, "true or false");
  if (*x != 0.0 && *x != 1.0) return fault(name, " must be true or false");
  out = *x != 0.0;
  return std::nullopt;
}

constexpr double kCountLimit = 9.0e15;                 // whole doubles stay exact below 2^53
constexpr double kSeedLimit = 18446744073709549568.0;  // the largest double below 2^64

std::optional<SettingFault> setRegularization(Settings& s, const SettingValue& v) {
  const std::string* word = std::get_if<std::string>(&v);
  if (!word) return wrongKind("regularization", "a word: none or bayes");
  const std::optional<Regularization> r = regularizationOf(*word);
  if (!r) return fault("regularization", " must be none or bayes, not \"" + *word + "\"");
  s.regularization = *r;
  return std::nullopt;
}

// The words come from splitModeOf, so whatever getSetting returns for the mode can be set again,
// "default" included.
std::optional<SettingFault> setSplitMode(Settings& s, const SettingValue& v) {
  const std::string* word = std::get_if<std::string>(&v);
  if (!word) return wrongKind("splitMode", "a word: block, interleaved or random");
  const std::optional<SplitMode> m = splitModeOf(*word);
  if (!m) return fault("splitMode", " must be block, interleaved or random, not \"" + *word + "\"");
  s.splitMode = *m;
  return std::nullopt;
}

// Everything is checked on a local array and stored only at the end, so a refused split leaves
// both s.split and splitGiven as they were.
std::optional<SettingFault> setSplit(Settings& s, const SettingValue& v) {
  const std::vector<double>* f = std::get_if<std::vector<double>>(&v);
  if (!f) return wrongKind("split", "two or three fractions");
  if (f->size() < 2 || f->size() > 3)
    return fault("split", ": give two or three fractions, e.g. 0.7,0.15,0.15");
  // With two fractions the third is the rest: 0.7,0.2 gives about 0.1. The range loop below looks
  // only at the fractions given, so a rest that is negative, as -0.1 from 0.8,0.3, is left for
  // checkSplit to refuse.
  std::array<double, 3> a = {(*f)[0], (*f)[1], f->size() == 3 ? (*f)[2] : 1.0 - (*f)[0] - (*f)[1]};
  for (double x : *f)
    if (std::isnan(x) || x < 0.0 || x > 1.0)
      return fault("split", ": every fraction lies between 0 and 1");
  // Must come before the clamp below, which would otherwise turn a truly negative rest into 0 and
  // hide it. A rest such as the -2.8e-17 that 0.9,0.1 leaves passes the tolerance of checkSplit
  // and is then raised to 0.
  if (std::optional<SettingFault> bad = checkSplit(a)) return bad;
  // A third taken as the rest may come out a rounding below 0.
  for (double& x : a) x = std::max(0.0, x);
  s.split = a;
  s.splitGiven = true;
  return std::nullopt;
}

// Checks the values but not their number, since the parameter count is unknown here;
// makeRegularizer throws when the length does not match. An empty list is accepted and means that
// every parameter is regularised.
std::optional<SettingFault> setRegularized(Settings& s, const SettingValue& v) {
  const std::vector<double>* f = std::get_if<std::vector<double>>(&v);
  if (!f) return wrongKind("regularized", "one value per parameter");
  for (double x : *f)
    if (x != 0.0 && x != 1.0) return fault("regularized", " holds 1 or 0 per parameter");
  s.regularized = *f;
  return std::nullopt;
}

// Where each setting of a plain kind lives in Settings; the other kinds are set by name.
struct Member {
  // At most one of the pointers below is set in a row of kMembers. A row with none is a setting
  // that setSetting and getSetting handle by its name.
  const char* name;
  int64_t Settings::*count = nullptr;
  double Settings::*real = nullptr;
  bool Settings::*flag = nullptr;
  uint64_t Settings::*seed = nullptr;
};

// The position in a row picks the kind: count, real, flag, seed, with nullptr for those skipped. A
// new setting of a plain kind needs a row here and one in kTable; one of another kind also needs
// its own branch in setSetting and getSetting, where the last return takes any name left over as
// "regularized".
const Member kMembers[] = {
    {"epochs", &Settings::epochs},
    {"goal", nullptr, &Settings::goal},
    {"minGradient", nullptr, &Settings::minGradient},
    {"mu", nullptr, &Settings::mu},
    {"muDecrease", nullptr, &Settings::muDecrease},
    {"muIncrease", nullptr, &Settings::muIncrease},
    {"muMax", nullptr, &Settings::muMax},
    {"maxFail", &Settings::maxFail},
    {"minValidation", &Settings::minValidation},
    {"regularization"},
    {"alpha", nullptr, &Settings::alpha},
    {"bayesTolerance", nullptr, &Settings::bayesTolerance},
    {"regularizeBiases", nullptr, nullptr, &Settings::regularizeBiases},
    {"regularized"},
    {"bayesGroups", nullptr, nullptr, &Settings::bayesGroups},
    {"split"},
    {"splitSeed", nullptr, nullptr, nullptr, &Settings::splitSeed},
    {"splitMode"},
    {"initSeed", nullptr, nullptr, nullptr, &Settings::initSeed},
    {"ensemble", &Settings::ensemble},
    {"threads", &Settings::threads},
    {"blockSize", &Settings::blockSize},
    {"symmetric", nullptr, nullptr, &Settings::symmetric},
};

// The match is exact and case-sensitive, in the camel-case spelling of the table; camelName turns
// a snake or kebab name into it first.
const Member* findMember(std::string_view name) {
  for (const Member& m : kMembers)
    if (name == m.name) return &m;
  return nullptr;
}

// Holds what a host shows for each setting, while kMembers holds where the value lives. The names
// must agree in both: defaultText takes the kind from here, and a flag without a row would print
// as 1 rather than true.
const std::vector<SettingInfo> kTable = {
    {"epochs", SettingKind::Count, "epoch limit"},
    {"goal", SettingKind::Real, "stop at this training MSE"},
    {"minGradient", SettingKind::Real, "stop when the gradient of the training MSE is below this"},
    {"mu", SettingKind::Real, "initial mu"},
    {"muDecrease", SettingKind::Real, "mu factor after a better step"},
    {"muIncrease", SettingKind::Real, "mu factor after a worse step"},
    {"muMax", SettingKind::Real, "stop when mu would exceed this"},
    {"maxFail", SettingKind::Count, "stop after this many epochs without a better validation MSE"},
    {"minValidation",
     SettingKind::Count,
     "early stopping needs this many known validation values; with fewer, the training is "
     "regularised by Bayes instead (with alpha: by the weight decay alone)"},
    {"regularization",
     SettingKind::Choice,
     "none: minimise the squared errors; bayes: Bayesian regularisation, with weight decay and "
     "noise level estimated from the data"},
    {"alpha",
     SettingKind::Real,
     "weight decay: minimise the squared errors plus alpha times the sum of squares of the "
     "weights (not the biases), as MLPRegressor's alpha; not with bayes"},
    {"bayesTolerance",
     SettingKind::Real,
     "bayes: stop when an epoch, or the last two epochs together, change alpha, beta, E_D "
     "and E_W each by less than this relative amount"},
    {"regularizeBiases",
     SettingKind::Flag,
     "bayes: the biases are regularised too (false: the weights only)"},
    {"regularized",
     SettingKind::Values,
     "bayes: 1 for each regularised parameter, 0 for one left out"},
    {"bayesGroups",
     SettingKind::Flag,
     "bayes: one alpha per group of weights (each layer's input weights, each layer's layer "
     "weights, the biases) (false: one alpha for all)"},
    {"split",
     SettingKind::Fractions,
     "training, validation and test fractions of the target columns"},
    {"splitSeed", SettingKind::Seed, "seed of the split"},
    {"splitMode",
     SettingKind::Choice,
     "block: training first in time, then validation, then test; interleaved: the sets spread "
     "evenly over time; random: a seeded shuffle"},
    {"initSeed", SettingKind::Seed, "seed of the initial parameters of a definition"},
    {"ensemble",
     SettingKind::Count,
     "networks trained from consecutive initial seeds on the same split, whose outputs are "
     "averaged"},
    {"threads", SettingKind::Count, "threads of each evaluation (0: chosen from the work)"},
    {"blockSize",
     SettingKind::Count,
     "samples evaluated together (0: the largest within the workspace budget)"},
    {"symmetric", SettingKind::Flag, "form jj by one symmetric update"},
};

// The shortest text that reads back as v, with "1e10" rather than "1e+10".
std::string shortNumber(double v) {
  char text[40];
  // Whole numbers below a million are written out, since the loop below would turn 200000 into
  // "2e+05" at its first digit count.
  if (v == std::floor(v) && std::fabs(v) < 1e6) {
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
  }
  // 17 significant digits are enough for any finite double to read back exactly, so the loop ends
  // with a faithful text even when no shorter one matches. 0.15 stops at two digits.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  std::string s = text;
  // The three erasures tidy the exponent and their order matters: 1e6 prints as "1e+06", loses its
  // plus to become "1e06", and only then does the search for "e0" find the zero to drop. 1e-7
  // prints as "1e-07" and loses its zero in the second step.
  const size_t e = s.find("e+");
  if (e != std::string::npos) s.erase(e + 1, 1);
  const size_t z = s.find("e-0");
  if (z != std::string::npos) s.erase(z + 2, 1);
  const size_t zp = s.find("e0");
  if (zp != std::string::npos) s.erase(zp + 1, 1);
  return s;
}

}  // namespace

const char* regularizationWord(Regularization r) {
  return r == Regularization::Bayes ? "bayes" : "none";
}

std::optional<Regularization> regularizationOf(std::string_view word) {
  if (word == "none") return Regularization::None;
  if (word == "bayes") return Regularization::Bayes;
  return std::nullopt;
}

// The switch has no default label, so a compiler can warn when a new mode lacks a word. ByLayout
// leaves it and gets "default".
const char* splitModeWord(SplitMode m) {
  switch (m) {
    case SplitMode::Block:
      return "block";
    case SplitMode::Interleaved:
      return "interleaved";
    case SplitMode::Random:
      return "random";
    case SplitMode::ByLayout:
      break;
  }
  return "default";
}

// Searches through splitModeWord rather than a second list of words, so the two directions cannot
// disagree. A new mode must be added to this list to be readable.
std::optional<SplitMode> splitModeOf(std::string_view word) {
  for (SplitMode m :
       {SplitMode::ByLayout, SplitMode::Block, SplitMode::Interleaved, SplitMode::Random})
    if (word == splitModeWord(m)) return m;
  return std::nullopt;
}

// Resolves ByLayout once the kind of data is known; a mode chosen explicitly is returned
// unchanged. defaultText describes this same choice in words, so the two must change together.
SplitMode splitModeFor(SplitMode m, bool series) {
  if (m != SplitMode::ByLayout) return m;
  return series ? SplitMode::Block : SplitMode::Random;
}

// One of the listed settings given is enough to leave all of `s` alone, because each expresses a
// choice about regularisation or early stopping that switching to Bayes would override. `given` is
// asked with the camel-case names.
void applySeriesDefaults(Settings& s, const std::function<bool(std::string_view)>& given) {
  for (const char* other :
       {"regularization", "alpha", "maxFail", "minValidation", "split", "splitMode"})
    if (given(other)) return;
  s.regularization = Regularization::Bayes;
  if (!given("regularizeBiases")) s.regularizeBiases = false;
}

// No validation values at all is not "too small": it returns false, as does a count equal to the
// minimum. With minValidation 30, 29 values give true, while 0 and 30 give false.
bool validationTooSmall(const Settings& s, double validationValues) {
  return s.regularization == Regularization::None && validationValues > 0.0 &&
         validationValues < static_cast<double>(s.minValidation);
}

// Allows for rounding: the sum may miss 1 by 1e-6 and the last fraction may lie 1e-12 below 0. It
// does not catch every NaN, since one in f[1] makes both comparisons of the first test false, so
// both callers also test each fraction.
std::optional<SettingFault> checkSplit(const std::array<double, 3>& f) {
  const double sum = f[0] + f[1] + f[2];
  if (f[2] < -1e-12 || std::fabs(sum - 1.0) > 1e-6)
    return fault("split", ": the fractions must add up to 1");
  if (!(f[0] > 0.0)) return fault("split", ": the training fraction must be above 0");
  return std::nullopt;
}

// Returns the first fault found. Rules that tie two settings together live here and not in
// setSetting, so that a host can set them in any order, for example mu above the old muMax and
// then muMax. The tests of doubles are mostly negated, !(x >= 0), so that NaN fails them too.
std::optional<SettingFault> Settings::check() const {
  if (epochs < 0) return fault("epochs", " must be 0 or more");
  if (!(goal >= 0.0)) return fault("goal", " must be 0 or more");
  if (!(minGradient >= 0.0)) return fault("minGradient", " must be 0 or more");
  if (!(mu > 0.0) || !std::isfinite(mu)) return fault("mu", " must be above 0");
  if (!(muDecrease > 0.0 && muDecrease < 1.0))
    return fault("muDecrease", " must lie between 0 and 1");
  if (!(muIncrease > 1.0) || !std::isfinite(muIncrease))
    return fault("muIncrease", " must be above 1");
  // mu is already known to be finite and above 0 here, so this also keeps muMax positive.
  if (!(muMax >= mu)) return fault("muMax", " must be at least", "mu");
  // An epoch ends once mu would pass muMax: with no finite bound it might never end.
  if (!std::isfinite(muMax)) return fault("muMax", " must be a finite number");
  if (maxFail < 1) return fault("maxFail", " must be 1 or more");
  if (!(bayesTolerance >= 0.0)) return fault("bayesTolerance", " must be 0 or more");
  if (!(alpha >= 0.0) || !std::isfinite(alpha)) return fault("alpha", " must be 0 or more");
  if (alpha > 0.0 && regularization == Regularization::Bayes)
    return fault("alpha",
                 " must be 0 under bayes, which estimates its own weight decay: drop one of "
                 "the two");
  if (std::optional<SettingFault> bad = checkSplit(split)) return bad;
  // Repeats the range test of setSplit for a split written directly into the struct, and catches
  // the NaN that checkSplit lets through.
  for (double x : split)
    if (std::isnan(x) || x < 0.0 || x > 1.0)
      return fault("split", ": every fraction lies between 0 and 1");
  if (ensemble < 1 || ensemble > kMaxEnsemble)
    return fault("ensemble", " must be a whole number of 1 to " + std::to_string(kMaxEnsemble));
  if (threads < 0 || threads > kMaxThreads)
    return fault("threads",
                 " is out of range: give 0 to " + std::to_string(kMaxThreads) +
                     " (0: chosen from the work)");
  if (blockSize < 0 || blockSize > kMaxBlockSize)
    return fault("blockSize",
                 " is out of range: give 0 (the largest within the budget) to " +
                     std::to_string(kMaxBlockSize));
  return std::nullopt;
}

// `nameOf` gives the host's spelling of a setting, so one fault serves every interface: with
// kebabName the muMax fault reads "mu-max must be at least mu". Both names go through it.
std::string SettingFault::message(
    const std::function<std::string(std::string_view)>& nameOf) const {
  std::string text = nameOf(setting);
  text += problem;
  if (!other.empty()) {
    text += ' ';
    text += nameOf(other);
  }
  return text;
}

std::string SettingFault::message() const {
  return message([](std::string_view n) { return std::string(n); });
}

const std::vector<SettingInfo>& settingTable() { return kTable; }

const SettingInfo* findSetting(std::string_view name) {
  for (const SettingInfo& i : kTable)
    if (name == i.name) return &i;
  return nullptr;
}

// Checks only the kind of the value and what can be judged from it alone; Settings::check does the
// rest. In each branch a refused value leaves `s` unchanged.
std::optional<SettingFault> setSetting(Settings& s, std::string_view name, const SettingValue& v) {
  const Member* m = findMember(name);
  if (!m) return SettingFault{std::string(name), " is not a training setting", ""};
  // The member pointer applied to `s` gives the field itself as the output argument, and its type
  // sets T in wholeNumber: int64_t here, uint64_t for a seed.
  if (m->count) return wholeNumber(m->name, v, 0.0, kCountLimit, s.*(m->count));
  if (m->real) return realNumber(m->name, v, s.*(m->real));
  if (m->flag) return flag(m->name, v, s.*(m->flag));
  if (m->seed) return wholeNumber(m->name, v, 0.0, kSeedLimit, s.*(m->seed));
  if (name == "regularization") return setRegularization(s, v);
  if (name == "split") return setSplit(s, v);
  if (name == "splitMode") return setSplitMode(s, v);
  return setRegularized(s, v);
}

// The counterpart of setSetting, with the same order of branches: counts, flags and seeds come
// back as doubles, and choices as their words. An unknown name gives nullopt rather than a fault.
std::optional<SettingValue> getSetting(const Settings& s, std::string_view name) {
  const Member* m = findMember(name);
  if (!m) return std::nullopt;
  if (m->count) return static_cast<double>(s.*(m->count));
  if (m->real) return s.*(m->real);
  if (m->flag) return s.*(m->flag) ? 1.0 : 0.0;
  if (m->seed) return static_cast<double>(s.*(m->seed));
  if (name == "regularization") return std::string(regularizationWord(s.regularization));
  if (name == "split") return std::vector<double>(s.split.begin(), s.split.end());
  if (name == "splitMode") return std::string(splitModeWord(s.splitMode));
  return s.regularized;
}

// Reads the defaults from a fresh Settings, so the text follows the struct without a second list
// to maintain. An unknown name gives an empty text.
std::string defaultText(std::string_view name) {
  // Answered before the lookup, because the word for a mode left open, "default", would tell a
  // reader nothing.
  if (name == "splitMode") return "block for a series, random for a static sample";
  const std::optional<SettingValue> v = getSetting(Settings{}, name);
  if (!v) return {};
  if (const std::string* w = std::get_if<std::string>(&*v)) return *w;
  const SettingInfo* info = findSetting(name);
  if (const double* x = std::get_if<double>(&*v)) {
    if (info && info->kind == SettingKind::Flag) return *x != 0.0 ? "true" : "false";
    return shortNumber(*x);
  }
  const std::vector<double>& list = std::get<std::vector<double>>(*v);
  // An empty list of regularised parameters stands for every parameter, so it is shown as the ones
  // it amounts to.
  if (list.empty()) return "all 1";
  std::string text;
  for (double x : list) {
    if (!text.empty()) text += ',';
    text += shortNumber(x);
  }
  return text;
}

namespace {

// Each capital gets its own separator, so muMax becomes mu_max or mu-max, and two capitals in a
// row would be split as well. The casts to unsigned char are needed because isupper and tolower
// are undefined for negative char values.
std::string separated(std::string_view name, char separator) {
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += separator;
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string snakeName(std::string_view name) { return separated(name, '_'); }
std::string kebabName(std::string_view name) { return separated(name, '-'); }

// Reverses both snakeName and kebabName: mu_max and mu-max give muMax, and a name already in camel
// case passes unchanged. A separator only marks the next letter, so several in a row act as one
// and one at the end disappears.
std::string camelName(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace netjac::train

// The fields of a trained network file, one rule each.
#include "data/trained_file.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <map>

#include "base/error.h"
#include "numeric/counted.h"
#include "settings.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// A field's rule: empty when the value holds to it, else the reason it does not.
using Rule = std::function<std::string(const json&)>;

// Lets null through before the rule sees it, so the rules wrapped this way need to handle only
// real values.
std::string nullOr(const json& v, const Rule& rule) { return v.is_null() ? "" : rule(v); }

std::string text(const json& v) { return v.is_string() ? "" : "must be a string"; }
std::string nonEmptyText(const json& v) {
  return v.is_string() && !v.get<std::string>().empty() ? "" : "must be a non-empty string";
}
// The JSON parser stores an integer as unsigned only when it has no minus sign, so -1 is refused,
// and so is 3.0, which is stored as a floating-point number.
std::string count(const json& v) {
  return v.is_number_unsigned() ? "" : "must be an integer of 0 or more";
}
// JSON has no NaN or infinity and the library writes them as null, so a figure may be null.
std::string numberOrNull(const json& v) {
  return v.is_null() || v.is_number() ? "" : "must be a number or null";
}
// Builds the list of choices while comparing, for use only when none matches. A value that is not
// a string gets the same message, such as: must be one of "static", "series".
std::string oneOf(const json& v, std::initializer_list<const char*> names) {
  std::string list;
  for (const char* n : names) {
    if (v.is_string() && v.get<std::string>() == n) return "";
    list += (list.empty() ? "\"" : ", \"") + std::string(n) + "\"";
  }
  return "must be one of " + list;
}
std::string delimiter(const json& v) {
  if (!v.is_string()) return "must be a string or null";
  const std::string d = v.get<std::string>();
  // The size is in bytes, so a character that takes several bytes in UTF-8 is refused. An empty
  // string passes, and null is accepted by the wrapper in checkTrainedFile.
  return d.empty() || d.size() == 1 || d == "tab" ? "" : "must be one character or \"tab\"";
}
std::string split(const json& v) {
  if (!v.is_array() || v.size() != 3) return "must be three fractions [train, validation, test]";
  double sum = 0.0;
  for (const json& x : v) {
    // The type is tested before the value is taken, because get<double> throws the library's own
    // exception on a string or a list, without the file's line and column.
    if (!x.is_number() || !(x.get<double>() >= 0.0 && x.get<double>() <= 1.0))
      return "must be three fractions between 0 and 1";
    sum += x.get<double>();
  }
  // A tolerance, since decimal fractions such as 0.7, 0.15 and 0.15 need not add up to exactly 1
  // in binary.
  if (std::fabs(sum - 1.0) > 1e-6) return "the fractions must add up to 1";
  // Only the training share must be positive: [1, 0, 0] passes, [0, 0.5, 0.5] does not.
  return v[0].get<double>() > 0.0 ? "" : "the training fraction must be above 0";
}
std::string fingerprint(const json& v) {
  if (!v.is_string()) return "must be a string";
  // Checks the digits but not their number, so an empty string passes. The cast is needed because
  // isxdigit is undefined for negative char values.
  for (char c : v.get<std::string>())
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "must be hexadecimal digits";
  return "";
}
std::string boolean(const json& v) { return v.is_boolean() ? "" : "must be true or false"; }
std::string threeNumbers(const json& v) {
  if (!v.is_array() || v.size() != 3) return "must be three numbers (train, validation, test)";
  for (const json& x : v)
    if (!numberOrNull(x).empty()) return "must be three numbers (train, validation, test)";
  return "";
}
std::string mse(const json& v) {
  if (!v.is_object()) return "must be an object of MSE by set";
  // The set names are free. The reason starts with a dot because checkObject puts the field before
  // it, giving "training.mse: .test must be a number or null".
  for (const auto& [name, x] : v.items())
    if (!numberOrNull(x).empty()) return "." + name + " must be a number or null";
  return "";
}
std::string figures(const json& v) {
  if (!v.is_array()) return "must be a list of set figures";
  for (const json& s : v) {
    // The order matters: reading a key that a const JSON object lacks is undefined, so contains
    // must come before s["set"].
    if (!s.is_object() || !s.contains("set") || !s["set"].is_string())
      return "must be a list of objects with a \"set\" name";
    for (const auto& [name, x] : s.items())
      if (name != "set" && !numberOrNull(x).empty())
        return "[].\"" + name + "\" must be a number or null";
  }
  return "";
}
// Two members have types of their own, "alphas" (a list of numbers, without nulls) and
// "biasesRegularized" (a boolean). A member of any other name passes as a number or null.
std::string bayes(const json& v) {
  if (!v.is_object()) return "must be an object";
  for (const auto& [name, x] : v.items()) {
    if (name == "alphas") {
      if (!x.is_array()) return ".alphas must be a list of numbers";
      for (const json& a : x)
        if (!a.is_number()) return ".alphas must be a list of numbers";
      continue;
    }
    if (name == "biasesRegularized" ? !x.is_boolean() : !numberOrNull(x).empty())
      return "." + name +
             (name == "biasesRegularized" ? " must be true or false" : " must be a number or null");
  }
  return "";
}

// Checks the members of `object` (at `where`) against `rules`; unknown members are refused.
void checkObject(const JsonFile& f,
                 const json& object,
                 const std::string& where,
                 const std::map<std::string, Rule>& rules) {
  // Tested before the loop, which takes the members by name. The rules apply to the members
  // present; an absent one is no error, so every field of "data" and "training" is optional.
  if (!object.is_object()) throw CommandError(fieldMessage(f, where, "must be an object"));
  for (const auto& [name, value] : object.items()) {
    const std::string field = where + "." + name;
    const auto rule = rules.find(name);
    if (rule == rules.end()) {
      // A "comment" may hold any value at this level, unless the rules give that name a meaning.
      if (name == "comment") continue;
      throw CommandError(fieldMessage(f, field, "unknown field"));
    }
    const std::string reason = rule->second(value);
    // The first field that breaks its rule ends the check, so a message names one problem at a
    // time.
    if (!reason.empty()) throw CommandError(fieldMessage(f, field, reason));
  }
}

}  // namespace

// Works from the outside in: the names at the top level, the two required parts, the parameters,
// then the optional "data" and "training". Later steps rely on earlier ones, as the check of
// training.members uses the member count found in "params".
void checkTrainedFile(const JsonFile& f) {
  const json& t = f.value;
  for (const auto& [name, value] : t.items())
    if (name != "format" && name != "definition" && name != "params" && name != "data" &&
        name != "training" && name != "comment")
      throw CommandError(fieldMessage(f, name, "unknown field"));
  if (!t.contains("definition")) throw CommandError(fieldMessage(f, "definition", "missing"));
  if (!t["definition"].is_object())
    throw CommandError(fieldMessage(f, "definition", "must be an object (a network definition)"));
  if (!t.contains("params")) throw CommandError(fieldMessage(f, "params", "missing"));
  // One network's numbers, or an ensemble's list of such lists.
  const json& params = t["params"];
  // The first element decides the form: a list there makes the file an ensemble, and each later
  // element must then be a list too. An empty "params" counts as one network with no numbers.
  const bool members = params.is_array() && !params.empty() && params[0].is_array();
  if (!params.is_array())
    throw CommandError(fieldMessage(f, "params", "must be a list of numbers"));
  if (members && static_cast<int64_t>(params.size()) > train::kMaxEnsemble)
    throw CommandError(fieldMessage(
        f, "params", "holds more than " + std::to_string(train::kMaxEnsemble) + " members"));
  for (size_t k = 0; k < params.size(); ++k) {
    const std::string at = "params[" + std::to_string(k) + "]";
    if (!members) {
      if (!params[k].is_number()) throw CommandError(fieldMessage(f, at, "must be a number"));
      continue;
    }
    // Every member must be as long as the first: [[1, 2], [3]] fails at params[1], which must be a
    // list of 2 numbers.
    if (!params[k].is_array() || params[k].size() != params[0].size())
      throw CommandError(fieldMessage(
          f,
          at,
          "must be a list of " + counted(static_cast<int64_t>(params[0].size()), "number") +
              ", as every member's"));
    for (size_t i = 0; i < params[k].size(); ++i)
      if (!params[k][i].is_number())
        throw CommandError(fieldMessage(f, at + "[" + std::to_string(i) + "]", "must be a number"));
  }
  // Captures the rule by value, since the returned function outlives the parameter r.
  const auto nullable = [](Rule r) { return [r](const json& v) { return nullOr(v, r); }; };
  if (t.contains("data"))
    checkObject(f,
                t["data"],
                "data",
                {{"layout",
                  [](const json& v) {
                    return oneOf(v, {"static", "series"});
                  }},
                 {"feedback", nullable(nonEmptyText)},
                 {"inputs", nullable(nonEmptyText)},
                 {"targets", nullable(nonEmptyText)},
                 {"delimiter", nullable(delimiter)},
                 {"split", nullable(split)},
                 {"splitMode", nullable([](const json& v) {
                    return oneOf(v, {"block", "interleaved", "random"});
                  })},
                 {"seed", count},
                 {"fingerprint", nullable(fingerprint)},
                 {"difference", count}});
  // The figures of one training: the file's own, or each member's of an ensemble.
  const std::map<std::string, Rule> trainingRules = {{"epochs", count},
                                                     {"bestEpoch", count},
                                                     {"startKept", boolean},
                                                     {"weightsPruned", boolean},
                                                     {"restarted", boolean},
                                                     {"stop", text},
                                                     {"mse", mse},
                                                     {"sets", figures},
                                                     {"perfs", threeNumbers},
                                                     {"counts", threeNumbers},
                                                     {"regularization",
                                                      [](const json& v) {
                                                        return oneOf(v, {"none", "bayes"});
                                                      }},
                                                     {"bayes", bayes}};
  // Used for each member of an ensemble and for the file's own figures; `where` keeps the path in
  // messages exact, such as training.members[2].bestEpoch.
  auto checkTraining = [&](const json& training, const std::string& where) {
    checkObject(f, training, where, trainingRules);
    // Runs after checkObject, so both values are known to be unsigned integers and the comparison
    // is one of numbers. Equal values pass: the best epoch may be the last.
    if (training.contains("bestEpoch") && training.contains("epochs") &&
        training["bestEpoch"] > training["epochs"])
      throw CommandError(
          fieldMessage(f, where + ".bestEpoch", "must not exceed " + where + ".epochs"));
  };
  if (!t.contains("training")) return;
  // A copy, because "members" is erased from it below while the file's value is const. Messages
  // still find their places, which come from the file's text.
  json training = t["training"];
  if (training.is_object() && training.contains("members")) {
    const json& list = training["members"];
    // A list of members is accepted only beside an ensemble's "params" and with the same length,
    // so that entry k describes parameter list k. An ensemble whose "training" has no "members"
    // passes.
    if (!members || !list.is_array() || list.size() != params.size())
      throw CommandError(
          fieldMessage(f, "training.members", "must be a list of one object per member of params"));
    for (size_t k = 0; k < list.size(); ++k)
      checkTraining(list[k], "training.members[" + std::to_string(k) + "]");
    // Must come after the loop, as `list` refers into this copy. What remains are figures for the
    // ensemble as a whole, held to the same rules, which would refuse "members" as an unknown
    // field.
    training.erase("members");
  }
  checkTraining(training, "training");
}

}  // namespace netjac::cli

// Failures of the trainer: an identifier of the module's kind ("netjac:training",
// "netjac:definition", or the module's own when it refuses a call) and a message, carried as
// values by the job API and the C API, and thrown inside the library. `what()` is the sentence
// for a person; `message` the message alone, without the identifier.
#pragma once

#include <stdexcept>
#include <string>

namespace netjac::train {

inline constexpr const char* kTrainingFailure = "netjac:training";
inline constexpr const char* kSettingFailure = "netjac:setting";
inline constexpr const char* kDefinitionFailure = "netjac:definition";
inline constexpr const char* kDataFailure = "netjac:data";

struct Failure : std::runtime_error {
  Failure(std::string identifier, const std::string& text, std::string messageAlone = {})
      : std::runtime_error(text),
        id(std::move(identifier)),
        message(messageAlone.empty() ? text : std::move(messageAlone)) {}
  std::string id;
  std::string message;
};

}  // namespace netjac::train

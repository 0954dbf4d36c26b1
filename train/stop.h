// Why a training stopped: one enumerator per reason, with its word (what the trained file, the
// JSON lines and the hosts' results hold) and its sentence for a person, here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netjac::train {

struct Settings;

enum class StopReason {
  Goal,            // the training MSE reached the goal
  Epochs,          // the epoch limit
  Gradient,        // the gradient fell below its minimum
  Mu,              // mu would exceed its ceiling
  Validation,      // the validation MSE did not improve for maxFail epochs
  Regularization,  // Bayes: alpha, beta, E_D and E_W settled
  Interrupted,     // the interrupt flag or the callback asked to stop
};
inline constexpr int64_t kNumStopReasons = 7;

// "goal", "epochs", "gradient", "mu", "validation", "regularization", "interrupted".
const char* stopWord(StopReason r);
std::optional<StopReason> stopReasonOf(std::string_view word);
// "reached the epoch limit (100)", with the figures of `s`.
std::string stopSentence(StopReason r, const Settings& s);

}  // namespace netjac::train

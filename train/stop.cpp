// The words and sentences of the stop reasons.
#include "stop.h"

#include <iterator>

#include "numeric/counted.h"
#include "settings.h"

namespace netjac::train {

namespace {

// The order must be that of StopReason, because stopWord indexes by the enumerator and
// stopReasonOf casts the index back. The assertion below catches a missing word but not two that
// are swapped.
constexpr const char* kWords[] = {
    "goal",            // Goal
    "epochs",          // Epochs
    "gradient",        // Gradient
    "mu",              // Mu
    "validation",      // Validation
    "regularization",  // Regularization
    "interrupted",     // Interrupted
};
static_assert(std::size(kWords) == kNumStopReasons);

}  // namespace

const char* stopWord(StopReason r) { return kWords[static_cast<int>(r)]; }

std::optional<StopReason> stopReasonOf(std::string_view word) {
  // The match is exact, case included: "mu" is found at index 3 and gives StopReason::Mu, while
  // "Mu" gives nullopt.
  for (int64_t k = 0; k < kNumStopReasons; ++k)
    if (word == kWords[k]) return static_cast<StopReason>(k);
  return std::nullopt;
}

std::string stopSentence(StopReason r, const Settings& s) {
  // With no default label, a compiler can warn about an enumerator that has no sentence. The
  // return after the switch serves only a value outside the enumeration.
  switch (r) {
    case StopReason::Goal:
      return "reached the performance goal";
    case StopReason::Epochs:
      return "reached the epoch limit (" + std::to_string(s.epochs) + ")";
    case StopReason::Gradient:
      return "the gradient fell below its minimum";
    case StopReason::Mu:
      return "mu reached its ceiling";
    case StopReason::Validation:
      return "validation performance did not improve for " + counted(s.maxFail, "epoch");
    case StopReason::Regularization:
      return "alpha, beta, E_D and E_W settled";
    case StopReason::Interrupted:
      return "interrupted";
  }
  return "interrupted";
}

}  // namespace netjac::train

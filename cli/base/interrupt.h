// Ctrl-C during training: while an InterruptScope lives, the first SIGINT only sets a flag,
// which the training reads before every epoch and the module's evaluation between its blocks
// (the `interrupt` of nj_options), so that the training stops at once with the best parameters
// so far and still writes its files; a second SIGINT ends the process at once.
#pragma once

#include <cstdint>

namespace netjac::cli {

// The exit status of a run that an interrupt stopped (128 + SIGINT, as shells report it).
inline constexpr int kExitInterrupted = 130;

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // True once SIGINT has arrived while a scope was alive.
  static bool requested();
  // The flag for nj_options.interrupt: nonzero once SIGINT has arrived.
  static const volatile int32_t* flag();
  // Called once the first epoch (the evaluation of the start) has ended: from then on an
  // interrupt keeps a result, and its message says so.
  static void firstEpochEnded();
};

}  // namespace netjac::cli

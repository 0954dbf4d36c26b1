// Ctrl-C during training: while an InterruptScope lives, the first SIGINT only sets a flag,
// which the training reads before every epoch, so that it stops with the best parameters so
// far and still writes its files; a second SIGINT ends the process at once.
#pragma once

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
};

}  // namespace netjac::cli

// The SIGINT handler of the training.
#include "interrupt.h"

#include <unistd.h>

#include <csignal>

namespace netjac::cli {

namespace {

volatile std::sig_atomic_t interrupts = 0;
struct sigaction previous;

void onInterrupt(int) {
  // Only async-signal-safe calls here.
  interrupts = interrupts + 1;
  if (interrupts >= 2) _exit(kExitInterrupted);
  const char message[] =
      "\nnetjac: interrupted: stopping after this epoch and writing the results "
      "(interrupt again to quit at once)\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
}

}  // namespace

InterruptScope::InterruptScope() {
  interrupts = 0;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous, nullptr); }

bool InterruptScope::requested() { return interrupts > 0; }

}  // namespace netjac::cli

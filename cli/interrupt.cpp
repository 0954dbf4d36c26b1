// The SIGINT handler of the training.
#include "interrupt.h"

#include <unistd.h>

#include <csignal>

namespace netjac::cli {

namespace {

volatile std::sig_atomic_t interrupts = 0;
volatile int32_t moduleFlag = 0;
struct sigaction previous;

void onInterrupt(int) {
  // Only async-signal-safe calls here.
  interrupts = interrupts + 1;
  // `_exit` may be called from a signal handler, unlike `exit`, which would run the exit handlers.
  if (interrupts >= 2) _exit(kExitInterrupted);
  moduleFlag = 1;
  const char message[] =
      "\nnetjac: interrupted: stopping and writing the results of the best epoch so far "
      "(interrupt again to quit at once)\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
}

}  // namespace

InterruptScope::InterruptScope() {
  // Cleared before the handler is installed, so that an interrupt from an earlier scope does not
  // stop this one.
  interrupts = 0;
  moduleFlag = 0;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // The old action is kept in a single variable for the destructor to restore, so only one scope
  // may live at a time.
  sigaction(SIGINT, &action, &previous);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous, nullptr); }

bool InterruptScope::requested() { return interrupts > 0; }

const volatile int32_t* InterruptScope::flag() { return &moduleFlag; }

}  // namespace netjac::cli

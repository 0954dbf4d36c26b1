// The SIGINT handler of the training.
#include "base/interrupt.h"

#include <unistd.h>

#include <csignal>

namespace netjac::cli {

namespace {

volatile std::sig_atomic_t interrupts = 0;
volatile std::sig_atomic_t started = 0;  // the first epoch has ended
volatile int32_t moduleFlag = 0;
struct sigaction previous;

void onInterrupt(int) {
  // Only async-signal-safe calls here.
  interrupts = interrupts + 1;
  if (interrupts >= 2) _exit(kExitInterrupted);
  moduleFlag = 1;
  static const char kept[] =
      "\nnetjac: interrupted: stopping with the best epoch so far (interrupt again to quit at "
      "once)\n";
  static const char none[] =
      "\nnetjac: interrupted: stopping before the first epoch has ended (interrupt again to "
      "quit at once)\n";
  const char* message = started ? kept : none;
  const size_t size = started ? sizeof kept - 1 : sizeof none - 1;
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, size);
}

}  // namespace

InterruptScope::InterruptScope() {
  interrupts = 0;
  moduleFlag = 0;
  started = 0;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous, nullptr); }

// Read by the members of an ensemble on their own threads too.
bool InterruptScope::requested() { return __atomic_load_n(&interrupts, __ATOMIC_RELAXED) > 0; }

void InterruptScope::firstEpochEnded() { started = 1; }

const volatile int32_t* InterruptScope::flag() { return &moduleFlag; }

}  // namespace netjac::cli

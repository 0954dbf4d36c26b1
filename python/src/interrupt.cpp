// Ctrl-C during a call: while any call of the binding runs, SIGINT sets the interrupt flags of
// the calls in flight that are not on daemon threads (async-signal-safe) and then goes on to
// the handler that was there before (the interpreter's, which marks KeyboardInterrupt for
// later). The handler is installed by the first call in flight and put back by the last,
// unless the program has set another in the meantime.
#include <signal.h>

#include <mutex>

#include "binding.h"

namespace netjac::python {

namespace {

std::mutex scopeMutex;
int64_t scopesInFlight = 0;
bool installed = false;
struct sigaction previous {};

void onInterrupt(int signal, siginfo_t* info, void* context) {
  interruptCallsInFlight(false);
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
             previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
  }
}

}  // namespace

InterruptScope::InterruptScope() {
  const std::lock_guard<std::mutex> lock(scopeMutex);
  if (scopesInFlight++ > 0) return;
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  // Only over a handler function: SIGINT ignored or left to its default stays so.
  const bool function = (current.sa_flags & SA_SIGINFO) != 0
                            ? current.sa_sigaction != nullptr
                            : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  if (!function) return;
  previous = current;
  struct sigaction ours {};
  ours.sa_sigaction = onInterrupt;
  ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_RESTART);
  sigemptyset(&ours.sa_mask);
  installed = sigaction(SIGINT, &ours, nullptr) == 0;
}

InterruptScope::~InterruptScope() {
  const std::lock_guard<std::mutex> lock(scopeMutex);
  if (--scopesInFlight > 0 || !installed) return;
  installed = false;
  // A handler that the program set while the calls ran is its own: it stays.
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != onInterrupt) return;
  sigaction(SIGINT, &previous, nullptr);
}

void raiseIfInterrupted(const std::string& identifier) {
  if (identifier != "netjac:interrupted") return;
  // The interpreter's handler runs now: KeyboardInterrupt, unless it was replaced.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace netjac::python

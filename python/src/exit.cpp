// Calls in flight when the interpreter exits. Every binding function that runs without the
// interpreter lock holds a CallGuard from its start to its end. At exit (an atexit function,
// which runs while the interpreter is still whole) new calls are refused, the calls in flight
// are interrupted, and the exit waits for them: no thread still computes on memory that the
// exit frees, and none wakes into a finished interpreter inside the binding.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "binding.h"
#include "netjac/evaluate.h"

namespace netjac::python {

namespace {

std::mutex guardMutex;
std::condition_variable guardDone;
int64_t guardsInFlight = 0;
bool closing = false;

}  // namespace

CallGuard::CallGuard() {
  const std::lock_guard<std::mutex> lock(guardMutex);
  if (closing)
    throw ModuleError{"netjac:interrupted", "the interpreter is exiting: no new calls start"};
  ++guardsInFlight;
}

CallGuard::~CallGuard() {
  const std::lock_guard<std::mutex> lock(guardMutex);
  if (--guardsInFlight == 0) guardDone.notify_all();
}

bool exiting() {
  const std::lock_guard<std::mutex> lock(guardMutex);
  return closing;
}

void finishCallsInFlight() {
  {
    const std::lock_guard<std::mutex> lock(guardMutex);
    closing = true;
  }
  // The calls in flight need the interpreter lock to finish.
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(guardMutex);
  // Asked again and again: a call may start its library call after an earlier request.
  while (guardsInFlight > 0) {
    nj_interrupt();
    guardDone.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace netjac::python

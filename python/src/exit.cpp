// Calls in flight and the interpreter's exit. Every binding function that runs without the
// interpreter lock holds a CallGuard from its start to its end; the guard owns the call's
// interrupt flag, which Ctrl-C sets for the calls of the main thread and of the threads that are
// not daemons, and the exit for every call. At exit (an atexit function: the threads that are
// not daemons have been joined, the interpreter is still whole) the calls in flight are
// interrupted and the exit waits for their guards. A thread other than the exiting one never
// takes the interpreter lock again once the exit has begun: it stops for good where it is, as
// the interpreter itself stops daemon threads, so that it neither computes on memory the exit
// frees nor runs Python code (a traceback written to sys.stderr, say) while the interpreter
// comes apart.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "binding.h"

namespace netjac::python {

// One call's interrupt flag. Slots are never freed, only reused, so that the signal handler can
// walk them at any moment.
struct CallSlot {
  std::atomic<int32_t> inUse{0};
  std::atomic<int32_t> daemon{0};
  volatile int32_t flag = 0;  // read by the library with an atomic load
  CallSlot* next = nullptr;
};

namespace {

std::atomic<CallSlot*> firstSlot{nullptr};
static_assert(std::atomic<int32_t>::is_always_lock_free);

std::mutex guardMutex;
std::condition_variable guardDone;
int64_t guardsInFlight = 0;
bool closing = false;
std::thread::id exitThread;
// The guards that this thread holds (a training's epoch callback may call again).
thread_local int64_t guardsOfThisThread = 0;

bool onDaemonThread() {
  // A thread's daemon flag cannot change once it runs.
  thread_local int known = -1;
  if (known < 0)
    known = py::module_::import("threading").attr("current_thread")().attr("daemon").cast<bool>()
                ? 1
                : 0;
  return known == 1;
}

// Under guardMutex.
CallSlot* claimSlot(bool daemon) {
  CallSlot* s = firstSlot.load(std::memory_order_acquire);
  while (s != nullptr && s->inUse.load(std::memory_order_relaxed) != 0) s = s->next;
  if (s == nullptr) {
    s = new CallSlot;
    s->next = firstSlot.load(std::memory_order_relaxed);
    firstSlot.store(s, std::memory_order_release);
  }
  __atomic_store_n(&s->flag, 0, __ATOMIC_RELAXED);
  s->daemon.store(daemon ? 1 : 0, std::memory_order_relaxed);
  s->inUse.store(1, std::memory_order_release);
  return s;
}

// Under guardMutex: true when this thread must not take the interpreter lock again.
bool mustStop() { return closing && std::this_thread::get_id() != exitThread; }

// Gives up this thread's guards and blocks it for good, without the interpreter lock and with
// every signal blocked (signals go to the other threads); the process ends around it.
[[noreturn]] void stopForGood(std::unique_lock<std::mutex>& lock) {
  guardsInFlight -= guardsOfThisThread;
  guardsOfThisThread = 0;
  guardDone.notify_all();
  lock.unlock();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace

void interruptCallsInFlight(bool daemonsToo) {
  for (CallSlot* s = firstSlot.load(std::memory_order_acquire); s != nullptr; s = s->next)
    if (s->inUse.load(std::memory_order_acquire) != 0 &&
        (daemonsToo || s->daemon.load(std::memory_order_relaxed) == 0))
      __atomic_store_n(&s->flag, 1, __ATOMIC_RELAXED);
}

CallGuard::CallGuard() {
  const bool daemon = onDaemonThread();
  std::unique_lock<std::mutex> lock(guardMutex);
  if (mustStop()) {
    PyEval_SaveThread();
    stopForGood(lock);
  }
  if (closing)
    throw ModuleError{"netjac:interrupted", "the interpreter is exiting: no new calls start"};
  slot_ = claimSlot(daemon);
  ++guardsInFlight;
  ++guardsOfThisThread;
}

CallGuard::~CallGuard() {
  std::unique_lock<std::mutex> lock(guardMutex);
  slot_->inUse.store(0, std::memory_order_release);
  if (mustStop()) {
    PyEval_SaveThread();
    stopForGood(lock);
  }
  --guardsOfThisThread;
  if (--guardsInFlight == 0) guardDone.notify_all();
}

const volatile int32_t* CallGuard::interrupt() const { return &slot_->flag; }

bool CallGuard::interrupted() const { return __atomic_load_n(&slot_->flag, __ATOMIC_RELAXED) != 0; }

Released::Released() {
  interrupts_.emplace();
  state_ = PyEval_SaveThread();
}

Released::~Released() {
  interrupts_.reset();
  {
    std::unique_lock<std::mutex> lock(guardMutex);
    if (mustStop()) stopForGood(lock);
  }
  PyEval_RestoreThread(state_);
}

bool exiting() {
  const std::lock_guard<std::mutex> lock(guardMutex);
  return closing;
}

int64_t callsInFlight() {
  const std::lock_guard<std::mutex> lock(guardMutex);
  return guardsInFlight;
}

void finishCallsInFlight() {
  {
    const std::lock_guard<std::mutex> lock(guardMutex);
    closing = true;
    exitThread = std::this_thread::get_id();
    // Flags stay set, and a call that starts from now on sets its own: once is enough.
    interruptCallsInFlight(true);
  }
  // The calls in flight may need the interpreter lock to reach their end.
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(guardMutex);
  guardDone.wait(lock, [] { return guardsInFlight <= guardsOfThisThread; });
}

}  // namespace netjac::python

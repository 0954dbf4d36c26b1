// The watcher thread of a reading that may block.
#include "data/stall_guard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "data/csv.h"

namespace netjac::cli {

double StallGuard::steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

StallGuard::StallGuard(double seconds, std::string message, Clock now) {
  watcher_ = std::thread([this, seconds, now, message = std::move(message)] {
    // The polling interval is a quarter of a limit below one second (0.4 s gives 0.1 s), else 0.25
    // s, so a stall is noticed about one interval after the limit.
    const auto tick = std::chrono::duration<double>(seconds < 1.0 ? seconds / 4 : 0.25);
    int64_t lines = csvLinesRead();
    double progress = now();
    std::unique_lock<std::mutex> hold(lock_);
    // The wait releases the lock while it sleeps and ends early once done_ is set.
    while (!stop_.wait_for(hold, tick, [this] { return done_; })) {
      const int64_t read = csvLinesRead();
      if (read != lines) {
        lines = read;
        progress = now();
      } else if (now() - progress > seconds) {
        std::fprintf(stderr, "netjac: %s\n", message.c_str());
        std::fflush(stderr);
        // Ends the process without running destructors, which could wait on the blocked reading.
        std::_Exit(1);
      }
    }
  });
}

StallGuard::~StallGuard() {
  {
    // Set under the lock, so the watcher cannot miss the wake-up between testing done_ and going
    // to sleep.
    const std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
  }
  stop_.notify_one();
  watcher_.join();
}

}  // namespace netjac::cli

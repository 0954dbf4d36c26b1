// The watcher thread of a reading that may block.
#include "data/stall_guard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "data/csv.h"

namespace netjac::cli {

StallGuard::StallGuard(double seconds, std::string message) {
  watcher_ = std::thread([this, seconds, message = std::move(message)] {
    using Clock = std::chrono::steady_clock;
    const auto bound = std::chrono::duration<double>(seconds);
    const auto tick = std::chrono::duration<double>(seconds < 1.0 ? seconds / 4 : 0.25);
    int64_t lines = csvLinesRead();
    Clock::time_point progress = Clock::now();
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_.wait_for(hold, tick, [this] { return done_; })) {
      const int64_t now = csvLinesRead();
      if (now != lines) {
        lines = now;
        progress = Clock::now();
      } else if (Clock::now() - progress > bound) {
        std::fprintf(stderr, "netjac: %s\n", message.c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  });
}

StallGuard::~StallGuard() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
  }
  stop_.notify_one();
  watcher_.join();
}

}  // namespace netjac::cli

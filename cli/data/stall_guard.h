// A bound on a reading that may block for ever: a rank of a job whose data file cannot be
// opened or read (a FIFO without a writer, a stalled network file system) while the other
// ranks wait for it in their next collective.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace netjac::cli {

// How long a rank's reading of its data may go without reading a line.
inline constexpr double kDataStallSeconds = 60.0;

// While it lives, watches the lines the process's CSV readings read (csvLinesRead): when
// none is read for `seconds` (opening the file included), prints "netjac: MESSAGE" on the
// error stream and ends the process with exit status 1, which makes the launcher end the job.
// `now` gives the time in seconds (the steady clock by default; a test passes a clock of its
// own, so that what counts as a stall does not depend on how the machine schedules it).
class StallGuard {
 public:
  using Clock = double (*)();
  StallGuard(double seconds, std::string message, Clock now = steadySeconds);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  static double steadySeconds();
  StallGuard& operator=(const StallGuard&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable stop_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace netjac::cli

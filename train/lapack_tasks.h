// The task runner of the tiled Cholesky (lapack_solve.cpp): a list of tile tasks in a fixed
// order, each naming the counters it waits for, taken in list order by the calling thread and
// the helpers it starts for the call, each with a buffer lent to OpenBLAS (lapack_buffers.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "lapack_buffers.h"
#include "lapack_solve.h"
#include "numeric/cpus.h"

namespace netjac::lapack {

// One tile task: an operation on its target (a tile or a block of the right side, whose
// counter it raises from `before` to `before` + 1) once up to two other counters have
// reached their needed values.
struct Task {
  int32_t op, i, j, k;
  int32_t target, before;
  int32_t dep[2] = {-1, -1}, need[2] = {0, 0};
};

// The counters of the targets of a run, the first failure (not positive definite) and the
// next task to take. A thread waits for a counter on one condition variable for the run; a
// task that ends raises its counter and wakes the waiting threads.
class Run {
 public:
  Run(const std::vector<Task>& tasks, size_t targets)
      : tasks_(tasks), done_(new std::atomic<int32_t>[targets]), targets_(targets) {
    for (size_t t = 0; t < targets; ++t) done_[t].store(0, std::memory_order_relaxed);
  }

  // Runs tasks on the calling thread until none is left; `op(task)` returns 0 or a failure.
  template <typename Op>
  void work(Op& op) {
    for (size_t t = next_.fetch_add(1); t < tasks_.size(); t = next_.fetch_add(1)) {
      const Task& task = tasks_[t];
      if (!reach(task.target, task.before)) return;
      for (int d = 0; d < 2; ++d)
        if (task.dep[d] >= 0 && !reach(task.dep[d], task.need[d])) return;
      const int64_t info = op(task);
      if (info != 0) {
        fail(info);
        return;
      }
      done_[task.target].fetch_add(1, std::memory_order_release);
      wake();
    }
  }

  int64_t info() const { return info_.load(); }

 private:
  // A counter's value once the run failed: above every value waited for, and far enough
  // below the largest int32_t that the tasks still ending raise it without overflow.
  static constexpr int32_t kReleased = int32_t{1} << 30;

  // Waits until counter c reaches `value`; false once the run failed.
  bool reach(int32_t c, int32_t value) {
    std::atomic<int32_t>& counter = done_[c];
    if (counter.load(std::memory_order_acquire) < value) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return counter.load(std::memory_order_acquire) >= value; });
    }
    return !failed_.load(std::memory_order_acquire);
  }

  // Wakes the waiting threads after a counter changed (the lock orders the change before
  // their next look at it).
  void wake() {
    { const std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }

  // Records the first failure and releases every waiting thread.
  void fail(int64_t info) {
    int64_t none = 0;
    info_.compare_exchange_strong(none, info);
    failed_.store(true, std::memory_order_release);
    for (size_t c = 0; c < targets_; ++c) done_[c].store(kReleased, std::memory_order_release);
    wake();
  }

  const std::vector<Task>& tasks_;
  std::unique_ptr<std::atomic<int32_t>[]> done_;
  size_t targets_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> info_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Runs `tasks` on up to `threads` threads, the calling one among them, each with a buffer of
// the pool and `scratch` doubles of its own (`op(task, scratch)`). Returns the first failure
// of `op`, or NETJAC_LAPACK_OUT_OF_MEMORY when the calling thread got no buffer or scratch.
template <typename Op>
int64_t runTasks(
    const std::vector<Task>& tasks, size_t targets, int64_t threads, size_t scratch, Op op) {
  const LentBuffer mine;
  if (!mine.ok()) return NETJAC_LAPACK_OUT_OF_MEMORY;
  std::vector<double> myScratch(scratch);
  Run run(tasks, targets);
  const auto helpersWanted =
      static_cast<size_t>(std::clamp<int64_t>(threads, 1, static_cast<int64_t>(tasks.size())) - 1);
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(helpersWanted);
    for (size_t h = 0; h < helpersWanted; ++h)
      helpers.emplace_back([&run, &op, scratch] {
        const LentBuffer theirs;
        if (!theirs.ok()) return;
        std::vector<double> space;
        try {
          space.resize(scratch);
        } catch (const std::bad_alloc&) {
          return;
        }
        auto bound = [&](const Task& t) { return op(t, space.data()); };
        run.work(bound);
      });
  } catch (const std::system_error&) {
    // No more threads to be had: those started and the calling one share the tasks.
  } catch (const std::bad_alloc&) {
  }
  auto bound = [&](const Task& t) { return op(t, myScratch.data()); };
  run.work(bound);
  for (std::thread& h : helpers) h.join();
  return run.info();
}

// The threads of a call: those asked for (0 or less: one per CPU the calling thread may use,
// usableCpus()), at most `tasksAtOnce`, the most tasks that can ever run at the same time (for
// the factorisation the updates of its first step; for the solve the updates of one step), so
// that a call on a single tile starts no helper whatever it is allowed.
inline int64_t usefulThreads(int64_t threads, int64_t tasksAtOnce) {
  const int64_t asked = threads > 0 ? threads : usableCpus();
  return std::clamp<int64_t>(asked, 1, std::max<int64_t>(1, tasksAtOnce));
}

}  // namespace netjac::lapack

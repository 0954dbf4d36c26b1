// The kept workers and scratch buffers of threaded calls (see pool.h).
#include "engine/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace netjac {
namespace {

class Pool {
 public:
  using Job = void (*)(void* state, int64_t index);

  // A child of fork has none of the workers, and the pool's lock may have been held by a
  // thread that the child does not have: the lock is taken across the fork, and the child
  // forgets the workers (their threads are gone; their records are left unreleased, since
  // joining or destroying them there is undefined) and starts new ones when it needs them.
  Pool() { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    std::vector<std::unique_ptr<Worker>> all;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      all.swap(all_);
      idle_.clear();
    }
    for (auto& w : all) {
      {
        const std::lock_guard<std::mutex> hold(w->lock);
        w->stop = true;
      }
      w->wake.notify_one();
    }
    for (auto& w : all) w->thread.join();
  }

  // Runs job(state, i) for i in 1 .. count on workers of their own; false (nothing started)
  // when not enough threads could be had.
  bool start(int64_t count, Job job, void* state) {
    std::vector<Worker*> taken;
    try {
      taken.reserve(static_cast<size_t>(count));
      const std::lock_guard<std::mutex> hold(lock_);
      while (static_cast<int64_t>(taken.size()) < count && !idle_.empty()) {
        taken.push_back(idle_.back());
        idle_.pop_back();
      }
      while (static_cast<int64_t>(taken.size()) < count) {
        auto w = std::make_unique<Worker>();
        Worker* raw = w.get();
        idle_.reserve(all_.size() + 1);  // a worker returning to idle_ never reallocates
        all_.push_back(nullptr);
        try {
          raw->thread = std::thread([this, raw] { loop(*raw); });
        } catch (...) {
          all_.pop_back();
          throw;
        }
        all_.back() = std::move(w);
        taken.push_back(raw);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock_);
      for (Worker* w : taken) idle_.push_back(w);  // reserved above: no reallocation throws
      return false;
    }
    for (size_t i = 0; i < taken.size(); ++i) {
      Worker* w = taken[i];
      {
        const std::lock_guard<std::mutex> hold(w->lock);
        w->job = job, w->state = state, w->index = static_cast<int64_t>(i) + 1;
      }
      w->wake.notify_one();
    }
    return true;
  }

  std::unique_ptr<double[]> take(int64_t doubles, int64_t& capacity) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      size_t best = spare_.size();
      for (size_t i = 0; i < spare_.size(); ++i)
        if (spare_[i].capacity >= doubles &&
            (best == spare_.size() || spare_[i].capacity < spare_[best].capacity))
          best = i;
      if (best != spare_.size()) {
        capacity = spare_[best].capacity;
        keptDoubles_ -= capacity;
        std::unique_ptr<double[]> data = std::move(spare_[best].data);
        spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(best));
        return data;
      }
    }
    capacity = std::max<int64_t>(doubles, 1);
    return std::unique_ptr<double[]>(new (std::nothrow) double[static_cast<size_t>(capacity)]);
  }

  void give(std::unique_ptr<double[]> data, int64_t capacity) {
    if (!data) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if ((keptDoubles_ + capacity) > kKeptScratchBytes / static_cast<int64_t>(sizeof(double)))
      return;
    try {
      spare_.push_back(Spare{std::move(data), capacity});
      keptDoubles_ += capacity;
    } catch (...) {
    }
  }

  static Pool& instance() {
    static Pool p;
    return p;
  }

 private:
  struct Worker {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    Job job = nullptr;
    void* state = nullptr;
    int64_t index = 0;
    bool stop = false;
  };
  struct Spare {
    std::unique_ptr<double[]> data;
    int64_t capacity;
  };

  static void beforeFork() { instance().lock_.lock(); }
  static void afterForkInParent() { instance().lock_.unlock(); }
  static void afterForkInChild() {
    Pool& p = instance();
    for (auto& w : p.all_) static_cast<void>(w.release());
    p.all_.clear();
    p.idle_.clear();
    p.lock_.unlock();
  }

  void loop(Worker& w) {
    for (;;) {
      Job job;
      void* state;
      int64_t index;
      {
        std::unique_lock<std::mutex> hold(w.lock);
        w.wake.wait(hold, [&] { return w.stop || w.job != nullptr; });
        if (w.job == nullptr) return;
        job = w.job, state = w.state, index = w.index;
        w.job = nullptr;
      }
      // Idle again before the job ends: the job's last act releases its caller, which may
      // start the next call at once.
      {
        const std::lock_guard<std::mutex> hold(lock_);
        idle_.push_back(&w);
      }
      job(state, index);
    }
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<Worker>> all_;
  std::vector<Worker*> idle_;
  std::vector<Spare> spare_;
  int64_t keptDoubles_ = 0;
};

// One runOnThreads in flight: the body and the count of workers still inside it.
struct Gathering {
  void (*body)(void*, int64_t);
  void* state;
  std::mutex lock;
  std::condition_variable done;
  int64_t pending;  // under lock
};

void workerJob(void* raw, int64_t t) {
  auto& g = *static_cast<Gathering*>(raw);
  g.body(g.state, t);
  // The last access to the gathering: once pending is 0 the caller may return.
  const std::lock_guard<std::mutex> hold(g.lock);
  if (--g.pending == 0) g.done.notify_one();
}

std::atomic<int64_t> largestRun{1};

}  // namespace

int64_t largestThreadsRun() { return largestRun.load(std::memory_order_relaxed); }

bool runOnThreads(int64_t threads, void (*body)(void* state, int64_t t), void* state) {
  for (int64_t seen = largestRun.load(std::memory_order_relaxed);
       threads > seen && !largestRun.compare_exchange_weak(seen, threads);) {
  }
  if (threads <= 1) {
    body(state, 0);
    return true;
  }
  Gathering g{body, state, {}, {}, threads - 1};
  if (!Pool::instance().start(threads - 1, workerJob, &g)) return false;
  body(state, 0);
  std::unique_lock<std::mutex> hold(g.lock);
  g.done.wait(hold, [&] { return g.pending == 0; });
  return true;
}

std::unique_ptr<double[]> takeScratch(int64_t doubles, int64_t& capacity) {
  return Pool::instance().take(doubles, capacity);
}

void giveScratch(std::unique_ptr<double[]> data, int64_t capacity) {
  Pool::instance().give(std::move(data), capacity);
}

}  // namespace netjac

// The worker threads and the scratch memory of threaded calls, kept from one call to the next:
// a call starting threads and page-faulting fresh workspaces pays about 0.1 ms per thread, as
// much as the whole work of a small call. Workers are started on first use and joined when
// the module's statics are destroyed (process exit, or the unloading of the shared object that
// holds this code), so no worker outlives its code. Concurrent calls take distinct workers and
// distinct buffers.
#pragma once

#include <cstdint>
#include <memory>

namespace netjac {

// Runs body(state, t) for t in 0 .. threads - 1 and returns once every one has returned: t = 0
// on the calling thread, the others on kept workers. False, with nothing run, when the workers
// could not be had. The bodies of one call may meet at barriers of their own.
bool runOnThreads(int64_t threads, void (*body)(void* state, int64_t t), void* state);

// The most threads that one runOnThreads call has run on in this process (1 before any), for
// the tests of the thread counts that the hosts and the trainer choose.
int64_t largestThreadsRun();

// Scratch of at least `doubles` elements, from the buffers kept or new (its old content is
// unspecified); `capacity` receives its true size. Null when out of memory.
std::unique_ptr<double[]> takeScratch(int64_t doubles, int64_t& capacity);

// Hands a buffer back to be kept for later calls (freed instead when the kept buffers would
// exceed kKeptScratchBytes).
void giveScratch(std::unique_ptr<double[]> data, int64_t capacity);

// Bytes of scratch kept between calls, over all the buffers kept.
inline constexpr int64_t kKeptScratchBytes = int64_t{1} << 30;

// Scratch taken for one call and given back on every way out.
class Scratch {
 public:
  explicit Scratch(int64_t doubles) : data_(takeScratch(doubles, capacity_)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { giveScratch(std::move(data_), capacity_); }
  double* get() const { return data_.get(); }

 private:
  int64_t capacity_ = 0;
  std::unique_ptr<double[]> data_;
};

}  // namespace netjac

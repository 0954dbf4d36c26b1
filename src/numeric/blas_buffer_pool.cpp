// The buffers lent to OpenBLAS and its wrapped allocator (see blas_buffer_pool.h).
#include "numeric/blas_buffer_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
// OpenBLAS's buffer allocator, reached through the link's --wrap.
void* __real_blas_memory_alloc(int procpos);
void __real_blas_memory_free(void* area);
void* __wrap_blas_memory_alloc(int procpos);
void __wrap_blas_memory_free(void* area);
}

namespace netjac::blas_pool {
namespace {

constexpr auto kBytes = static_cast<size_t>(kBlasBufferBytes);

// Buffers mapped once and kept for the next calls (their touched pages stay, which spares the
// page faults of a new mapping at every call), handed to one thread at a time. The pool itself
// is never destroyed (a thread may give a buffer back after exit began); its kept buffers are
// unmapped when the binary's statics are destroyed, and any given back later is unmapped at
// once. Its lock is held across fork, so that a child never inherits it locked by a thread it
// does not have.
class BufferPool {
 public:
  int64_t take(void** out, int64_t count) {
    int64_t got = 0;
    {
      const std::lock_guard<std::mutex> hold(lock);
      while (got < count && !free_.empty()) {
        out[got++] = free_.back();
        free_.pop_back();
      }
    }
    for (; got < count; ++got) {
      void* b = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (b == MAP_FAILED) break;
      out[got] = b;
    }
    return got;
  }

  void give(void* const* buffers, int64_t count) {
    const std::lock_guard<std::mutex> hold(lock);
    for (int64_t i = 0; i < count; ++i)
      if (!keep(buffers[i])) munmap(buffers[i], kBytes);
  }

  void close() {
    const std::lock_guard<std::mutex> hold(lock);
    closed_ = true;
    for (void* b : free_) munmap(b, kBytes);
    free_.clear();
  }

  std::mutex lock;  // also guards OpenBLAS's own allocator

 private:
  // Under the lock: false when the buffer cannot be kept (closed, or no room for its entry).
  bool keep(void* buffer) {
    if (closed_) return false;
    try {
      free_.push_back(buffer);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::vector<void*> free_;
  bool closed_ = false;
};

BufferPool& pool() {
  static BufferPool* p = [] {
    auto* made = new BufferPool;
    pthread_atfork(
        [] { pool().lock.lock(); }, [] { pool().lock.unlock(); }, [] { pool().lock.unlock(); });
    return made;
  }();
  return *p;
}

struct PoolCloser {
  ~PoolCloser() { pool().close(); }
} poolCloser;

thread_local ThreadBuffers mine;

}  // namespace

int64_t take(void** out, int64_t count) { return pool().take(out, count); }

void* take() {
  void* b = nullptr;
  return take(&b, 1) == 1 ? b : nullptr;
}

void give(void* const* buffers, int64_t count) { pool().give(buffers, count); }

void give(void* buffer) { give(&buffer, 1); }

ThreadBuffers::~ThreadBuffers() {
  if (own != nullptr) give(own);
}

ThreadBuffers& threadBuffers() { return mine; }

void* ownBuffer() {
  ThreadBuffers& t = mine;
  if (t.own == nullptr) t.own = take();
  return t.own;
}

}  // namespace netjac::blas_pool

using netjac::blas_pool::ThreadBuffers;

extern "C" void* __wrap_blas_memory_alloc(int procpos) {
  ThreadBuffers& t = netjac::blas_pool::threadBuffers();
  if (t.handed == nullptr) {
    if (t.lent == nullptr && t.own == nullptr) t.own = netjac::blas_pool::take();
    t.handed = t.lent != nullptr ? t.lent : t.own;
    if (t.handed != nullptr) return t.handed;
  }
  // A call outside every reservation with no memory left, or a second buffer at once (which
  // OpenBLAS's products and tile operations never ask for).
  const std::lock_guard<std::mutex> hold(netjac::blas_pool::pool().lock);
  return __real_blas_memory_alloc(procpos);
}

extern "C" void __wrap_blas_memory_free(void* area) {
  ThreadBuffers& t = netjac::blas_pool::threadBuffers();
  if (area != nullptr && area == t.handed) {
    t.handed = nullptr;
    return;
  }
  const std::lock_guard<std::mutex> hold(netjac::blas_pool::pool().lock);
  __real_blas_memory_free(area);
}

// The buffers the tiled Cholesky lends to OpenBLAS (see lapack_buffers.h).
//
// Memory. OpenBLAS takes a buffer for every level-3 call (and large level-2 ones) from its
// own allocator, which maps a new one for a call on a thread that has none and, when the
// mapping fails (under an address-space limit), tries again for ever. The library's threads
// therefore bring their own: the link wraps OpenBLAS's blas_memory_alloc and blas_memory_free
// so that a thread that holds a buffer of this library's pool gets that one. A buffer that
// cannot be mapped leaves its thread out of the call (or the call fails with
// NETJAC_LAPACK_OUT_OF_MEMORY when no thread has one), so nothing ever waits for memory.
#include "lapack_buffers.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "numeric/blas_buffer.h"

extern "C" {
// OpenBLAS's buffer allocator, reached through the link's --wrap (see the file's comment).
void* __real_blas_memory_alloc(int procpos);
void __real_blas_memory_free(void* buffer);
void* __wrap_blas_memory_alloc(int procpos);
void __wrap_blas_memory_free(void* buffer);
}

namespace {

// The size of a buffer lent to OpenBLAS (the module's, numeric/blas_buffer.h). A tile operation
// touches a few MB of it; the rest is address space only.
constexpr auto kBlasBufferBytes = static_cast<size_t>(netjac::kBlasBufferBytes);

// The buffer the calling thread lends to OpenBLAS, and whether a call holds it.
struct Lent {
  void* buffer = nullptr;
  bool held = false;
};
thread_local Lent lent;

// Buffers mapped once and kept for the next calls (their touched pages stay, which spares the
// page faults of a new mapping at every solve), handed to one thread at a time. Never
// unmapped: the process's end releases them.
class BufferPool {
 public:
  // A buffer, or null when none can be mapped.
  void* take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        void* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    void* b =
        mmap(nullptr, kBlasBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return b == MAP_FAILED ? nullptr : b;
  }
  void give(void* b) {
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
      free_.push_back(b);
    } catch (const std::bad_alloc&) {
      munmap(b, kBlasBufferBytes);
    }
  }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

BufferPool& pool() {
  // Never destroyed: a call may end after exit began. Its lock is held across fork, so that a
  // child never inherits it locked by a thread it does not have.
  static BufferPool* p = [] {
    auto* made = new BufferPool;
    pthread_atfork([] { pool().lock(); }, [] { pool().unlock(); }, [] { pool().unlock(); });
    return made;
  }();
  return *p;
}
}  // namespace

namespace netjac::lapack {

LentBuffer::LentBuffer() {
  if (lent.buffer != nullptr) return;
  lent.buffer = pool().take();
  owner_ = lent.buffer != nullptr;
}

LentBuffer::~LentBuffer() {
  if (!owner_) return;
  pool().give(lent.buffer);
  lent.buffer = nullptr;
  lent.held = false;
}

bool LentBuffer::ok() const { return lent.buffer != nullptr; }

}  // namespace netjac::lapack

// OpenBLAS's own allocator, for a call on a thread that lends no buffer (none of this
// library's calls does that): its serial build claims its entries without a lock.
std::mutex& ownAllocatorLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void* __wrap_blas_memory_alloc(int procpos) {
  if (lent.buffer != nullptr && !lent.held) {
    lent.held = true;
    return lent.buffer;
  }
  const std::lock_guard<std::mutex> lock(ownAllocatorLock());
  return __real_blas_memory_alloc(procpos);
}

void __wrap_blas_memory_free(void* buffer) {
  if (buffer != nullptr && buffer == lent.buffer && lent.held) {
    lent.held = false;
    return;
  }
  const std::lock_guard<std::mutex> lock(ownAllocatorLock());
  __real_blas_memory_free(buffer);
}

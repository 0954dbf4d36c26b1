// Narrows the calling thread's affinity mask to its first `count` CPUs for a scope and
// restores it, as a process started under taskset sees it.
#pragma once

#include <sched.h>

#include <cstdint>

namespace netjac::test {

class Pinned {
 public:
  explicit Pinned(int64_t count) {
    CPU_ZERO(&old_);
    ok_ = sched_getaffinity(0, sizeof(old_), &old_) == 0;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int64_t taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < count; ++c)
      if (CPU_ISSET(c, &old_)) CPU_SET(c, &narrow), ++taken;
    ok_ = ok_ && taken == count && sched_setaffinity(0, sizeof(narrow), &narrow) == 0;
  }
  ~Pinned() { sched_setaffinity(0, sizeof(old_), &old_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  // False when the mask could not be read or narrowed (fewer than `count` CPUs given).
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

}  // namespace netjac::test

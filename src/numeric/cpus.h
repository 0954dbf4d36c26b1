// The CPUs this process may use: its affinity mask, limited by the CPU quota of its cgroup.
// Every default thread count (the evaluation's plan, the trainer's solves and ensemble
// members, the hosts' "every core") comes from usableCpus(), so that a pinned or throttled
// process plans no more compute threads than it has CPUs.
#pragma once

#include <cstdint>
#include <string>

namespace netjac {

// The CPUs in the calling thread's affinity mask (read on every call, so that a mask changed
// at run time counts), at most the cgroup quota rounded up (read once per process); at least 1.
int64_t usableCpus();

// The parts of usableCpus, exposed for the tests.
// CPUs in the affinity mask; 0 when the mask cannot be read.
int64_t affinityCpus();
// ceil(quota / period), or 0 (no limit) for a quota of "max", a negative one or a bad period.
int64_t quotaCpus(double quota, double period);
// The tightest CPU quota over the process's cgroup and its ancestors, in CPUs rounded up;
// 0 when no quota applies or none can be read. procSelf names /proc/self (its "cgroup" and
// "mountinfo"); paths in mountinfo are prefixed with fsRoot ("" for the real file system).
int64_t cgroupCpus(const std::string& procSelf, const std::string& fsRoot);

}  // namespace netjac

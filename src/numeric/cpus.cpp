// Counting the CPUs a process may use: sched_getaffinity with a mask large enough for any
// machine, and the cgroup quota from cpu.max (v2) or cpu.cfs_quota_us / cpu.cfs_period_us
// (v1) of the process's cgroup and every ancestor, found through mountinfo.
#include "numeric/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace netjac {
namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return in ? line : std::string();
}

// Whether a comma-separated list names `item`.
bool listHas(const std::string& list, const std::string& item) {
  std::stringstream s(list);
  for (std::string part; std::getline(s, part, ',');)
    if (part == item) return true;
  return false;
}

// A cgroup hierarchy: where it is mounted, which cgroup the mount shows at its root, and the
// process's cgroup in it.
struct Hierarchy {
  bool v2 = false;
  std::string mountPoint;
  std::string mountRoot;
  std::string cgroup;
};

// The mounts of the cpu controller (v1) and of the unified hierarchy (v2).
std::vector<Hierarchy> cpuMounts(const std::string& procSelf) {
  std::vector<Hierarchy> mounts;
  std::ifstream in(procSelf + "/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mountPoint options [optional...] - type source superOptions
    std::stringstream s(line);
    std::string id, parent, device, root, point, options, field;
    s >> id >> parent >> device >> root >> point >> options;
    while (s >> field && field != "-") {
    }
    std::string type, source, super;
    s >> type >> source >> super;
    if (type == "cgroup2")
      mounts.push_back({true, point, root, ""});
    else if (type == "cgroup" && listHas(super, "cpu"))
      mounts.push_back({false, point, root, ""});
  }
  return mounts;
}

// The quota of one cgroup folder in CPUs; 0 without one.
int64_t folderCpus(const std::string& folder, bool v2) {
  if (v2) {
    std::stringstream s(firstLine(folder + "/cpu.max"));
    std::string quota;
    double period = 0.0;
    if (!(s >> quota >> period) || quota == "max") return 0;
    try {
      return quotaCpus(std::stod(quota), period);
    } catch (...) {
      return 0;
    }
  }
  try {
    return quotaCpus(std::stod(firstLine(folder + "/cpu.cfs_quota_us")),
                     std::stod(firstLine(folder + "/cpu.cfs_period_us")));
  } catch (...) {
    return 0;
  }
}

}  // namespace

int64_t quotaCpus(double quota, double period) {
  if (!(quota > 0.0) || !(period > 0.0) || !std::isfinite(quota / period)) return 0;
  const double cpus = std::ceil(quota / period);
  return cpus >= 1.0e6 ? int64_t{1000000} : std::max<int64_t>(1, static_cast<int64_t>(cpus));
}

int64_t affinityCpus() {
  // Grow the mask until the kernel's fits (machines with more than CPU_SETSIZE CPUs).
  for (int64_t cpus = 1024; cpus <= (int64_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<int>(cpus));
    if (set == nullptr) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(static_cast<int>(cpus));
    CPU_ZERO_S(bytes, set);
    const int got = sched_getaffinity(0, bytes, set);
    const int64_t count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

int64_t cgroupCpus(const std::string& procSelf, const std::string& fsRoot) {
  std::vector<Hierarchy> mounts = cpuMounts(procSelf);
  std::ifstream in(procSelf + "/cgroup");
  // hierarchy-id:controllers:path; v2's line has id 0 and no controllers.
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool v2 = line.substr(0, a) == "0" && controllers.empty();
    if (!v2 && !listHas(controllers, "cpu")) continue;
    for (Hierarchy& h : mounts)
      if (h.v2 == v2) h.cgroup = line.substr(b + 1);
  }
  int64_t tightest = 0;
  for (const Hierarchy& h : mounts) {
    if (h.cgroup.empty()) continue;
    // The process's folder under the mount: its cgroup with the mount's own root taken off
    // (a container sees only its part of the tree); a cgroup outside it counts from the mount.
    std::string rel = h.cgroup;
    if (h.mountRoot != "/" && rel.compare(0, h.mountRoot.size(), h.mountRoot) == 0)
      rel = rel.substr(h.mountRoot.size());
    else if (h.mountRoot != "/")
      rel.clear();
    // This folder and every ancestor up to the mount: the tightest quota applies.
    while (true) {
      const int64_t cpus = folderCpus(fsRoot + h.mountPoint + rel, h.v2);
      if (cpus > 0) tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
      const size_t slash = rel.find_last_of('/');
      if (rel.empty() || slash == std::string::npos) break;
      rel.resize(slash);
    }
  }
  return tightest;
}

int64_t usableCpus() {
  static const int64_t quota = cgroupCpus("/proc/self", "");
  const int64_t mask = affinityCpus();
  int64_t cpus = mask > 0 ? mask : 1;
  if (quota > 0) cpus = std::min(cpus, quota);
  return std::max<int64_t>(cpus, 1);
}

}  // namespace netjac

// The processes a command runs on: one process, or the ranks of an MPI job. The command sees
// only this interface, so that nothing but the MPI build (mpi_cluster.cpp) includes MPI. Every
// collective is called by every rank at the same point, in the same order.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace netjac::cli {

// A failure of one rank, raised on every rank once they have agreed on it. The message names
// the rank and the cause; `status` is the exit status the command ends with.
struct RankFailure : CommandError {
  RankFailure(const std::string& message, int exitStatus)
      : CommandError(message), status(exitStatus) {}
  int status;
};

class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;
  bool root() const { return rank() == 0; }
  bool open = false;  // inside a CollectiveGroup

  // Every rank passes its own failure (null: none). When any rank failed, every rank throws
  // RankFailure with the message of the lowest failed rank; otherwise all return.
  virtual void agree(const std::exception_ptr& failure) = 0;

  // Element-wise sums over the ranks, combined in an order fixed by the number of ranks, with
  // the same bits on every rank (rank 0's result is sent to all).
  virtual void sum(double* values, int64_t count) = 0;
  virtual void sum(int64_t* values, int64_t count) = 0;
  // The same sums on rank 0 only; elsewhere `values` is left as it was.
  virtual void sumToRoot(double* values, int64_t count) = 0;
  virtual void minimum(double* values, int64_t count) = 0;
  virtual void maximum(double* values, int64_t count) = 0;
  // Ends the whole job at once with `status` (MPI_Abort), for a failure the other ranks cannot
  // meet.
  [[noreturn]] virtual void abort(int status) = 0;
  // Returns once every rank has called it.
  virtual void barrier() = 0;
  // Rank 0's values to every rank.
  virtual void broadcast(double* values, int64_t count) = 0;
  // Every rank's `count` values, rank after rank, on every rank.
  virtual std::vector<int64_t> allGather(const int64_t* values, int64_t count) = 0;
  // Every rank's values (of any length), rank after rank; on every rank when `everyRank`, else
  // on rank 0 only (empty elsewhere).
  virtual std::vector<double> gather(const std::vector<double>& values, bool everyRank) = 0;
};

// A run of collectives that every rank enters together: it opens with an agreement, so that a
// rank that failed since the last one (and is agreeing on its failure) is met there. A failure
// inside the group that was not agreed on cannot be met by the other ranks; `open` tells the
// command to abort the job then instead of waiting.
class CollectiveGroup {
 public:
  explicit CollectiveGroup(Cluster& cluster) : cluster_(cluster) {
    cluster_.agree(nullptr);
    cluster_.open = true;
  }
  ~CollectiveGroup() {
    if (std::uncaught_exceptions() == exceptions_) cluster_.open = false;
  }
  CollectiveGroup(const CollectiveGroup&) = delete;
  CollectiveGroup& operator=(const CollectiveGroup&) = delete;

 private:
  Cluster& cluster_;
  int exceptions_ = std::uncaught_exceptions();
};

// Runs `work` on this rank and agrees on its outcome with the other ranks: returns on every rank
// when all succeeded, throws RankFailure on every rank when any failed.
template <typename Work>
void agreeOn(Cluster& cluster, Work&& work) {
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  cluster.agree(failure);
}

// The cause of a failure in one line and the exit status it calls for (2 for a bad command
// line, 1 for anything else).
std::string failureText(const std::exception_ptr& failure, int* status);

// True when this process was started by an MPI launcher (mpirun, mpiexec, srun), which sets
// the job's size in the environment.
bool launchedAsRank();

// The MPI job's cluster (MPI_Init on the first call); only in the MPI build (mpi_cluster.cpp).
std::unique_ptr<Cluster> mpiCluster();

}  // namespace netjac::cli

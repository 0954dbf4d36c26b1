// The cluster of an MPI job: MPI_COMM_WORLD, initialised on first use and finalised at exit.
// Sums go to rank 0 by MPI_Reduce and back by MPI_Bcast, so that every rank holds rank 0's
// bits and takes the same decisions; large arrays travel in pieces that fit MPI's int counts.
#include <mpi.h>

#include <algorithm>
#include <cstdlib>

#include "distributed/cluster.h"

namespace netjac::cli {

namespace {

// Counts of one MPI call stay well inside int.
constexpr int64_t kPiece = int64_t{1} << 26;

// Every method but `rank`, `size` and `abort` is collective: each rank has to call it in the same
// order, or the others wait for it.
class MpiCluster final : public Cluster {
 public:
  // MPI may be initialised only once per process, so a running MPI is left alone and its
  // finalisation stays with whoever started it. MPI_THREAD_FUNNELED asks for threads of which only
  // the main one calls MPI.
  MpiCluster() {
    int initialised = 0;
    MPI_Initialized(&initialised);
    if (!initialised) {
      int provided = 0;
      MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
      std::atexit([] {
        int finalised = 0;
        MPI_Finalized(&finalised);
        if (!finalised) MPI_Finalize();
      });
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
  }

  int rank() const override { return rank_; }
  int size() const override { return size_; }

  // Each rank offers its own number if it failed and `size_` if not, and the minimum names the
  // lowest failed rank. With 4 ranks of which 1 and 3 failed, the offers 4, 1, 4, 3 give 1, and
  // all four throw the same RankFailure.
  void agree(const std::exception_ptr& failure) override {
    int mine = failure ? rank_ : size_;
    int first = size_;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first == size_) return;
    int status = 1;
    std::string text;
    if (rank_ == first) text = failureText(failure, &status);
    // The length goes ahead of the text because the receivers must size their buffer before the
    // second broadcast.
    int header[2] = {status, static_cast<int>(text.size())};
    MPI_Bcast(header, 2, MPI_INT, first, MPI_COMM_WORLD);
    text.resize(static_cast<size_t>(header[1]));
    MPI_Bcast(text.data(), header[1], MPI_CHAR, first, MPI_COMM_WORLD);
    throw RankFailure(
        "rank " + std::to_string(first) + " of " + std::to_string(size_) + ": " + text, header[0]);
  }

  void sum(double* values, int64_t count) override { reduce(values, count, MPI_DOUBLE, MPI_SUM); }
  void sum(int64_t* values, int64_t count) override { reduce(values, count, MPI_INT64_T, MPI_SUM); }
  void sumToRoot(double* values, int64_t count) override {
    reduce(values, count, MPI_DOUBLE, MPI_SUM, false);
  }
  void minimum(double* values, int64_t count) override {
    reduce(values, count, MPI_DOUBLE, MPI_MIN);
  }
  void maximum(double* values, int64_t count) override {
    reduce(values, count, MPI_DOUBLE, MPI_MAX);
  }

  [[noreturn]] void abort(int status) override {
    MPI_Abort(MPI_COMM_WORLD, status);
    // Keeps the promise of [[noreturn]] should MPI_Abort come back, and skips the exit handler
    // that would call MPI_Finalize.
    std::_Exit(status);
  }

  void barrier() override { MPI_Barrier(MPI_COMM_WORLD); }

  void broadcast(double* values, int64_t count) override {
    for (int64_t at = 0; at < count; at += kPiece)
      MPI_Bcast(values + at, piece(count - at), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  }

  // The `count` values of rank r start at r * count in the result; `count` must be the same on
  // every rank.
  std::vector<int64_t> allGather(const int64_t* values, int64_t count) override {
    std::vector<int64_t> all(static_cast<size_t>(count * size_));
    MPI_Allgather(
        values, piece(count), MPI_INT64_T, all.data(), piece(count), MPI_INT64_T, MPI_COMM_WORLD);
    return all;
  }

  // The ranks may hold different lengths, which are exchanged first. Lengths 3, 0, 2 give a total
  // of 5 and offsets 0, 3, 3. Without `everyRank`, ranks other than 0 return an empty vector.
  std::vector<double> gather(const std::vector<double>& values, bool everyRank) override {
    const auto mine = static_cast<int64_t>(values.size());
    const std::vector<int64_t> lengths = allGather(&mine, 1);
    int64_t total = 0;
    for (int64_t n : lengths) total += n;
    std::vector<double> all;
    if (everyRank || rank_ == 0) all.resize(static_cast<size_t>(total));
    // Rank by rank from its sender, which keeps every message within int counts.
    int64_t offset = 0;
    for (int r = 0; r < size_; ++r) {
      const int64_t n = lengths[static_cast<size_t>(r)];
      for (int64_t at = 0; at < n; at += kPiece) {
        const int count = piece(n - at);
        double* target = all.empty() ? nullptr : all.data() + offset + at;
        if (everyRank) {
          // A broadcast sends from the same buffer that the others receive into, so the sender
          // first puts its own part in place.
          if (r == rank_) std::copy(values.data() + at, values.data() + at + count, target);
          MPI_Bcast(target, count, MPI_DOUBLE, r, MPI_COMM_WORLD);
        } else if (r == 0) {
          if (rank_ == 0) std::copy(values.data() + at, values.data() + at + count, target);
        } else if (rank_ == r) {
          MPI_Send(values.data() + at, count, MPI_DOUBLE, 0, 0, MPI_COMM_WORLD);
        } else if (rank_ == 0) {
          MPI_Recv(target, count, MPI_DOUBLE, r, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
      }
      offset += n;
    }
    return all;
  }

 private:
  static int piece(int64_t n) { return static_cast<int>(std::min(n, kPiece)); }

  // Without `toAll` only rank 0 ends with the result, and the other ranks keep their own values. A
  // count of 100,000,000 goes as pieces of 67,108,864 and 32,891,136.
  template <typename T>
  void reduce(T* values, int64_t count, MPI_Datatype type, MPI_Op op, bool toAll = true) {
    for (int64_t at = 0; at < count; at += kPiece) {
      const int n = piece(count - at);
      MPI_Reduce(
          rank_ == 0 ? MPI_IN_PLACE : values + at, values + at, n, type, op, 0, MPI_COMM_WORLD);
      if (toAll) MPI_Bcast(values + at, n, type, 0, MPI_COMM_WORLD);
    }
  }

  int rank_ = 0;
  int size_ = 1;
};

}  // namespace

std::unique_ptr<Cluster> mpiCluster() { return std::make_unique<MpiCluster>(); }

}  // namespace netjac::cli

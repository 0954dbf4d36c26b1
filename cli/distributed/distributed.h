// Data-parallel runs of the command over the ranks of a cluster: each rank reads and holds one
// contiguous share of the samples of a data file (rows, or sequences in the series layout),
// takes its part of the split a single process would make, evaluates its share, and the sums
// of je, jj, perfs and counts are added over the ranks, so that every rank sees the evaluation
// of the whole data and takes the same step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assembly.h"
#include "data/dataset.h"
#include "distributed/cluster.h"

namespace netjac::cli {

// Samples first .. first + count - 1: the share of rank `rank` of `size` among numItems, the
// first numItems % size ranks taking one more.
struct Share {
  int64_t first = 0;
  int64_t count = 0;
};
Share shareOf(int64_t numItems, int rank, int size);

// What every rank knows of the whole data file beside its own share of it.
struct ShareLayout {
  Share samples;                         // the samples of this rank
  int64_t numSamples = 0;                // of the whole file
  int64_t numTimeSteps = 0;              // of the whole file
  std::vector<int64_t> sequenceLengths;  // of the whole file, series layout
  CsvCount file;                         // the rows, columns and digest of this rank's copy
};

// Refuses, on every rank with one message, copies of the data file that differ between the
// ranks (each rank reads the file at its path, which may be a copy on its own machine): the
// counts of data rows and sequences, the columns and the digest of every line, against rank
// 0's. Collective; throws RankFailure on every rank.
void checkSameData(Cluster& cluster, const ShareLayout& whole, const std::string& path);

// Counts the samples of the file (its rows are scanned, not parsed or kept), then reads and
// forms the share of this rank only (the file must be a regular file: it is read twice); the
// share's time steps are those of its own longest sequence. Local to the rank; throws CommandError.
train::Dataset readDataShare(const Cluster& cluster,
                             const std::string& path,
                             Layout layout,
                             const DataShape& shape,
                             bool targetsOptional,
                             ShareLayout* whole);

// The three masks of the share `data`: the split of the whole file's known target columns that
// a single process makes with the same seed, restricted to this rank's columns. Collective.
std::vector<double> shareMasks(Cluster& cluster,
                               const train::Dataset& data,
                               const ShareLayout& whole,
                               const train::Split& split);

// Values in the targets layout of each rank's share (`rows` per column), put together in the
// targets layout of the whole file, NaN where no rank has a value; on every rank when
// `everyRank`, else on rank 0 only (empty elsewhere). Collective.
std::vector<double> gatherColumns(Cluster& cluster,
                                  const train::Dataset& data,
                                  const ShareLayout& whole,
                                  const std::vector<double>& values,
                                  int64_t rows,
                                  bool everyRank);

// The whole file's layout and targets without its inputs, the targets on rank 0 only: what the
// plot and the outputs file of rank 0 need. Collective.
train::Dataset gatheredTargets(Cluster& cluster,
                               const train::Dataset& data,
                               const ShareLayout& whole);

// Where the time of a run on the ranks went, on this rank, in seconds.
struct ReductionTimes {
  int64_t fullCalls = 0;          // evaluations of je, jj and the sums
  double fullSeconds = 0.0;       // their whole time, the reduction included
  double reductionSeconds = 0.0;  // of which adding over the ranks and spreading the result
  int64_t valuesPerCall = 0;      // doubles each full evaluation adds over the ranks
  int64_t sumsCalls = 0;          // evaluations of the sums alone (trial steps)
  double sumsSeconds = 0.0;
  int64_t solves = 0;  // steps solved on rank 0 and spread
  double solveSeconds = 0.0;
};

// An evaluator of the whole data: at rank 0's parameters each rank evaluates its share with
// `local` (an empty share adds zeros and never calls it); perfs, counts and je are summed over
// the ranks onto every rank, the lower triangle of jj onto rank 0 alone (which solves the steps
// for all: elsewhere jj comes back empty), where it is mirrored. A failure of any rank's evaluation
// throws RankFailure on every rank. With `sumsOnly` only perfs and counts are added (je and
// jj come back empty), for evaluations that need no step. Every rank must call it equally
// often with the same `sumsOnly`.
train::Evaluator distributedEvaluator(Cluster& cluster,
                                      train::Evaluator local,
                                      int64_t numParams,
                                      bool emptyShare,
                                      bool sumsOnly,
                                      ReductionTimes* times);

// A solver whose results are rank 0's: rank 0 factorises with `inner` and every rank receives
// its result, so that all ranks take bit for bit the same step and the same decisions, and the
// others hold no factor.
class RootSolver final : public train::Solver {
 public:
  RootSolver(Cluster& cluster, train::Solver& inner, ReductionTimes* times)
      : cluster_(cluster), inner_(inner), times_(times) {}
  bool solve(const std::vector<double>& jj,
             double scale,
             const std::vector<double>& shift,
             const std::vector<double>& b,
             std::vector<double>& x) override;
  bool inverseTraces(const std::vector<double>& jj,
                     double scale,
                     const std::vector<double>& shift,
                     const std::vector<std::vector<double>>& weights,
                     std::vector<double>& traces,
                     double& logDet) override;

 private:
  Cluster& cluster_;
  train::Solver& inner_;
  ReductionTimes* times_;
};

// This process and the share of the data it holds, as a command's steps see it: one process (no
// cluster: all the data) or one rank of a job, which holds a share of the data. Each step gives
// the single process's result; with a cluster it is collective.
struct ProcessShare final : train::DataShare {
  Cluster* cluster = nullptr;
  bool writer = true;  // this process prints and writes files (rank 0)
  ShareLayout whole;   // with a cluster, the whole file beside this rank's share
  ReductionTimes times;
  std::unique_ptr<train::Solver> rootSolver;
  train::Dataset gathered;  // with a cluster, what writerData returns

  // The data of the file: all of it, or this rank's share.
  train::Dataset readData(const std::string& path,
                          Layout layout,
                          const DataShape& shape,
                          bool targetsOptional);
  // Per input row the lowest and highest value over all the data (element-wise).
  void reduceRanges(std::vector<double>& low, std::vector<double>& high);
  // The targets of all the data, in its targets layout (for steps fitted on them).
  std::vector<double> allTargets(const train::Dataset& data);
  // Samples and time steps of all the data.
  int64_t numSamples(const train::Dataset& data) const;
  int64_t numTimeSteps(const train::Dataset& data) const;
  // With a cluster, refuses a split file (UsageError): the ranks split by fractions.
  void checkSplitFile(const std::string& splitFile) const;
  // The three masks of `sets`, the sets of this process's data: with a cluster, those of
  // `split` of all the data, which makes the same sets, the same way on every rank (see
  // shareMasks).
  std::vector<double> masks(const train::Dataset& data,
                            const train::Sets& sets,
                            const train::Split& split);
  // The sets over writerData's `data`: `sets` itself, or with a cluster on the writer `split`
  // of all the data under the names of `sets`; none elsewhere.
  train::Sets writerSets(const train::Dataset& data,
                         const train::Sets& sets,
                         const train::Split& split) const;
  // The fingerprint of all the data (see fingerprint), the same on every rank.
  std::string fingerprint(const train::Dataset& data);
  // The module call of this process's data with three masks (see prepareCall).
  train::ModuleCall prepareCall(const builder::Network& net,
                                const train::Dataset& data,
                                const std::vector<double>& masks,
                                int64_t blockSize,
                                const nj_options& options) override;
  // An evaluator of all the data through `call` (prepared for `data`); with `sumsOnly` of
  // perfs and counts alone.
  train::Evaluator evaluator(train::ModuleCall& call,
                             const train::Dataset& data,
                             bool sumsOnly = false) override;
  // The solver of the steps: `inner` itself, or with a cluster rank 0's `inner` for all.
  train::Solver* solver(train::Solver& inner) override;
  // The network outputs over all the data, on the writer (in the targets layout of all the
  // data); empty elsewhere.
  std::vector<double> outputs(const builder::Network& net,
                              const train::Dataset& data,
                              const std::vector<double>& params,
                              int64_t blockSize,
                              const nj_options& options);
  // The network run forward over all the data (see simulateNetwork), open or closed loop: the
  // outputs on the writer only (in the targets layout of all the data, empty elsewhere), perfs
  // and counts of `masks` on every rank, added over the ranks as by the evaluator of sums (and
  // counted among its calls in `times`).
  train::Simulation simulate(const builder::Network& net,
                             const train::Dataset& data,
                             const std::vector<double>& params,
                             int64_t blockSize,
                             const nj_options& options,
                             int64_t closedLoopInput,
                             const std::vector<double>& masks);
  // All the data's layout and targets, on the writer: for the figures, the plot and the outputs
  // file. `data` itself, or with a cluster the gathered targets (no inputs) kept in `gathered`.
  const train::Dataset& writerData(const train::Dataset& data);
  // " over K ranks" with a cluster, else nothing.
  std::string overText() const;
  // The times of the evaluations, as a line for a person and as a JSON object.
  std::string timesText() const;
  std::string timesJson() const;
};

}  // namespace netjac::cli

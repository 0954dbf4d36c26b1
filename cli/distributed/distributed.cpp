// Shares of a data file over the ranks, the split of the whole file for each share, the
// evaluator that adds the ranks' sums, and the gathering of per-column values to one rank.
#include "distributed/distributed.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "data/csv.h"
#include "data/source.h"
#include "data/stall_guard.h"
#include "numeric/counted.h"
#include "report/output_file.h"

namespace netjac::cli {

namespace {

// Fill value of the gathered columns: a place that no rank's share covers keeps it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Readings come from the steady clock, so only the difference of two of them means anything;
// setting the system time does not disturb it.
double seconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The time steps of a share or file: its longest sequence less the history rows.
int64_t timeStepsOf(Layout layout, const std::vector<int64_t>& lengths, int64_t delayStates) {
  // The lengths play no part in the static layout: even an empty share or file has one time step
  // there.
  if (layout == Layout::Static) return 1;
  int64_t longest = 0;
  for (int64_t n : lengths) longest = std::max(longest, n);
  // Lengths 5 and 9 with 2 history rows give 7 steps. Sequences no longer than the history give 0,
  // never a negative size for the buffers built from it.
  return std::max<int64_t>(0, longest - delayStates);
}

}  // namespace

// The shares are contiguous and cover the items without gaps: 10 items on 4 ranks start at 0, 3, 6
// and 8 with counts 3, 3, 2 and 2. With more ranks than items the last ranks get a count of 0, so
// callers must cope with an empty share.
Share shareOf(int64_t numItems, int rank, int size) {
  const int64_t base = numItems / size, extra = numItems % size;
  Share s;
  s.first = rank * base + std::min<int64_t>(rank, extra);
  s.count = base + (rank < extra ? 1 : 0);
  return s;
}

std::string failureText(const std::exception_ptr& failure, int* status) {
  *status = 1;
  // Rethrowing lets the catch clauses sort the failure by type, the specific ones before
  // std::exception. `failure` must not be null. A RankFailure keeps the status it was raised with.
  try {
    std::rethrow_exception(failure);
  } catch (const UsageError& e) {
    *status = 2;
    return e.what();
  } catch (const InterruptedError& e) {
    *status = 130;
    return e.what();
  } catch (const RankFailure& e) {
    *status = e.status;
    return e.what();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

bool launchedAsRank() {
  // Only the presence of a variable counts, not its value, so a job of a single rank is recognised
  // too.
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (std::getenv(name)) return true;
  return false;
}

train::Dataset readDataShare(const Cluster& cluster,
                             const std::string& path,
                             Layout layout,
                             const DataShape& shape,
                             bool targetsOptional,
                             ShareLayout* whole) {
  struct stat file = {};
  if (stat(path.c_str(), &file) != 0) throw CommandError(path + ": cannot open the file");
  // A pipe would be used up by the counting pass and leave nothing for the second read, so other
  // kinds of file are refused before anything is opened.
  if (!S_ISREG(file.st_mode))
    throw CommandError(path + " is " + kindOfFile(file.st_mode) +
                       ": in a run of several ranks the data file must be a regular file, which "
                       "each rank reads twice");
  const CsvCount count = countCsv(path);
  whole->file = count;
  const bool series = layout == Layout::Series;
  whole->numSamples = series ? static_cast<int64_t>(count.blockRows.size()) : count.rows;
  whole->sequenceLengths = series ? count.blockRows : std::vector<int64_t>{};
  // Taken from the blocks of the whole file, so it is the same on every rank with the same copy
  // and not below the steps of this rank's own share. gatherColumns relies on that when it places
  // a share in the whole.
  whole->numTimeSteps = timeStepsOf(layout, count.blockRows, shape.delayStates);
  whole->samples = shareOf(whole->numSamples, cluster.rank(), cluster.size());
  const CsvTable table =
      readCsv(path, CsvSelection{series, whole->samples.first, whole->samples.count});
  train::Dataset data = formDataset(table, layout, shape, targetsOptional, path);
  // An empty share has no sequence to take a length from, so its steps are set here to a definite
  // value; gatherColumns sends that number to the other ranks.
  if (data.numSamples == 0) data.numTimeSteps = series ? 0 : 1;
  return data;
}

void checkSameData(Cluster& cluster, const ShareLayout& whole, const std::string& path) {
  const CollectiveGroup group(cluster);
  int64_t mine[4] = {
      whole.file.rows, static_cast<int64_t>(whole.file.blockRows.size()), whole.file.columns, 0};
  // The digest's bits travel unchanged in a signed integer. They are only compared for equality,
  // so the sign they may take on does not matter.
  std::memcpy(&mine[3], &whole.file.digest, sizeof(uint64_t));
  const std::vector<int64_t> all = cluster.allGather(mine, 4);
  std::string differ;
  for (int r = 1; r < cluster.size(); ++r) {
    const int64_t* theirs = all.data() + 4 * r;
    std::string how;
    // The first difference found is the one named, with the digest last, since differing counts
    // tell the user more than differing content.
    if (theirs[0] != all[0])
      how = counted(theirs[0], "data row") + " (rank 0: " + std::to_string(all[0]) + ")";
    else if (theirs[1] != all[1])
      how = counted(theirs[1], "sequence") + " (rank 0: " + std::to_string(all[1]) + ")";
    else if (theirs[2] != all[2])
      how = counted(theirs[2], "column") + " (rank 0: " + std::to_string(all[2]) + ")";
    else if (theirs[3] != all[3])
      how = "the same counts but other values";
    if (!how.empty())
      differ += (differ.empty() ? "rank " : "; rank ") + std::to_string(r) + " has " + how;
  }
  // Every rank holds the same gathered table and builds the same message from it, so all throw
  // together without another agreement.
  if (!differ.empty())
    throw RankFailure("the ranks read different copies of " + path + ": " + differ +
                          "; every rank needs the same data",
                      1);
}

std::vector<double> shareMasks(Cluster& cluster,
                               const train::Dataset& data,
                               const ShareLayout& whole,
                               const train::Split& split) {
  const std::vector<int64_t> known = train::knownColumns(data);
  // Known columns per time step on this rank, then on every rank: a column's number in the
  // whole file counts the known columns of earlier time steps, then those of the same time
  // step on lower ranks, then this rank's before it.
  const int64_t T = std::max<int64_t>(1, whole.numTimeSteps);
  std::vector<int64_t> perStep(static_cast<size_t>(T), 0);
  // Columns run through the samples of one time step before the next step, so the quotient is the
  // time step. An empty share must have no known columns, or this would divide by zero.
  for (int64_t c : known) ++perStep[static_cast<size_t>(c / data.numSamples)];
  const std::vector<int64_t> all = cluster.allGather(perStep.data(), T);
  std::vector<int64_t> start(static_cast<size_t>(T), 0);
  int64_t numKnown = 0;
  for (int64_t t = 0; t < T; ++t)
    for (int r = 0; r < cluster.size(); ++r) {
      // With 2 and 1 known columns per step on rank 0, and 3 and 2 on rank 1, rank 0 starts at 0
      // and 5, rank 1 at 2 and 6, and numKnown is 8.
      if (r == cluster.rank()) start[static_cast<size_t>(t)] = numKnown;
      numKnown += all[static_cast<size_t>(r * T + t)];
    }
  // Each rank makes the split of the whole file from the same count and the same `split`, then
  // picks out its own entries; no sets need to be sent.
  const std::vector<uint8_t> sets = train::splitSets(numKnown, split);
  std::vector<uint8_t> mine(known.size());
  // `start` serves as a cursor for each time step and moves on with each column taken, so `known`
  // must list the columns of a step in ascending order.
  for (size_t i = 0; i < known.size(); ++i)
    mine[i] = sets[static_cast<size_t>(start[static_cast<size_t>(known[i] / data.numSamples)]++)];
  return train::setMasks(data, known, mine);
}

std::vector<double> gatherColumns(Cluster& cluster,
                                  const train::Dataset& data,
                                  const ShareLayout& whole,
                                  const std::vector<double>& values,
                                  int64_t rows,
                                  bool everyRank) {
  const int64_t mine[3] = {whole.samples.first, data.numSamples, data.numTimeSteps};
  const std::vector<int64_t> layouts = cluster.allGather(mine, 3);
  const std::vector<double> all = cluster.gather(values, everyRank);
  // This return has to stay behind both gathers: they are collective, and a rank leaving earlier
  // would keep the others waiting.
  if (!everyRank && !cluster.root()) return {};
  const int64_t S = whole.numSamples;
  std::vector<double> result(static_cast<size_t>(rows * whole.numTimeSteps * S), kNaN);
  int64_t offset = 0;
  for (int r = 0; r < cluster.size(); ++r) {
    const int64_t first = layouts[static_cast<size_t>(3 * r)];
    const int64_t count = layouts[static_cast<size_t>(3 * r + 1)];
    const int64_t steps = layouts[static_cast<size_t>(3 * r + 2)];
    // A share's samples lie side by side within a time step, so one block is copied per step. With
    // 5 samples in all and a share of 2 starting at sample 3, step 1 lands in columns 8 and 9.
    // Steps beyond the share's own longest sequence stay NaN.
    for (int64_t t = 0; t < steps; ++t)
      std::copy(all.begin() + offset + t * count * rows,
                all.begin() + offset + (t + 1) * count * rows,
                result.begin() + (t * S + first) * rows);
    // The gathered values carry no separators, so each rank must have passed exactly rows * steps
    // * count of them for the next rank's block to be found.
    offset += rows * steps * count;
  }
  return result;
}

train::Dataset gatheredTargets(Cluster& cluster,
                               const train::Dataset& data,
                               const ShareLayout& whole) {
  train::Dataset d;
  d.inputRows = data.inputRows;
  d.outputRows = data.outputRows;
  d.numSamples = whole.numSamples;
  d.numTimeSteps = whole.numTimeSteps;
  d.delayStates = data.delayStates;
  d.hasTargets = data.hasTargets;
  d.sequenceLengths = whole.sequenceLengths;
  d.targets = gatherColumns(cluster, data, whole, data.targets, d.outputRows, false);
  return d;
}

train::Evaluator distributedEvaluator(Cluster& cluster,
                                      train::Evaluator local,
                                      int64_t numParams,
                                      bool emptyShare,
                                      bool sumsOnly,
                                      ReductionTimes* times) {
  // Without je and jj the buffer shrinks to the six sums, and the later steps for both fall away.
  const int64_t N = sumsOnly ? 0 : numParams;
  // perfs and counts of three masks, je, then jj's lower triangle column by column.
  const int64_t length = 6 + N + N * (N + 1) / 2;
  if (times && !sumsOnly) times->valuesPerCall = length;
  // The evaluator keeps a reference to the cluster and the pointer `times`; both must outlive it.
  return [&cluster, local = std::move(local), N, length, emptyShare, sumsOnly, times](
             const std::vector<double>& params) {
    const double begin = seconds();
    const CollectiveGroup group(cluster);
    std::vector<double> p = params;
    cluster.broadcast(p.data(), static_cast<int64_t>(p.size()));
    train::Evaluation e;
    std::vector<double> sums;
    // The outcome is agreed on before any sum starts, so a rank whose evaluation throws does not
    // leave the others waiting in the reduction.
    agreeOn(cluster, [&] {
      if (!emptyShare) e = local(p);
      // The zeros are laid down before the early return, so that an empty share still passes a
      // buffer of full length to the sums.
      sums.assign(static_cast<size_t>(length), 0.0);
      if (emptyShare) return;
      for (int g = 0; g < 3; ++g) sums[static_cast<size_t>(g)] = e.perfs[g];
      for (int g = 0; g < 3; ++g) sums[static_cast<size_t>(3 + g)] = e.counts[g];
      if (sumsOnly) return;
      if (static_cast<int64_t>(e.je.size()) != N || static_cast<int64_t>(e.jj.size()) != N * N)
        throw CommandError("the evaluation returned no je or jj");
      std::copy(e.je.begin(), e.je.end(), sums.begin() + 6);
      double* out = sums.data() + 6 + N;
      // Column j goes from its diagonal down. For N = 3 the pieces are 3, 2 and 1 long, and
      // `length` is 6 + 3 + 6 = 15.
      for (int64_t j = 0; j < N; ++j) {
        const double* column = e.jj.data() + j * N;
        out = std::copy(column + j, column + N, out);
      }
      // The full N by N matrix is no longer needed once packed. Letting it go here keeps it from
      // standing beside the one rank 0 builds below.
      e.jj.clear();
      e.jj.shrink_to_fit();
    });
    // Read after the agreement, so waiting for slower ranks counts as evaluation and not as
    // reduction.
    const double evaluated = seconds();
    // The sums and je to every rank, which all take the same decisions; jj to rank 0 alone,
    // which solves for all.
    cluster.sum(sums.data(), 6 + N);
    if (N > 0) cluster.sumToRoot(sums.data() + 6 + N, length - 6 - N);
    train::Evaluation whole;
    for (int g = 0; g < 3; ++g) whole.perfs[g] = sums[static_cast<size_t>(g)];
    for (int g = 0; g < 3; ++g) whole.counts[g] = sums[static_cast<size_t>(3 + g)];
    whole.je.assign(sums.begin() + 6, sums.begin() + 6 + N);
    if (cluster.root() && N > 0) {
      whole.jj.resize(static_cast<size_t>(N * N));
      const double* in = sums.data() + 6 + N;
      // Reads in the order of the packing above and writes each value to both triangles; a
      // diagonal element is simply written twice.
      for (int64_t j = 0; j < N; ++j)
        for (int64_t i = j; i < N; ++i, ++in) {
          whole.jj[static_cast<size_t>(j * N + i)] = *in;
          whole.jj[static_cast<size_t>(i * N + j)] = *in;
        }
    }
    if (times) {
      const double end = seconds();
      if (sumsOnly) {
        ++times->sumsCalls;
        times->sumsSeconds += end - begin;
      } else {
        ++times->fullCalls;
        times->fullSeconds += end - begin;
        times->reductionSeconds += end - evaluated;
      }
    }
    return whole;
  };
}

bool RootSolver::solve(const std::vector<double>& jj,
                       double scale,
                       const std::vector<double>& shift,
                       const std::vector<double>& b,
                       std::vector<double>& x) {
  const double begin = seconds();
  // A double because the cluster broadcasts nothing else.
  double ok = 0.0;
  agreeOn(cluster_, [&] {
    // Other ranks leave `jj` untouched, which may be empty there. An exception from `inner_`
    // reaches all ranks as a RankFailure, while a plain false is a result and is broadcast below.
    if (cluster_.root()) ok = inner_.solve(jj, scale, shift, b, x) ? 1.0 : 0.0;
  });
  const CollectiveGroup group(cluster_);
  cluster_.broadcast(&ok, 1);
  // All ranks hold the same `ok` by now, so they enter or skip this second broadcast together. `b`
  // must have the same length everywhere, since it sizes `x`.
  if (ok != 0.0) {
    x.resize(b.size());
    cluster_.broadcast(x.data(), static_cast<int64_t>(x.size()));
  }
  if (times_) ++times_->solves, times_->solveSeconds += seconds() - begin;
  return ok != 0.0;
}

bool RootSolver::inverseTraces(const std::vector<double>& jj,
                               double scale,
                               const std::vector<double>& shift,
                               const std::vector<std::vector<double>>& weights,
                               std::vector<double>& traces,
                               double& logDet) {
  // The first value says whether rank 0's factor succeeded, the second is ln det A; the
  // traces follow.
  std::vector<double> result(weights.size() + 2, 0.0);
  agreeOn(cluster_, [&] {
    if (!cluster_.root()) return;
    std::vector<double> t;
    result[0] = inner_.inverseTraces(jj, scale, shift, weights, t, result[1]);
    // `t` must hold no more values than there are weights, or the copy would run past `result`.
    if (result[0] != 0.0) std::copy(t.begin(), t.end(), result.begin() + 2);
  });
  const CollectiveGroup group(cluster_);
  cluster_.broadcast(result.data(), static_cast<int64_t>(result.size()));
  // Both outputs are set even when the factor failed, with zeros for the traces; the caller must
  // look at the returned flag first.
  logDet = result[1];
  traces.assign(result.begin() + 2, result.end());
  return result[0] != 0.0;
}

}  // namespace netjac::cli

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
#include "report/output_file.h"

namespace netjac::cli {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double seconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The time steps of a share or file: its longest sequence less the history rows.
int64_t timeStepsOf(Layout layout, const std::vector<int64_t>& lengths, int64_t delayStates) {
  if (layout == Layout::Static) return 1;
  int64_t longest = 0;
  for (int64_t n : lengths) longest = std::max(longest, n);
  return std::max<int64_t>(0, longest - delayStates);
}

}  // namespace

Share shareOf(int64_t numItems, int rank, int size) {
  const int64_t base = numItems / size, extra = numItems % size;
  Share s;
  s.first = rank * base + std::min<int64_t>(rank, extra);
  s.count = base + (rank < extra ? 1 : 0);
  return s;
}

std::string failureText(const std::exception_ptr& failure, int* status) {
  *status = 1;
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
  if (!S_ISREG(file.st_mode))
    throw CommandError(path + " is " + kindOfFile(file.st_mode) +
                       ": in a run of several ranks the data file must be a regular file, which "
                       "each rank reads twice");
  const CsvCount count = countCsv(path);
  whole->file = count;
  const bool series = layout == Layout::Series;
  whole->numSamples = series ? static_cast<int64_t>(count.blockRows.size()) : count.rows;
  whole->sequenceLengths = series ? count.blockRows : std::vector<int64_t>{};
  whole->numTimeSteps = timeStepsOf(layout, count.blockRows, shape.delayStates);
  whole->samples = shareOf(whole->numSamples, cluster.rank(), cluster.size());
  const CsvTable table =
      readCsv(path, CsvSelection{series, whole->samples.first, whole->samples.count});
  train::Dataset data = formDataset(table, layout, shape, targetsOptional, path);
  if (data.numSamples == 0) data.numTimeSteps = series ? 0 : 1;
  return data;
}

void checkSameData(Cluster& cluster, const ShareLayout& whole, const std::string& path) {
  const CollectiveGroup group(cluster);
  int64_t mine[4] = {
      whole.file.rows, static_cast<int64_t>(whole.file.blockRows.size()), whole.file.columns, 0};
  std::memcpy(&mine[3], &whole.file.digest, sizeof(uint64_t));
  const std::vector<int64_t> all = cluster.allGather(mine, 4);
  std::string differ;
  for (int r = 1; r < cluster.size(); ++r) {
    const int64_t* theirs = all.data() + 4 * r;
    std::string how;
    if (theirs[0] != all[0])
      how = std::to_string(theirs[0]) + " data rows (rank 0: " + std::to_string(all[0]) + ")";
    else if (theirs[1] != all[1])
      how = std::to_string(theirs[1]) + " sequences (rank 0: " + std::to_string(all[1]) + ")";
    else if (theirs[2] != all[2])
      how = std::to_string(theirs[2]) + " columns (rank 0: " + std::to_string(all[2]) + ")";
    else if (theirs[3] != all[3])
      how = "the same counts but other values";
    if (!how.empty())
      differ += (differ.empty() ? "rank " : "; rank ") + std::to_string(r) + " has " + how;
  }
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
  for (int64_t c : known) ++perStep[static_cast<size_t>(c / data.numSamples)];
  const std::vector<int64_t> all = cluster.allGather(perStep.data(), T);
  std::vector<int64_t> start(static_cast<size_t>(T), 0);
  int64_t numKnown = 0;
  for (int64_t t = 0; t < T; ++t)
    for (int r = 0; r < cluster.size(); ++r) {
      if (r == cluster.rank()) start[static_cast<size_t>(t)] = numKnown;
      numKnown += all[static_cast<size_t>(r * T + t)];
    }
  const std::vector<uint8_t> sets = train::splitSets(numKnown, split);
  std::vector<uint8_t> mine(known.size());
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
  if (!everyRank && !cluster.root()) return {};
  const int64_t S = whole.numSamples;
  std::vector<double> result(static_cast<size_t>(rows * whole.numTimeSteps * S), kNaN);
  int64_t offset = 0;
  for (int r = 0; r < cluster.size(); ++r) {
    const int64_t first = layouts[static_cast<size_t>(3 * r)];
    const int64_t count = layouts[static_cast<size_t>(3 * r + 1)];
    const int64_t steps = layouts[static_cast<size_t>(3 * r + 2)];
    for (int64_t t = 0; t < steps; ++t)
      std::copy(all.begin() + offset + t * count * rows,
                all.begin() + offset + (t + 1) * count * rows,
                result.begin() + (t * S + first) * rows);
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
  const int64_t N = sumsOnly ? 0 : numParams;
  // perfs and counts of three masks, je, then jj's lower triangle column by column.
  const int64_t length = 6 + N + N * (N + 1) / 2;
  if (times && !sumsOnly) times->valuesPerCall = length;
  return [&cluster, local = std::move(local), N, length, emptyShare, sumsOnly, times](
             const std::vector<double>& params) {
    const double begin = seconds();
    const CollectiveGroup group(cluster);
    std::vector<double> p = params;
    cluster.broadcast(p.data(), static_cast<int64_t>(p.size()));
    train::Evaluation e;
    std::vector<double> sums;
    agreeOn(cluster, [&] {
      if (!emptyShare) e = local(p);
      sums.assign(static_cast<size_t>(length), 0.0);
      if (emptyShare) return;
      for (int g = 0; g < 3; ++g) sums[static_cast<size_t>(g)] = e.perfs[g];
      for (int g = 0; g < 3; ++g) sums[static_cast<size_t>(3 + g)] = e.counts[g];
      if (sumsOnly) return;
      if (static_cast<int64_t>(e.je.size()) != N || static_cast<int64_t>(e.jj.size()) != N * N)
        throw CommandError("the evaluation returned no je or jj");
      std::copy(e.je.begin(), e.je.end(), sums.begin() + 6);
      double* out = sums.data() + 6 + N;
      for (int64_t j = 0; j < N; ++j) {
        const double* column = e.jj.data() + j * N;
        out = std::copy(column + j, column + N, out);
      }
      e.jj.clear();
      e.jj.shrink_to_fit();
    });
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

train::Dataset ProcessShare::readData(const std::string& path,
                                      Layout layout,
                                      const DataShape& shape,
                                      bool targetsOptional) {
  if (!cluster)
    return formDataset(
        numericColumns(readDataFile(path, ',')), layout, shape, targetsOptional, path);
  train::Dataset data;
  std::exception_ptr failure;
  {
    // Only this rank's reading is bounded: waiting for the others below is not.
    const StallGuard guard(kDataStallSeconds,
                           "rank " + std::to_string(cluster->rank()) + " of " +
                               std::to_string(cluster->size()) + ": " + path +
                               ": nothing could be read for " +
                               std::to_string(static_cast<int>(kDataStallSeconds)) +
                               " s (the file cannot be opened or read); the job is stopped");
    try {
      data = readDataShare(*cluster, path, layout, shape, targetsOptional, &whole);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  cluster->agree(failure);
  checkSameData(*cluster, whole, path);
  return data;
}

void ProcessShare::reduceRanges(std::vector<double>& low, std::vector<double>& high) {
  if (!cluster) return;
  const CollectiveGroup group(*cluster);
  cluster->minimum(low.data(), static_cast<int64_t>(low.size()));
  cluster->maximum(high.data(), static_cast<int64_t>(high.size()));
}

std::vector<double> ProcessShare::allTargets(const train::Dataset& data) {
  if (!cluster) return data.targets;
  const CollectiveGroup group(*cluster);
  return gatherColumns(*cluster, data, whole, data.targets, data.outputRows, true);
}

int64_t ProcessShare::numSamples(const train::Dataset& data) const {
  return cluster ? whole.numSamples : data.numSamples;
}

int64_t ProcessShare::numTimeSteps(const train::Dataset& data) const {
  return cluster ? whole.numTimeSteps : data.numTimeSteps;
}

void ProcessShare::checkSplitFile(const std::string& splitFile) const {
  if (cluster && !splitFile.empty())
    throw UsageError("--split-file is not available in a run of several ranks; give --split");
}

std::vector<double> ProcessShare::masks(const train::Dataset& data,
                                        const train::Sets& sets,
                                        const train::Split& split) {
  if (!cluster) return train::setMasks(data, sets);
  const CollectiveGroup group(*cluster);
  return shareMasks(*cluster, data, whole, split);
}

train::Sets ProcessShare::writerSets(const train::Dataset& data,
                                     const train::Sets& sets,
                                     const train::Split& split) const {
  if (!cluster) return sets;
  if (!writer) return {};
  train::Sets all = train::splitSets(data, split);
  all.names = sets.names;
  return all;
}

std::string ProcessShare::fingerprint(const train::Dataset& data) {
  if (!cluster) return netjac::cli::fingerprint(data);
  const CollectiveGroup group(*cluster);
  // The samples' digests travel as doubles of the same bits, in rank order: sample order.
  std::vector<double> mine(static_cast<size_t>(data.numSamples));
  for (int64_t q = 0; q < data.numSamples; ++q) {
    const uint64_t digest = sampleDigest(data, q);
    std::memcpy(&mine[static_cast<size_t>(q)], &digest, sizeof digest);
  }
  const std::vector<double> all = cluster->gather(mine, true);
  std::vector<uint64_t> digests(all.size());
  if (!all.empty()) std::memcpy(digests.data(), all.data(), all.size() * sizeof(double));
  return fingerprintOf(data, whole.numSamples, whole.numTimeSteps, digests);
}

train::ModuleCall ProcessShare::prepareCall(const builder::Network& net,
                                            const train::Dataset& data,
                                            const std::vector<double>& masks,
                                            int64_t blockSize,
                                            const nj_options& options) {
  if (!cluster) return train::prepareCall(net, data, masks, 3, blockSize, options);
  train::ModuleCall call;
  agreeOn(*cluster, [&] {
    if (data.numSamples > 0) call = train::prepareCall(net, data, masks, 3, blockSize, options);
  });
  call.numParams = net.numParams;  // an empty share makes no call but adds zeros of this size
  return call;
}

train::Evaluator ProcessShare::evaluator(train::ModuleCall& call,
                                         const train::Dataset& data,
                                         bool sumsOnly) {
  train::Evaluator local = [&call, sumsOnly](const std::vector<double>& params) {
    return sumsOnly ? train::evaluateSums(call, params) : train::evaluateCall(call, params);
  };
  if (!cluster) return local;
  return distributedEvaluator(
      *cluster, std::move(local), call.numParams, data.numSamples == 0, sumsOnly, &times);
}

train::Solver* ProcessShare::solver(train::Solver& inner) {
  if (!cluster) return &inner;
  rootSolver = std::make_unique<RootSolver>(*cluster, inner, &times);
  return rootSolver.get();
}

bool RootSolver::solve(const std::vector<double>& jj,
                       double scale,
                       const std::vector<double>& shift,
                       const std::vector<double>& b,
                       std::vector<double>& x) {
  const double begin = seconds();
  double ok = 0.0;
  agreeOn(cluster_, [&] {
    if (cluster_.root()) ok = inner_.solve(jj, scale, shift, b, x) ? 1.0 : 0.0;
  });
  const CollectiveGroup group(cluster_);
  cluster_.broadcast(&ok, 1);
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
                               std::vector<double>& traces) {
  // The first value says whether rank 0's factor succeeded; the traces follow.
  std::vector<double> result(weights.size() + 1, 0.0);
  agreeOn(cluster_, [&] {
    if (!cluster_.root()) return;
    std::vector<double> t;
    result[0] = inner_.inverseTraces(jj, scale, shift, weights, t);
    if (result[0] != 0.0) std::copy(t.begin(), t.end(), result.begin() + 1);
  });
  const CollectiveGroup group(cluster_);
  cluster_.broadcast(result.data(), static_cast<int64_t>(result.size()));
  traces.assign(result.begin() + 1, result.end());
  return result[0] != 0.0;
}

std::vector<double> ProcessShare::outputs(const builder::Network& net,
                                          const train::Dataset& data,
                                          const std::vector<double>& params,
                                          int64_t blockSize,
                                          const nj_options& options) {
  if (!cluster) return train::networkOutputs(net, data, params, blockSize, options);
  std::vector<double> p = params;
  {
    const CollectiveGroup group(*cluster);
    cluster->broadcast(p.data(), static_cast<int64_t>(p.size()));
  }
  std::vector<double> mine;
  agreeOn(*cluster, [&] {
    if (data.numSamples > 0) mine = train::networkOutputs(net, data, p, blockSize, options);
  });
  const CollectiveGroup group(*cluster);
  return gatherColumns(*cluster, data, whole, mine, data.outputRows, false);
}

train::Simulation ProcessShare::simulate(const builder::Network& net,
                                         const train::Dataset& data,
                                         const std::vector<double>& params,
                                         int64_t blockSize,
                                         const nj_options& options,
                                         int64_t closedLoopInput,
                                         const std::vector<double>& masks) {
  if (!cluster)
    return train::simulateNetwork(net, data, params, blockSize, options, closedLoopInput, masks);
  // The sums through the evaluator of sums alone (rank 0's parameters, added over the ranks);
  // the outputs of each share then gathered as for the open loop.
  train::Simulation mine;
  train::Evaluator local = [&](const std::vector<double>& p) {
    mine = train::simulateNetwork(net, data, p, blockSize, options, closedLoopInput, masks);
    return mine.sums;
  };
  train::Simulation all;
  all.sums = distributedEvaluator(
      *cluster, std::move(local), net.numParams, data.numSamples == 0, true, &times)(params);
  const CollectiveGroup group(*cluster);
  all.outputs = gatherColumns(*cluster, data, whole, mine.outputs, data.outputRows, false);
  return all;
}

const train::Dataset& ProcessShare::writerData(const train::Dataset& data) {
  if (!cluster) return data;
  const CollectiveGroup group(*cluster);
  gathered = gatheredTargets(*cluster, data, whole);
  return gathered;
}

std::string ProcessShare::overText() const {
  return cluster ? " over " + std::to_string(cluster->size()) + " ranks" : "";
}

std::string ProcessShare::timesText() const {
  const ReductionTimes& t = times;
  auto each = [](double total, int64_t count) {
    return count > 0 ? total / static_cast<double>(count) : 0.0;
  };
  char line[400];
  std::snprintf(line,
                sizeof line,
                "%d ranks: %lld full evaluations, %.3f s each, of which %.3f s (%.1f %%) adding "
                "%lld values over the ranks; %lld trial evaluations, %.3f s each; %lld solves on "
                "rank 0, %.3f s each",
                cluster ? cluster->size() : 1,
                static_cast<long long>(t.fullCalls),
                each(t.fullSeconds, t.fullCalls),
                each(t.reductionSeconds, t.fullCalls),
                t.fullSeconds > 0.0 ? 100.0 * t.reductionSeconds / t.fullSeconds : 0.0,
                static_cast<long long>(t.valuesPerCall),
                static_cast<long long>(t.sumsCalls),
                each(t.sumsSeconds, t.sumsCalls),
                static_cast<long long>(t.solves),
                each(t.solveSeconds, t.solves));
  return line;
}

std::string ProcessShare::timesJson() const {
  const ReductionTimes& t = times;
  char text[400];
  std::snprintf(text,
                sizeof text,
                "{\"size\":%d,\"full\":{\"count\":%lld,\"seconds\":%.6f,"
                "\"reductionSeconds\":%.6f,\"values\":%lld},\"trials\":{\"count\":%lld,"
                "\"seconds\":%.6f},\"solves\":{\"count\":%lld,\"seconds\":%.6f}}",
                cluster ? cluster->size() : 1,
                static_cast<long long>(t.fullCalls),
                t.fullSeconds,
                t.reductionSeconds,
                static_cast<long long>(t.valuesPerCall),
                static_cast<long long>(t.sumsCalls),
                t.sumsSeconds,
                static_cast<long long>(t.solves),
                t.solveSeconds);
  return text;
}

}  // namespace netjac::cli

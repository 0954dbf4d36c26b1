// This process and its share of the data as the command's steps see it (ProcessShare): one
// process with all the data, or one rank of a job, whose steps are collective.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "data/csv.h"
#include "data/source.h"
#include "data/stall_guard.h"
#include "distributed/distributed.h"

namespace netjac::cli {

// In a job this also fills `whole`, the description of the complete data that the later steps rely
// on, so it has to run before them.
train::Dataset ProcessShare::readData(const std::string& path,
                                      Layout layout,
                                      const DataShape& shape,
                                      bool targetsOptional) {
  if (!cluster)
    return formDataset(
        numericColumns(readDataFile(path, ',')), layout, shape, targetsOptional, path);
  train::Dataset data;
  // A read error is kept rather than thrown at once: a rank that left here would never reach
  // `agree`, where the others wait for it.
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
  // Throws on every rank if one failed, so the comparison below runs only when each rank has read
  // its share.
  cluster->agree(failure);
  checkSameData(*cluster, whole, path);
  return data;
}

// Turns the ranges of one share into those of all the data, element by element. Lows of -1 and -3
// on two ranks become -3 on both, and highs of 2 and 5 become 5. The vectors must have the same
// lengths on every rank.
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

// In a job `data` counts only this rank's share, so the total has to come from `whole`.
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

// One process builds the masks from `sets`; in a job they come from `split` and `whole`, and
// `sets` is not used.
std::vector<double> ProcessShare::masks(const train::Dataset& data,
                                        const train::Sets& sets,
                                        const train::Split& split) {
  if (!cluster) return train::setMasks(data, sets);
  const CollectiveGroup group(*cluster);
  return shareMasks(*cluster, data, whole, split);
}

// In a job the writer splits the `data` it is given afresh and takes only the names from `sets`;
// the other ranks get empty sets. No cluster call is made, so the ranks need not meet here.
train::Sets ProcessShare::writerSets(const train::Dataset& data,
                                     const train::Sets& sets,
                                     const train::Split& split) const {
  if (!cluster) return sets;
  if (!writer) return {};
  train::Sets all = train::splitSets(data, split);
  all.names = sets.names;
  return all;
}

// Every rank receives all the digests, and so each can form the fingerprint itself rather than
// wait for rank 0's.
std::string ProcessShare::fingerprint(const train::Dataset& data) {
  if (!cluster) return netjac::cli::fingerprint(data);
  const CollectiveGroup group(*cluster);
  // The samples' digests travel as doubles of the same bits, in rank order: sample order.
  std::vector<double> mine(static_cast<size_t>(data.numSamples));
  for (int64_t q = 0; q < data.numSamples; ++q) {
    const uint64_t digest = sampleDigest(data, q);
    // Copying the bytes keeps all 64 bits, where a conversion to double would round large digests.
    // The gather only moves the values and does no arithmetic on them.
    std::memcpy(&mine[static_cast<size_t>(q)], &digest, sizeof digest);
  }
  const std::vector<double> all = cluster->gather(mine, true);
  std::vector<uint64_t> digests(all.size());
  // An empty vector may have a null data pointer, which memcpy does not allow even for zero bytes.
  if (!all.empty()) std::memcpy(digests.data(), all.data(), all.size() * sizeof(double));
  return fingerprintOf(data, whole.numSamples, whole.numTimeSteps, digests);
}

// The 3 is the number of masks: training, validation and test.
train::ModuleCall ProcessShare::prepareCall(const builder::Network& net,
                                            const train::Dataset& data,
                                            const std::vector<double>& masks,
                                            int64_t blockSize,
                                            const nj_options& options) {
  if (!cluster) return train::prepareCall(net, data, masks, 3, blockSize, options);
  train::ModuleCall call;
  agreeOn(*cluster, [&] {
    // A rank without samples skips the preparation but still takes part in `agreeOn`, as the other
    // ranks do.
    if (data.numSamples > 0) call = train::prepareCall(net, data, masks, 3, blockSize, options);
  });
  call.numParams = net.numParams;  // an empty share makes no call but adds zeros of this size
  return call;
}

// The evaluator holds `call` by reference and, in a job, a pointer to `times`, so both the call
// and this ProcessShare must outlive it. With `sumsOnly` it serves the trial steps, which need no
// je or jj.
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

// The returned solver is not the caller's to delete. In a job it belongs to this object and lasts
// until the next call of `solver` replaces it.
train::Solver* ProcessShare::solver(train::Solver& inner) {
  if (!cluster) return &inner;
  rootSolver = std::make_unique<RootSolver>(*cluster, inner, &times);
  return rootSolver.get();
}

std::vector<double> ProcessShare::outputs(const builder::Network& net,
                                          const train::Dataset& data,
                                          const std::vector<double>& params,
                                          int64_t blockSize,
                                          const nj_options& options) {
  if (!cluster) return train::networkOutputs(net, data, params, blockSize, options);
  // A copy, because the broadcast overwrites it with rank 0's parameters: all the shares are then
  // computed at the same point, even if the ranks' own `params` differ.
  std::vector<double> p = params;
  {
    const CollectiveGroup group(*cluster);
    cluster->broadcast(p.data(), static_cast<int64_t>(p.size()));
  }
  std::vector<double> mine;
  agreeOn(*cluster, [&] {
    if (data.numSamples > 0) mine = train::networkOutputs(net, data, p, blockSize, options);
  });
  // A rank with an empty share comes here with `mine` empty and must still join the gathering.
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
  // The evaluator can return only the sums, so the whole simulation of this share is kept aside in
  // `mine` for its outputs.
  train::Evaluator local = [&](const std::vector<double>& p) {
    mine = train::simulateNetwork(net, data, p, blockSize, options, closedLoopInput, masks);
    return mine.sums;
  };
  train::Simulation all;
  // The evaluator is built and called at once with `params`. This has to come before the gathering
  // below, since `mine.outputs` is filled only during that call.
  all.sums = distributedEvaluator(
      *cluster, std::move(local), net.numParams, data.numSamples == 0, true, &times)(params);
  const CollectiveGroup group(*cluster);
  all.outputs = gatherColumns(*cluster, data, whole, mine.outputs, data.outputRows, false);
  return all;
}

// One process gets its own argument back without a copy. In a job the reference is to the member
// `gathered`, which the next call overwrites, and every rank has to call, not just the writer.
const train::Dataset& ProcessShare::writerData(const train::Dataset& data) {
  if (!cluster) return data;
  const CollectiveGroup group(*cluster);
  gathered = gatheredTargets(*cluster, data, whole);
  return gathered;
}

// The leading space lets the text be appended to a sentence, as in " over 4 ranks"; one process
// adds nothing.
std::string ProcessShare::overText() const {
  return cluster ? " over " + std::to_string(cluster->size()) + " ranks" : "";
}

// Totals are turned into means per call, with 0 where nothing was counted. Five full evaluations
// taking 10 s, 2 s of it in reductions, print as 2.000 s each, of which 0.400 s (20.0 %).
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

// Unlike the text, this gives the total seconds beside each count, so a reader divides to get the
// mean. A run without a cluster reports size 1.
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

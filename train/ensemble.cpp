// The members of an ensemble: their seeds, their run side by side or one after another, and
// the mean and spread of their outputs.
#include "ensemble.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "failure.h"
#include "numeric/counted.h"
#include "numeric/cpus.h"

namespace netjac::train {

// Trains the members of an ensemble and combines their outputs. membersAtOnce and
// memberEvaluationThreads divide the CPUs, and trainMembers then runs the members in a plain loop
// or through SideBySide. Both ways go through MemberRun, which keeps a result or an exception for
// each member and holds the stop flag they share. After training, everyMember fills the gaps an
// interrupt left, simulateMembers averages the outputs and scores that average, and paramsJson and
// paramsOfJson write and read the parameters.
uint64_t memberSeed(uint64_t initSeed, int64_t member) {
  return initSeed + static_cast<uint64_t>(member);
}

int64_t membersAtOnce(int64_t numMembers,
                      const builder::Network& net,
                      const Dataset& data,
                      int64_t threads) {
  // One thread asked for is one thread for the whole run: the members one after another. A
  // count asked for is each member's; by default the members share the CPUs.
  if (numMembers <= 1 || threads == 1 || solveThreads(net.numParams, threads) != 1 ||
      (threads > 1 && evaluationThreads(net, data, threads) != 1))
    return 1;
  return std::min(numMembers, usableCpus());
}

int64_t memberEvaluationThreads(int64_t numMembers,
                                const builder::Network& net,
                                const Dataset& data,
                                int64_t threads) {
  const int64_t chosen = evaluationThreads(net, data, threads);
  const int64_t atOnce = membersAtOnce(numMembers, net, data, threads);
  // Running one after another, or with a thread count other than 0, the members keep the count
  // evaluationThreads chose.
  if (atOnce <= 1 || chosen != 0) return chosen;
  // Shares the CPUs out, rounding down: 8 CPUs and 3 members at once give 2 threads each. The
  // lower bound keeps the result from becoming 0.
  return std::max<int64_t>(1, usableCpus() / atOnce);
}

namespace {

// The members' results as they end, and the failures: a failure while the caller's interrupt
// holds leaves its member out (nothing trained to keep), any other stops the run.
class MemberRun {
 public:
  MemberRun(int64_t numMembers,
            const MemberTraining& train,
            const std::function<bool()>& interrupted)
      : numMembers_(numMembers),
        train_(train),
        interrupted_(interrupted),
        results_(static_cast<size_t>(numMembers)),
        failures_(static_cast<size_t>(numMembers)),
        leftOut_(static_cast<size_t>(numMembers)) {}

  // Member k with its records sent to `onEpoch`; false once the run must end.
  bool train(int64_t k, const std::function<void(const EpochRecord&)>& onEpoch) {
    const auto at = static_cast<size_t>(k);
    // Side by side, this callback is called from the worker threads, possibly several at once, so
    // it must allow that.
    const bool interrupted = interrupted_ && interrupted_();
    // After an interrupt no member starts; member 0 always does (it makes the failure).
    if (stop_ || (k > 0 && interrupted)) return false;
    MemberHooks hooks;
    hooks.member = k;
    // Stamps the member number on a copy, because the record arrives const. The references
    // captured here hold only for the duration of this train call.
    hooks.onEpoch = [&onEpoch, k](const EpochRecord& r) {
      EpochRecord own = r;
      own.member = k;
      onEpoch(own);
    };
    // Lets a running member see that another one failed, or that the caller's onEpoch did, so it
    // can end early.
    hooks.stopRequested = [this] { return stop_.load(); };
    try {
      LmResult r = train_(hooks);
      r.member = k;
      for (EpochRecord& e : r.history) e.member = k;
      // No lock is needed: each worker writes only the slots of its own member, and results()
      // reads them after the workers are joined.
      results_[at] = std::move(r);
    } catch (...) {
      // The interrupt is asked for again, as it may have come while the member was training. A
      // member left out this way does not set stop_; the check at the top of train keeps later
      // members from starting.
      if (interrupted_ && interrupted_()) {
        leftOut_[at] = std::current_exception();
      } else {
        failures_[at] = std::current_exception();
        stop_ = true;
      }
    }
    return !stop_;
  }

  void stop() { stop_ = true; }

  // The results in member order, or the lowest member's failure; when an interrupt left every
  // member out, member 0's failure.
  std::vector<LmResult> results() {
    // A real failure outranks the finished members, whose results are then dropped. Going in
    // member order makes the choice independent of which thread failed first.
    for (const std::exception_ptr& f : failures_)
      if (f) std::rethrow_exception(f);
    std::vector<LmResult> kept;
    for (std::optional<LmResult>& r : results_)
      if (r) kept.push_back(std::move(*r));
    if (kept.empty() && leftOut_[0]) std::rethrow_exception(leftOut_[0]);
    return kept;
  }

  const int64_t numMembers_;

 private:
  // Both callbacks are held by reference, so the caller's objects must outlive the run.
  const MemberTraining& train_;
  const std::function<bool()>& interrupted_;
  std::vector<std::optional<LmResult>> results_;
  std::vector<std::exception_ptr> failures_, leftOut_;
  std::atomic<bool> stop_{false};
};

// The members on worker threads; the calling thread hands their records to onEpoch.
class SideBySide {
 public:
  explicit SideBySide(MemberRun& run) : run_(run) {}

  void run(int64_t atOnce, const std::function<void(const EpochRecord&)>& onEpoch) {
    std::vector<std::thread> workers;
    std::exception_ptr failure;
    for (int64_t w = 0; w < atOnce; ++w) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        // Counted before the thread exists, because a worker lowers the count itself when it ends,
        // which may be at once.
        ++running_;
      }
      try {
        workers.emplace_back([this] { work(); });
      } catch (...) {
        // Fewer threads than asked for: the ones started train the members.
        const std::lock_guard<std::mutex> hold(lock_);
        --running_;
        // Only a start without any worker is an error. It is rethrown below, when there is no
        // thread to join.
        if (workers.empty()) failure = std::current_exception();
        break;
      }
    }
    if (failure) std::rethrow_exception(failure);
    std::deque<EpochRecord> ready;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        // Wakes for new records or for the end of the last worker. The predicate also covers a
        // notification sent before the wait began.
        changed_.wait(hold, [&] { return !records_.empty() || running_ == 0; });
        // Takes the whole batch under the lock, so the callbacks below run without it and the
        // workers can go on posting.
        ready.swap(records_);
        // A worker posts its records before it lowers running_, so an empty batch with no worker
        // running means nothing is still to come.
        if (ready.empty() && running_ == 0) break;
      }
      for (const EpochRecord& r : ready) {
        // After a failed callback the remaining records are discarded, but the loop goes on until
        // the workers have ended.
        if (!onEpoch || failure) continue;
        try {
          onEpoch(r);
        } catch (...) {
          failure = std::current_exception();
          run_.stop();
        }
      }
      ready.clear();
    }
    // Joined before the rethrow, since destroying a thread that is still joinable ends the
    // program.
    for (std::thread& t : workers) t.join();
    // A failure of onEpoch leaves here, before trainMembers asks for the results, and so comes
    // ahead of any member's failure.
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void work() {
    const std::function<void(const EpochRecord&)> post = [this](const EpochRecord& r) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        records_.push_back(r);
      }
      changed_.notify_one();
    };
    for (;;) {
      // The atomic increment hands each member to exactly one worker. A worker takes the next as
      // soon as it is done, so long and short trainings even out.
      const int64_t k = next_++;
      if (k >= run_.numMembers_ || !run_.train(k, post)) break;
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      --running_;
    }
    // The calling thread may be waiting with no records left, and the last worker's notice is what
    // lets it finish.
    changed_.notify_one();
  }

  MemberRun& run_;
  std::atomic<int64_t> next_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<EpochRecord> records_;
  int64_t running_ = 0;
};

}  // namespace

std::vector<LmResult> everyMember(std::vector<LmResult> trained,
                                  const std::vector<std::vector<double>>& starts) {
  std::vector<LmResult> all(starts.size());
  std::vector<bool> seen(starts.size(), false);
  for (LmResult& r : trained) {
    const auto k = static_cast<size_t>(r.member);
    // A member number outside the list is ignored, a negative one too, as the cast makes it huge.
    // Of two results for one member the first is kept.
    if (k < all.size() && !seen[k]) {
      seen[k] = true;
      all[k] = std::move(r);
    }
  }
  // Members without a result get their starting parameters and are marked untrained. With 3 starts
  // and results for members 0 and 2, slot 1 is filled here.
  for (size_t k = 0; k < all.size(); ++k) {
    if (seen[k]) continue;
    LmResult& r = all[k];
    r.member = static_cast<int64_t>(k);
    r.params = starts[k];
    r.stop = StopReason::Interrupted;
    r.trained = false;
  }
  return all;
}

std::vector<LmResult> trainMembers(int64_t numMembers,
                                   int64_t atOnce,
                                   const MemberTraining& train,
                                   const std::function<void(const EpochRecord&)>& onEpoch,
                                   const std::function<bool()>& interrupted) {
  MemberRun run(numMembers, train, interrupted);
  if (numMembers <= 1 || atOnce <= 1) {
    const std::function<void(const EpochRecord&)> forward = [&onEpoch](const EpochRecord& r) {
      if (onEpoch) onEpoch(r);
    };
    // The training happens in the loop's condition, so the first false ends the run.
    for (int64_t k = 0; k < numMembers && run.train(k, forward); ++k) {
    }
  } else {
    SideBySide(run).run(std::min(atOnce, numMembers), onEpoch);
  }
  return run.results();
}

std::vector<double> memberMean(const std::vector<std::vector<double>>& outputs) {
  if (outputs.empty()) return {};
  std::vector<double> mean(outputs[0].size(), 0.0);
  // The first member sets the length, and the others must hold at least as many values.
  for (const std::vector<double>& y : outputs)
    for (size_t i = 0; i < mean.size(); ++i) mean[i] += y[i];
  const double k = static_cast<double>(outputs.size());
  for (double& v : mean) v /= k;
  return mean;
}

std::vector<double> memberSpread(const std::vector<std::vector<double>>& outputs,
                                 const std::vector<double>& mean) {
  std::vector<double> spread(mean.size(), 0.0);
  for (const std::vector<double>& y : outputs)
    for (size_t i = 0; i < spread.size(); ++i) spread[i] += (y[i] - mean[i]) * (y[i] - mean[i]);
  // Divides by the number of members, not by one less: outputs 1 and 3 have mean 2 and spread 1,
  // and a single member has spread 0.
  const double k = static_cast<double>(outputs.size());
  for (double& v : spread) v = std::sqrt(v / k);
  return spread;
}

Evaluation outputSums(const std::vector<double>& outputs,
                      const Dataset& data,
                      const std::vector<double>& masks,
                      int64_t numMasks) {
  Evaluation e;
  const size_t n = data.targets.size();
  for (int64_t g = 0; g < numMasks && g < 3; ++g)
    for (size_t i = 0; i < n; ++i) {
      const double d = data.targets[i] - outputs[i];
      // A NaN in the mask or the target makes the product NaN, and the entry is left out of both
      // the sum and the count. Target 3, output 1 and mask 1 add 4 to the sum and 1 to the count.
      const double v = masks[static_cast<size_t>(g) * n + i] * (d * d);
      if (std::isnan(v)) continue;
      e.perfs[g] += v;
      e.counts[g] += 1.0;
    }
  return e;
}

Simulation simulateMembers(const builder::Network& net,
                           const Dataset& data,
                           const std::vector<std::vector<double>>& memberParams,
                           int64_t blockSize,
                           const nj_options& options,
                           int64_t closedLoopInput,
                           const std::vector<double>& masks,
                           std::vector<double>* spread) {
  // A single network needs no averaging, so its simulation works out the sums itself. Asking for
  // the spread takes the longer way, which gives zeros for one member.
  if (memberParams.size() == 1 && !spread)
    return simulateNetwork(net, data, memberParams[0], blockSize, options, closedLoopInput, masks);
  std::vector<std::vector<double>> outputs;
  outputs.reserve(memberParams.size());
  // The members run without masks because the score belongs to the mean output, not to each of
  // them. Outputs 1 and 3 for target 2 have a mean error of 0, though each misses by 1.
  for (const std::vector<double>& p : memberParams)
    outputs.push_back(
        simulateNetwork(net, data, p, blockSize, options, closedLoopInput, {}).outputs);
  Simulation s;
  s.outputs = memberMean(outputs);
  if (spread) *spread = memberSpread(outputs, s.outputs);
  if (!masks.empty()) s.sums = outputSums(s.outputs, data, masks, 3);
  return s;
}

nlohmann::json paramsJson(const std::vector<std::vector<double>>& memberParams) {
  // One member is written as a flat list of numbers, several as a list of lists; paramsOfJson
  // reads both forms.
  if (memberParams.size() == 1) return memberParams[0];
  nlohmann::json list = nlohmann::json::array();
  for (const std::vector<double>& p : memberParams) list.push_back(p);
  return list;
}

std::vector<std::vector<double>> paramsOfJson(const nlohmann::json& params, int64_t numParams) {
  auto vectorOf = [numParams](const nlohmann::json& list, const std::string& where) {
    std::vector<double> v;
    if (!list.is_array()) throw Failure(kDefinitionFailure, where + " must be a list of numbers");
    for (const nlohmann::json& x : list) {
      if (!x.is_number()) throw Failure(kDefinitionFailure, where + " must be a list of numbers");
      v.push_back(x.get<double>());
    }
    if (static_cast<int64_t>(v.size()) != numParams)
      throw Failure(kDefinitionFailure,
                    where + " holds " + counted(static_cast<int64_t>(v.size()), "parameter") +
                        ", the network has " + std::to_string(numParams));
    return v;
  };
  // The first entry decides the form. Anything but a list there is read as one member's flat
  // parameters, and vectorOf rejects what is not a number.
  if (!params.is_array() || params.empty() || !params[0].is_array())
    return {vectorOf(params, "params")};
  if (static_cast<int64_t>(params.size()) > kMaxEnsemble)
    throw Failure(kDefinitionFailure,
                  "params holds " + std::to_string(params.size()) + " members; at most " +
                      std::to_string(kMaxEnsemble));
  std::vector<std::vector<double>> members;
  // Each member is checked under its own name, so a bad entry in the second list is reported as
  // params[1].
  for (size_t k = 0; k < params.size(); ++k)
    members.push_back(vectorOf(params[k], "params[" + std::to_string(k) + "]"));
  return members;
}

}  // namespace netjac::train

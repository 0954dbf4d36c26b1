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
#include <string>
#include <thread>

#include "failure.h"

namespace netjac::train {

uint64_t memberSeed(uint64_t initSeed, int64_t member) {
  return initSeed + static_cast<uint64_t>(member);
}

int64_t membersAtOnce(int64_t numMembers, int64_t memberThreads) {
  if (numMembers <= 1 || memberThreads != 1) return 1;
  const auto cores = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(numMembers, cores);
}

namespace {

std::vector<LmResult> oneAfterAnother(int64_t numMembers,
                                      const MemberTraining& train,
                                      const std::function<void(const EpochRecord&)>& onEpoch) {
  std::vector<LmResult> results;
  results.reserve(static_cast<size_t>(numMembers));
  for (int64_t k = 0; k < numMembers; ++k) {
    MemberHooks hooks;
    hooks.member = k;
    hooks.onEpoch = [&onEpoch, k](const EpochRecord& r) {
      if (!onEpoch) return;
      EpochRecord own = r;
      own.member = k;
      onEpoch(own);
    };
    hooks.stopRequested = [] { return false; };
    results.push_back(train(hooks));
    results.back().member = k;
    for (EpochRecord& r : results.back().history) r.member = k;
  }
  return results;
}

// The members on worker threads; the calling thread hands their records to onEpoch.
class SideBySide {
 public:
  SideBySide(int64_t numMembers, const MemberTraining& train)
      : numMembers_(numMembers),
        train_(train),
        results_(static_cast<size_t>(numMembers)),
        failures_(static_cast<size_t>(numMembers)) {}

  std::vector<LmResult> run(int64_t atOnce,
                            const std::function<void(const EpochRecord&)>& onEpoch) {
    std::vector<std::thread> workers;
    std::exception_ptr failure;
    for (int64_t w = 0; w < atOnce; ++w) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        ++running_;
      }
      try {
        workers.emplace_back([this] { work(); });
      } catch (...) {
        // Fewer threads than asked for: the ones started train the members.
        const std::lock_guard<std::mutex> hold(lock_);
        --running_;
        if (workers.empty()) failure = std::current_exception();
        break;
      }
    }
    if (failure) std::rethrow_exception(failure);
    std::deque<EpochRecord> ready;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return !records_.empty() || running_ == 0; });
        ready.swap(records_);
        if (ready.empty() && running_ == 0) break;
      }
      for (const EpochRecord& r : ready) {
        if (!onEpoch || failure) continue;
        try {
          onEpoch(r);
        } catch (...) {
          failure = std::current_exception();
          stop_ = true;
        }
      }
      ready.clear();
    }
    for (std::thread& t : workers) t.join();
    if (failure) std::rethrow_exception(failure);
    for (const std::exception_ptr& f : failures_)
      if (f) std::rethrow_exception(f);
    return std::move(results_);
  }

 private:
  void work() {
    for (;;) {
      const int64_t k = next_++;
      if (k >= numMembers_ || stop_) break;
      MemberHooks hooks;
      hooks.member = k;
      hooks.onEpoch = [this, k](const EpochRecord& r) {
        EpochRecord own = r;
        own.member = k;
        {
          const std::lock_guard<std::mutex> hold(lock_);
          records_.push_back(std::move(own));
        }
        changed_.notify_one();
      };
      hooks.stopRequested = [this] { return stop_.load(); };
      try {
        LmResult r = train_(hooks);
        r.member = k;
        for (EpochRecord& e : r.history) e.member = k;
        results_[static_cast<size_t>(k)] = std::move(r);
      } catch (...) {
        failures_[static_cast<size_t>(k)] = std::current_exception();
        stop_ = true;
      }
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      --running_;
    }
    changed_.notify_one();
  }

  const int64_t numMembers_;
  const MemberTraining& train_;
  std::vector<LmResult> results_;
  std::vector<std::exception_ptr> failures_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<EpochRecord> records_;
  int64_t running_ = 0;
};

}  // namespace

std::vector<LmResult> trainMembers(int64_t numMembers,
                                   int64_t atOnce,
                                   const MemberTraining& train,
                                   const std::function<void(const EpochRecord&)>& onEpoch) {
  if (numMembers <= 1 || atOnce <= 1) return oneAfterAnother(numMembers, train, onEpoch);
  SideBySide run(numMembers, train);
  return run.run(std::min(atOnce, numMembers), onEpoch);
}

std::vector<double> memberMean(const std::vector<std::vector<double>>& outputs) {
  if (outputs.empty()) return {};
  std::vector<double> mean(outputs[0].size(), 0.0);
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
  if (memberParams.size() == 1 && !spread)
    return simulateNetwork(net, data, memberParams[0], blockSize, options, closedLoopInput, masks);
  std::vector<std::vector<double>> outputs;
  outputs.reserve(memberParams.size());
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
                    where + " holds " + std::to_string(v.size()) + " parameters, the network has " +
                        std::to_string(numParams));
    return v;
  };
  if (!params.is_array() || params.empty() || !params[0].is_array())
    return {vectorOf(params, "params")};
  if (static_cast<int64_t>(params.size()) > kMaxEnsemble)
    throw Failure(kDefinitionFailure,
                  "params holds " + std::to_string(params.size()) + " members; at most " +
                      std::to_string(kMaxEnsemble));
  std::vector<std::vector<double>> members;
  for (size_t k = 0; k < params.size(); ++k)
    members.push_back(vectorOf(params[k], "params[" + std::to_string(k) + "]"));
  return members;
}

}  // namespace netjac::train

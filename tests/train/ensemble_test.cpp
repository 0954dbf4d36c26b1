// Ensembles: each member equals the single training of its seed bit for bit, side by side and
// one after another; the ensemble's figures are those of the members' mean output; the spread
// by hand; progress and failures on the calling thread; the trained file of K vectors.
#include "ensemble.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "failure.h"
#include "network_setup.h"
#include "numeric/cpus.h"
#include "train.h"

namespace netjac::train {
namespace {

// 2 inputs, 4 tanh neurons, 1 linear output (17 parameters) on 120 samples: small enough that
// its evaluations take one thread.
constexpr const char* kNet = R"({
  "inputs": [{"name": "x", "size": 2}],
  "layers": [{"name": "h", "size": 4, "transfer": "HyperbolicTangent"},
             {"name": "o", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
  "outputs": [{"layer": "o"}]
})";

TrainRequest request(int64_t members) {
  TrainRequest r;
  r.definition = kNet;
  r.data.numSamples = 120;
  Random random(11);
  for (int q = 0; q < 120; ++q) {
    const double a = random.uniform(-1.0, 1.0), b = random.uniform(-1.0, 1.0);
    r.data.inputData.push_back(a);
    r.data.inputData.push_back(b);
    r.data.targets.push_back(std::sin(2.0 * a) * b + 0.3 * a + 0.05 * random.uniform(-1.0, 1.0));
  }
  r.settings.epochs = 12;
  r.settings.initSeed = 7;
  r.settings.ensemble = members;
  return r;
}

// NaN as -1, so that masks compare equal.
std::vector<double> marked(std::vector<double> v) {
  for (double& x : v)
    if (std::isnan(x)) x = -1.0;
  return v;
}

void expectSameTraining(const LmResult& a, const LmResult& b, const std::string& what) {
  EXPECT_EQ(a.params, b.params) << what;
  EXPECT_EQ(a.epochs, b.epochs) << what;
  EXPECT_EQ(a.bestEpoch, b.bestEpoch) << what;
  EXPECT_EQ(a.stop, b.stop) << what;
  ASSERT_EQ(a.history.size(), b.history.size()) << what;
  for (size_t e = 0; e < a.history.size(); ++e)
    EXPECT_EQ(marked({a.history[e].mse, a.history[e].mse + 3}),
              marked({b.history[e].mse, b.history[e].mse + 3}))
        << what << " epoch " << e;
}

// threads 0 trains the small members side by side (each on one thread); 2 one after another,
// each on two threads; Bayes and the default split each take one of them.
TEST(Ensemble, MembersEqualSingleTrainingsOfTheirSeedsBitForBit) {
  struct Case {
    int64_t threads;
    Regularization regularization;
  };
  for (const Case c : {Case{0, Regularization::None}, Case{2, Regularization::Bayes}}) {
    TrainRequest r = request(3);
    r.settings.threads = c.threads;
    r.settings.regularization = c.regularization;
    const TrainOutcome all = trainNetwork(r);
    ASSERT_TRUE(all.ok()) << all.failure.message;
    ASSERT_EQ(all.members.size(), 3u);
    expectSameTraining(all.result, all.members[0], "result is member 0");
    for (int64_t k = 0; k < 3; ++k) {
      TrainRequest one = r;
      one.settings.ensemble = 1;
      one.settings.initSeed = memberSeed(r.settings.initSeed, k);
      const TrainOutcome single = trainNetwork(one);
      ASSERT_TRUE(single.ok()) << single.failure.message;
      ASSERT_EQ(single.members.size(), 1u);
      EXPECT_EQ(marked(single.masks), marked(all.masks));
      expectSameTraining(all.members[static_cast<size_t>(k)],
                         single.result,
                         "threads " + std::to_string(c.threads) + " member " + std::to_string(k));
      EXPECT_EQ(all.members[static_cast<size_t>(k)].member, k);
    }
    // The members differ from each other: their seeds were used.
    EXPECT_NE(all.members[0].params, all.members[1].params);
  }
  // The seed rule and the choice of side by side.
  EXPECT_EQ(memberSeed(7, 2), 9u);
  EXPECT_EQ(memberSeed(UINT64_MAX, 1), 0u);
  // Side by side when the evaluations and the solves of a member take one thread.
  const TrainOutcome small = trainNetwork(request(1));
  ASSERT_TRUE(small.ok());
  Dataset data;
  data.outputRows = 1;
  data.numTimeSteps = 1;
  data.numSamples = 120;
  const int64_t cores = usableCpus();
  EXPECT_EQ(membersAtOnce(8, small.net, data, 0), std::min<int64_t>(8, cores));
  EXPECT_EQ(membersAtOnce(8, small.net, data, 1), 1);  // one thread for the whole run
  EXPECT_EQ(membersAtOnce(1, small.net, data, 0), 1);
  EXPECT_EQ(membersAtOnce(8, small.net, data, 2), 1);  // two threads each: one after another
  EXPECT_EQ(memberEvaluationThreads(8, small.net, data, 0), 1);
  // Evaluations of many threads: by default side by side all the same, sharing the CPUs.
  data.numSamples = 10000000;
  EXPECT_EQ(evaluationThreads(small.net, data, 0), 0);
  EXPECT_EQ(membersAtOnce(8, small.net, data, 0), std::min<int64_t>(8, cores));
  EXPECT_EQ(memberEvaluationThreads(8, small.net, data, 0),
            std::max<int64_t>(1, cores / std::min<int64_t>(8, cores)));
  EXPECT_EQ(memberEvaluationThreads(1, small.net, data, 0), 0);  // a single training's plan
  EXPECT_EQ(membersAtOnce(8, small.net, data, 3), 1);            // three threads each
  // A network of many parameters on few targets: its evaluations take one thread, its solves
  // more, which members beside each other must not share.
  builder::Network wide = small.net;
  wide.numParams = 2 * kThreadedSolveFrom;
  data.numSamples = 1;
  if (solveThreads(wide.numParams, 0) > 1) {
    EXPECT_EQ(evaluationThreads(wide, data, 0), 1);
    EXPECT_EQ(membersAtOnce(8, wide, data, 0), 1);
  }
}

// The ensemble's sums against the mean of the members' outputs computed by hand.
TEST(Ensemble, FiguresAreThoseOfTheMembersMeanOutput) {
  TrainRequest r = request(3);
  const TrainOutcome t = trainNetwork(r);
  ASSERT_TRUE(t.ok()) << t.failure.message;
  Dataset data;
  data.inputRows = 2;
  data.outputRows = 1;
  data.numSamples = 120;
  data.numTimeSteps = 1;
  data.inputData = r.data.inputData;
  data.targets = r.data.targets;
  processInputs(t.net, data);
  std::vector<std::vector<double>> y;
  for (const LmResult& m : t.members)
    y.push_back(networkOutputs(t.net, data, m.params, 0, nj_default_options()));
  double perfs[3] = {0, 0, 0}, counts[3] = {0, 0, 0};
  for (int g = 0; g < 3; ++g)
    for (size_t q = 0; q < 120; ++q) {
      if (std::isnan(t.masks[static_cast<size_t>(g) * 120 + q])) continue;
      const double mean = (y[0][q] + y[1][q] + y[2][q]) / 3.0;
      perfs[g] += (data.targets[q] - mean) * (data.targets[q] - mean);
      counts[g] += 1.0;
    }
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(t.ensemble.counts[g], counts[g]) << g;
    EXPECT_NEAR(t.ensemble.perfs[g], perfs[g], 1e-12 * (1.0 + perfs[g])) << g;
  }
  // The members' own figures are the module's, as for a single training.
  EXPECT_GT(t.members[1].final.counts[0], 0.0);
  // One member: the ensemble's figures are its own.
  const TrainOutcome one = trainNetwork(request(1));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.ensemble.perfs[1], one.result.final.perfs[1]);
}

TEST(Ensemble, MeanAndSpreadByHand) {
  const std::vector<std::vector<double>> y = {
      {1.0, 2.0, -1.0}, {3.0, 6.0, -1.0}, {5.0, 10.0, -1.0}};
  const std::vector<double> mean = memberMean(y);
  EXPECT_EQ(mean, (std::vector<double>{3.0, 6.0, -1.0}));
  const std::vector<double> spread = memberSpread(y, mean);
  EXPECT_DOUBLE_EQ(spread[0], std::sqrt(8.0 / 3.0));
  EXPECT_DOUBLE_EQ(spread[1], std::sqrt(32.0 / 3.0));
  EXPECT_EQ(spread[2], 0.0);
  EXPECT_EQ(memberSpread({{4.0}}, {4.0}), std::vector<double>{0.0});
}

// onEpoch runs on the calling thread and sees each member's records in epoch order; its true,
// and the interrupt flag, stop every member, and the outcome still holds every member's best.
TEST(Ensemble, ProgressReachesTheCallingThreadAndStopsEveryMember) {
  for (const bool byFlag : {false, true}) {
    TrainRequest r = request(4);
    // An epoch limit no member reaches before the stop is seen, however busy the machine.
    r.settings.epochs = 100000;
    r.settings.maxFail = 100000;
    // No fall-back to Bayes on the small validation set, whose settling could end a member
    // before the stop is seen.
    r.settings.minValidation = 1;
    volatile int32_t flag = 0;
    r.interrupt = &flag;
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int64_t> lastEpoch(4, -1);
    int64_t records = 0;
    bool elsewhere = false, outOfOrder = false;
    r.onEpoch = [&](const EpochRecord& e) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      int64_t& last = lastEpoch[static_cast<size_t>(e.member)];
      outOfOrder = outOfOrder || e.epoch != last + 1;
      last = e.epoch;
      const bool stop = ++records >= 2;
      if (byFlag && stop) __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
      return !byFlag && stop;
    };
    const TrainOutcome t = trainNetwork(r);
    ASSERT_TRUE(t.ok()) << t.failure.message;
    EXPECT_FALSE(elsewhere);
    EXPECT_FALSE(outOfOrder);
    ASSERT_FALSE(t.members.empty());
    for (const LmResult& m : t.members) {
      EXPECT_EQ(m.stop, StopReason::Interrupted) << byFlag << " " << m.member;
      EXPECT_LT(m.epochs, 100000) << m.member;
    }
    EXPECT_GT(t.ensemble.counts[0], 0.0) << byFlag;
  }
}

// An ensemble stopped before, while and after its members start gives back all K members, by
// the interrupt flag and by the callback alike: those that started as they ended, the others
// with their initial parameters, marked untrained. The members train one after another (one
// thread) and the stop comes from the callback at a chosen member and epoch: no timing.
TEST(Ensemble, AStoppedEnsembleKeepsEveryMember) {
  constexpr int64_t kMembers = 4;
  struct Case {
    const char* name;
    int64_t member, epoch;  // the record after which the stop comes; -1: before the training
    int64_t started;        // members that trained
  };
  const Case cases[] = {{"before any member", -1, 0, 0},
                        {"at member 0's start", 0, 0, 1},
                        {"inside member 2", 2, 3, 3},
                        {"at the last member's end", 3, 12, 4}};
  std::vector<std::vector<double>> starts;
  for (const bool byFlag : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byFlag ? ", by the flag" : ", by the callback"));
      TrainRequest r = request(kMembers);
      r.settings.threads = 1;
      volatile int32_t flag = c.member < 0 ? 1 : 0;
      r.interrupt = &flag;
      r.onEpoch = [&](const EpochRecord& e) {
        const bool now = e.member == c.member && e.epoch == c.epoch;
        if (byFlag && now) __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
        return !byFlag && now;
      };
      if (!byFlag && c.member < 0) continue;  // a callback cannot stop before a record
      const TrainOutcome t = trainNetwork(r);
      ASSERT_TRUE(t.ok()) << t.failure.message;
      ASSERT_EQ(t.members.size(), static_cast<size_t>(kMembers));
      if (c.member < 0)
        for (const LmResult& m : t.members) starts.push_back(m.params);
      for (int64_t k = 0; k < kMembers; ++k) {
        const LmResult& m = t.members[static_cast<size_t>(k)];
        EXPECT_EQ(m.member, k);
        EXPECT_EQ(m.trained, k < c.started) << "member " << k;
        if (m.trained) {
          EXPECT_EQ(m.stop == StopReason::Interrupted, k == c.member)
              << "member " << k << " stop " << stopWord(m.stop);
          EXPECT_EQ(m.epochs, k < c.member ? 12 : c.epoch) << "member " << k;
        } else {
          EXPECT_EQ(m.stop, StopReason::Interrupted);
          EXPECT_EQ(m.epochs, 0);
          EXPECT_TRUE(m.history.empty());
          ASSERT_EQ(starts.size(), static_cast<size_t>(kMembers));
          EXPECT_EQ(m.params, starts[static_cast<size_t>(k)]) << "member " << k;
        }
      }
      // The mean of the K members' outputs is summed whatever stopped them.
      EXPECT_GT(t.ensemble.counts[0], 0.0);
    }
}

TEST(Ensemble, AFailingMemberStopsTheOthersAndIsRethrown) {
  for (const int64_t atOnce : {1, 3}) {
    int64_t trained = 0;
    const MemberTraining train = [&](const MemberHooks& h) {
      if (h.member == 1) throw Failure(kTrainingFailure, "member 1 fails");
      LmResult r;
      for (int e = 0; e < 1000 && !h.stopRequested(); ++e) {
        EpochRecord record;
        record.epoch = e;
        h.onEpoch(record);
        std::this_thread::yield();
      }
      r.stop = StopReason::Interrupted;
      ++trained;
      return r;
    };
    try {
      trainMembers(4, atOnce, train);
      ADD_FAILURE() << "no failure from " << atOnce;
    } catch (const Failure& f) {
      EXPECT_EQ(f.message, "member 1 fails");
    }
    // One after another the failure ends the run at member 1.
    if (atOnce == 1) {
      EXPECT_EQ(trained, 1);
    }
  }
}

// After an interrupt no member starts, and one whose start it cut short is left out; with no
// member left, member 0's failure comes back.
TEST(Ensemble, AnInterruptKeepsTheMembersThatTrained) {
  for (const int64_t atOnce : {1, 4}) {
    std::atomic<bool> interrupt{false};
    const MemberTraining train = [&](const MemberHooks& h) {
      if (h.member == 1) {
        interrupt = true;
        throw Failure("netjac:interrupted", "the call was interrupted");
      }
      // Side by side the others wait for the interrupt, as a training that sees it would.
      while (atOnce > 1 && !interrupt) std::this_thread::yield();
      LmResult r;
      r.history.resize(1);
      return r;
    };
    const std::vector<LmResult> kept =
        trainMembers(6, atOnce, train, {}, [&] { return interrupt.load(); });
    ASSERT_FALSE(kept.empty()) << atOnce;
    for (const LmResult& m : kept) EXPECT_NE(m.member, 1) << atOnce;
    if (atOnce == 1) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0].member, 0);
    }
  }
  std::atomic<bool> interrupt{false};
  try {
    trainMembers(
        3,
        1,
        [&](const MemberHooks&) -> LmResult {
          interrupt = true;
          throw Failure("netjac:interrupted", "the call was interrupted");
        },
        {},
        [&] { return interrupt.load(); });
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.id, "netjac:interrupted");
  }
}

// The trained file holds every member's vector, reads back as the members' starts, and the
// single-vector file of one network reads as before.
TEST(Ensemble, TrainedFileHoldsTheMembersAndContinuesThem) {
  TrainRequest r = request(3);
  const TrainOutcome t = trainNetwork(r);
  ASSERT_TRUE(t.ok()) << t.failure.message;
  const std::string file = trainedNetworkJson(r, t);
  const nlohmann::json j = nlohmann::json::parse(file);
  ASSERT_EQ(j["params"].size(), 3u);
  EXPECT_EQ(j["params"][2].get<std::vector<double>>(), t.members[2].params);
  ASSERT_EQ(j["training"]["members"].size(), 3u);
  EXPECT_EQ(j["training"]["members"][1]["epochs"], t.members[1].epochs);
  EXPECT_EQ(j["training"]["counts"][0], t.ensemble.counts[0]);
  EXPECT_FALSE(j["training"].contains("epochs"));
  EXPECT_EQ(paramsOfJson(j["params"], t.net.numParams), memberParams(t));

  TrainRequest again = request(1);  // 1: the file's count
  again.definition = file;
  again.settings.epochs = 0;
  const TrainOutcome kept = trainNetwork(again);
  ASSERT_TRUE(kept.ok()) << kept.failure.message;
  EXPECT_EQ(memberParams(kept), memberParams(t));
  again.settings.ensemble = 2;
  const TrainOutcome refused = trainNetwork(again);
  EXPECT_EQ(refused.failure.setting, "ensemble");
  EXPECT_EQ(refused.failure.message, "ensemble is 2, but the trained network holds 3 members");

  TrainRequest single = request(1);
  const TrainOutcome s = trainNetwork(single);
  const nlohmann::json one = nlohmann::json::parse(trainedNetworkJson(single, s));
  EXPECT_TRUE(one["params"][0].is_number());
  EXPECT_EQ(one["training"]["epochs"], s.result.epochs);
  single.definition = one.dump();
  single.settings.epochs = 0;
  const TrainOutcome read = trainNetwork(single);
  ASSERT_TRUE(read.ok()) << read.failure.message;
  EXPECT_EQ(read.result.params, s.result.params);

  struct Bad {
    nlohmann::json params;
    const char* message;
  };
  const std::vector<double> v(static_cast<size_t>(t.net.numParams), 0.5);
  const Bad bad[] = {
      {nlohmann::json::array({v, std::vector<double>{1.0}}),
       "params[1] holds 1 parameter, the network has 17"},
      {nlohmann::json::array({v, "x"}), "params[1] must be a list of numbers"},
      {nlohmann::json::array({1.0, "x"}), "params must be a list of numbers"},
  };
  for (const Bad& b : bad) {
    try {
      paramsOfJson(b.params, t.net.numParams);
      ADD_FAILURE() << b.message;
    } catch (const Failure& f) {
      EXPECT_EQ(f.message, b.message);
    }
  }
}

}  // namespace
}  // namespace netjac::train

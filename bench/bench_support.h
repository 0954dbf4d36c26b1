// What the call benchmarks share: a network of one tanh hidden layer and a linear output, seeded
// draws of a call's numbers, the fifteen inputs of a static call (owned and freed), host arrays
// from vectors, and a console reporter that keeps every run's real time by name (the median of
// repetitions, or the fastest) and prints the table of ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "netjac/host.h"
#include "support/network.h"

namespace netjac::bench {

inline test::NetDefinition tanhNetwork(int64_t inputs, int64_t hidden, int64_t outputs) {
  test::NetDefinition s;
  s.inputSizes = {inputs};
  s.layers.resize(2);
  s.layers[0].size = hidden, s.layers[0].transferKind = 13;
  s.layers[1].size = outputs;
  s.inputWeights.resize(1);
  s.layerWeights.resize(1);
  s.layerWeights[0].layer = 1;
  s.outputs.resize(1);
  s.outputs[0].layer = 1;
  return s;
}

// The module's description argument for assembled blocks; the caller frees it.
inline nj_array* description(const test::NetBlocks& blocks) {
  const std::vector<int64_t>& lh = blocks.longHints;
  const std::vector<double>& dh = blocks.doubleHints;
  nj_array* desc = nj_struct(1);
  nj_set_field(desc, 0, "long", nj_int64_from(static_cast<int64_t>(lh.size()), 1, lh.data()));
  nj_set_field(desc, 0, "double", nj_double_from(static_cast<int64_t>(dh.size()), 1, dh.data()));
  return desc;
}

inline nj_array* column(const std::vector<double>& v) {
  return nj_double_from(static_cast<int64_t>(v.size()), 1, v.data());
}

// Uniform numbers from a seeded stream; each call goes on where the last one stopped.
class Draw {
 public:
  explicit Draw(uint64_t seed = 3, double low = -1.0, double high = 1.0)
      : rng_(seed), u_(low, high) {}
  std::vector<double> operator()(int64_t n) {
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) x = u_(rng_);
    return v;
  }

 private:
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> u_;
};

// The numbers of a static call of `samples` samples.
struct CallData {
  std::vector<double> params, inputData, targets, masks;
};

// Draws the parameters, then the inputs, then the targets; every mask is one. With no samples
// only the parameters are drawn.
inline CallData drawCall(const test::NetBlocks& blocks, int64_t samples, Draw draw = Draw()) {
  CallData d;
  d.params = draw(blocks.numParams);
  d.inputData = draw(blocks.inputRows * samples);
  d.targets = draw(blocks.outputRows * samples);
  d.masks.assign(static_cast<size_t>(blocks.outputRows * samples), 1.0);
  return d;
}

// The fifteen inputs of a call: the numbers as columns (an empty one as a 0 x 0 array), no
// error weights, one mask set, the description of the blocks, and a workspace for blockSize.
class CallInputs {
 public:
  CallInputs(const test::NetBlocks& blocks,
             const CallData& data,
             double numSamples,
             double numTimeSteps,
             int64_t blockSize) {
    auto array = [](const std::vector<double>& v) {
      return v.empty() ? nj_double_matrix(0, 0) : column(v);
    };
    nj_array* desc = description(blocks);
    a_ = {array(data.params),
          nj_double_matrix(0, 0),
          nj_double_matrix(0, 0),
          array(data.inputData),
          nj_double_matrix(0, 0),
          nj_double_matrix(0, 0),
          array(data.targets),
          nj_double_matrix(0, 0),
          array(data.masks),
          nj_double_scalar(numSamples),
          nj_double_scalar(numTimeSteps),
          nj_double_scalar(1.0),
          desc,
          nj_double_matrix(nj_workspace_size(desc, blockSize), 1),
          nj_double_scalar(static_cast<double>(blockSize))};
  }
  CallInputs(const CallInputs&) = delete;
  CallInputs& operator=(const CallInputs&) = delete;
  ~CallInputs() {
    for (nj_array* a : a_) nj_free(a);
  }

  nj_array* const* data() const { return a_.data(); }
  // Input i; the workspace (13) may be replaced, the old one freed by the caller.
  nj_array*& operator[](size_t i) { return a_[i]; }
  const nj_array* operator[](size_t i) const { return a_[i]; }

 private:
  std::vector<nj_array*> a_;
};

// Makes one call per iteration into Outputs fresh outputs, keeps output `kept` from being
// optimised away and frees them all. A failed call ends the run with the module's message and
// returns false.
template <size_t Outputs, class Call>
bool callEachIteration(benchmark::State& state, size_t kept, Call call) {
  for (auto _ : state) {
    nj_array* out[Outputs] = {};
    if (call(out) != NJ_OK) {
      state.SkipWithError(nj_last_error_message());
      return false;
    }
    benchmark::DoNotOptimize(nj_double_data(out[kept]));
    for (nj_array* a : out) nj_free(a);
  }
  return true;
}

// The columns of a ratio line: "  <label> <value>".
struct RatioFormat {
  int labelWidth = 52, valueWidth = 8, digits = 3;
};

// Prints times[a] / times[b] when both ran.
inline void printRatio(const std::map<std::string, double>& times,
                       const RatioFormat& f,
                       const std::string& label,
                       const std::string& a,
                       const std::string& b) {
  const auto x = times.find(a), y = times.find(b);
  if (x != times.end() && y != times.end() && x->second > 0 && y->second > 0)
    std::printf("  %-*s %*.*f\n",
                f.labelWidth,
                label.c_str(),
                f.valueWidth,
                f.digits,
                x->second / y->second);
}

// Real time per iteration by run name, in the runs' unit: of repetitions, the median, or the
// fastest (on a shared machine the figure least disturbed by the others' work).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum class Pick { Median, Fastest };
  std::map<std::string, double> times;

  explicit RatioReporter(RatioFormat format = {}, Pick pick = Pick::Median)
      : format_(format), pick_(pick) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const std::string name = baseName(r.benchmark_name());
      const double t = r.GetAdjustedRealTime();
      if (pick_ == Pick::Median) {
        if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median") times[name] = t;
      } else if (r.run_type == Run::RT_Iteration) {
        const auto it = times.find(name);
        if (it == times.end() || t < it->second) times[name] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints the time of run a over that of run b, when both ran.
  void printRatio(const std::string& label, const std::string& a, const std::string& b) const {
    bench::printRatio(times, format_, label, a, b);
  }

 private:
  RatioFormat format_;
  Pick pick_;

  // The name without the suffixes the library adds (/real_time, /process_time, _median).
  static std::string baseName(std::string name) {
    for (const char* suffix : {"/process_time", "/real_time"}) {
      const size_t at = name.find(suffix);
      if (at != std::string::npos) name = name.substr(0, at);
    }
    return name;
  }
};

}  // namespace netjac::bench

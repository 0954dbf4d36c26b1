// What the call benchmarks share: a network of one tanh hidden layer and a linear output, host
// arrays from vectors, and a console reporter that keeps every run's real time by name (the
// median of repetitions when there are some) for the table of ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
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

// Real time per iteration by run name, in the runs' unit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0 &&
          (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median")) {
        times[baseName(r.benchmark_name())] = r.GetAdjustedRealTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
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

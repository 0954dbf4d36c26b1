// The library's call on a tanh network, for bench/torch_lm.py: as the command makes it (the
// default options, the caller's workspace holding all samples in one block), timed once as
// the first threaded call of the process (the pool's workers and scratch are made then) and
// then warm, full and sums only. A plain timer, not Google Benchmark: a process has one first
// call. Prints one JSON line; times in seconds, warm ones the median of the repetitions.
// PAUSE_SECONDS > 0 keeps the calling thread busy that long before each warm full call, as a
// training's one-thread solve and trial do between its evaluations (the other cores idle).
//
//   netjac_library_call INPUTS HIDDEN OUTPUTS SAMPLES [REPETITIONS [PAUSE_SECONDS]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "netjac/evaluate.h"
#include "netjac/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of one call with `options`; a failed call ends the program with the message.
double timedCall(const netjac::bench::CallInputs& in, const nj_options& options) {
  nj_array* out[4] = {};
  const Clock::time_point start = Clock::now();
  const int status = nj_evaluate(4, out, 15, in.data(), &options);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != NJ_OK) {
    std::fprintf(stderr, "netjac_library_call: %s\n", nj_last_error_message());
    std::exit(1);
  }
  for (nj_array* a : out) nj_free(a);
  return seconds;
}

// Keeps the calling thread busy for `seconds`.
void busyPause(double seconds) {
  const Clock::time_point start = Clock::now();
  volatile double sink = 0.0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) sink = sink + 1.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: netjac_library_call INPUTS HIDDEN OUTPUTS SAMPLES [REPETITIONS "
                 "[PAUSE_SECONDS]]\n");
    return 2;
  }
  const int64_t inputs = std::atoll(argv[1]), hidden = std::atoll(argv[2]),
                outputs = std::atoll(argv[3]), samples = std::atoll(argv[4]);
  const int repetitions = argc > 5 ? std::max(1, std::atoi(argv[5])) : 9;
  const double pause = argc > 6 ? std::atof(argv[6]) : 0.0;
  if (inputs < 1 || hidden < 1 || outputs < 1 || samples < 1) {
    std::fprintf(stderr, "netjac_library_call: every size must be at least 1\n");
    return 2;
  }
  const netjac::test::NetBlocks blocks =
      netjac::test::assemble(netjac::bench::tanhNetwork(inputs, hidden, outputs));
  const netjac::bench::CallInputs in(
      blocks, netjac::bench::drawCall(blocks, samples), static_cast<double>(samples), 1.0, samples);
  const nj_options full = nj_default_options();
  nj_options sums = full;
  sums.sums_only = 1;
  nj_plan plan = nj_empty_plan();
  if (nj_evaluation_plan(in[12], samples, 1, 1, samples, &full, &plan) != NJ_OK) {
    std::fprintf(stderr, "netjac_library_call: %s\n", nj_last_error_message());
    return 1;
  }

  const double first = timedCall(in, full);
  std::vector<double> warm, warmSums;
  for (int r = 0; r < repetitions; ++r) {
    if (pause > 0.0) busyPause(pause);
    warm.push_back(timedCall(in, full));
    warmSums.push_back(timedCall(in, sums));
  }
  std::printf(
      "{\"params\": %lld, \"threads\": %lld, \"first\": %.9g, \"warm\": %.9g, \"sums\": %.9g}\n",
      static_cast<long long>(blocks.numParams),
      static_cast<long long>(plan.threads),
      first,
      median(warm),
      median(warmSums));
  return 0;
}

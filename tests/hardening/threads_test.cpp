// Calls from several threads at once, each with its own arrays and workspace, give exactly the
// results of the same calls made one after another (run under ThreadSanitizer by the tsan
// preset, where a data race fails the test).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/valid_calls.h"

namespace netjac::test {
namespace {

TEST(Threads, ConcurrentCallsMatchSerialCalls) {
  // Different calls per thread, so that a shared buffer would mix their results.
  std::vector<Call> calls = {linearNeuronCall(), richCall(false), richCall(true), richCall(false)};
  calls[3].blockSize = 3;
  calls[3].params[4] = 0.9;
  std::vector<Result> serial;
  for (const Call& c : calls) {
    serial.push_back(run(c));
    ASSERT_TRUE(serial.back().ok) << serial.back().errorMessage;
  }

  constexpr int kRepeats = 20;
  std::vector<std::vector<Result>> parallel(calls.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < calls.size(); ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRepeats; ++k) parallel[t].push_back(run(calls[t]));
    });
  for (std::thread& t : threads) t.join();

  for (size_t t = 0; t < calls.size(); ++t)
    for (const Result& r : parallel[t]) {
      ASSERT_TRUE(r.ok) << t << ": " << r.errorMessage;
      EXPECT_TRUE(identical(r.je, serial[t].je)) << t;
      EXPECT_TRUE(identical(r.jj, serial[t].jj)) << t;
      EXPECT_TRUE(identical(r.perfs, serial[t].perfs)) << t;
      EXPECT_TRUE(identical(r.counts, serial[t].counts)) << t;
    }
}

}  // namespace
}  // namespace netjac::test

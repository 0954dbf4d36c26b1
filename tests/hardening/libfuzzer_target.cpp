// Coverage-guided fuzzing of whole calls with libFuzzer (clang only, not part of the test
// suite). An input picks one of the valid calls and lists changes to it, 11 bytes each:
//   byte 0: what to change (description word, scalar, array length, workspace size),
//   bytes 1-2: which one (little endian), bytes 3-10: the new value (little endian int64).
// A read or write outside the arrays aborts under the sanitizers; a rejected call that leaves
// an output behind or leaks an array aborts too. Seeds: tests/hardening/corpus/.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/valid_calls.h"

using namespace netjac::test;

namespace {

int64_t readInt64(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return static_cast<int64_t>(v);
}

template <typename T>
void resizeTo(std::vector<T>& v, int64_t value) {
  const auto n = static_cast<size_t>(static_cast<uint64_t>(value) % 400);
  v.resize(n, T(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Call c = data[0] % 3 == 0 ? linearNeuronCall() : richCall(data[0] % 3 == 2);
  for (size_t at = 1; at + 11 <= size; at += 11) {
    const uint8_t op = data[at];
    const int64_t which = data[at + 1] | (data[at + 2] << 8);
    const int64_t value = readInt64(data + at + 3);
    switch (op % 8) {
      case 5: {
        double* s[] = {&c.numSamples, &c.numTimeSteps, &c.numMasks, &c.blockSize};
        *s[which % 4] = static_cast<double>(value) / 4.0;
        break;
      }
      case 6:
        switch (which % 7) {
          case 0:
            resizeTo(c.params, value);
            break;
          case 1:
            resizeTo(c.inputData, value);
            break;
          case 2:
            resizeTo(c.targets, value);
            break;
          case 3:
            resizeTo(c.masks, value);
            break;
          case 4:
            resizeTo(c.errorWeights, value);
            break;
          case 5:
            resizeTo(c.doubleHints, value);
            break;
          default:
            resizeTo(c.longHints, value);
            break;
        }
        break;
      case 7:
        c.workspaceSize = static_cast<int64_t>(static_cast<uint64_t>(value) % 4096);
        break;
      default:
        if (!c.longHints.empty())
          c.longHints[static_cast<size_t>(which) % c.longHints.size()] = value;
        break;
    }
  }
  if (!affordable(c)) return 0;
  const int64_t live = nj_live_arrays();
  const Result r = run(c);
  if (!r.ok && (!r.allOutputsNull || r.errorMessage.empty() || r.errorId == "netjac:internal"))
    std::abort();
  if (nj_live_arrays() != live) std::abort();
  return 0;
}

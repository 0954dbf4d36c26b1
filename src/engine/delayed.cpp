// Delayed input assembly. Slot sigma = delayStates - d + timeStep holds the input delayed by d;
// in the ring layout the data holds delayStates + 1 slots of sampleCount columns, used in turn.
#include "engine/delayed.h"

#include <cstring>

#include "engine/engine.h"

namespace netjac {

DelayedInputs delayedInputs(const EvalContext& ctx,
                            const int64_t* w,
                            const int64_t* input,
                            int64_t blockStart,
                            int64_t I,
                            int64_t timeStep,
                            const int64_t** held) {
  const Description& d = ctx.d;
  double* stacked = ctx.ws.delayedBuf;
  const int64_t size = input[kInputSize];
  const int64_t delayCount = inputWeightRows(w, input).value == 0 ? 0 : w[kDelayCount];

  // Without rows or delays nothing is read: no word of the delay list, no column of the data,
  // and the entry holds neither to their arrays' lengths, so no pointer into them is formed.
  if (delayCount == 0) return DelayedInputs{stacked, 0};
  const int64_t* delays = intSettings(d) + w[kDelayListOffset];
  const int64_t delayStates = networkWord(d, kDelayStates);
  const int64_t inputRows = networkWord(d, kInputRows);
  const bool inputRing = controlWord(d, kInputRing) != 0;
  // The first element of the input delayed by delays[k] for block sample q.
  const auto from = [&](int64_t k, int64_t q) {
    const int64_t sigma = inputSlot(delayStates, delays[k], timeStep);
    return ctx.inputData +
           inputSlotColumn(sigma, q, blockStart, I, ctx.numSamples, delayStates, inputRing) *
               inputRows +
           input[kInputRowOffset];
  };

  if (w[kInPlace] != 0) return DelayedInputs{from(0, 0), inputRows};
  const DelayedInputs result{stacked, delayCount * size};
  if (held != nullptr && *held == w) return result;
  double* cursor = stacked;
  for (int64_t q = 0; q < I; ++q)
    for (int64_t k = 0; k < delayCount; ++k) {
      std::memcpy(cursor, from(k, q), static_cast<size_t>(size) * sizeof(double));
      cursor += size;
    }
  if (held != nullptr) *held = w;
  return result;
}

}  // namespace netjac

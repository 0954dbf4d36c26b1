// Forward transfer: a table of per-column kernels indexed by kind - 1, and the dispatcher that
// walks the sample columns of a block. Element-wise kinds lift the scalar values of
// transfer_scalar.h (the exponential ones through the lanes of exponential.h, with the same
// bits); OneHotMax, NormalizedGaussian and Softmax couple a whole column.
#include <cmath>
#include <iterator>
#include <limits>

#include "numeric/kind_slot.h"
#include "numeric/nan.h"
#include "transfer/exponential.h"
#include "transfer/transfer.h"
#include "transfer/transfer_scalar.h"

namespace netjac {
namespace {

using transfer::ExpForm;
using transfer::exponentialForms;

using ForwardKernel = void (*)(double* out, int64_t neuronCount, const double* netInput);

template <double (*value)(double)>
void elementwise(double* out, int64_t neuronCount, const double* netInput) {
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = value(netInput[i]);
}

// The exponential kinds in SIMD lanes; each element gets the bits of its scalar value.
template <ExpForm form>
void exponentialKind(double* out, int64_t neuronCount, const double* netInput) {
  exponentialForms(out, netInput, neuronCount, form);
}

// 1 at the first position of the largest element; a NaN anywhere fills the column with it.
void oneHotMaxForward(double* out, int64_t neuronCount, const double* netInput) {
  if (neuronCount <= 0) return;
  out[0] = 0.0;
  int64_t best = 0;
  double max = netInput[0];
  double nan = max;
  bool metNaN = false;
  for (int64_t i = 1; i < neuronCount; ++i) {
    if (hvIsNaN(netInput[i])) {
      nan = netInput[i];
      metNaN = true;
      break;
    }
    // Strictly larger only, so ties go to the lowest position.
    if (netInput[i] > max) {
      max = netInput[i];
      best = i;
    }
    out[i] = 0.0;
  }
  // max can only be NaN when the first element was, since no comparison with it succeeds.
  if (!metNaN && !hvIsNaN(max)) {
    out[best] = 1.0;
    return;
  }
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = nan;
}

// exp(-x_i^2) / sum_k exp(-x_k^2), shifted by the least squared magnitude m^2 so that the
// smallest element is exp(0) = 1 and the sum cannot underflow for finite inputs.
void normalizedGaussianForward(double* out, int64_t neuronCount, const double* netInput) {
  if (neuronCount <= 0) return;
  double m = std::fabs(netInput[0]);
  for (int64_t i = 1; i < neuronCount; ++i)
    if (m > std::fabs(netInput[i])) m = std::fabs(netInput[i]);  // a NaN never replaces m
  const double m2 = m * m;
  double sum = 0.0;
  if (std::isinf(m2) && !std::isinf(m)) {
    // Every magnitude exceeds sqrt(DBL_MAX): m^2 - x^2 would be inf - inf. Factored, the
    // exponent stays 0 for the least magnitudes and is hugely negative for all others.
    for (int64_t i = 0; i < neuronCount; ++i) {
      const double x = std::fabs(netInput[i]);
      out[i] = (m - x) * (m + x);
    }
  } else {
    for (int64_t i = 0; i < neuronCount; ++i) out[i] = m2 - netInput[i] * netInput[i];
  }
  exponentialForms(out, out, neuronCount, ExpForm::Exp);
  for (int64_t i = 0; i < neuronCount; ++i) sum = out[i] + sum;
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = out[i] / sum;
}

// exp(x_i - m) / sum_k exp(x_k - m), m the largest of 0 and the elements.
void softmaxForward(double* out, int64_t neuronCount, const double* netInput) {
  if (neuronCount <= 0) return;
  double m = 0.0;
  for (int64_t i = 0; i < neuronCount; ++i)
    if (netInput[i] > m) m = netInput[i];  // NaN elements are passed over
  double sum = 0.0;
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = netInput[i] - m;
  exponentialForms(out, out, neuronCount, ExpForm::Exp);
  for (int64_t i = 0; i < neuronCount; ++i) sum = out[i] + sum;
  if (hvIsNaN(sum)) {
    for (int64_t i = 0; i < neuronCount; ++i) out[i] = sum;
    return;
  }
  if (sum < std::numeric_limits<double>::min()) {
    // Every element lies far below 0, so against the shift of 0 each exponential underflowed
    // to zero or a subnormal. Shift again by the true maximum (the column holds no NaN here),
    // so the largest term is exp(0) = 1; only an all -inf column keeps its zeros.
    double top = netInput[0];
    for (int64_t i = 1; i < neuronCount; ++i)
      if (netInput[i] > top) top = netInput[i];
    if (!std::isinf(top)) {
      sum = 0.0;
      for (int64_t i = 0; i < neuronCount; ++i) out[i] = netInput[i] - top;
      exponentialForms(out, out, neuronCount, ExpForm::Exp);
      for (int64_t i = 0; i < neuronCount; ++i) sum = out[i] + sum;
    }
  }
  const double d = sum != 0.0 ? sum : 1.0;
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = out[i] / d;
}

using namespace transfer;

// Each kind's kernel, and whether it couples the elements of a column: the others are
// element-wise and take a whole block as one long column (its columns are contiguous).
struct ForwardEntry {
  ForwardKernel kernel;
  bool couplesColumn;
};

constexpr ForwardEntry kForwardKernels[] = {
    {oneHotMaxForward, true},                              // 1 OneHotMax
    {elementwise<unitStepValue>, false},                   // 2 UnitStep
    {elementwise<signStepValue>, false},                   // 3 SignStep
    {exponentialKind<ExpForm::Logistic>, false},           // 4 Logistic
    {elementwise<reciprocalValue>, false},                 // 5 Reciprocal
    {elementwise<rectifiedLinearValue>, false},            // 6 RectifiedLinear
    {elementwise<linearValue>, false},                     // 7 Linear
    {exponentialKind<ExpForm::Gaussian>, false},           // 8 Gaussian
    {normalizedGaussianForward, true},                     // 9 NormalizedGaussian
    {elementwise<clippedLinearValue>, false},              // 10 ClippedLinear
    {elementwise<symmetricClippedLinearValue>, false},     // 11 SymmetricClippedLinear
    {softmaxForward, true},                                // 12 Softmax
    {exponentialKind<ExpForm::HyperbolicTangent>, false},  // 13 HyperbolicTangent
    {elementwise<triangularPulseValue>, false},            // 14 TriangularPulse
    {elementwise<rationalSigmoidValue>, false},            // 15 RationalSigmoid
    {elementwise<squaredRationalSigmoidValue>, false},     // 16 SquaredRationalSigmoid
};
static_assert(std::size(kForwardKernels) == kNumTransferKinds);

}  // namespace

void transferForward(
    double* out, int64_t kind, const double* netInput, int64_t sampleCount, int64_t neuronCount) {
  const int64_t slot = kindSlot(kind, kNumTransferKinds);
  if (slot == kNoSlot) return;   // destination keeps its content
  if (neuronCount <= 0) return;  // every kernel would return at once
  const ForwardEntry& entry = kForwardKernels[slot];
  const ForwardKernel kernel = entry.kernel;
  // The same values in one long loop instead of a short one per sample.
  if (!entry.couplesColumn) {
    if (sampleCount > 0) kernel(out, sampleCount * neuronCount, netInput);
    return;
  }
  for (int64_t j = 0; j < sampleCount; ++j)
    kernel(out + j * neuronCount, neuronCount, netInput + j * neuronCount);
}

}  // namespace netjac

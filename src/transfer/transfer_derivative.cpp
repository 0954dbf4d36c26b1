// Transfer derivatives: per column, out = (da/dn)^T * dOutput, never forming the Jacobian. The
// kernel table mirrors the forward one; element-wise kinds lift the slopes of transfer_scalar.h
// and read only the columns their slope is expressed through.
#include <iterator>

#include "numeric/kind_slot.h"
#include "transfer/transfer.h"
#include "transfer/transfer_scalar.h"

namespace netjac {
namespace {

using DerivativeKernel = void (*)(double* out,
                                  const double* dOutput,
                                  int64_t neuronCount,
                                  const double* netInput,
                                  const double* output);

// Piecewise constant kinds: zeros, written without reading any input (a NaN d stays out).
void zeroDerivative(double* out, const double*, int64_t neuronCount, const double*, const double*) {
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = 0.0;
}

// dn = da
void linearDerivative(
    double* out, const double* dOutput, int64_t neuronCount, const double*, const double*) {
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = dOutput[i];
}

// dn_i = f'(n_i) * da_i, with f' expressed through the output a.
template <double (*slope)(double a, double d)>
void throughOutput(
    double* out, const double* dOutput, int64_t neuronCount, const double*, const double* output) {
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = slope(output[i], dOutput[i]);
}

// dn_i = f'(n_i) * da_i, with f' expressed through the net input n.
template <double (*slope)(double n, double d)>
void throughNetInput(double* out,
                     const double* dOutput,
                     int64_t neuronCount,
                     const double* netInput,
                     const double*) {
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = slope(netInput[i], dOutput[i]);
}

// dn_i = f'(n_i) * da_i, with f' expressed through both n and a.
template <double (*slope)(double n, double a, double d)>
void throughBoth(double* out,
                 const double* dOutput,
                 int64_t neuronCount,
                 const double* netInput,
                 const double* output) {
  for (int64_t i = 0; i < neuronCount; ++i) out[i] = slope(netInput[i], output[i], dOutput[i]);
}

// dn_i = 2 n_i a_i (dot(a, da) - da_i). The sum is rebuilt for every i, in ascending k, with
// the diagonal term folded in at its place: the order fixes the rounding.
void normalizedGaussianDerivative(double* out,
                                  const double* dOutput,
                                  int64_t neuronCount,
                                  const double* netInput,
                                  const double* output) {
  for (int64_t i = 0; i < neuronCount; ++i) {
    const double t = netInput[i] * output[i];
    double acc = 0.0;
    for (int64_t k = 0; k < neuronCount; ++k) {
      if (k == i)
        acc = acc - ((1.0 - output[k]) * t) * dOutput[k];
      else
        acc = acc + (output[k] * t) * dOutput[k];
    }
    out[i] = acc * 2.0;
  }
}

// dn_i = a_i (da_i - dot(a, da)), summed the same way; the net input is not read.
void softmaxDerivative(
    double* out, const double* dOutput, int64_t neuronCount, const double*, const double* output) {
  for (int64_t i = 0; i < neuronCount; ++i) {
    const double a = output[i];
    double acc = 0.0;
    for (int64_t k = 0; k < neuronCount; ++k) {
      if (k == i)
        acc = acc + ((1.0 - a) * a) * dOutput[k];
      else
        acc = acc - (output[k] * a) * dOutput[k];
    }
    out[i] = acc;
  }
}

using namespace transfer;

constexpr DerivativeKernel kDerivativeKernels[] = {
    zeroDerivative,                                // 1 OneHotMax
    zeroDerivative,                                // 2 UnitStep
    zeroDerivative,                                // 3 SignStep
    throughOutput<logisticSlope>,                  // 4 Logistic
    throughOutput<reciprocalSlope>,                // 5 Reciprocal
    throughNetInput<rectifiedLinearSlope>,         // 6 RectifiedLinear
    linearDerivative,                              // 7 Linear
    throughBoth<gaussianSlope>,                    // 8 Gaussian
    normalizedGaussianDerivative,                  // 9 NormalizedGaussian
    throughNetInput<clippedLinearSlope>,           // 10 ClippedLinear
    throughNetInput<symmetricClippedLinearSlope>,  // 11 SymmetricClippedLinear
    softmaxDerivative,                             // 12 Softmax
    throughOutput<hyperbolicTangentSlope>,         // 13 HyperbolicTangent
    throughNetInput<triangularPulseSlope>,         // 14 TriangularPulse
    throughOutput<rationalSigmoidSlope>,           // 15 RationalSigmoid
    throughNetInput<squaredRationalSigmoidSlope>,  // 16 SquaredRationalSigmoid
};
static_assert(std::size(kDerivativeKernels) == kNumTransferKinds);

}  // namespace

void transferDerivative(double* out,
                        int64_t kind,
                        const double* dOutput,
                        const double* netInput,
                        const double* output,
                        int64_t sampleCount,
                        int64_t neuronCount) {
  const int64_t slot = kindSlot(kind, kNumTransferKinds);
  if (slot == kNoSlot) return;   // destination keeps its content
  if (neuronCount <= 0) return;  // every kernel would return at once
  const DerivativeKernel kernel = kDerivativeKernels[slot];
  for (int64_t j = 0; j < sampleCount; ++j) {
    const int64_t c = j * neuronCount;
    kernel(out + c, dOutput + c, neuronCount, netInput + c, output + c);
  }
}

}  // namespace netjac

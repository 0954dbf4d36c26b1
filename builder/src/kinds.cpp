// Kind names as written in definitions: the enumerator names of the module's kind codes, one
// table per family in code order.
#include <iterator>

#include "netjac/builder.hpp"
#include "numeric/kind_slot.h"
#include "processing/processing.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac::builder {
namespace {

constexpr const char* kTransferNames[] = {
    "OneHotMax",
    "UnitStep",
    "SignStep",
    "Logistic",
    "Reciprocal",
    "RectifiedLinear",
    "Linear",
    "Gaussian",
    "NormalizedGaussian",
    "ClippedLinear",
    "SymmetricClippedLinear",
    "Softmax",
    "HyperbolicTangent",
    "TriangularPulse",
    "RationalSigmoid",
    "SquaredRationalSigmoid",
};
// Ties the table's length to the module's kind count, so adding a kind without its name stops the
// build. A swapped pair would still compile, so the order has to be kept by hand.
static_assert(std::size(kTransferNames) == kNumTransferKinds);

constexpr const char* kWeightNames[] = {
    "Convolution",
    "DotProduct",
    "NegativeEuclideanDistance",
    "NormalizedDotProduct",
    "ScalarScale",
    "ChebyshevDistance",
    "EuclideanDistance",
    "Zero",
    "ManhattanDistance",
};
static_assert(std::size(kWeightNames) == kNumWeightKinds);

constexpr const char* kProcessNames[] = {
    "IndicatorRows",
    "AffineRescaleA",
    "AffineRescaleB",
    "LinearTransform",
    "RemovedRowsConstant",
    "RemovedRowsUnknown",
    "Identity",
};
static_assert(std::size(kProcessNames) == kNumProcessKinds);

// Searches the table for an exact, case-sensitive match and returns the index plus one, so codes
// start at 1 and 0 is left to mean unknown. For example "Linear" sits at index 6 and gives code 7.
template <size_t N>
int64_t codeOf(const char* const (&names)[N], const std::string& name) {
  for (size_t k = 0; k < N; ++k)
    if (name == names[k]) return static_cast<int64_t>(k) + 1;
  return 0;
}

// The reverse of codeOf: kindSlot turns the code into a table index, and a code it answers with
// kNoSlot becomes an empty string instead of an array access.
template <size_t N>
std::string nameOf(const char* const (&names)[N], int64_t code) {
  const int64_t slot = kindSlot(code, static_cast<int64_t>(N));
  return slot != kNoSlot ? names[slot] : std::string();
}

}  // namespace

// The parser tests these three lookups for 0 to report an unknown kind at its JSON path.
int64_t transferKindCode(const std::string& name) { return codeOf(kTransferNames, name); }
int64_t weightKindCode(const std::string& name) { return codeOf(kWeightNames, name); }
int64_t processKindCode(const std::string& name) { return codeOf(kProcessNames, name); }
std::string transferKindName(int64_t code) { return nameOf(kTransferNames, code); }
std::string weightKindName(int64_t code) { return nameOf(kWeightNames, code); }
std::string processKindName(int64_t code) { return nameOf(kProcessNames, code); }

}  // namespace netjac::builder

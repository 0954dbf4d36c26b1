// The error weights of a network that weights its errors, from a CSV file in the layout of the
// module's errorWeights array: one line per column of the array (column sample + samples *
// timeStep, where samples and timeSteps are the definition's counts), one value per row.
#pragma once

#include <string>
#include <vector>

#include "commands/prepare.h"
#include "netjac/builder.hpp"

namespace netjac::cli {

// The errorWeightRows x errorWeightColumns array, column-major. Throws CommandError naming the
// file when the network weights no errors or the file's shape is not the array's.
std::vector<double> readErrorWeights(const builder::Network& net, const std::string& path);

// Gives the prepared data the weights of `path`; a network that weights its errors needs them.
// Weights per sample are refused when the samples are `shared` over the ranks of a job, each
// holding a part.
void attachErrorWeights(Prepared& p, const std::string& path, bool shared);

}  // namespace netjac::cli

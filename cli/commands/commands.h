// The netjac command: `eval`, `train` and `demo`, run in-process so that tests can call them
// with an argument list and read what they print and the exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace netjac::cli {

// Exit statuses: 0 done, 1 a bad file, network or data, or a failed call, 2 a bad command line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Cluster;

// Runs the command with `args` (without the program name). Normal output goes to `out`,
// the one-line error of a failure to `err`. With a cluster the command runs as one rank of a
// job (eval and train on this rank's share of the data); rank 0 alone prints and writes.
int runNetjac(const std::vector<std::string>& args,
              std::ostream& out,
              std::ostream& err,
              Cluster* cluster = nullptr);

}  // namespace netjac::cli

// The failure types of the netjac command: a one-line message for the person at the
// terminal. Every reader and checker of the command throws it; the command prints it and exits.
#pragma once

#include <stdexcept>
#include <string>

namespace netjac::cli {

struct CommandError : std::runtime_error {
  explicit CommandError(const std::string& message) : std::runtime_error(message) {}
};

// A bad value on the command line (exit status 2 rather than 1).
struct UsageError : CommandError {
  explicit UsageError(const std::string& message) : CommandError(message) {}
};

// An interrupt (Ctrl-C) before there was anything to keep (exit status 130).
struct InterruptedError : CommandError {
  explicit InterruptedError(const std::string& message) : CommandError(message) {}
};

}  // namespace netjac::cli

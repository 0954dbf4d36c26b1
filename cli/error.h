// The failure types of the netjac command: a one-line message for the person at the
// terminal. Every reader and checker of the command throws it; the command prints it and exits.
#pragma once

#include <stdexcept>
#include <string>

namespace netjac::cli {

struct ToolError : std::runtime_error {
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// A bad value on the command line (exit status 2 rather than 1).
struct UsageError : ToolError {
  explicit UsageError(const std::string& message) : ToolError(message) {}
};

// An interrupt (Ctrl-C) before there was anything to keep (exit status 130).
struct InterruptedError : ToolError {
  explicit InterruptedError(const std::string& message) : ToolError(message) {}
};

}  // namespace netjac::cli

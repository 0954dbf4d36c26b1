// Out-of-memory tests without a machine that runs out: the code under test runs in a child
// process whose address space may grow only so far past what it holds at the fork. The child
// reports what it saw through a pipe; the parent bounds it by a timeout.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace netjac::test {

struct LimitedRun {
  bool ended = false;    // false: still running at the timeout (then killed)
  bool exited = false;   // false: ended by a signal (an abort, say)
  int code = 0;          // the exit status, or the signal
  std::string reported;  // what the body returned
};

// Runs `body` in a child whose address space may grow by `headroom` bytes; the child exits 0
// after the body returns (its text goes back as `reported`) and 3 when the body throws.
inline LimitedRun runUnderMemoryLimit(int64_t headroom,
                                      const std::function<std::string()>& body,
                                      int seconds = 60) {
  LimitedRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int64_t kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) kib = std::stoll(line.substr(7));
    const auto bytes = static_cast<rlim_t>(kib * 1024 + headroom);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
    std::string text;
    int code = 0;
    try {
      text = body();
    } catch (...) {
      code = 3;
    }
    [[maybe_unused]] const ssize_t written = write(fds[1], text.data(), text.size());
    _exit(code);
  }
  close(fds[1]);
  int status = 0;
  for (int k = 0; k < seconds * 100 && !r.ended; ++k) {
    r.ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!r.ended) usleep(10000);
  }
  if (!r.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    r.reported.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  return r;
}

}  // namespace netjac::test

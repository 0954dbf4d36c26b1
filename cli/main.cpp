// The netjac executable: the command of commands.h on the process's arguments, as one rank of
// an MPI job when an MPI launcher started it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "distributed/cluster.h"

namespace {

// Under a tight memory limit the threaded BLAS of the solver cannot start its threads while
// the libraries are loaded, and raises SIGINT on its own process. Until main runs, such a
// signal ends the command with a message and status 1 (a Ctrl-C in that instant, 130).
void onStartupInterrupt(int, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid()) {
    const char message[] =
        "netjac: out of memory: the solver's threads could not be started (raise the memory "
        "limit)\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(1);
  }
  _exit(130);
}

void beforeTheLibraries(int, char**, char**) {
  struct sigaction action = {};
  action.sa_sigaction = onStartupInterrupt;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// Run before any shared library's initialisation.
__attribute__((section(".preinit_array"),
               used)) void (*const kBeforeTheLibraries)(int, char**, char**) = beforeTheLibraries;

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, SIG_DFL);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<netjac::cli::Cluster> cluster;
  if (netjac::cli::launchedAsRank()) {
#ifdef NETJAC_HAVE_MPI
    cluster = netjac::cli::mpiCluster();
#endif
    const char* size = std::getenv("OMPI_COMM_WORLD_SIZE");
    if (!size) size = std::getenv("PMI_SIZE");
    if (!cluster && size && std::atoi(size) > 1) {
      std::cerr << "netjac: started as one of " << size
                << " ranks, but this netjac was built without MPI\n";
      return netjac::cli::kExitFailure;
    }
  }
  const int status = netjac::cli::runNetjac(args, std::cout, std::cerr, cluster.get());
  // The ranks end together once rank 0 has printed: a launcher that stops the job at the first
  // failed rank cannot cut rank 0's output off.
  if (cluster) {
    std::cout.flush();
    std::cerr.flush();
    cluster->barrier();
    return status;
  }
  // A failed run (out of memory among the causes) ends here, without the libraries' exit
  // handlers: the threaded BLAS may wait for ever at exit for threads that never started.
  if (status != netjac::cli::kExitOk) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

// The netjac executable: the command of commands.h on the process's arguments, as one rank of
// an MPI job when an MPI launcher started it.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cluster.h"
#include "commands.h"

int main(int argc, char** argv) {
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
  }
  return status;
}

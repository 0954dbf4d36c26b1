# NETJAC_MPIEXEC_FLAGS: what the tests pass to the MPI launcher. Open MPI's mpirun refuses to
# run as root (containers, CI) and to start more ranks than cores unless told.
execute_process(COMMAND ${MPIEXEC_EXECUTABLE} --version OUTPUT_VARIABLE _netjac_mpiexec_version
                ERROR_QUIET)
set(NETJAC_MPIEXEC_FLAGS "")
if(_netjac_mpiexec_version MATCHES "Open MPI|OpenRTE")
  set(NETJAC_MPIEXEC_FLAGS --allow-run-as-root --oversubscribe)
endif()
# Containers often forbid the cross-memory attach that Open MPI's shared-memory transport uses
# for large messages; copying through the shared segment works everywhere.
set(NETJAC_MPI_TEST_ENV OMPI_MCA_btl_vader_single_copy_mechanism=none)

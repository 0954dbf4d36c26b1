# The netjac command as the ranks of an MPI job against the command in one process: same
# trajectories, bit-identical repeats, uneven and empty shares, one message for a failed rank,
# an interrupted launcher. Each case is a test of its own; every launch inside has a timeout.
if(NETJAC_MPI AND MPIEXEC_EXECUTABLE AND Python3_Interpreter_FOUND AND TARGET netjac_cli)
  include(${CMAKE_CURRENT_LIST_DIR}/mpiexec.cmake)
  string(JOIN " " _netjac_mpiexec_flags ${NETJAC_MPIEXEC_FLAGS})
  # Open MPI keeps some memory to the end of the process, which the leak checker would report.
  set(_netjac_mpi_env NETJAC=$<TARGET_FILE:netjac_cli> MPIEXEC=${MPIEXEC_EXECUTABLE}
                      "MPIEXEC_FLAGS=${_netjac_mpiexec_flags}" ASAN_OPTIONS=detect_leaks=0
                      ${NETJAC_MPI_TEST_ENV})
  foreach(case ranks_follow_the_single_process_trajectory one_rank_and_repeated_runs_are_bit_identical
               ranks_without_validation_or_without_samples eval_and_outputs_equal_the_single_process
               a_trained_file_recognises_its_data_under_any_number_of_ranks
               closed_loop_simulation_equals_the_single_process
               a_corrupt_share_fails_every_rank_with_one_message
               ranks_with_different_copies_of_the_data_fail_together
               interrupting_the_launcher_stops_every_rank
               an_ensemble_runs_in_one_process)
    add_test(NAME mpi.${case}
      COMMAND ${CMAKE_COMMAND} -E env ${_netjac_mpi_env}
              $<TARGET_FILE:Python3::Interpreter> ${CMAKE_CURRENT_SOURCE_DIR}/mpi/distributed_test.py
              Distributed.test_${case})
    set_tests_properties(mpi.${case} PROPERTIES TIMEOUT 240 LABELS mpi)
  endforeach()
endif()


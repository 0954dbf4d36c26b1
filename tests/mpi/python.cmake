# The reduction of the distributed command done from Python: mpi4py over netjac.evaluate, with
# the package's interpreter when it has Debian's mpi4py. Included by the Python package's tests.
if(NETJAC_MPI AND MPIEXEC_EXECUTABLE AND TARGET netjac_python AND Python3_EXECUTABLE)
  include(${CMAKE_CURRENT_LIST_DIR}/mpiexec.cmake)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import mpi4py, numpy"
                  RESULT_VARIABLE _netjac_no_mpi4py OUTPUT_QUIET ERROR_QUIET)
  if(_netjac_no_mpi4py EQUAL 0)
    add_test(NAME mpi.mpi4py_example
      COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${NETJAC_PYTHON_DIR} PYTHONDONTWRITEBYTECODE=1
              ${NETJAC_MPI_TEST_ENV}
              ${MPIEXEC_EXECUTABLE} ${NETJAC_MPIEXEC_FLAGS} -np 3
              ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/examples/mpi4py_example.py)
    set_tests_properties(mpi.mpi4py_example PROPERTIES TIMEOUT 120 LABELS mpi
      PASS_REGULAR_EXPRESSION "equal one process's.*trained on 3 ranks: MSE [0-9.]+e-0[5-9]")
  else()
    message(STATUS "netjac: ${Python3_EXECUTABLE} lacks mpi4py (Debian: python3-mpi4py): "
                   "the mpi4py example is not tested")
  endif()
endif()

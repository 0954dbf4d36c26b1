# The package's tests: pytest under the interpreter the package was built for, one CTest per
# file so that they run side by side. The C API reference is libnetjac.so, the command's
# output the netjac executable. Python writes no bytecode and pytest no cache into the tree.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy, pytest"
                RESULT_VARIABLE _netjac_pytest OUTPUT_QUIET ERROR_QUIET)
if(NOT _netjac_pytest EQUAL 0)
  message(STATUS "netjac: ${Python3_EXECUTABLE} lacks numpy or pytest (Debian: python3-numpy, "
                 "python3-pytest): the Python tests are skipped")
  return()
endif()

set(_netjac_python_env
  PYTHONPATH=${NETJAC_PYTHON_DIR}
  PYTHONDONTWRITEBYTECODE=1
  NETJAC_LIBRARY=$<TARGET_FILE:netjac>
  NETJAC_COMMAND=$<TARGET_FILE:netjac_cli>
  OMP_NUM_THREADS=1)
file(GLOB _netjac_python_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(file IN LISTS _netjac_python_tests)
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME python_${name}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(python_${name} PROPERTIES ENVIRONMENT "${_netjac_python_env}" TIMEOUT 600)
endforeach()

# The compiled part keeps its BLAS inside and exports only its init function; it imports the
# trainer's Cholesky from libnetjac_lapack.so beside it.
add_test(NAME python_module_symbols
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:netjac_python> "-DEXPORTED=^PyInit__netjac$"
          -DREQUIRED=PyInit__netjac "-DIMPORTED_OK= netjac_lapack_[a-z_]+$" -P ${PROJECT_SOURCE_DIR}/tests/entry/check_symbols.cmake)

# The type hints: the compiled part's stub against the module itself (mypy's stubtest), and the
# package and its example checked by mypy, when Debian's python3-mypy is there.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import mypy.stubtest"
                RESULT_VARIABLE _netjac_mypy OUTPUT_QUIET ERROR_QUIET)
if(_netjac_mypy EQUAL 0)
  add_test(NAME python_typing
    COMMAND ${CMAKE_COMMAND} -E env MYPYPATH=${NETJAC_PYTHON_DIR}
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_typing.py
            ${PROJECT_SOURCE_DIR}/examples/python_example.py)
  set_tests_properties(python_typing PROPERTIES ENVIRONMENT "${_netjac_python_env}" TIMEOUT 300)
else()
  message(STATUS "netjac: ${Python3_EXECUTABLE} lacks mypy (Debian: python3-mypy): the type "
                 "hints are not checked")
endif()

# The README's install command into a new virtual environment, reusing this tree.
add_test(NAME python_install
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_install.py ${PROJECT_SOURCE_DIR})
set_tests_properties(python_install PROPERTIES
  ENVIRONMENT "NETJAC_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;CMAKE_BUILD_PARALLEL_LEVEL=2"
  PASS_REGULAR_EXPRESSION "w = 2.000000 b = 1.000000" TIMEOUT 900 LABELS python_install)

# The package's example.
add_test(NAME python_example
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/examples/python_example.py)
set_tests_properties(python_example PROPERTIES ENVIRONMENT "${_netjac_python_env}"
  PASS_REGULAR_EXPRESSION "train: stopped by [a-z]+ after [0-9]+ epochs, w = 2.000000 b = 1.000000")

# The mpi4py example of distributed evaluation, when MPI and mpi4py are there.
include(${PROJECT_SOURCE_DIR}/tests/mpi/python.cmake)

# The Octave host, tested inside octave-cli. Each script fails (exit status 1) on the first
# failed assertion. Skipped when netjac.oct is not built or octave-cli is missing.
if(NOT TARGET netjac_octave)
  return()
endif()
find_program(NETJAC_OCTAVE_CLI octave-cli)
if(NOT NETJAC_OCTAVE_CLI)
  message(STATUS "netjac: octave-cli not found: the Octave tests are skipped")
  return()
endif()

add_test(NAME octave_symbols
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:netjac_octave> "-DEXPORTED=^G[A-Za-z0-9_]+$"
          -DREQUIRED=Gnetjac,G__netjac_evaluate__,G__netjac_simulate__
          -P ${CMAKE_CURRENT_SOURCE_DIR}/entry/check_symbols.cmake)

# The cases replayed by test_reference.m, computed through the built-in host.
add_executable(octave_reference octave/octave_reference.cpp)
target_link_libraries(octave_reference PRIVATE netjac_test_support)
netjac_warnings(octave_reference)
set(_netjac_octave_cases ${CMAKE_CURRENT_BINARY_DIR}/octave_cases.bin)
add_test(NAME octave_reference_cases COMMAND octave_reference ${_netjac_octave_cases})
set_tests_properties(octave_reference_cases PROPERTIES FIXTURES_SETUP netjac_octave_cases)

set(_netjac_octave_env
  NETJAC_OCTAVE_DIR=${NETJAC_OCTAVE_DIR} NETJAC_OCTAVE_CASES=${_netjac_octave_cases})
if(NETJAC_SANITIZE)
  # A sanitized netjac.oct needs the sanitizer runtimes loaded before anything else in the
  # octave-cli process; Octave's own allocations at exit are not ours to report.
  set(_netjac_preload "")
  if(NETJAC_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND _netjac_preload ${_lib})
  endif()
  if(NETJAC_SANITIZE MATCHES "undefined")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                    OUTPUT_VARIABLE _lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND _netjac_preload ${_lib})
  endif()
  if(NETJAC_SANITIZE MATCHES "thread")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                    OUTPUT_VARIABLE _lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND _netjac_preload ${_lib})
  endif()
  string(REPLACE ";" ":" _netjac_preload "${_netjac_preload}")
  list(APPEND _netjac_octave_env LD_PRELOAD=${_netjac_preload}
       ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1)
endif()

set(_netjac_octave_scripts arguments copy_on_write call evaluate blas reference)
if(NETJAC_WITH_BUILDER AND EXISTS ${PROJECT_SOURCE_DIR}/builder/CMakeLists.txt)
  list(APPEND _netjac_octave_scripts network shapes simulate ring blocks)
endif()
foreach(script IN LISTS _netjac_octave_scripts)
  add_test(NAME octave_${script}
    COMMAND ${NETJAC_OCTAVE_CLI} --no-gui --norc --no-history
            ${CMAKE_CURRENT_SOURCE_DIR}/octave/test_${script}.m
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/octave)
  set_tests_properties(octave_${script} PROPERTIES ENVIRONMENT "${_netjac_octave_env}")
endforeach()
set_tests_properties(octave_reference PROPERTIES FIXTURES_REQUIRED netjac_octave_cases)

# netjac_train against the command's trajectory, on the same files.
if(TARGET netjac_octave_train AND TARGET netjac_cli)
  add_test(NAME octave_train
    COMMAND ${NETJAC_OCTAVE_CLI} --no-gui --norc --no-history
            ${CMAKE_CURRENT_SOURCE_DIR}/octave/test_train.m
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/octave)
  set_tests_properties(octave_train PROPERTIES
    ENVIRONMENT "${_netjac_octave_env};NETJAC_COMMAND=$<TARGET_FILE:netjac_cli>")
  # netjac_predict on the files netjac_save writes against the command's outputs on them.
  add_test(NAME octave_predict
    COMMAND ${NETJAC_OCTAVE_CLI} --no-gui --norc --no-history
            ${CMAKE_CURRENT_SOURCE_DIR}/octave/test_predict.m
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/octave)
  set_tests_properties(octave_predict PROPERTIES
    ENVIRONMENT "${_netjac_octave_env};NETJAC_COMMAND=$<TARGET_FILE:netjac_cli>")
endif()

# The package archive through pkg install, pkg load and pkg uninstall in a scratch user tree
# (HOME as well). pkg install builds the oct-file with as many make jobs as Octave's
# nproc ("overridable") says; OMP_NUM_THREADS keeps them to at most 6. Not in sanitizer
# builds: the package builds a release oct-file of its own.
if(NOT NETJAC_SANITIZE AND TARGET netjac_builder)
  cmake_host_system_information(RESULT _netjac_cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(_netjac_cores GREATER 6)
    set(_netjac_cores 6)
  endif()
  add_test(NAME octave_package
    COMMAND ${NETJAC_OCTAVE_CLI} --no-gui --norc --no-history
            ${CMAKE_CURRENT_SOURCE_DIR}/octave/test_package.m
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/octave)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/octave_package_home)
  set_tests_properties(octave_package PROPERTIES
    ENVIRONMENT "NETJAC_OCTAVE_PACKAGE=${NETJAC_OCTAVE_PACKAGE};HOME=${CMAKE_CURRENT_BINARY_DIR}/octave_package_home;OMP_NUM_THREADS=${_netjac_cores}"
    PROCESSORS ${_netjac_cores} TIMEOUT 900 LABELS octave_package)
endif()

# Ctrl-C in an interactive octave-cli during long calls (driven by Debian's Python, which
# sends SIGINT): each call stops, Octave returns to the prompt, the next call works. Not in
# sanitizer builds, whose runtimes would be preloaded into the driver as well.
find_program(NETJAC_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NETJAC_DEBIAN_PYTHON AND NOT NETJAC_SANITIZE AND TARGET netjac_builder)
  add_test(NAME octave_ctrl_c
    COMMAND ${NETJAC_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/octave/ctrl_c_test.py
            ${NETJAC_OCTAVE_CLI} ${NETJAC_OCTAVE_DIR}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(octave_ctrl_c PROPERTIES TIMEOUT 120 PROCESSORS 2)
endif()

# The installed library, headers, CMake package and pkg-config file, used as a C programmer
# would. Not in sanitizer builds, whose libnetjac.so needs the sanitizer runtime loaded first.
if(NETJAC_SANITIZE)
  return()
endif()
find_program(NETJAC_PKG_CONFIG pkg-config)
if(NOT NETJAC_PKG_CONFIG)
  message(STATUS "netjac: pkg-config not found: the install test is skipped")
  return()
endif()
add_test(NAME install_and_use
  COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/install_test
          -DCONSUMER=${CMAKE_CURRENT_SOURCE_DIR}/install/consumer -DCC=${CMAKE_C_COMPILER}
          -DABI=${NETJAC_ABI_VERSION}
          "-DEXPECT=je = -0\\.250000 -3\\.000000"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.cmake)
set_tests_properties(install_and_use PROPERTIES TIMEOUT 120)

# cmake --install: libnetjac.so, the public headers of its C API, a CMake package
# (find_package(netjac) gives the target netjac::netjac), a pkg-config file (netjac.pc) and the
# licence (BSD-3-Clause) in <prefix>/share/doc/netjac/LICENSE.
# The library carries its BLAS inside, so users link it alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NETJAC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/netjac)
install(TARGETS netjac EXPORT netjacTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The threaded Cholesky of the trainer's C API, which libnetjac.so finds beside itself.
if(TARGET netjac_lapack)
  install(TARGETS netjac_lapack LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/netjac
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT netjacTargets NAMESPACE netjac:: DESTINATION ${NETJAC_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/netjacConfig.cmake.in
  ${CMAKE_BINARY_DIR}/netjacConfig.cmake INSTALL_DESTINATION ${NETJAC_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/netjacConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/netjacConfig.cmake ${CMAKE_BINARY_DIR}/netjacConfigVersion.cmake
  DESTINATION ${NETJAC_INSTALL_CMAKEDIR})

# The prefix is found from the file's own place (pkg-config's pcfiledir), so that the installed
# tree may be moved, and `cmake --install --prefix` needs no other configure.
file(RELATIVE_PATH NETJAC_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" NETJAC_PC_TO_PREFIX "${NETJAC_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/netjac.pc.in ${CMAKE_BINARY_DIR}/netjac.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/netjac.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

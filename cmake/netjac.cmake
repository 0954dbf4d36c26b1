# Shared build settings: warnings, floating-point rules, sanitizers and the BLAS.

# Results follow stated evaluation orders and NaN tests must keep working: no contraction
# into fused multiply-adds and never fast-math.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-ffp-contract=off> $<$<COMPILE_LANGUAGE:C,CXX>:-fno-fast-math>)

if(NETJAC_SANITIZE)
  string(REPLACE ";" "," _netjac_san "${NETJAC_SANITIZE}")
  add_compile_options(-fsanitize=${_netjac_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_netjac_san})
endif()

# Warnings for the project's own targets (not for third-party code).
function(netjac_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion>)
  # GCC's -Wconversion leaves signedness alone in C++; clang's does not. Keep the two alike.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
  if(NETJAC_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The ILP64 BLAS: the static, position-independent archive of Debian's serial OpenBLAS built
# with 64-bit integers. Its symbols have the same names as an ordinary 32-bit BLAS, so every
# binary that links it must keep them inside (see netjac_private_blas below).
find_library(NETJAC_BLAS64_ARCHIVE
  NAMES libopenblas64.a
  PATHS /usr/lib/x86_64-linux-gnu/openblas64-serial /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas64-serial
  NO_DEFAULT_PATH REQUIRED)
add_library(netjac_blas64 STATIC IMPORTED GLOBAL)
set_target_properties(netjac_blas64 PROPERTIES IMPORTED_LOCATION ${NETJAC_BLAS64_ARCHIVE})
find_package(Threads REQUIRED)
target_link_libraries(netjac_blas64 INTERFACE Threads::Threads m)

# A shared object that links the ILP64 archive resolves every BLAS symbol inside itself and
# exports none, so a host process with its own 32-bit BLAS cannot capture the calls.
function(netjac_private_blas target)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
endfunction()

# Python: Debian's interpreter (it sees python3-numpy, pybind11 and pytest) unless
# -DPython3_EXECUTABLE names another; the python3 first on PATH may be another installation.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()

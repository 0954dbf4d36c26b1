# cmake --install into a scratch prefix, then the prefix moved elsewhere, and two users of it:
# a C program built with pkg-config, and a CMake project with find_package(netjac). Both
# call the module and must print the expected je.
#   -DBUILD=<build tree> -DWORK=<scratch folder> -DCONSUMER=<tests/install/consumer>
#   -DCC=<C compiler> -DEXPECT=<regular expression of the output> -DABI=<the SONAME number>
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/installed)
file(RENAME ${WORK}/installed ${WORK}/moved)
set(prefix ${WORK}/moved)
foreach(f lib/libnetjac.so lib/libnetjac.so.${ABI} include/netjac/host.h include/netjac/evaluate.h
          lib/cmake/netjac/netjacConfig.cmake lib/pkgconfig/netjac.pc
          share/doc/netjac/LICENSE)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
    pkg-config --cflags --libs netjac)
separate_arguments(flags UNIX_COMMAND "${output}")
run("the pkg-config build" ${CC} -std=c11 -Wall -Werror ${CONSUMER}/consumer.c ${flags}
    -o ${WORK}/consumer_pkgconfig)
run("the pkg-config program" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib
    ${WORK}/consumer_pkgconfig)
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "the pkg-config program printed: ${output}")
endif()

run("the find_package configure" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC})
run("the find_package build" ${CMAKE_COMMAND} --build ${WORK}/consumer)
run("the find_package program" ${WORK}/consumer/consumer)
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "the find_package program printed: ${output}")
endif()
message(STATUS "installed, moved, and used through pkg-config and find_package: ${output}")

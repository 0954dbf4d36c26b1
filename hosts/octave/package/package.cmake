# Stages and packs the Octave package (cmake -P, from the Octave host's build rules):
#   SOURCE   the source tree        VERSION  the project version
#   OCTAVE_DIR  the built folder with PKG_ADD, PKG_DEL and the .m helpers
#   STAGE    a scratch folder       ARCHIVE  the .tar.gz to write
# The archive holds one folder, netjac-VERSION/, as pkg install expects: DESCRIPTION, COPYING,
# INDEX, NEWS, PKG_ADD, PKG_DEL, inst/ (the function files and netjac.cc-tst), doc/ and src/
# (a Makefile and the sources of the oct-file, built by pkg install through the project's own
# CMake build).
set(_here ${CMAKE_CURRENT_LIST_DIR})
set(_name netjac-${VERSION})
set(_root ${STAGE}/${_name})
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${_root}/inst ${_root}/doc ${_root}/src/netjac)

string(TIMESTAMP DATE "%Y-%m-%d" UTC)
configure_file(${_here}/DESCRIPTION.in ${_root}/DESCRIPTION @ONLY)
# COPYING is the source tree's LICENSE (BSD-3-Clause), as DESCRIPTION says.
configure_file(${SOURCE}/LICENSE ${_root}/COPYING COPYONLY)
file(COPY ${_here}/INDEX ${_here}/NEWS ${OCTAVE_DIR}/PKG_ADD ${OCTAVE_DIR}/PKG_DEL
     DESTINATION ${_root})
# The function files (help texts, tests and demos) and netjac.cc-tst, the tests of netjac.
file(GLOB _m ${OCTAVE_DIR}/*.m ${OCTAVE_DIR}/*-tst)
if(_m)
  file(COPY ${_m} DESTINATION ${_root}/inst)
endif()
file(COPY ${SOURCE}/docs/octave.md ${SOURCE}/docs/network-format.md DESTINATION ${_root}/doc)
file(COPY ${SOURCE}/examples/netjac_train_example.m DESTINATION ${_root}/doc)
file(COPY ${_here}/Makefile ${_here}/FILES DESTINATION ${_root}/src)

# The parts of the project that the oct-file is built from; the rest (tests, benchmarks, the
# command) is switched off by src/Makefile.
file(COPY ${SOURCE}/CMakeLists.txt ${SOURCE}/LICENSE DESTINATION ${_root}/src/netjac)
foreach(dir cmake src include hosts builder train)
  if(EXISTS ${SOURCE}/${dir})
    file(COPY ${SOURCE}/${dir} DESTINATION ${_root}/src/netjac)
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${ARCHIVE} ${_name}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "could not write ${ARCHIVE}")
endif()

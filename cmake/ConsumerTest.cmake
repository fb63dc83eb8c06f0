# Installs the built tree into a scratch prefix, then configures, builds and
# runs the consumer project (cmake/consumer) against it with find_package.
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... -P ConsumerTest.cmake
set(scratch ${BUILD_DIR}/package-test)
file(REMOVE_RECURSE ${scratch})
set(prefix ${scratch}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f lib/cmake/Calpeno/CalpenoConfig.cmake lib/cmake/Calpeno/CalpenoConfigVersion.cmake
          include/basekit/Base/ByteReader.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the installed tree lacks ${f}")
  endif()
endforeach()
# The IDL files install with the headers, and omniidl reads them there.
find_program(omniidl omniidl)
if(omniidl)
  file(MAKE_DIRECTORY ${scratch}/idl)
  run(${omniidl} -bcxx -C ${scratch}/idl ${prefix}/include/ifacestubs/idl/VqkStudyFile.idl)
  run(${omniidl} -bcxx -C ${scratch}/idl ${prefix}/include/ifacestubs/idl/ServerUtilities.idl)
  if(NOT EXISTS ${scratch}/idl/VqkStudyFile.hh)
    message(FATAL_ERROR "omniidl wrote nothing for the installed VqkStudyFile.idl")
  endif()
elseif(NOT EXISTS ${prefix}/include/ifacestubs/idl/VqkStudyFile.idl)
  message(FATAL_ERROR "the installed tree lacks include/ifacestubs/idl/VqkStudyFile.idl")
endif()
file(GLOB tests_installed ${prefix}/include/*/tests)
if(tests_installed)
  message(FATAL_ERROR "test folders were installed: ${tests_installed}")
endif()
file(GLOB sonames ${prefix}/lib/libbasekit.so.*)
if(NOT sonames)
  message(FATAL_ERROR "libbasekit is installed without its SOVERSION")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/consumer -B ${scratch}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${scratch}/consumer)
run(${scratch}/consumer/consumer)
message(STATUS "${last_output}")
file(REMOVE_RECURSE ${scratch})

# Installs the tree's built libraries the way `cmake --install` does (the
# libraries a user builds alone, `build.sh install PREFIX`, are built and
# checked by `build.sh abi`, which CI runs after the suite), then configures,
# builds and runs the consumer project (cmake/consumer)
# against it with find_package (a header read), the viewer's road of
# examples/ from its installed copy: real DICOM files to exact pixels in the
# zoom-level views (check_viewer_road.py holds them to pydicom's), and the
# DICOM store server and sender of examples/ beside storescu and storescp
# (cmake/consumer/check_dicom_store.py). The study transports'
# public headers are compiled on their own too, and must not read the ORB's
# headers (cmake/consumer/transport_headers.cpp). The consumer is built with
# the tree's compilers, build type and CMAKE_C/CXX_FLAGS (with a sanitizer
# build's flags): a sanitizer build packages and consumes sanitized
# libraries, as its users would.
#
# Each STEP is a test of its own, so that each has its own time limit on a
# busy machine: `install` (the package and the checks of what it holds; the
# others need it), `consumer` (the consumer project and the transports'
# headers), `road` (the viewer's road from its installed copy), `store` (the
# DICOM store example beside DCMTK) and `clean` (removes the scratch folders).
# cmake -DSTEP=... -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... [-DBUILD_TYPE=...]
#       [-DC_COMPILER=... -DCXX_COMPILER=... -DC_FLAGS=... -DCXX_FLAGS=...] -P ConsumerTest.cmake
set(scratch ${BUILD_DIR}/package-test)
set(prefix ${scratch}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

if(NOT BUILD_TYPE)
  set(BUILD_TYPE Release)
endif()
# The consumer programs of an AddressSanitizer build are checked for memory
# errors, not for leaks: omniORB keeps its type codes allocated at exit
# (the test programs suppress that in platform/testing/LeakSuppressions.h).
if(CXX_FLAGS MATCHES "-fsanitize=address")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
set(consumer_toolchain "")
if(CXX_COMPILER)
  list(APPEND consumer_toolchain "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()

if(STEP STREQUAL "clean")
  file(REMOVE_RECURSE ${scratch})
  return()
elseif(NOT STEP STREQUAL "install")
  if(NOT EXISTS ${prefix}/lib/cmake/Calpeno/CalpenoConfig.cmake)
    message(FATAL_ERROR "no installed package at ${prefix}: the install step did not pass")
  endif()
endif()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${scratch})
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
  # The memory budget's unit for a machine of several accounts starts the
  # host installed beside the libraries.
  set(unit ${prefix}/lib/systemd/system/calpeno-memory-host.service)
  if(NOT EXISTS ${unit})
    message(FATAL_ERROR "the installed tree lacks lib/systemd/system/calpeno-memory-host.service")
  endif()
  file(STRINGS ${unit} start REGEX "^ExecStart=")
  if(NOT start STREQUAL "ExecStart=${prefix}/lib/memmachhost --machine")
    message(FATAL_ERROR "the memory budget's unit starts \"${start}\", not ${prefix}/lib/memmachhost --machine")
  endif()

elseif(STEP STREQUAL "consumer")
  # The study transports' public headers compile with the installed include
  # folder alone on the path, reading neither the ORB's headers nor the
  # interface library's (generated or not).
  set(cxx "${CXX_COMPILER}")
  if(NOT cxx)
    set(cxx c++)
  endif()
  run(${cxx} -std=c++17 -fsyntax-only -I${prefix}/include -MD -MF ${scratch}/transport_headers.d
      ${SOURCE_DIR}/cmake/consumer/transport_headers.cpp)
  file(READ ${scratch}/transport_headers.d headers_read)
  string(REGEX MATCHALL "[^ \\\n]*(omniORB4/|/include/ifacestubs/)[^ \\\n]*" orb_headers "${headers_read}")
  if(orb_headers)
    message(FATAL_ERROR "the study transports' public headers read the ORB's or the interface's headers: ${orb_headers}")
  endif()

  file(REMOVE_RECURSE ${scratch}/consumer)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/consumer -B ${scratch}/consumer -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${consumer_toolchain}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
  run(${CMAKE_COMMAND} --build ${scratch}/consumer)
  run(${scratch}/consumer/consumer)
  message(STATUS "${last_output}")

elseif(STEP STREQUAL "road")
  # The viewer's road of examples/ as the package installs it (its project,
  # its source and its check in share/calpeno/viewer_road), built and run from
  # there without the source tree, on pydicom's test files and a colour file
  # of its check's own, its finest levels held to pydicom's pixels (Debian's
  # python3 carries pydicom and numpy).
  set(road ${prefix}/share/calpeno/viewer_road)
  foreach(f CMakeLists.txt viewer_road.cpp check_viewer_road.py)
    if(NOT EXISTS ${road}/${f})
      message(FATAL_ERROR "the installed tree lacks share/calpeno/viewer_road/${f}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${scratch}/road-build ${scratch}/road)
  run(${CMAKE_COMMAND} -S ${road} -B ${scratch}/road-build -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${consumer_toolchain}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
  run(${CMAKE_COMMAND} --build ${scratch}/road-build)
  run(/usr/bin/python3 ${road}/check_viewer_road.py ${scratch}/road-build/viewer_road ${scratch}/road)
  message(STATUS "${last_output}")

elseif(STEP STREQUAL "store")
  # The README's DICOM store server and sender (built by the consumer step)
  # beside storescu and storescp.
  if(NOT EXISTS ${scratch}/consumer/dicom_store)
    message(FATAL_ERROR "no ${scratch}/consumer/dicom_store: the consumer step did not pass")
  endif()
  file(REMOVE_RECURSE ${scratch}/store)
  run(/usr/bin/python3 ${SOURCE_DIR}/cmake/consumer/check_dicom_store.py ${scratch}/consumer/dicom_store
      ${scratch}/store)
  message(STATUS "${last_output}")

else()
    message(FATAL_ERROR "STEP must be install, consumer, road, store or clean, not '${STEP}'")
endif()

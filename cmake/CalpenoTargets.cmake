# calpeno_link_no_undefined(<target>): a shared library or module links with
# -z defs, so a symbol that nothing defines fails its own link, not a program's
# start, in every build: the sanitizer builds link each library with the
# sanitizer's runtime (GCC does so of itself, clang's is the shared runtime
# the top CMakeLists asks for), so no library leaves a symbol to a program.
function(calpeno_link_no_undefined name)
  target_link_options(${name} PRIVATE -Wl,-z,defs)
endfunction()

# calpeno_library(<name> DIR <folder> [LINKS ...] [PRIVATE_LINKS ...] [EXCLUDE <regex>...])
#
# One shared library per deliverable. Sources are every .cpp/.c below DIR except
# tests/, bench/ and fuzz/, so adding a class means adding its files, nothing else.
# Headers are reached from the project root: #include "basekit/Base/SmartPtr.h".
# When DIR/tests holds .cpp files they become one GoogleTest binary <name>_tests.
#
# Every library links with -z defs (no symbol left for the program to supply)
# and --as-needed (no link that nothing uses), carries the project's
# SOVERSION, installs with its headers into the exported set CalpenoTargets,
# and is recorded for the layering check (calpeno_finish_libraries below).
# LINKS are the libraries its public headers need; everything else goes in
# PRIVATE_LINKS.
function(calpeno_library name)
  cmake_parse_arguments(A "TESTS_IN_ONE_PROCESS" "DIR;TEST_TIMEOUT" "LINKS;PRIVATE_LINKS;EXCLUDE;TEST_LINKS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # The folders left out are matched below DIR only: a tree checked out
  # under a folder named like one of them (~/fuzz/calpeno) keeps its sources.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${A_DIR} ${A_DIR}/*.cpp ${A_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|testing|bench|fuzz)/")
  list(TRANSFORM srcs PREPEND ${A_DIR}/)
  foreach(rx IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    message(STATUS "${name}: no sources yet")
    return()
  endif()
  add_library(${name} SHARED ${srcs})
  add_library(Calpeno::${name} ALIAS ${name})
  if(CALPENO_UNITY_LIBRARIES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${CALPENO_UNITY_LIBRARIES_BATCH})
  endif()
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${A_LINKS} PRIVATE ${A_PRIVATE_LINKS})
  # Installed side by side, the libraries find each other wherever the tree goes.
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
  # An undefined symbol fails the link of the library that leaves it, in
  # every build type (calpeno_link_no_undefined).
  calpeno_link_no_undefined(${name})
  target_link_options(${name} PRIVATE -Wl,--as-needed)

  install(TARGETS ${name} EXPORT CalpenoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${A_DIR})
  install(DIRECTORY ${A_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${rel}
    FILES_MATCHING PATTERN "*.h" PATTERN "*.hh" PATTERN "*.hpp" PATTERN "*.inl"
    PATTERN "tests" EXCLUDE PATTERN "testing" EXCLUDE PATTERN "bench" EXCLUDE PATTERN "fuzz" EXCLUDE
    PATTERN "Internals" EXCLUDE)

  set_property(GLOBAL APPEND PROPERTY CALPENO_LIBRARIES ${name})
  set_property(TARGET ${name} PROPERTY CALPENO_DIR ${rel})
  set(oneProcess "")
  if(A_TESTS_IN_ONE_PROCESS)
    set(oneProcess ONE_PROCESS)
  endif()
  calpeno_tests(${name} DIR ${A_DIR}/tests LINKS ${A_TEST_LINKS} TIMEOUT ${A_TEST_TIMEOUT} ${oneProcess})
endfunction()

# calpeno_library_folders(<folder>...): a folder that holds several libraries
# adds each library's own folder, in link order, once it exists; each of those
# holds a CMakeLists.txt with its calpeno_library() and the programs and
# test wiring that go with it.
function(calpeno_library_folders)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# calpeno_module(<name> FOR <library> SOURCES <files>... [LINKS ...]): a module
# of <library>'s built beside it (same build folder, same installed lib folder)
# that the library loads with dlopen on first use, so that the outside
# libraries only the module needs (LINKS) are not loaded with the library.
# Call it in the library's own CMakeLists, after calpeno_library(). The
# library is compiled with <NAME>_MODULE set to the module's file name
# (VexelonJpeg: VEXELONJPEG_MODULE) and depends on it, so that building the
# library (or its tests) builds the module. The file name, which is also the
# module's SONAME, carries the major version (libVexelonJpeg.so.3): a library
# of another major version installed in the same folder loads its own
# module, never this one.
function(calpeno_module name)
  cmake_parse_arguments(A "" "FOR" "SOURCES;LINKS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_LINKS})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN" SUFFIX ".so.${PROJECT_VERSION_MAJOR}")
  target_link_options(${name} PRIVATE "-Wl,-soname,lib${name}.so.${PROJECT_VERSION_MAJOR}")
  calpeno_link_no_undefined(${name})
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

  string(TOUPPER ${name} upper)
  target_compile_definitions(${A_FOR} PRIVATE ${upper}_MODULE="$<TARGET_FILE_NAME:${name}>")
  add_dependencies(${A_FOR} ${name})
endfunction()

# calpeno_fuzz_target(<name> SOURCES <files>... [LINKS ...] [SEED_PROGRAM]):
# a libFuzzer target of ./build.sh fuzz (clang; CALPENO_BUILD_FUZZ), built
# with AddressSanitizer and UndefinedBehaviorSanitizer (an undefined
# behaviour stops the run) and libFuzzer's coverage. Its harness and sources
# include from the project root. SEED_PROGRAM: a program that writes a
# target's seed corpus, built the same way but with its own main. Each
# passes over the outside libraries' leaks the suites pass over
# (platform/testing/LeakSuppressions.h), and every target runs under the
# project's memory limits (platform/testing/FuzzLimits.cpp), which its
# harness does not set again.
function(calpeno_fuzz_target name)
  cmake_parse_arguments(A "SEED_PROGRAM" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/platform/testing/FuzzLeakSuppressions.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  if(NOT A_SEED_PROGRAM)
    # libFuzzer's archive, whole, as -fsanitize=fuzzer links it; that flag
    # would also put the C++ library ahead of the shared sanitizer runtime,
    # which must come first among the program's libraries.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-file-name=libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a
      OUTPUT_VARIABLE fuzzer OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_link_libraries(${name} PRIVATE "-Wl,--whole-archive" ${fuzzer} "-Wl,--no-whole-archive")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/testing/FuzzLimits.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LINKS})
endfunction()

# calpeno_benchmark(<name> SOURCES <files>... [LINKS ...] [HELPER]): a benchmark
# program of ./build.sh bench (CALPENO_BUILD_BENCH); it lands in build/bench.
# The programs named bench_* are listed in build/bench/programs, which
# ./build.sh bench runs; a HELPER is a program a benchmark starts itself, and
# is not listed.
function(calpeno_benchmark name)
  cmake_parse_arguments(A "HELPER" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINKS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  if(NOT A_HELPER AND name MATCHES "^bench_")
    set_property(GLOBAL APPEND PROPERTY CALPENO_BENCHMARKS ${name})
  endif()
endfunction()

# The libraries as unity builds: CALPENO_UNITY_LIBRARIES_BATCH of a library's
# files to a compiled unit, so that the headers they share (ACE, the ORB's,
# Xerces, the standard library's) are read once per unit; most of a library
# file's compile time is reading them. Off by default, so that changing one
# file recompiles that file alone; ./build.sh turns it on for the tree's own
# builds and the installed package (CI's among them), and leaves it off for
# the sanitizer builds. File-local names (anonymous namespaces, statics, macros) must
# then differ between the files of a library; a file that cannot share a unit
# is listed in CALPENO_LIBRARY_FILES_APART. Files with options or definitions
# of their own (-O3 loops, the generated ORB code, the durability seam's
# readers) compile on their own anyway.
option(CALPENO_UNITY_LIBRARIES "Compile each library's files a few to a unit" OFF)
set(CALPENO_UNITY_LIBRARIES_BATCH 8 CACHE STRING "Library files per unit of a library's unity build")
# Library files compiled on their own when the libraries are unity builds,
# paths from the tree's root; a path ending in / keeps every file below it
# apart. Each defines a file-local name that another file of its library also
# defines (the REST toolkit's resources each have their own ClassType()), reads
# X11's headers (their macros None, Status, Bool reach the files after them),
# or holds a class whose member's type is file-local.
set(CALPENO_LIBRARY_FILES_APART
  addons/extapi/DelegateAction.cpp
  addons/fbroker/Internals/BrokerFileOperations.cpp
  addons/vipui/ExceptionCheck.cpp
  basekit/Base/Times/BTime.cpp
  basekit/iostreams/OutputZMemStream.cpp
  dicomkit/Part10Files.cpp
  platform/src/Displays.cpp
  platform/src/HttpClientSetup.cpp
  platform/src/LocalCall.cpp
  platform/src/LocalObjects.cpp
  restclients/DevivOroradezuToolkit/
  serveraccess/TavioServerAccess/SACoeffProvider.cpp
  serveraccess/TavioServerAccess/SAStudyTransport.cpp
  serveraccess/TavioServerAccess/ServerAccess.cpp
  serveraccess/TavioServerAccess/ServerAccessSession.cpp
  soloframe/CoeffEngine/ResponseBlockCoders.cpp
  soloframe/CoeffEngine/SAVexelonPixelInterface.cpp
  soloframe/CoeffEngine/SAZoomLevelView.cpp
  vexelon/StudyDoc/PatientAlias.cpp
  vexelon/Transform/CodecMgr/DynamicDecodeMgr.cpp
  vrx/webclnt/HTTPResponse.cpp
  vrx/webclnt/WinHttpHttpMedia.cpp)

# Seconds a test may run before ctest fails it, so a hang fails fast. A
# library asks for more (TEST_TIMEOUT) only with a reason beside it.
set(CALPENO_TEST_TIMEOUT 180 CACHE STRING "Default ctest time-out of every test, in seconds")

# The test programs are unity builds (see calpeno_tests), CALPENO_UNITY_TESTS_BATCH
# test files to a compiled unit.
option(CALPENO_UNITY_TESTS "Compile each test program's files a few to a unit" ON)
set(CALPENO_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per unit of a test program's unity build")

# Test files compiled on their own, outside the units: each defines a file-local
# name (a helper, a constant, a fixture's type) that another test file of its
# program also defines, or opens a namespace at file scope that would reach the
# files after it in a unit. Paths from the tree's root.
set(CALPENO_TESTS_APART
  addons/fbroker/tests/FolderLayoutTest.cpp
  basekit/tests/OSNetworkTest.cpp
  basekit/tests/SmartPtrTest.cpp
  ifacestubs/testing/ExportQueryServants.cpp
  ifacestubs/testing/WorkFlowServant.cpp
  ifacestubs/tests/ExportQueryCallTest.cpp
  ifacestubs/tests/MessageSizeTest.cpp
  ifacestubs/tests/WorkFlowCallTest.cpp
  installer/tests/PackageServiceTest.cpp
  installer/tests/PluginManagerTest.cpp
  installer/tests/SignedManifestTest.cpp
  memory/memutil/tests/ForkedChildTest.cpp
  platform/tests/RegistryWatchTest.cpp
  restclients/DevivOroradezuToolkit/tests/StudyAuthorityAccessorTest.cpp
  restclients/DevivOroradezuToolkit/tests/StudyDocumentResourcesTest.cpp
  restclients/DevivOroradezuToolkit/tests/StudyInformationResourcesTest.cpp
  restclients/JobServiceToolkit/tests/JobServiceToolkitTest.cpp
  restclients/JobServiceToolkit/tests/QueryCriteriaTest.cpp
  serveraccess/TavioServerAccess/tests/ServerAccessViewersTest.cpp
  serveraccess/TavioServerAccess/tests/TVSADataAdaptorTest.cpp
  soloframe/tests/ZoomLevelViewTest.cpp
  vexelon/tests/Codec/WaveletPlaneTest.cpp
  vexelon/tests/Pixels/InverterFullRoadTest.cpp
  vexelon/tests/Pixels/JPGDecoderTest.cpp
  vexelon/tests/Pixels/ModalityProcessorsTest.cpp
  vexelon/tests/Pixels/YbrToRgbTest.cpp
  vexelon/tests/StudyDoc/AncillaryComponentTest.cpp
  vexelon/tests/StudyDoc/StudyDocWriterFileTest.cpp
  vexelon/tests/StudyDoc/StudyDocWriterTest.cpp
  vexelon/tests/StudyDoc/XmlStudyDocWriterTest.cpp
  vexelon/tests/StudyDoc/XmlStudyTest.cpp
  vrx/Vrxlib/tests/CatalogueTest.cpp
  vrx/Vrxlib/tests/VrxMessageTest.cpp
  vrx/webclnt/tests/HttpTransportTest.cpp
  vrx/webclnt/tests/PersistentConnectionTest.cpp
  vrx/webclnt/tests/TlsTest.cpp
  xml/tests/SOSXmlFormTest.cpp
  xml/tests/XmlBuilderTest.cpp
  xml/tests/XmlHardDeleteInfoTest.cpp)

# calpeno_tests(<library> DIR <tests folder> [LINKS ...] [TIMEOUT <s>] [ONE_PROCESS]): the
# library's GoogleTest binary. Its main (platform/testing/TestMain.cpp, target
# calpeno_test_main) gives every test process its own registry root and runtime
# folders. Each test is a ctest entry of its own process, unless ONE_PROCESS: a
# suite whose tests share nothing that outlives a test (no process-wide state,
# no fixed names) runs as one entry, its binary run once, which spares a process
# start per test.
function(calpeno_tests lib)
  cmake_parse_arguments(A "ONE_PROCESS" "DIR;TIMEOUT" "LINKS" ${ARGN})
  if(NOT CALPENO_BUILD_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT ${CALPENO_TEST_TIMEOUT})
  endif()
  # A sanitizer build does the same work several times slower (the codec's
  # whole-image tests took three minutes under ThreadSanitizer on a loaded
  # machine): its time-outs are three times as long, still bounded.
  if(CALPENO_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  set(t ${lib}_tests)
  add_executable(${t} ${tsrcs})
  target_link_libraries(${t} PRIVATE ${lib} ${A_LINKS} calpeno_test_main GTest::gmock Threads::Threads)
  # Line tables are enough for a test program's backtraces and stepping; the
  # full debug information of its templates took a quarter of its compile time.
  # -O1: a test program times nothing (the speed figures live in bench/), and
  # its own code, mostly GoogleTest's and gMock's templates, compiles in about
  # two thirds of the time it takes at -O2; the libraries it tests keep the
  # build type's optimisation.
  target_compile_options(${t} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-g1;-O1>)
  # Unity build: the test files of a program compiled a few to a unit, so that
  # GoogleTest's, gMock's and the library's headers are read once per unit, not
  # once per file. File-local names (anonymous namespaces, statics) must then
  # differ between the test files of a program. A TEST_F whose fixture lives in
  # an anonymous namespace derives a class of external linkage from it; in a
  # unit made of several files GCC warns about that (-Wsubobject-linkage) even
  # though the unit is the only place both are seen.
  if(CALPENO_UNITY_TESTS)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${CALPENO_UNITY_TESTS_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  target_compile_definitions(${t} PRIVATE CALPENO_DURABILITY_SEAM=1
    CALPENO_TEST_DATA_DIR="${A_DIR}/data"
    CALPENO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(A_ONE_PROCESS)
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES TIMEOUT ${A_TIMEOUT})
  else()
    gtest_discover_tests(${t} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()

# calpeno_heavy_tests(<test program> TESTS <names>... [PROCESSORS <n>]
# [TIMEOUT <s>]): the tests of a program's suite that keep several processors
# busy for tens of seconds (a send of hundreds of megabytes, thousands of
# rounds of another account's writer, a sweep of every quality): ctest
# reserves PROCESSORS of its -j slots for each (4 unless given; a ctest with
# fewer slots runs the test alone), so that the heaviest never run beside each
# other on a busy machine, and gives each TIMEOUT seconds (600 unless given).
# Called after the program's calpeno_tests (its tests exist once discovered).
function(calpeno_heavy_tests program)
  cmake_parse_arguments(A "" "PROCESSORS;TIMEOUT" "TESTS" ${ARGN})
  if(NOT CALPENO_BUILD_TESTS OR NOT TARGET ${program})
    return()
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 4)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}_heavy.cmake)
  set(text "")
  foreach(test IN LISTS A_TESTS)
    string(APPEND text "set_tests_properties(\"${test}\" PROPERTIES PROCESSORS ${A_PROCESSORS} TIMEOUT ${A_TIMEOUT} LABELS heavy)\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Every target defined in `dir` and the folders below it.
function(_calpeno_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _calpeno_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A target's source files as absolute paths; generator expressions left out.
function(_calpeno_target_files target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(base ${target} SOURCE_DIR)
  set(files "")
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${base}/${src}")
    endif()
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND files ${src})
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The source files of a target under the source root, relative to it and
# comma-separated; generated files are left out.
function(_calpeno_source_list target out)
  _calpeno_target_files(${target} sources)
  set(files "")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT rel MATCHES "^\\.\\./" AND NOT src MATCHES "^${PROJECT_BINARY_DIR}/")
      list(APPEND files ${rel})
    endif()
  endforeach()
  list(JOIN files "," files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The files of the tree (sources and headers, build folders left out) that
# read platform/DurabilitySeam.h, directly or through other headers of the
# tree, as absolute paths.
function(_calpeno_seam_readers out)
  set(seam ${PROJECT_SOURCE_DIR}/platform/DurabilitySeam.h)
  file(GLOB tops RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*)
  set(files "")
  foreach(top IN LISTS tops)
    if(top MATCHES "^(build|\\.)" OR NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${top}
       OR ${PROJECT_SOURCE_DIR}/${top} STREQUAL ${PROJECT_BINARY_DIR})
      continue()
    endif()
    file(GLOB_RECURSE more ${PROJECT_SOURCE_DIR}/${top}/*.h ${PROJECT_SOURCE_DIR}/${top}/*.hh
         ${PROJECT_SOURCE_DIR}/${top}/*.hpp ${PROJECT_SOURCE_DIR}/${top}/*.inl
         ${PROJECT_SOURCE_DIR}/${top}/*.cpp ${PROJECT_SOURCE_DIR}/${top}/*.c)
    list(APPEND files ${more})
  endforeach()
  # Who includes whom, reversed: _inc_<header> lists the files that include it.
  # An include is looked up beside the file first, then from the tree's root.
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(fdir ${f} DIRECTORY)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(inc ${CMAKE_MATCH_1})
      if(EXISTS ${fdir}/${inc})
        get_filename_component(inc ${fdir}/${inc} ABSOLUTE)
      else()
        set(inc ${PROJECT_SOURCE_DIR}/${inc})
      endif()
      list(APPEND _inc_${inc} ${f})
    endforeach()
  endforeach()
  set(found ${seam})
  set(todo ${seam})
  while(todo)
    list(POP_FRONT todo h)
    foreach(f IN LISTS _inc_${h})
      if(NOT f IN_LIST found)
        list(APPEND found ${f})
        list(APPEND todo ${f})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# calpeno_finish_libraries(): called once after every folder is added. Writes
# the manifest of the targets that the layering check reads (the libraries
# with their folders, links and sources; test binaries, programs, modules,
# fuzz targets and benchmarks with their links and sources), registers that
# check, and the exported package (CalpenoConfig.cmake) with a test that
# builds a small consumer project against the installed tree.
function(calpeno_finish_libraries)
  get_property(libs GLOBAL PROPERTY CALPENO_LIBRARIES)
  _calpeno_targets_below(${PROJECT_SOURCE_DIR} everything)
  set(others "")
  foreach(t IN LISTS everything)
    get_target_property(type ${t} TYPE)
    if(NOT t IN_LIST libs AND type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|STATIC_LIBRARY|SHARED_LIBRARY)$")
      list(APPEND others ${t})
    endif()
  endforeach()
  set(manifest "")
  foreach(t IN LISTS libs others)
    get_target_property(links ${t} LINK_LIBRARIES)
    set(ours "")
    foreach(l IN LISTS links)
      string(REGEX REPLACE "^Calpeno::" "" l "${l}")
      if(l IN_LIST libs OR l IN_LIST others)
        list(APPEND ours ${l})
      endif()
    endforeach()
    list(JOIN ours "," ours)
    _calpeno_source_list(${t} files)
    if(t IN_LIST libs)
      get_target_property(dir ${t} CALPENO_DIR)
    else()
      set(dir "")
    endif()
    string(APPEND manifest "${t}\t${dir}\t${ours}\t${files}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/calpeno-libraries.tsv "${manifest}")
  get_property(benchmarks GLOBAL PROPERTY CALPENO_BENCHMARKS)
  if(benchmarks)
    list(JOIN benchmarks "\n" benchmarks)
    file(WRITE ${PROJECT_BINARY_DIR}/bench/programs "${benchmarks}\n")
  endif()

  # Every shared object the tree makes (libraries, modules, the test and
  # benchmark modules, the example's reader) links with -z defs, whichever
  # command made it.
  foreach(t IN LISTS everything)
    get_target_property(type ${t} TYPE)
    get_target_property(options ${t} LINK_OPTIONS)
    if(type MATCHES "^(MODULE_LIBRARY|SHARED_LIBRARY)$" AND NOT "-Wl,-z,defs" IN_LIST options)
      calpeno_link_no_undefined(${t})
    endif()
  endforeach()

  # The crash seam of durable writes (platform/DurabilitySeam.h) exists only in
  # builds that carry the test suites. It is defined for the sources that read
  # its header (and for every test program), not for the whole platform
  # library's users: every other object then has the same command line as in
  # a build without tests, and the package test's install build
  # (ConsumerTest.cmake) finds it in the compiler cache by its command line
  # (a direct hit), without running the preprocessor on it first.
  # A test program carries the define already, on all its files: a define of
  # a file's own would also keep that file out of the program's unity build.
  if(CALPENO_BUILD_TESTS OR CALPENO_UNITY_LIBRARIES)
    _calpeno_seam_readers(readers)
  endif()
  if(CALPENO_BUILD_TESTS)
    foreach(t IN LISTS everything)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(defs ${t} COMPILE_DEFINITIONS)
      if("CALPENO_DURABILITY_SEAM=1" IN_LIST defs)
        continue()
      endif()
      _calpeno_target_files(${t} sources)
      foreach(src IN LISTS sources)
        if(src IN_LIST readers)
          set_property(SOURCE ${src} TARGET_DIRECTORY ${t} APPEND PROPERTY
            COMPILE_DEFINITIONS CALPENO_DURABILITY_SEAM=1)
        endif()
      endforeach()
    endforeach()
  endif()

  # The files kept out of their target's units: the test files of
  # CALPENO_TESTS_APART, the library files of CALPENO_LIBRARY_FILES_APART, and
  # the durability seam's readers, which carry the seam's definition only in a
  # build with tests: kept apart in every build, they leave a library's units
  # the same with tests and without, so that the package test's install build
  # finds them in the compiler cache too.
  foreach(t IN LISTS everything)
    get_target_property(unity ${t} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    _calpeno_target_files(${t} sources)
    foreach(src IN LISTS sources)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      set(apart OFF)
      if(t IN_LIST libs)
        foreach(entry IN LISTS CALPENO_LIBRARY_FILES_APART)
          string(LENGTH "${entry}" n)
          string(SUBSTRING "${rel}" 0 ${n} head)
          if(rel STREQUAL entry OR (entry MATCHES "/$" AND head STREQUAL entry))
            set(apart ON)
          endif()
        endforeach()
      endif()
      if(rel IN_LIST CALPENO_TESTS_APART OR apart OR (t IN_LIST libs AND src IN_LIST readers))
        set_property(SOURCE ${src} TARGET_DIRECTORY ${t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()

  install(EXPORT CalpenoTargets NAMESPACE Calpeno:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Calpeno)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CalpenoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/CalpenoConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Calpeno)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/CalpenoConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/CalpenoConfig.cmake ${PROJECT_BINARY_DIR}/CalpenoConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Calpeno)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/Dependencies.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Calpeno RENAME CalpenoDependencies.cmake)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/generated/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} OPTIONAL
    FILES_MATCHING PATTERN "*.h" PATTERN "*.hh" PATTERN "*.hpp")

  if(CALPENO_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME Layering.IncludesFollowLinks
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_layering.py
              ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/calpeno-libraries.tsv)
    add_test(NAME Layering.APlantedUpwardIncludeFails
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_layering.py --self-test)
    # The README names only build.sh modes, files, folders, variables and
    # names that exist.
    add_test(NAME Readme.NamesOnlyWhatExists
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_readme.py ${PROJECT_SOURCE_DIR})
    add_test(NAME Readme.APlantedMissFails
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_readme.py --self-test)
    set_tests_properties(Readme.NamesOnlyWhatExists Readme.APlantedMissFails PROPERTIES TIMEOUT 300)
    # The package as a user installs and consumes it, one step a test so
    # that each has its own limit on a busy machine (cmake/ConsumerTest.cmake
    # says what each step does): the install first (the fixture the others
    # need), the consumer project (which builds the DICOM store example the
    # store step runs), the viewer's road, the store example, then the clean-up.
    set(packageSteps
      install Package.InstallsTheBuiltLibraries
      consumer Package.ConsumerProjectBuildsAgainstTheInstalledTree
      road Package.ViewerRoadBuildsAndRunsFromTheInstalledTree
      store Package.DicomStoreExampleServesStorescuAndReachesStorescp
      clean Package.ScratchFoldersRemoved)
    # A sanitizer build's consumer is built with its sanitizer, as the
    # libraries it links were.
    set(consumerFlags "${CMAKE_CXX_FLAGS}")
    set(consumerCFlags "${CMAKE_C_FLAGS}")
    if(CALPENO_SANITIZE STREQUAL "address")
      string(APPEND consumerFlags " -fsanitize=address,undefined")
      string(APPEND consumerCFlags " -fsanitize=address,undefined")
    elseif(CALPENO_SANITIZE STREQUAL "thread")
      string(APPEND consumerFlags " -fsanitize=thread")
      string(APPEND consumerCFlags " -fsanitize=thread")
    endif()
    set(packageStepTests "")
    while(packageSteps)
      list(POP_FRONT packageSteps step name)
      add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} -DSTEP=${step} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                -DGENERATOR=${CMAKE_GENERATOR} "-DBUILD_TYPE=${CMAKE_BUILD_TYPE}"
                "-DC_COMPILER=${CMAKE_C_COMPILER}" "-DCXX_COMPILER=${CMAKE_CXX_COMPILER}"
                "-DC_FLAGS=${consumerCFlags}" "-DCXX_FLAGS=${consumerFlags}"
                -P ${PROJECT_SOURCE_DIR}/cmake/ConsumerTest.cmake)
      list(APPEND packageStepTests ${name})
    endwhile()
    set_tests_properties(Package.InstallsTheBuiltLibraries PROPERTIES FIXTURES_SETUP CalpenoPackage)
    set_tests_properties(Package.ConsumerProjectBuildsAgainstTheInstalledTree PROPERTIES
      FIXTURES_REQUIRED CalpenoPackage FIXTURES_SETUP CalpenoPackageConsumer)
    set_tests_properties(Package.ViewerRoadBuildsAndRunsFromTheInstalledTree PROPERTIES
      FIXTURES_REQUIRED CalpenoPackage)
    set_tests_properties(Package.DicomStoreExampleServesStorescuAndReachesStorescp PROPERTIES
      FIXTURES_REQUIRED "CalpenoPackage;CalpenoPackageConsumer")
    set_tests_properties(Package.ScratchFoldersRemoved PROPERTIES
      FIXTURES_CLEANUP "CalpenoPackage;CalpenoPackageConsumer")
    # A record of the exported interface belongs to one SONAME: the check
    # and the record step held to that on a small library of their own.
    add_test(NAME Abi.ARecordBelongsToOneSoname
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_abi.py --self-test)
    set_tests_properties(Abi.ARecordBelongsToOneSoname PROPERTIES TIMEOUT 300)
    add_test(NAME SourceScan.LinuxFactsOnlyInPlatform
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_linux_facts.py ${PROJECT_SOURCE_DIR})
    add_test(NAME SourceScan.APlantedSelectOrProcReadFails
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_linux_facts.py --self-test)
    # The tree's scans take about a second alone, 12 to 23 s on 6 cores at
    # load 55: the tests' limit, not a tighter one.
    set_tests_properties(Layering.IncludesFollowLinks Layering.APlantedUpwardIncludeFails
      SourceScan.LinuxFactsOnlyInPlatform SourceScan.APlantedSelectOrProcReadFails
      PROPERTIES TIMEOUT ${CALPENO_TEST_TIMEOUT})
    # The install copies the built tree (19 s); the steps after it build
    # small projects against it and run DCMTK's peers beside them: 22 s
    # (consumer), 45 s (road) and 7 to 57 s (store) at load 15 to 30 on 8
    # cores, 80 to 129 s at load 55 on 6.
    set_tests_properties(${packageStepTests} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

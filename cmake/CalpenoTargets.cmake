# calpeno_library(<name> DIR <folder> [LINKS ...] [PRIVATE_LINKS ...] [EXCLUDE <regex>...])
#
# One shared library per deliverable. Sources are every .cpp/.c below DIR except
# tests/, bench/ and fuzz/, so adding a class means adding its files, nothing else.
# Headers are reached from the project root: #include "basekit/Base/SmartPtr.h".
# When DIR/tests holds .cpp files they become one GoogleTest binary <name>_tests.
function(calpeno_library name)
  cmake_parse_arguments(A "" "DIR;TEST_TIMEOUT" "LINKS;PRIVATE_LINKS;EXCLUDE;TEST_LINKS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|testing|bench|fuzz)/")
  foreach(rx IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    message(STATUS "${name}: no sources yet")
    return()
  endif()
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_LINKS} PRIVATE ${A_PRIVATE_LINKS})
  calpeno_tests(${name} DIR ${A_DIR}/tests LINKS ${A_TEST_LINKS} TIMEOUT ${A_TEST_TIMEOUT})
endfunction()

# Seconds a test may run before ctest fails it, so a hang fails fast. A
# library asks for more (TEST_TIMEOUT) only with a reason beside it.
set(CALPENO_TEST_TIMEOUT 180 CACHE STRING "Default ctest time-out of every test, in seconds")

# calpeno_tests(<library> DIR <tests folder> [LINKS ...] [TIMEOUT <s>]): the library's
# GoogleTest binary. Its main (platform/testing/TestMain.cpp, target calpeno_test_main)
# gives every test process its own registry root and runtime folders.
function(calpeno_tests lib)
  cmake_parse_arguments(A "" "DIR;TIMEOUT" "LINKS" ${ARGN})
  if(NOT CALPENO_BUILD_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT ${CALPENO_TEST_TIMEOUT})
  endif()
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  set(t ${lib}_tests)
  add_executable(${t} ${tsrcs})
  target_link_libraries(${t} PRIVATE ${lib} ${A_LINKS} calpeno_test_main GTest::gmock Threads::Threads)
  target_compile_definitions(${t} PRIVATE
    CALPENO_TEST_DATA_DIR="${A_DIR}/data"
    CALPENO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  gtest_discover_tests(${t} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

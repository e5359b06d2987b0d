# GoogleTest: the system package natively; built from the Debian sources when
# cross-compiling, where no prebuilt library for the target exists.
if(CMAKE_CROSSCOMPILING)
  set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Its settings for the win32 threads model (see the header there).
  foreach(t gtest gtest_main)
    target_include_directories(${t} BEFORE PUBLIC ${CMAKE_CURRENT_LIST_DIR}/gtest-win32)
  endforeach()
  set(GTEST_MAIN_TARGETS gtest gtest_main)
else()
  find_package(GTest REQUIRED)
  set(GTEST_MAIN_TARGETS GTest::gtest GTest::gtest_main)
endif()

# Every test's CTest limit is stated beside it, in seconds, near its run
# time at load with room to spare, so that a hang fails in about that time
# and names itself rather than waiting out one long limit for all. The
# sanitizer builds run several times slower: their presets scale every limit
# by LAUNCHER_TEST_TIMEOUT_SCALE.
set(LAUNCHER_TEST_TIMEOUT_SCALE 1 CACHE STRING
  "Factor (a whole number) of every test's time limit, for builds that run slower")

# Gives test `name` the limit `native` seconds, or under Wine `windows` when
# one is given, scaled as above; a real CTest TIMEOUT property of the test.
# The limit is its COST as well: where CTest has no times of its own yet (a
# fresh build), it starts the tests that take longest first, so that tests
# run beside each other do not end on one long test started last.
function(launcher_test_limit name native windows)
  if(NOT native)
    message(FATAL_ERROR "test ${name}: no TIMEOUT given")
  endif()
  set(limit ${native})
  if(WIN32 AND windows)
    set(limit ${windows})
  endif()
  math(EXPR limit "${limit} * ${LAUNCHER_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} COST ${limit})
endfunction()

# Lists test `name` for the Windows tests archive (cmake/tests-archive.cmake):
# the program it runs and the GoogleTest filter it runs it with, if any.
function(launcher_test_listed name program filter)
  set_property(GLOBAL APPEND PROPERTY LAUNCHER_TEST_PROGRAMS ${name})
  set_property(GLOBAL PROPERTY LAUNCHER_TEST_${name}_PROGRAM ${program})
  set_property(GLOBAL PROPERTY LAUNCHER_TEST_${name}_FILTER "${filter}")
endfunction()

# One test program per unit; each becomes one CTest test, run through the
# cross-compiling emulator (Wine) for the Windows build. TIMEOUT is its limit
# (natively, and under Wine where WINDOWS_TIMEOUT gives none of its own);
# FILTER, when given, the GoogleTest filter of the tests that it runs (the
# rest going to a launcher_test_part of it).
function(launcher_test name)
  cmake_parse_arguments(T "" "TIMEOUT;WINDOWS_TIMEOUT;FILTER" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${GTEST_MAIN_TARGETS})
  set(filter)
  if(T_FILTER)
    set(filter --gtest_filter=${T_FILTER})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no ${filter})
  launcher_test_limit(${name} "${T_TIMEOUT}" "${T_WINDOWS_TIMEOUT}")
  launcher_test_listed(${name} ${name} "${T_FILTER}")
endfunction()

# A part of the program PROGRAM run as a CTest test of its own: the tests
# that FILTER selects, with a limit of their own (as launcher_test's), so
# that no test program runs for minutes.
function(launcher_test_part name)
  cmake_parse_arguments(T "" "PROGRAM;FILTER;TIMEOUT;WINDOWS_TIMEOUT" "" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_PROGRAM} --gtest_color=no --gtest_filter=${T_FILTER})
  launcher_test_limit(${name} "${T_TIMEOUT}" "${T_WINDOWS_TIMEOUT}")
  launcher_test_listed(${name} ${T_PROGRAM} "${T_FILTER}")
endfunction()

# Byte encodings and argument reading shared by the tests and the helper
# programs they start.
add_library(testbytes STATIC src/testing/bytes.cpp src/testing/${PLATFORM}/sysargs.cpp)
target_include_directories(testbytes PUBLIC src/testing)
if(WIN32)
  target_link_libraries(testbytes PUBLIC shell32)
endif()

# Shared test helpers (temporary directories, running built programs, an
# installation of the launcher).
add_library(testsupport STATIC src/testing/testing.cpp src/testing/${PLATFORM}/testing.cpp
  src/testing/installation.cpp)
if(WIN32)
  target_sources(testsupport PRIVATE src/testing/windows/processes.cpp)
endif()
target_include_directories(testsupport PUBLIC src/testing)
target_link_libraries(testsupport PUBLIC platform testbytes ${GTEST_MAIN_TARGETS})
target_compile_definitions(testsupport PUBLIC
  EXE_SUFFIX="${CMAKE_EXECUTABLE_SUFFIX}")

include(${CMAKE_SOURCE_DIR}/src/testing/programs/programs.cmake)
# Fault injection, and the launcher's build with it.
include(${CMAKE_SOURCE_DIR}/src/testing/faults.cmake)

# Each folder's tests, and those of the platform's own folders.
file(GLOB TEST_CMAKE_FILES ${CMAKE_SOURCE_DIR}/src/*/tests*.cmake ${CMAKE_SOURCE_DIR}/src/*/*/tests*.cmake)
list(FILTER TEST_CMAKE_FILES EXCLUDE REGEX "/(posix|windows)/")
file(GLOB PLATFORM_TEST_CMAKE_FILES ${CMAKE_SOURCE_DIR}/src/*/${PLATFORM}/tests*.cmake)
foreach(f IN LISTS TEST_CMAKE_FILES PLATFORM_TEST_CMAKE_FILES)
  include(${f})
endforeach()

# The Windows tests archive (release.cmake): once every target of the tree
# is defined, the list of test programs with CTest's own limits for the
# runner, and every program of the build beside them, as the tests find
# what they start beside themselves.
if(WIN32)
  include(${CMAKE_SOURCE_DIR}/cmake/tests-archive.cmake)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL launcher_tests_archive)
endif()

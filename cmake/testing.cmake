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

# One test program per unit; each becomes one CTest test, run through the
# cross-compiling emulator (Wine) for the Windows build.
function(launcher_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${GTEST_MAIN_TARGETS})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  set_property(GLOBAL APPEND PROPERTY LAUNCHER_TEST_PROGRAMS ${name})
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

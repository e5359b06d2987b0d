# Fault injection for tests (faults.h): the injector, which test programs
# link to make their own calls fail, and the launcher built with it
# (launcher_faults). Nothing of this is linked into the shipped launcher.

if(WIN32)
  # Patches the executable's import address table at start-up; main is
  # wrapped at link time as the moment from which calls are counted.
  add_library(faults OBJECT ${CMAKE_CURRENT_LIST_DIR}/faults_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/faults.cpp)
  target_link_options(faults INTERFACE -Wl,--wrap=main)
else()
  # The allocation functions, sigprocmask (the new child's first call), vfork
  # as the moment the child starts and main as the moment from which calls
  # are counted are wrapped at link time; the system calls proper are failed
  # from outside with strace.
  add_library(faults OBJECT ${CMAKE_CURRENT_LIST_DIR}/faults_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/faults.cpp)
  target_link_options(faults INTERFACE
    -Wl,--wrap=main,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=sigprocmask,--wrap=vfork)
endif()
target_include_directories(faults PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# The launcher as it ships, its calls open to the faults that TEST_FAULTS
# names. An OBJECT library, so that the injector, which nothing refers to,
# is linked in all the same.
add_executable(launcher_faults ${CMAKE_SOURCE_DIR}/src/launcher/main.cpp)
target_link_libraries(launcher_faults PRIVATE platform zncommand faults)
if(WIN32)
  # The same manifest and version resource as the launcher's.
  target_sources(launcher_faults PRIVATE ${CMAKE_BINARY_DIR}/launcher.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/launcher.rc PROPERTIES
    OBJECT_DEPENDS ${LAUNCHER_MANIFEST})
elseif(LAUNCHER_STATIC AND LAUNCHER_HAVE_STATIC_PIE)
  # Linked as the launcher is, so that its calls are the launcher's.
  set_target_properties(launcher_faults faults PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_options(launcher_faults PRIVATE -static-pie)
endif()

# The shipped launcher carries nothing of the injector.
if(WIN32)
  set(LAUNCHER_SYMBOLS $<TARGET_FILE:launcher>.debug)
else()
  set(LAUNCHER_SYMBOLS $<TARGET_FILE:launcher>)
endif()
add_test(NAME launcher_without_faults_test
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DSHIPPED=${LAUNCHER_SYMBOLS}
    -DWITH=$<TARGET_FILE:launcher_faults> -P ${CMAKE_CURRENT_LIST_DIR}/faults_absent.cmake)
launcher_test_limit(launcher_without_faults_test 30 "")  # at load: under 0.3 s

if(WIN32)
  # The injector's own tests: counting, failing and holding calls in this
  # process, and the protocol of the environment in the launcher's test build.
  launcher_test(faults_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows/faults_test.cpp
    LIBS faults testsupport
    TIMEOUT 60)  # at load under Wine: 13-22 s
  add_dependencies(faults_test launcher_faults reporting_worker)
endif()

# The child-process facility, exercised through a helper child of its own.
launcher_test(subprocess_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subprocess_test.cpp
  LIBS platform testsupport
  TIMEOUT 30 WINDOWS_TIMEOUT 90)  # at load: 4.3 s; under Wine 22-35 s
add_dependencies(subprocess_test scripted_child)
if(WIN32)
  # The drain thread's start made to fail by the fault injector.
  target_link_libraries(subprocess_test PRIVATE faults)
endif()

# The facility at the system's limits of working directory and command line.
launcher_test(subprocess_limits_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subprocess_limits_test.cpp
  LIBS platform testsupport
  TIMEOUT 30)  # at load: under 1 s, under Wine too
add_dependencies(subprocess_limits_test scripted_child)


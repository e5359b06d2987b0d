# End-to-end tests of the built launcher: each test lays out a temporary
# installation with copies of the launcher and of the reporting worker, starts
# the launcher and checks its log, its exit status and what the worker received.
launcher_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp LIBS testsupport)
add_dependencies(launcher_test launcher reporting_worker)
if(NOT WIN32)
  # The launcher in hostile surroundings: odd inherited process state and
  # failing system calls (injected with strace where it is installed).
  launcher_test(launcher_hostile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_hostile_test.cpp LIBS testsupport)
  add_dependencies(launcher_hostile_test launcher reporting_worker)
  if(TARGET launcher_faults)
    add_dependencies(launcher_hostile_test launcher_faults)
  endif()
endif()
# The launcher short of memory at every allocation of a run, through its
# test build whose allocations fail as the environment says.
if(TARGET launcher_faults)
  launcher_test(launcher_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_memory_test.cpp
    LIBS testsupport)
  add_dependencies(launcher_memory_test launcher_faults reporting_worker)
endif()

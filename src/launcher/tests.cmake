# End-to-end tests of the built launcher: each test lays out a temporary
# installation with copies of the launcher and of the reporting worker, starts
# the launcher and checks its log, its exit status and what the worker received.
launcher_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp LIBS testsupport)
add_dependencies(launcher_test launcher reporting_worker)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The detached launcher's worker under Wine with a display, where a console
  # made for a program gets a window unless the start says otherwise: a
  # virtual X server and a Wine prefix and server of this test's own (the
  # other tests run without a display). Fails where Xvfb is missing. On
  # Windows the same case runs in launcher_test as it is.
  add_test(NAME launcher_window_test
    COMMAND ${CMAKE_SOURCE_DIR}/tools/wine.sh display $<TARGET_FILE:launcher_test> --gtest_color=no
      --gtest_filter=LauncherRunTest.WorkerOfALauncherWithoutAConsoleOpensNoConsoleWindow)
  set_tests_properties(launcher_window_test PROPERTIES TIMEOUT 120
    ENVIRONMENT TEST_CONSOLE_WINDOWS=1)
endif()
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

# End-to-end tests of the built launcher: each test lays out a temporary
# installation with copies of the launcher and of the reporting worker, starts
# the launcher and checks its log, its exit status and what the worker received.
launcher_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp LIBS testsupport
  TIMEOUT 30 WINDOWS_TIMEOUT 90)  # at load: 5 s; under Wine 20-31 s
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
  launcher_test(launcher_hostile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_hostile_test.cpp LIBS testsupport
    TIMEOUT 60)  # at load: 11 s
  add_dependencies(launcher_hostile_test launcher reporting_worker)
  if(TARGET launcher_faults)
    add_dependencies(launcher_hostile_test launcher_faults)
  endif()
endif()
# The launcher short of memory at every allocation of a run, through its
# test build whose allocations fail as the environment says. The sweep of a
# worker that succeeds runs as a part of its own: the whole program takes
# three minutes under Wine at load.
if(TARGET launcher_faults)
  launcher_test(launcher_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_memory_test.cpp
    LIBS testsupport FILTER -*/ExitCode0
    TIMEOUT 60 WINDOWS_TIMEOUT 170)  # at load: 19 s; under Wine 50 s alone, 125 s at load
  launcher_test_part(launcher_memory_sweep_test PROGRAM launcher_memory_test FILTER */ExitCode0
    TIMEOUT 60 WINDOWS_TIMEOUT 170)  # at load: 7 s; under Wine 45 s alone, 105 s at load
  add_dependencies(launcher_memory_test launcher_faults reporting_worker)
endif()

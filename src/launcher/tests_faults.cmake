# The Windows launcher when the system calls of its run fail: its test build
# with the fault injector (src/testing/faults.cmake), a table of failing
# calls, each checked for what the operator then sees.
if(TARGET launcher_faults AND WIN32)
  launcher_test(launcher_faults_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_faults_test.cpp
    LIBS testsupport
    TIMEOUT 170)  # at load under Wine: 67-120 s
  add_dependencies(launcher_faults_test launcher_faults reporting_worker scripted_child)
endif()

# The Windows launcher's stop relay where Wine hides what Windows does: its
# test build, with the injector giving the clock Windows' tick and calling
# the launcher's console handler at chosen moments.
if(TARGET launcher_faults AND WIN32)
  launcher_test(launcher_relay_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_relay_test.cpp
    LIBS testsupport
    TIMEOUT 90)  # under Wine, 8 tests at a time: 33-35 s at load
  add_dependencies(launcher_relay_test launcher_faults reporting_worker)
endif()

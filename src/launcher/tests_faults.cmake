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

# The field check's runner (runner.cpp), which the Windows tests archive
# carries beside the test programs, with its XML reader, its report, the
# processes of a program's run and its temporary folder, and its own test:
# a list of probes that pass, fail, skip, hang, only seem to pass, leave a
# process or a junction, and try a handle. Neither the test nor its probe
# is in the archive: they test the runner, not the launcher.
if(WIN32)
  add_executable(test_runner ${CMAKE_CURRENT_LIST_DIR}/runner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_report.cpp ${CMAKE_CURRENT_LIST_DIR}/runner_xml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_processes.cpp ${CMAKE_CURRENT_LIST_DIR}/runner_temp.cpp)
  set_target_properties(test_runner PROPERTIES OUTPUT_NAME test-runner)
  target_link_libraries(test_runner PRIVATE platform bcrypt shell32 version)

  add_executable(runner_probe ${CMAKE_CURRENT_LIST_DIR}/runner_probe.cpp)
  list(GET GTEST_MAIN_TARGETS 0 gtest_library)
  target_link_libraries(runner_probe PRIVATE platform ${gtest_library})

  add_executable(runner_test ${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_xml.cpp ${CMAKE_CURRENT_LIST_DIR}/runner_processes.cpp)
  target_link_libraries(runner_test PRIVATE testsupport advapi32 ${GTEST_MAIN_TARGETS})
  add_dependencies(runner_test test_runner runner_probe)
  add_test(NAME runner_test COMMAND runner_test --gtest_color=no)
  # Some twenty runs of the runner, 15 s in all under Wine 8 alone: three
  # with a probe that hangs for its limit of 3 s, two interrupted by Ctrl+C.
  set_tests_properties(runner_test PROPERTIES TIMEOUT 90)
  set_property(GLOBAL APPEND PROPERTY LAUNCHER_NOT_IN_TESTS_ARCHIVE test_runner runner_probe
    runner_test)
endif()

# The runner's XML reader and its reports, tested on both systems: they are
# standard C++. The test is not in the Windows tests archive, as it tests
# the runner, not the launcher.
launcher_test(runner_xml_test TIMEOUT 10
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_xml_test.cpp ${CMAKE_CURRENT_LIST_DIR}/runner_xml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_report.cpp)
set_property(GLOBAL APPEND PROPERTY LAUNCHER_NOT_IN_TESTS_ARCHIVE runner_xml_test)

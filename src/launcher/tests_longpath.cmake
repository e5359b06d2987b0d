# Installation directories and epochs' markers with long paths.
launcher_test(launcher_longpath_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_longpath_test.cpp LIBS testsupport
  TIMEOUT 30 WINDOWS_TIMEOUT 60)  # at load: 0.2 s; under Wine 5-10 s
add_dependencies(launcher_longpath_test launcher demo_worker reporting_worker)
if(WIN32)
  # Its test build refuses long paths as Windows does where they are not enabled.
  add_dependencies(launcher_longpath_test launcher_faults)
endif()

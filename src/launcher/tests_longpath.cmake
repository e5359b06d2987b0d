# Installation directories and epochs' markers with long paths.
launcher_test(launcher_longpath_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_longpath_test.cpp LIBS testsupport)
add_dependencies(launcher_longpath_test launcher demo_worker reporting_worker)
if(WIN32)
  # Its test build refuses long paths as Windows does where they are not enabled.
  add_dependencies(launcher_longpath_test launcher_faults)
endif()

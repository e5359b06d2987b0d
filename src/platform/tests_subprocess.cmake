# The child-process facility, exercised through a helper child of its own.
add_executable(subprocess_test_child ${CMAKE_CURRENT_LIST_DIR}/subprocess_test_child.cpp)
target_link_libraries(subprocess_test_child PRIVATE testbytes)

launcher_test(subprocess_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subprocess_test.cpp
  LIBS platform testsupport)
add_dependencies(subprocess_test subprocess_test_child)

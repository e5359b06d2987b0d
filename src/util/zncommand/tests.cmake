# The captured command; its children are the process tests' helper child.
launcher_test(zncommand_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zncommand_test.cpp
  LIBS zncommand testsupport)
add_dependencies(zncommand_test subprocess_test_child)

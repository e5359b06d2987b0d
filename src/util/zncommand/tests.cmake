# The captured command; its children are the process tests' scripted child.
launcher_test(zncommand_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zncommand_test.cpp
  LIBS zncommand testsupport
  TIMEOUT 30 WINDOWS_TIMEOUT 60)  # at load: 2 s; under Wine 4-12 s
add_dependencies(zncommand_test scripted_child)

# Many captured runs in one process, counting the descriptors (POSIX) or
# handles (Windows) left open afterwards.
launcher_test(zncommand_endurance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zncommand_endurance_test.cpp
  LIBS platform zncommand testsupport
  TIMEOUT 30 WINDOWS_TIMEOUT 170)  # at load: 1.3 s; under Wine 65-100 s
add_dependencies(zncommand_endurance_test minimal_child)

# Tests of what the Windows platform does alone.

# Batch files must never be started by the child-process facility.
launcher_test(subprocess_batch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subprocess_batch_test.cpp
  LIBS platform testsupport
  TIMEOUT 30)  # at load under Wine: 0.5 s

# The stop relay with console events in this process.
launcher_test(relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
  LIBS platform testsupport
  TIMEOUT 30)  # at load under Wine: 4 s
add_dependencies(relay_test scripted_child)

# Paths in the form that no limit on their length applies to.
launcher_test(longpath_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/longpath_test.cpp
  LIBS platform testsupport
  TIMEOUT 30)  # at load under Wine: 0.3 s

# The console that a child is started on.
launcher_test(spawn_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spawn_test.cpp
  LIBS platform testsupport
  TIMEOUT 30)  # at load under Wine: 0.6 s

# Many runs of the child-process facility in one process, counting the
# descriptors (POSIX) or handles (Windows) left open afterwards.
add_executable(endurance_child ${CMAKE_CURRENT_LIST_DIR}/endurance_child.cpp)
# What is checked is the parent; a sanitizer in the child would only add its
# start-up (about 0.1 s) to each of the thousand runs of a sanitizer build.
target_compile_options(endurance_child PRIVATE -fno-sanitize=all)
target_link_options(endurance_child PRIVATE -fno-sanitize=all)

launcher_test(subprocess_endurance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subprocess_endurance_test.cpp
  LIBS platform zncommand testsupport)
add_dependencies(subprocess_endurance_test endurance_child)

# Unit tests of the platform layer: one test program per unit, plus the small
# programs that some of them start as children.

foreach(unit error log args path fs buffer context)
  launcher_test(${unit}_test
    SOURCES ${CMAKE_SOURCE_DIR}/src/platform/${unit}_test.cpp
    LIBS platform testsupport)
endforeach()

if(WIN32)
  # The system's own splitter, to compare ours with.
  target_link_libraries(args_test PRIVATE shell32)
endif()

# Prints the arguments that CommandLineArgs gives it, one per line.
add_executable(args_probe ${CMAKE_SOURCE_DIR}/src/platform/args_probe.cpp)
target_link_libraries(args_probe PRIVATE platform)
add_dependencies(args_test args_probe)

# Writes log entries (or a fatal report) as its arguments say.
add_executable(log_probe ${CMAKE_SOURCE_DIR}/src/platform/log_probe.cpp)
target_link_libraries(log_probe PRIVATE platform)
add_dependencies(log_test log_probe)

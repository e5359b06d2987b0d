# Unit tests of the platform layer: one test program per unit.

foreach(unit error log args path fs buffer context memory outcome)
  launcher_test(${unit}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${unit}_test.cpp
    LIBS platform testsupport
    # at load: under 0.4 s each; under Wine 14 s at most (log_test)
    TIMEOUT 30 WINDOWS_TIMEOUT 60)
endforeach()

if(WIN32)
  # The system's own splitter, to compare ours with.
  target_link_libraries(args_test PRIVATE shell32)
  # The sink's writes counted, and the file functions failed, by the fault
  # injector.
  target_link_libraries(log_test PRIVATE faults)
  target_link_libraries(fs_test PRIVATE faults)
endif()

add_dependencies(args_test args_echo)
add_dependencies(log_test log_writer scripted_child)

# The launcher against odd installations and a hostile environment.
launcher_test(launcher_oddinput_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_oddinput_test.cpp LIBS testsupport)
add_dependencies(launcher_oddinput_test launcher mode_worker)

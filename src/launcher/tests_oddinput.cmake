# The launcher against odd installations and a hostile environment.
launcher_test(launcher_oddinput_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_oddinput_test.cpp LIBS testsupport
  TIMEOUT 30 WINDOWS_TIMEOUT 60)  # at load: 0.7 s; under Wine 5-11 s
add_dependencies(launcher_oddinput_test launcher mode_worker)

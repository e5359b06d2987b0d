# The launcher against odd installations and a hostile environment.
add_executable(odd_worker src/launcher/odd_worker.cpp)
launcher_test(launcher_oddinput_test SOURCES src/launcher/launcher_oddinput_test.cpp LIBS testsupport)
add_dependencies(launcher_oddinput_test launcher odd_worker)

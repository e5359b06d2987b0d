# The launcher when the world interferes: stop requests and being killed.
add_executable(stop_worker src/launcher/stop_worker.cpp)
launcher_test(launcher_stop_test SOURCES src/launcher/launcher_stop_test.cpp LIBS testsupport)
add_dependencies(launcher_stop_test launcher stop_worker)

# The launcher when the world interferes: stop requests and being killed.
launcher_test(launcher_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_stop_test.cpp LIBS testsupport
  TIMEOUT 90 WINDOWS_TIMEOUT 60)  # at load: 24 s; under Wine 6-15 s
add_dependencies(launcher_stop_test launcher stop_request_worker)
# Its test build holds the start where a test wants the request to land: on
# POSIX the new child at its first call, on Windows each step of the start.
add_dependencies(launcher_stop_test launcher_faults)

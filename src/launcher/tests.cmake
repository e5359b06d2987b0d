# End-to-end tests of the built launcher: each test lays out a temporary
# installation with copies of the launcher and of the reporting worker, starts
# the launcher and checks its log, its exit status and what the worker received.
launcher_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp LIBS testsupport)
add_dependencies(launcher_test launcher reporting_worker)

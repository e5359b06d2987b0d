# End-to-end tests of the built launcher: each test lays out a temporary
# installation with copies of the launcher and of the test worker, starts the
# launcher and checks its log, its exit status and what the worker received.
add_executable(test_worker ${CMAKE_CURRENT_LIST_DIR}/test_worker.cpp)
target_link_libraries(test_worker PRIVATE testbytes)

launcher_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp LIBS testsupport)
add_dependencies(launcher_test launcher test_worker)

# The small programs that the tests start as children or workers. None of
# them is part of the product; each test that starts one depends on it.

# Runs the list of operations given as its arguments (the process tests').
add_executable(scripted_child ${CMAKE_CURRENT_LIST_DIR}/scripted_child.cpp)
target_link_libraries(scripted_child PRIVATE testbytes)

# Writes a word to each stream and exits with the code it is given, as fast
# as a process can (the endurance tests').
add_executable(minimal_child ${CMAKE_CURRENT_LIST_DIR}/minimal_child.cpp)
# What is checked is the parent; a sanitizer in the child would only add its
# start-up (about 0.1 s) to each of the thousand runs of a sanitizer build.
target_compile_options(minimal_child PRIVATE -fno-sanitize=all)
target_link_options(minimal_child PRIVATE -fno-sanitize=all)

# Prints the arguments that CommandLineArgs gives it, one per line.
add_executable(args_echo ${CMAKE_CURRENT_LIST_DIR}/args_echo.cpp)
target_link_libraries(args_echo PRIVATE platform)

# Writes log entries (or a fatal report) as its arguments say.
add_executable(log_writer ${CMAKE_CURRENT_LIST_DIR}/log_writer.cpp)
target_link_libraries(log_writer PRIVATE platform)

# A worker that reports what it received and writes and exits as its
# environment says (the launcher's end-to-end tests').
add_executable(reporting_worker ${CMAKE_CURRENT_LIST_DIR}/reporting_worker.cpp)
target_link_libraries(reporting_worker PRIVATE testbytes)

# A worker whose first argument says what it does: succeed, fail with a
# large output, or wait to be killed (the odd-input tests').
add_executable(mode_worker ${CMAKE_CURRENT_LIST_DIR}/mode_worker.cpp)

# A worker that counts the stop requests it gets, sleeps to be killed, or
# leaves a grandchild behind, as its environment says (the stop tests').
add_executable(stop_request_worker ${CMAKE_CURRENT_LIST_DIR}/stop_request_worker.cpp)

# Batch files must never be started by the child-process facility (Windows only).
if(WIN32)
  launcher_test(subprocess_batch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/subprocess_batch_test.cpp LIBS platform testsupport)
endif()

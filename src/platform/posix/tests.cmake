# Unit tests of the POSIX platform's own units.

# The stop relay's bookkeeping, driven step by step as a run drives it.
launcher_test(relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
  LIBS platform testsupport)

# Unit tests of the POSIX platform's own units.

# The stop relay's bookkeeping, driven step by step as a run drives it.
launcher_test(relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
  LIBS platform testsupport
  TIMEOUT 30)  # at load: 3 s

# Directory listings on a file system that reports no entry types: readdir
# is wrapped at link time, so that the test can take the types away.
launcher_test(fs_untyped_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_untyped_test.cpp
  LIBS platform testsupport
  TIMEOUT 30)  # at load: under 0.1 s
target_link_options(fs_untyped_test PRIVATE -Wl,--wrap=readdir)

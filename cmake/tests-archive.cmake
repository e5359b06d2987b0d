# The contents of the Windows tests archive, the field check that operators
# run on their own machines (src/testing/runner). Called once the whole tree
# is defined, so that it sees every test's limit and every program.
#
# bin/tests.txt lists the tests that launcher_test and launcher_test_part
# made, one a line as "<limit in seconds> <name> <program>[ <filter>]", the
# limit being the test's CTest TIMEOUT and the filter the GoogleTest filter
# it runs its program with: the runner and CTest take both from one place.
function(launcher_tests_archive)
  get_property(programs GLOBAL PROPERTY LAUNCHER_TEST_PROGRAMS)
  get_property(excluded GLOBAL PROPERTY LAUNCHER_NOT_IN_TESTS_ARCHIVE)
  set(manifest "")
  foreach(name IN LISTS programs)
    if(name IN_LIST excluded)
      continue()
    endif()
    get_test_property(${name} TIMEOUT limit)
    if(NOT limit MATCHES "^[0-9]+$")
      message(FATAL_ERROR "test ${name} has no limit in whole seconds (TIMEOUT ${limit})")
    endif()
    get_property(program GLOBAL PROPERTY LAUNCHER_TEST_${name}_PROGRAM)
    get_property(filter GLOBAL PROPERTY LAUNCHER_TEST_${name}_FILTER)
    if(filter)
      string(APPEND manifest "${limit} ${name} ${program} ${filter}\n")
    else()
      string(APPEND manifest "${limit} ${name} ${program}\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/tests.txt CONTENT "${manifest}")

  # Every program of the build beside the tests: the helpers they start,
  # the injector's launcher build, the demo worker, and the launcher, whose
  # bytes are those of the main archive's (tools/release.sh checks that).
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST excluded)
      install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION bin COMPONENT tests)
    endif()
  endforeach()
  install(FILES ${CMAKE_BINARY_DIR}/bin/tests.txt DESTINATION bin COMPONENT tests)
  # The SHA-256 of the launcher that the tests were built with, as sha256sum
  # writes it, made from the launcher just installed: the runner refuses to
  # run the tests on any other.
  install(CODE [[
    set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
    file(SHA256 "${bin}/launcher.exe" sum)
    file(WRITE "${bin}/launcher.sha256" "${sum}  launcher.exe\n")
    # A file written here takes the builder's umask; the archive holds each
    # member's mode, which must not depend on it.
    file(CHMOD "${bin}/launcher.sha256" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ]] COMPONENT tests)
  install(PROGRAMS $<TARGET_FILE:test_runner> ${CMAKE_SOURCE_DIR}/src/testing/runner/run-tests.cmd
    DESTINATION . COMPONENT tests)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .
    COMPONENT tests)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION docs COMPONENT tests
    FILES_MATCHING PATTERN "*.md")
  # The launcher's notices, which hold for every program here, with
  # GoogleTest's after them.
  set(notices "")
  foreach(part windows-tests windows googletest)
    file(READ ${CMAKE_SOURCE_DIR}/notices/${part}.txt text)
    string(APPEND notices "${text}")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES-tests.txt "${notices}")
  install(FILES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES-tests.txt DESTINATION . COMPONENT tests
    RENAME THIRD-PARTY-NOTICES.txt)
endfunction()

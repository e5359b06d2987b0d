# The version the built launcher carries, read from the file as a user would
# (the version resource on Windows, the .comment text on Linux), against
# project(... VERSION).
if(WIN32)
  set(LAUNCHER_VERSION_FILES $<TARGET_FILE:launcher>)
else()
  set(LAUNCHER_VERSION_FILES "$<TARGET_FILE:launcher>;${LAUNCHER_STRIPPED_DIR}/launcher")
endif()
add_test(NAME launcher_version_test
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} "-DFILES=${LAUNCHER_VERSION_FILES}"
    -DWINDRES=${CMAKE_RC_COMPILER} -DREADELF=${CMAKE_READELF}
    -P ${CMAKE_CURRENT_LIST_DIR}/version_test.cmake)
launcher_test_limit(launcher_version_test 30 "")  # at load: under 0.1 s

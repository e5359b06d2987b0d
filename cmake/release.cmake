# Releases: the version the executables carry, builds that give the same bytes
# for the same commit wherever and whenever they run, and the archives that
# ship (CPack, through the `package` target). Included by the top-level
# CMakeLists.txt once the launcher target exists.

# The version: project(... VERSION) is its only source.
if(WIN32)
  set(LAUNCHER_VERSION_NUMERIC
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(LAUNCHER_VERSION_TEXT
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(LAUNCHER_MANIFEST ${CMAKE_BINARY_DIR}/launcher.manifest)
  configure_file(src/launcher/launcher.manifest.in launcher.manifest @ONLY)
  configure_file(src/launcher/launcher.rc.in launcher.rc @ONLY)
  # Application manifest (long paths, supported systems) and version resource.
  enable_language(RC)
  target_sources(launcher PRIVATE ${CMAKE_BINARY_DIR}/launcher.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/launcher.rc PROPERTIES
    OBJECT_DEPENDS ${LAUNCHER_MANIFEST})
else()
  target_sources(launcher PRIVATE src/launcher/version_posix.cpp)
  set_source_files_properties(src/launcher/version_posix.cpp PROPERTIES
    COMPILE_DEFINITIONS LAUNCHER_VERSION="${PROJECT_VERSION}")
endif()

# Reproducible builds. Debug information and __FILE__ name the source and
# build directories by fixed stand-ins; the build directory may lie inside the
# source directory, and of two matching maps the one given last applies.
# CMAKE_CXX_FLAGS as it stands at the end of this directory applies to every
# target in it, also those defined after this.
string(APPEND CMAKE_CXX_FLAGS
  " \"-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.\" \"-ffile-prefix-map=${CMAKE_BINARY_DIR}=build\"")
if(WIN32)
  # No link time in the PE header (the checksum then follows from the rest);
  # objcopy and strip would put the time of their own run there, unless -p
  # has them keep the header's.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--no-insert-timestamp")
  # Shipped stripped: nearly two thirds of the linked file is the debug
  # information of the static runtime libraries. It is kept beside the
  # executable in launcher.exe.debug, which a debugger finds through the
  # executable's debug link.
  add_custom_command(TARGET launcher POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -p --only-keep-debug $<TARGET_FILE:launcher> $<TARGET_FILE:launcher>.debug
    COMMAND ${CMAKE_STRIP} -p --strip-all $<TARGET_FILE:launcher>
    COMMAND ${CMAKE_OBJCOPY} -p --add-gnu-debuglink=$<TARGET_FILE_NAME:launcher>.debug $<TARGET_FILE_NAME:launcher>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:launcher>
    VERBATIM)
else()
  # Shipped stripped as well, with its debug information in launcher.debug
  # beside it; the executable in bin/ stays as linked. The version text in
  # .comment stays too (llvm-objcopy would strip it).
  set(LAUNCHER_STRIPPED_DIR ${CMAKE_BINARY_DIR}/stripped)
  add_custom_command(TARGET launcher POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${LAUNCHER_STRIPPED_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:launcher>
      ${LAUNCHER_STRIPPED_DIR}/launcher.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --keep-section=.comment
      --add-gnu-debuglink=${LAUNCHER_STRIPPED_DIR}/launcher.debug
      $<TARGET_FILE:launcher> ${LAUNCHER_STRIPPED_DIR}/launcher
    VERBATIM)
endif()

# The archives: the stripped launcher with README.md, LICENSE,
# THIRD-PARTY-NOTICES.txt (the licenses of the runtime libraries linked into
# it, notices/<system>.txt), CHANGELOG.md and docs/ in one, its debug information in
# another, and SHA256SUMS beside them, all in dist/ of the build directory.
if(WIN32)
  set(LAUNCHER_PACKAGE_OS windows)
  set(CPACK_GENERATOR ZIP)
  set(LAUNCHER_SHIPPED $<TARGET_FILE:launcher>)
else()
  set(LAUNCHER_PACKAGE_OS linux)
  set(CPACK_GENERATOR TGZ)
  set(LAUNCHER_SHIPPED ${LAUNCHER_STRIPPED_DIR}/$<TARGET_FILE_NAME:launcher>)
endif()
install(PROGRAMS ${LAUNCHER_SHIPPED} DESTINATION . COMPONENT launcher)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION . COMPONENT launcher)
# The documents README links to, so that its links hold in the archive too.
install(DIRECTORY docs/ DESTINATION docs COMPONENT launcher FILES_MATCHING PATTERN "*.md")
install(FILES notices/${LAUNCHER_PACKAGE_OS}.txt DESTINATION . COMPONENT launcher
  RENAME THIRD-PARTY-NOTICES.txt)
install(FILES ${LAUNCHER_SHIPPED}.debug DESTINATION . COMPONENT debug)

set(CPACK_PACKAGE_NAME launcher)
set(CPACK_PACKAGE_VENDOR "the launcher authors")
set(CPACK_PACKAGE_FILE_NAME launcher-${PROJECT_VERSION}-${LAUNCHER_PACKAGE_OS}-x86_64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher debug)
set(CPACK_ARCHIVE_LAUNCHER_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)
# The tests archive comes from a build of its own with the tests on
# (tests-archive.cmake says what it holds), and alone: the other archives
# come from the build without them.
option(LAUNCHER_TESTS_ARCHIVE "Make the Windows tests archive, in place of the others" OFF)
if(LAUNCHER_TESTS_ARCHIVE)
  if(NOT WIN32 OR (DEFINED LAUNCHER_TESTS AND NOT LAUNCHER_TESTS))
    message(FATAL_ERROR "the tests archive is made by the Windows build with the tests on")
  endif()
  set(CPACK_COMPONENTS_ALL tests)
  set(CPACK_ARCHIVE_TESTS_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-tests)
endif()
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/dist)
# Run by cpack itself: one time for every member whatever the machine or the
# moment, members in one order, then the checksums.
set(CPACK_LAUNCHER_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/release-cpack.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/release-archives.cmake)
include(CPack)

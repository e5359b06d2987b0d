# Fault injection for tests (faults.h): the injector, which test programs
# link to make their own system calls fail, and the launcher built with it.
# Nothing of this is linked into the shipped launcher.

if(WIN32)
  # Patches the executable's import address table at start-up.
  add_library(faults OBJECT ${CMAKE_CURRENT_LIST_DIR}/windows/faults.cpp)
endif()

if(TARGET faults)
  target_include_directories(faults PUBLIC ${CMAKE_CURRENT_LIST_DIR})

  # The launcher as it ships, its calls open to the faults that TEST_FAULTS
  # names. An OBJECT library, so that the injector, which nothing refers
  # to, is linked in all the same.
  add_executable(launcher_faults ${CMAKE_SOURCE_DIR}/src/launcher/main.cpp)
  target_link_libraries(launcher_faults PRIVATE platform zncommand faults)
  if(WIN32)
    # The same manifest and version resource as the launcher's.
    target_sources(launcher_faults PRIVATE ${CMAKE_BINARY_DIR}/launcher.rc)
    set_source_files_properties(${CMAKE_BINARY_DIR}/launcher.rc PROPERTIES
      OBJECT_DEPENDS ${LAUNCHER_MANIFEST})
  endif()

  # The shipped launcher carries nothing of the injector.
  if(WIN32)
    set(LAUNCHER_SYMBOLS $<TARGET_FILE:launcher>.debug)
  else()
    set(LAUNCHER_SYMBOLS $<TARGET_FILE:launcher>)
  endif()
  add_test(NAME launcher_without_faults_test
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DSHIPPED=${LAUNCHER_SYMBOLS}
      -DWITH=$<TARGET_FILE:launcher_faults> -P ${CMAKE_CURRENT_LIST_DIR}/faults_absent.cmake)
endif()

if(WIN32)
  # The injector's own tests: counting, failing and holding calls in this
  # process, and the protocol of the environment in the launcher's test build.
  launcher_test(faults_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows/faults_test.cpp
    LIBS faults testsupport)
  add_dependencies(faults_test launcher_faults reporting_worker)
endif()

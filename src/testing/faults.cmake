# A test build of the launcher, launcher_faults: the launcher's own code and
# libraries, and with them an injector that makes chosen calls fail as the
# environment of the run says (src/testing/<platform>/faults.cpp). The
# launcher itself never links it.
if(NOT WIN32)
  # The allocation functions, vfork as the moment the child starts and main
  # as the moment from which calls are counted are wrapped at link time; the
  # system calls proper are failed from outside with strace.
  add_library(testfaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/posix/faults.cpp)
  add_executable(launcher_faults ${CMAKE_SOURCE_DIR}/src/launcher/main.cpp
    $<TARGET_OBJECTS:testfaults>)
  target_link_libraries(launcher_faults PRIVATE platform zncommand)
  target_link_options(launcher_faults PRIVATE
    -Wl,--wrap=main,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=vfork)
  # Linked as the launcher is, so that its calls are the launcher's.
  if(LAUNCHER_STATIC AND LAUNCHER_HAVE_STATIC_PIE)
    set_target_properties(launcher_faults testfaults PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(launcher_faults PRIVATE -static-pie)
  endif()
endif()

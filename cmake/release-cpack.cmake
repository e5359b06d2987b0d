# Read by cpack before it makes each archive. Every member is dated at the
# commit's time, which CPack's archive writer takes from SOURCE_DATE_EPOCH
# (when set, a release uses the caller's value); without git, at a fixed date.
# ZIP stores local times, so they are written as UTC wherever the build runs.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_LAUNCHER_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 315532800) # 1980-01-01, the earliest time ZIP can hold
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
set(ENV{TZ} UTC)

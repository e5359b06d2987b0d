# Checks that the shipped launcher carries nothing of the fault injector:
# no symbol of it in SHIPPED's symbol table (its debug information on
# Windows, where the executable itself is stripped), while the launcher's
# test build, WITH, shows that such symbols are seen where they are.
function(injector_symbols file out)
  execute_process(COMMAND ${NM} -C ${file} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  if(symbols STREQUAL "")
    message(FATAL_ERROR "${file}: no symbols to look through")
  endif()
  string(REGEX MATCHALL "[^\n]*faults::[^\n]*" found "${symbols}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

injector_symbols(${WITH} with)
if(with STREQUAL "")
  message(FATAL_ERROR "${WITH}: no symbol of the injector, so none would be seen anywhere")
endif()
injector_symbols(${SHIPPED} shipped)
if(NOT shipped STREQUAL "")
  message(FATAL_ERROR "${SHIPPED} carries the injector:\n${shipped}")
endif()

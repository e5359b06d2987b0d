# Checks that each of FILES carries VERSION where users look for it: in the
# Windows version resource, numeric and text, file and product version, and in
# the application manifest's identity; in the .comment section of a Linux
# executable.
function(expect text what file)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file}: no `${what}` in:\n${text}")
  endif()
endfunction()

string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
foreach(file IN LISTS FILES)
  if(file MATCHES "\\.exe$")
    execute_process(COMMAND ${WINDRES} -J coff -O rc -i ${file}
      OUTPUT_VARIABLE resources COMMAND_ERROR_IS_FATAL ANY)
    foreach(field FILEVERSION PRODUCTVERSION)
      expect("${resources}" "\n ${field} ${major}, ${minor}, ${patch}, 0\n" ${file})
    endforeach()
    foreach(field FileVersion ProductVersion)
      expect("${resources}" "VALUE \"${field}\", \"${major}.${minor}.${patch}.0\"\n" ${file})
    endforeach()
    expect("${resources}" "RT_MANIFEST" ${file})
    expect("${resources}" "name=\"\"launcher\"\" version=\"\"${major}.${minor}.${patch}.0\"\"" ${file})
  else()
    execute_process(COMMAND ${READELF} -p .comment ${file}
      OUTPUT_VARIABLE comment COMMAND_ERROR_IS_FATAL ANY)
    # GNU readelf and llvm-readelf (the clang builds') pad the dump differently.
    string(REGEX REPLACE "[ \t]+" " " comment "${comment}")
    expect("${comment}" "] launcher ${VERSION}\n" ${file})
  endif()
endforeach()

# Run by cpack once it has written the archives. CPack 3.25 adds the staged
# files in the order the file system lists them, which differs from one file
# system to the next, so each archive is written again from the same staged
# files: its members in name order under one top directory, all dated at
# SOURCE_DATE_EPOCH (see release-cpack.cmake), numeric owner 0 and no owner
# names, modes that do not depend on the builder's umask, no extra time
# fields. SHA256SUMS is then written beside the archives.
set(epoch $ENV{SOURCE_DATE_EPOCH})
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(extension .zip)
else()
  set(extension .tar.gz)
endif()
list(GET CPACK_PACKAGE_FILES 0 first)
get_filename_component(written ${first} DIRECTORY)

set(sums "")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(name ${CPACK_ARCHIVE_${upper}_FILE_NAME}${extension})
  set(archive ${written}/${name})
  # The tests unpack into a folder of their own, not into the launcher's.
  if(component STREQUAL "tests")
    set(top ${CPACK_ARCHIVE_TESTS_FILE_NAME})
  else()
    set(top ${CPACK_PACKAGE_FILE_NAME})
  endif()
  if(NOT archive IN_LIST CPACK_PACKAGE_FILES)
    message(FATAL_ERROR "cpack wrote no ${name} (it wrote ${CPACK_PACKAGE_FILES})")
  endif()

  set(work ${CPACK_TOPLEVEL_DIRECTORY}/sorted/${component})
  file(REMOVE_RECURSE ${work})
  file(COPY ${CPACK_TEMPORARY_DIRECTORY}/${component}/ DESTINATION ${work}/${top})
  file(GLOB_RECURSE members RELATIVE ${work} ${work}/*)
  list(SORT members)
  file(REMOVE ${archive})
  if(extension STREQUAL ".zip")
    # ZIP holds the local time: TZ is UTC in this process (release-cpack.cmake).
    execute_process(COMMAND touch -h -d @${epoch} ${members}
      WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND zip -q -X -D -9 ${archive} ${members}
      WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  else()
    execute_process(
      COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
        --mtime=@${epoch} --mode=u=rwX,go=rX -cf - ${top}
      COMMAND gzip -9 -n
      WORKING_DIRECTORY ${work} OUTPUT_FILE ${archive} COMMAND_ERROR_IS_FATAL ANY)
  endif()

  file(SHA256 ${archive} hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()

# Beside the archives where cpack puts them (CPACK_OUTPUT_FILE_PREFIX).
file(WRITE ${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS "${sums}")
message(STATUS "${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS:\n${sums}")

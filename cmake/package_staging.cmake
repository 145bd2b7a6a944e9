# Run by cpack for each package once it has installed the package's files
# into its staging folder, before it packs them (CPACK_PRE_BUILD_SCRIPTS, set
# in cmake/packaging.cmake). Every folder there gets the mode rwxr-xr-x,
# whatever the umask of the run that made it (the install gives each file
# its own mode), and every file and folder the packages' one time, that
# cmake/package_config.cmake has put in SOURCE_DATE_EPOCH: so the files of
# the Debian package, the RPM and the archives carry no time and no mode of
# the build.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
if(NOT staged)
  message(FATAL_ERROR "no files staged in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                               WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

# touch -d takes the time as POSIX writes it, in UTC.
string(TIMESTAMP package_time "%Y-%m-%dT%H:%M:%SZ" UTC)
find_program(IMGFSROM_TOUCH touch REQUIRED)
execute_process(COMMAND "${IMGFSROM_TOUCH}" -c -d "${package_time}" ${CPACK_TEMPORARY_DIRECTORY} ${staged}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "touch could not date the staged files ${package_time} (${status})")
endif()

# Run by cpack for each package once it has made it, before it copies it into
# the build tree (CPACK_POST_BUILD_SCRIPTS, set in cmake/packaging.cmake),
# for what CPack takes from the run that makes a package rather than from
# its files.
#
# The Debian package is an ar archive whose members CPack gives the mode
# that the umask gave their files: they get rw-r--r--, as dpkg-deb gives them.
# Their owner (root) and time (SOURCE_DATE_EPOCH) are CPack's own already, and
# so are the owners and the order of the files in them.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(IMGFSROM_DD dd REQUIRED)
  set(member_mode "${CPACK_TOPLEVEL_DIRECTORY}/member_mode")
  file(WRITE "${member_mode}" "100644  ")
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    file(SIZE "${package}" size)
    # After the magic, each member is a header of 60 characters (its name,
    # time, owner, group, mode in octal at 40 and size in decimal at 48, and
    # "`\n"), then its bytes, padded to an even length.
    set(header 8)
    while(header LESS size)
      file(READ "${package}" fields OFFSET ${header} LIMIT 60)
      string(SUBSTRING "${fields}" 48 12 size_field)
      if(NOT size_field MATCHES "^([0-9]+) *`\n$")
        message(FATAL_ERROR "${package}: no ar member header at ${header}")
      endif()
      set(member_size ${CMAKE_MATCH_1})
      math(EXPR mode_at "${header} + 40")
      execute_process(COMMAND "${IMGFSROM_DD}" "if=${member_mode}" "of=${package}" bs=1 "seek=${mode_at}" count=8
                              conv=notrunc
                      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE dd_errors)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dd could not set the mode of the member at ${header} of ${package}:\n${dd_errors}")
      endif()
      math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
  endforeach()
  file(REMOVE "${member_mode}")
  return()
endif()

# CPack's archives take the order of their members from the file system,
# their owners from the user who runs cpack, and the zip its times in the
# local time zone; so the .tar.gz and the zip are written again, from the
# same staged files and with the same members, each named in sorted order:
# the .tar.gz by GNU tar, owned by root, with the packages' one time (which
# cmake/package_config.cmake has put in SOURCE_DATE_EPOCH) and the modes
# rwxr-xr-x and rw-r--r--, and compressed by gzip -9n, without a time stamp;
# the zip by zip -X, which keeps neither owner nor time but the file's
# modification time, which cmake/package_staging.cmake has set, taken in UTC.
# The RPM takes its times from rpmbuild's settings (cmake/packaging.cmake)
# and its owners from its file list, and is left as it is.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  # The members as CPack wrote them, under the package's top folder in the
  # staging folder's parent.
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf "${package}" RESULT_VARIABLE status OUTPUT_VARIABLE members)
  string(STRIP "${members}" members)
  if(NOT status EQUAL 0 OR members STREQUAL "")
    message(FATAL_ERROR "cannot list the members of ${package} (${status})")
  endif()
  string(REPLACE "\n" ";" members "${members}")
  list(SORT members)
  list(JOIN members "\n" member_lines)
  set(member_list "${CPACK_TOPLEVEL_DIRECTORY}/members.txt")
  file(WRITE "${member_list}" "${member_lines}\n")
  set(remade "${package}.remade")
  file(REMOVE "${remade}")

  if(CPACK_GENERATOR STREQUAL "TGZ")
    find_program(IMGFSROM_TAR NAMES gtar tar REQUIRED)
    find_program(IMGFSROM_GZIP gzip REQUIRED)
    execute_process(COMMAND "${IMGFSROM_TAR}" --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
    if(NOT tar_version MATCHES "GNU tar")
      message(FATAL_ERROR "${IMGFSROM_TAR} is not GNU tar, which the .tar.gz is written with")
    endif()
    execute_process(
      COMMAND "${IMGFSROM_TAR}" --create --file=- --format=gnu --no-recursion --owner=root:0 --group=root:0
              "--mtime=@$ENV{SOURCE_DATE_EPOCH}" --mode=u+rwX,go=rX -C "${CPACK_TOPLEVEL_DIRECTORY}"
              "--files-from=${member_list}"
      COMMAND "${IMGFSROM_GZIP}" -9n
      OUTPUT_FILE "${remade}"
      RESULTS_VARIABLE statuses)
    if(NOT statuses STREQUAL "0;0")
      message(FATAL_ERROR "GNU tar and gzip could not write ${package} again (${statuses})")
    endif()
  else()
    find_program(IMGFSROM_ZIP zip)
    if(NOT IMGFSROM_ZIP)
      message(FATAL_ERROR "the zip is written with Info-ZIP's zip (apt-get install zip)")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC "${IMGFSROM_ZIP}" -X -9 -q "${remade}" -@
                    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}" INPUT_FILE "${member_list}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "zip could not write ${package} again (${status})")
    endif()
  endif()
  file(RENAME "${remade}" "${package}")
  file(REMOVE "${member_list}")
endforeach()

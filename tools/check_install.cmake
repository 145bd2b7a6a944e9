# Installs the build in BUILD_DIR into the scratch prefix PREFIX and checks
# that exactly the files EXPECTED (relative to PREFIX, separated by "|") land
# there, and that every installed .gz file is compressed as gzip -9n writes
# it (no name, no time stamp, maximum compression). With MAN_PAGE, man must
# render that page (plain or gzipped) without a warning; with MAN_TEXT, that
# file must hold the rendered page; either must show every section and the
# version VERSION. Every line of the files CRLF_FILES must end in CR LF.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status})")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
string(REPLACE "|" ";" expected "${EXPECTED}")
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected:  ${expected}")
endif()

foreach(file IN LISTS installed)
  if(file MATCHES "\\.gz$")
    # Magic, deflate, flags (no name), four bytes of time stamp, and the extra
    # flags of the slowest, best compression.
    file(READ "${PREFIX}/${file}" header LIMIT 9 HEX)
    if(NOT header STREQUAL "1f8b08000000000002")
      message(FATAL_ERROR "${file} is not compressed as by gzip -9n (header ${header})")
    endif()
  endif()
endforeach()

string(REPLACE "|" ";" crlf_files "${CRLF_FILES}")
foreach(file IN LISTS crlf_files)
  # As bytes: file(READ) of text drops every CR.
  file(READ "${PREFIX}/${file}" bytes HEX)
  string(REGEX REPLACE "(..)" " \\1" bytes "${bytes}")
  string(REPLACE " 0d 0a" "" bare "${bytes}")
  if(bytes STREQUAL "" OR bare MATCHES " 0[ad]" OR NOT bytes MATCHES " 0d 0a$")
    message(FATAL_ERROR "${file} is empty or has a line that does not end in CR LF")
  endif()
endforeach()

set(page "")
if(MAN_PAGE)
  find_program(MAN man REQUIRED)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C.UTF-8 MANWIDTH=80
                          "${MAN}" --warnings -l "${PREFIX}/${MAN_PAGE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l ${MAN_PAGE} failed (${status}):\n${warnings}")
  endif()
elseif(MAN_TEXT)
  file(READ "${PREFIX}/${MAN_TEXT}" page)
  string(REPLACE "\r\n" "\n" page "${page}")
endif()
if(MAN_PAGE OR MAN_TEXT)
  foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "REPLACED FILES" FILES "EXIT STATUS" EXAMPLES)
    if(NOT page MATCHES "\n${section}\n")
      message(FATAL_ERROR "the rendered page has no ${section} section:\n${page}")
    endif()
  endforeach()
  string(FIND "${page}" "imgfsrom ${VERSION} " at)
  if(at LESS 0)
    message(FATAL_ERROR "the rendered page does not show version ${VERSION}:\n${page}")
  endif()
endif()

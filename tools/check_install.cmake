# Checks what an install of the build in BUILD_DIR, or a package that cpack
# made from it, puts where:
#
#   cmake -DBUILD_DIR=build/default -DPREFIX=DIR -P tools/check_install.cmake
#       installs the build into the scratch folder DIR;
#   cmake -DBUILD_DIR=build/default -DPACKAGE=FILE -DPREFIX=DIR -P tools/check_install.cmake
#       unpacks the package FILE (.deb, .rpm, .tar.gz or .zip) into DIR.
#
# Exactly the files that BUILD_DIR/installed_files.cmake names must land
# there: relative to the prefix for an install, under the package prefix for
# the Debian package (its own list) and the RPM, and in the one folder named
# after the archive for a .tar.gz or .zip. Every .gz file must be compressed as
# gzip -9n writes it (no name, no time stamp, maximum compression); man must
# render the manual page without a warning, showing every section and the
# version; the Windows README.txt must be plain text with its title and the
# version, and tell nothing that only a POSIX system has; the Windows
# executable must carry its manifest and a version block with the version;
# every line of the CR LF files must end in CR LF. The RPM must own no
# directory but its own and mark the licence as such.
include("${BUILD_DIR}/installed_files.cmake")
# Where the Debian package and the RPM put the files, relative to "/".
string(REGEX REPLACE "^/*(.*[^/])/*$" "\\1/" package_root "${PACKAGE_PREFIX}")

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}")
  endif()
endfunction()

# The list of PATHS, each with PREFIX in front.
function(prefixed prefix paths out)
  list(TRANSFORM paths PREPEND "${prefix}")
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

get_filename_component(PREFIX "${PREFIX}" ABSOLUTE)
file(REMOVE_RECURSE "${PREFIX}")
file(MAKE_DIRECTORY "${PREFIX}")
set(files "${INSTALLED_FILES}")
if(NOT PACKAGE)
  set(root "")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")
else()
  if(NOT EXISTS "${PACKAGE}")
    message(FATAL_ERROR "no package ${PACKAGE}")
  endif()
  get_filename_component(package "${PACKAGE}" ABSOLUTE)
  if(package MATCHES "\\.deb$")
    set(root "${package_root}")
    set(files "${DEBIAN_FILES}")
    run(dpkg-deb -x "${package}" "${PREFIX}")
  elseif(package MATCHES "\\.rpm$")
    set(root "${package_root}")
    execute_process(COMMAND rpm -qlp "${package}" RESULT_VARIABLE status OUTPUT_VARIABLE listed)
    execute_process(COMMAND rpm -qLp "${package}" RESULT_VARIABLE licence_status OUTPUT_VARIABLE licences)
    if(NOT status EQUAL 0 OR NOT licence_status EQUAL 0)
      message(FATAL_ERROR "rpm -qp cannot read ${PACKAGE} (${status}, ${licence_status})")
    endif()
    string(STRIP "${listed}" listed)
    string(REPLACE "\n" ";" listed "${listed}")
    list(SORT listed)
    prefixed("/${root}" "${INSTALLED_FILES};${RPM_DIRECTORIES}" owned)
    list(SORT owned)
    if(NOT listed STREQUAL owned)
      message(FATAL_ERROR "the RPM owns: ${listed}\nexpected:     ${owned}")
    endif()
    string(STRIP "${licences}" licences)
    if(NOT licences STREQUAL "/${root}${RPM_LICENCE}")
      message(FATAL_ERROR "the RPM's licence files: ${licences}, not /${root}${RPM_LICENCE}")
    endif()
    run("${CMAKE_COMMAND}" -E chdir "${PREFIX}" "${CMAKE_COMMAND}" -E tar xf "${package}")
  elseif(package MATCHES "([^/]*)(\\.tar\\.gz|\\.zip)$")
    set(root "${CMAKE_MATCH_1}/")
    run("${CMAKE_COMMAND}" -E chdir "${PREFIX}" "${CMAKE_COMMAND}" -E tar xf "${package}")
  else()
    message(FATAL_ERROR "${PACKAGE} is not a .deb, .rpm, .tar.gz or .zip")
  endif()
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
prefixed("${root}" "${files}" expected)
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

foreach(file IN LISTS INSTALLED_CRLF_FILES)
  # As bytes: file(READ) of text drops every CR.
  file(READ "${PREFIX}/${root}${file}" bytes HEX)
  string(REGEX REPLACE "(..)" " \\1" bytes "${bytes}")
  string(REPLACE " 0d 0a" "" bare "${bytes}")
  if(bytes STREQUAL "" OR bare MATCHES " 0[ad]" OR NOT bytes MATCHES " 0d 0a$")
    message(FATAL_ERROR "${file} is empty or has a line that does not end in CR LF")
  endif()
endforeach()

if(INSTALLED_MAN_PAGE)
  find_program(MAN man REQUIRED)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C.UTF-8 MANWIDTH=80
                          "${MAN}" --warnings -l "${PREFIX}/${root}${INSTALLED_MAN_PAGE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l ${INSTALLED_MAN_PAGE} failed (${status}):\n${warnings}")
  endif()
  foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "REPLACED FILES" FILES "EXIT STATUS" WINDOWS EXAMPLES)
    if(NOT page MATCHES "\n${section}\n")
      message(FATAL_ERROR "the rendered page has no ${section} section:\n${page}")
    endif()
  endforeach()
  string(FIND "${page}" "imgfsrom ${VERSION} " at)
  if(at LESS 0)
    message(FATAL_ERROR "the rendered page does not show version ${VERSION}:\n${page}")
  endif()
endif()

if(INSTALLED_README_TEXT)
  file(READ "${PREFIX}/${root}${INSTALLED_README_TEXT}" readme)
  string(FIND "${readme}" "imgfsrom ${VERSION} for Windows\n" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${INSTALLED_README_TEXT} does not begin with its title, for version ${VERSION}")
  endif()
  # Plain text, with nothing left of the Markdown it is made from, and
  # nothing that only a POSIX system has.
  foreach(stray "`" "](" "<!--" "/dev/" "inode" "kill" "symbolic link" "permission bits" "POSIX" "255")
    string(FIND "${readme}" "${stray}" at)
    if(at GREATER_EQUAL 0)
      string(SUBSTRING "${readme}" ${at} 80 around)
      message(FATAL_ERROR "${INSTALLED_README_TEXT} has \"${stray}\" in it: ${around}")
    endif()
  endforeach()
endif()

# The UTF-16 little-endian bytes of TEXT (ASCII), in hex.
function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# The little-endian bytes of the 16-bit NUMBER, in hex.
function(word_hex number out)
  math(EXPR low "${number} % 256" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR high "${number} / 256" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" low "${low}")
  string(REGEX REPLACE "^0x" "" high "${high}")
  string(LENGTH "${low}" digits)
  if(digits EQUAL 1)
    set(low "0${low}")
  endif()
  string(LENGTH "${high}" digits)
  if(digits EQUAL 1)
    set(high "0${high}")
  endif()
  set(${out} "${low}${high}" PARENT_SCOPE)
endfunction()

# Fails unless the hex of the executable holds HEX at a byte's start.
function(expect_in_executable hex what)
  string(FIND "${executable}" "${hex}" at)
  math(EXPR odd "${at} % 2")
  if(at LESS 0 OR odd)
    message(FATAL_ERROR "${INSTALLED_RESOURCE_EXECUTABLE} has no ${what}")
  endif()
endfunction()

if(INSTALLED_RESOURCE_EXECUTABLE)
  file(READ "${PREFIX}/${root}${INSTALLED_RESOURCE_EXECUTABLE}" executable HEX)
  # The manifest, byte for byte as its source.
  file(READ "${MANIFEST}" manifest HEX)
  expect_in_executable("${manifest}" "application manifest as ${MANIFEST}")
  # The version block: its key, padded to 32 bits, then the signature of its
  # fixed file information.
  utf16_hex("VS_VERSION_INFO" key)
  expect_in_executable("${key}00000000bd04effe" "version block (VS_VERSION_INFO)")
  # Each string of the block: the length of its value in UTF-16 units with
  # the terminator, the type of text (1), its key at byte 6 with its
  # terminator, padded to 32 bits, then its value and terminator.
  foreach(entry "ProductName=imgfsrom" "ProductVersion=${VERSION}" "FileVersion=${VERSION}"
                "OriginalFilename=${INSTALLED_RESOURCE_EXECUTABLE}")
    string(REGEX MATCH "^([^=]*)=(.*)$" pair "${entry}")
    set(name "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    string(LENGTH "${name}" name_length)
    string(LENGTH "${value}" value_length)
    math(EXPR units "${value_length} + 1")
    math(EXPR padding "(4 - (6 + 2 * (${name_length} + 1)) % 4) % 4")
    word_hex(${units} length_hex)
    utf16_hex("${name}" name_hex)
    utf16_hex("${value}" value_hex)
    string(REPEAT "00" ${padding} padding_hex)
    expect_in_executable("${length_hex}0100${name_hex}0000${padding_hex}${value_hex}0000"
                         "version string ${name} \"${value}\"")
  endforeach()
endif()

if(PACKAGE)
  message(STATUS "${PACKAGE} holds what it should, where it should")
else()
  message(STATUS "the install holds what it should, where it should")
endif()

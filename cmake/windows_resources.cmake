# The version resource and the application manifest of imgfsrom.exe, for the
# Windows build: packaging/imgfsrom.rc.in, configured into the build tree and
# compiled by CMake's RC language (windres with MinGW-w64, rc with MSVC). The
# top-level CMakeLists.txt includes this after the tool's target.
enable_language(RC)

# The binary version is four numbers: the leading numbers of the version,
# the missing ones 0; a version with more after its numbers (0.2b) is a
# pre-release.
if(NOT IMGFSROM_VERSION MATCHES "^([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?(\\.([0-9]+))?(.*)$")
  message(FATAL_ERROR "the version ${IMGFSROM_VERSION} does not begin with a number")
endif()
set(IMGFSROM_VERSION_NUMBERS "${CMAKE_MATCH_1}")
foreach(group 3 5 7)
  if("${CMAKE_MATCH_${group}}" STREQUAL "")
    string(APPEND IMGFSROM_VERSION_NUMBERS ",0")
  else()
    string(APPEND IMGFSROM_VERSION_NUMBERS ",${CMAKE_MATCH_${group}}")
  endif()
endforeach()
if("${CMAKE_MATCH_8}" STREQUAL "")
  set(IMGFSROM_VERSION_FLAGS 0)
else()
  set(IMGFSROM_VERSION_FLAGS VS_FF_PRERELEASE)
endif()

# The holder and the whole line, from the copyright line of the licence.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_line REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT copyright_line MATCHES "^Copyright \\([cC]\\) [0-9][-0-9, ]* ([^\"]+)$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEARS HOLDER\" (it has \"${copyright_line}\")")
endif()
set(IMGFSROM_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
set(IMGFSROM_COPYRIGHT "${copyright_line}")

set(IMGFSROM_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/imgfsrom.exe.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/imgfsrom.rc.in ${PROJECT_BINARY_DIR}/generated/imgfsrom.rc @ONLY)
target_sources(imgfsrom PRIVATE ${PROJECT_BINARY_DIR}/generated/imgfsrom.rc)
# windres reads the manifest itself, so CMake does not see it as an input.
set_property(SOURCE ${PROJECT_BINARY_DIR}/generated/imgfsrom.rc APPEND PROPERTY OBJECT_DEPENDS ${IMGFSROM_MANIFEST})

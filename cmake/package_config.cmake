# Read by cpack for each package it makes. The Debian package carries the
# licence as the machine-readable copyright file, beside the native
# package's changelog.gz, in place of the LICENSE that the other packages
# carry: it is made of the tool's component and the debian one.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL tool debian)
endif()

# The one time of every package, so that two builds of one commit give the
# same bytes: SOURCE_DATE_EPOCH where it is set, else the time of the last
# commit, else, in sources that are no git checkout, the date of the first
# entry of packaging/changelog. CPack's Debian generator and rpmbuild read it
# from the environment; cmake/package_staging.cmake gives it to every file
# of a package, and cmake/package_archives.cmake to the archives' members.
# The first package of a run of cpack sets it for the others, and says
# where it comes from in IMGFSROM_PACKAGE_TIME_FROM.
set(source_dir ${CMAKE_CURRENT_LIST_DIR}/..)
if(NOT "$ENV{IMGFSROM_PACKAGE_TIME_FROM}" STREQUAL "")
  set(package_time_from "$ENV{IMGFSROM_PACKAGE_TIME_FROM}")
elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(package_time_from "SOURCE_DATE_EPOCH")
else()
  # Only the sources' own checkout counts, not one that they lie in.
  set(commit_time "")
  find_program(IMGFSROM_GIT git)
  if(IMGFSROM_GIT)
    execute_process(COMMAND ${IMGFSROM_GIT} -C ${source_dir} rev-parse --show-prefix RESULT_VARIABLE status
                    OUTPUT_VARIABLE prefix ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND prefix STREQUAL "")
      execute_process(COMMAND ${IMGFSROM_GIT} -C ${source_dir} log -1 --format=%ct RESULT_VARIABLE status
                      OUTPUT_VARIABLE commit_time ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT status EQUAL 0)
        set(commit_time "")
      endif()
    endif()
  endif()
  if(commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    set(package_time_from "the last commit")
  else()
    # The maintainer's line of the first entry ends in its date:
    # " -- NAME <ADDRESS>  Tue, 22 Dec 2026 17:00:00 +0000".
    file(STRINGS ${source_dir}/packaging/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
    set(date "([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])")
    if(NOT trailer MATCHES "  [A-Z][a-z][a-z], ${date}$")
      message(FATAL_ERROR "packaging/changelog: the first entry's line \"${trailer}\" ends in no date "
                          "as \"Tue, 22 Dec 2026 17:00:00 +0000\"")
    endif()
    set(day ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_3})
    math(EXPR seconds "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
    math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
    set(months Mar Apr May Jun Jul Aug Sep Oct Nov Dec Jan Feb)
    list(FIND months "${CMAKE_MATCH_2}" month)
    if(month LESS 0)
      message(FATAL_ERROR "packaging/changelog: the first entry's date has no month \"${CMAKE_MATCH_2}\"")
    endif()
    # Days since 1970-01-01, counted in years that begin in March, so that a
    # leap day is the last day of its year.
    if(month GREATER_EQUAL 10)
      math(EXPR year "${year} - 1")
    endif()
    math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 - 719468")
    math(EXPR days "${days} + (153 * ${month} + 2) / 5 + ${day} - 1")
    math(EXPR epoch "${days} * 86400 + ${seconds} - ${offset}")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    set(package_time_from "the first entry of packaging/changelog")
  endif()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a number of seconds since 1970")
endif()
set(ENV{IMGFSROM_PACKAGE_TIME_FROM} "${package_time_from}")
string(TIMESTAMP package_time "%Y-%m-%dT%H:%M:%SZ" UTC)
message(STATUS "${CPACK_GENERATOR}: every file dated ${package_time} ($ENV{SOURCE_DATE_EPOCH}), "
               "from ${package_time_from}")

# Writes one of the documents that the packages carry, at build time:
#
#   -DACTION=gzip -DGZIP=gzip -DINPUT=f -DOUTPUT=f.gz
#       f compressed with gzip -9n (no name, no time stamp), as Debian policy
#       asks of manual pages and changelogs.
#   -DACTION=debian-copyright -DHEADER=packaging/copyright -DLICENSE=LICENSE -DOUTPUT=copyright
#       the machine-readable Debian copyright file: HEADER, whose last field is
#       "License: Expat", followed by the licence's text from LICENSE.
#   -DACTION=crlf -DINPUT=LICENSE -DOUTPUT=LICENSE.txt
#       INPUT with its lines ending in CR LF.
#   -DACTION=man-text -DMAN=man -DCOL=col -DINPUT=imgfsrom.1 -DOUTPUT=README.txt
#       the manual page as man renders it 80 columns wide, as plain text with
#       lines ending in CR LF, for the Windows zip.
#
# OUTPUT is written beside itself first and renamed into place, so that a
# failed step leaves no half-written document behind for the build to take.

# Writes TEXT to OUTPUT, lines ending in CR LF when CRLF is true.
function(write_output text crlf)
  string(REPLACE "\r\n" "\n" text "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  if(crlf)
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE "${OUTPUT}.new" "${text}")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}" RESULT status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot rename ${OUTPUT}.new to ${OUTPUT}: ${status}")
  endif()
endfunction()

if(NOT OUTPUT)
  message(FATAL_ERROR "OUTPUT not given")
endif()

if(ACTION STREQUAL "gzip")
  execute_process(COMMAND "${GZIP}" -9n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}.new"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    file(REMOVE "${OUTPUT}.new")
    message(FATAL_ERROR "gzip -9n ${INPUT} failed (${status}):\n${errors}")
  endif()
  file(RENAME "${OUTPUT}.new" "${OUTPUT}" RESULT status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot rename ${OUTPUT}.new to ${OUTPUT}: ${status}")
  endif()

elseif(ACTION STREQUAL "debian-copyright")
  file(READ "${HEADER}" header)
  file(READ "${LICENSE}" licence)
  string(REPLACE "\r\n" "\n" licence "${licence}")
  # The licence's text starts at its grant; the title and the copyright line
  # before it are the header's fields.
  string(FIND "${licence}" "Permission is hereby granted" start)
  if(start LESS 0)
    message(FATAL_ERROR "${LICENSE} has no paragraph \"Permission is hereby granted\"")
  endif()
  string(SUBSTRING "${licence}" ${start} -1 licence)
  string(STRIP "${licence}" licence)
  # A field's continuation lines start with a space; an empty one is " .".
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence "${licence}")
  string(STRIP "${header}" header)
  write_output("${header}\n ${licence}\n" OFF)

elseif(ACTION STREQUAL "crlf")
  file(READ "${INPUT}" text)
  write_output("${text}" ON)

elseif(ACTION STREQUAL "man-text")
  # No hyphenation and ragged lines read best as plain text; col -bx turns
  # bold and underlining back into plain characters, and tabs into spaces.
  set(ENV{LC_ALL} C.UTF-8)
  set(ENV{MANWIDTH} 80)
  unset(ENV{MANOPT})
  unset(ENV{MAN_KEEP_FORMATTING})
  execute_process(COMMAND "${MAN}" --nh --nj --warnings -l "${INPUT}"
                  COMMAND "${COL}" -bx
                  RESULTS_VARIABLE statuses OUTPUT_VARIABLE page ERROR_VARIABLE errors)
  if(NOT statuses STREQUAL "0;0" OR NOT errors STREQUAL "")
    message(FATAL_ERROR "man -l ${INPUT} | col -bx failed (${statuses}):\n${errors}")
  endif()
  if(page STREQUAL "")
    message(FATAL_ERROR "man -l ${INPUT} rendered nothing")
  endif()
  write_output("${page}" ON)

else()
  message(FATAL_ERROR "unknown ACTION \"${ACTION}\"")
endif()

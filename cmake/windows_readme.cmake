# The Windows zip's README.txt, made from the README's "On Windows" section,
# so that the two never say different things: cmake/packaging.cmake includes
# this for the Windows build. The text is the title with the version, the
# packages' description, and the section between its two marks turned from
# Markdown into plain text, with CR LF line ends for Notepad.
set(readme_source ${PROJECT_SOURCE_DIR}/README.md)
set(readme_begins "<!-- The zip's README.txt is made from this section")
set(readme_ends "<!-- The end of the zip's README.txt. -->")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme_source}
                                                               ${PROJECT_SOURCE_DIR}/packaging/description)

file(READ ${readme_source} markdown)
string(FIND "${markdown}" "${readme_begins}" begins)
string(FIND "${markdown}" "${readme_ends}" ends)
if(begins LESS 0 OR ends LESS begins)
  message(FATAL_ERROR "README.md has no section between \"${readme_begins}\" and \"${readme_ends}\"")
endif()
string(SUBSTRING "${markdown}" ${begins} -1 markdown)
string(FIND "${markdown}" "-->\n" comment_end)
math(EXPR ends "${ends} - ${begins}")
math(EXPR text_begins "${comment_end} + 4")
math(EXPR length "${ends} - ${text_begins}")
string(SUBSTRING "${markdown}" ${text_begins} ${length} markdown)
string(STRIP "${markdown}" markdown)
set(markdown "\n${markdown}\n")

# Each fenced block indented by four spaces instead, without its fences.
set(text "")
while(TRUE)
  string(FIND "${markdown}" "\n```" fence)
  if(fence LESS 0)
    break()
  endif()
  math(EXPR after_fence "${fence} + 4")
  string(SUBSTRING "${markdown}" 0 ${fence} before)
  string(SUBSTRING "${markdown}" ${after_fence} -1 markdown)
  # The rest of the opening fence's line (the language) goes.
  string(FIND "${markdown}" "\n" line_end)
  string(SUBSTRING "${markdown}" ${line_end} -1 markdown)
  string(FIND "${markdown}" "\n```" closing)
  if(closing LESS 0)
    message(FATAL_ERROR "README.md: a fenced block of its Windows section is not closed")
  endif()
  string(SUBSTRING "${markdown}" 0 ${closing} code)
  math(EXPR after_closing "${closing} + 4")
  string(SUBSTRING "${markdown}" ${after_closing} -1 markdown)
  string(REPLACE "\n" "\n    " code "${code}")
  string(APPEND text "${before}${code}")
endwhile()
string(APPEND text "${markdown}")

# Headings underlined. A code span of one word as its bare text, one of
# more words (a command, a line the tool prints) in double quotes, so that
# it stands apart from the sentence around it.
while(text MATCHES "\n### ([^\n]*)\n")
  set(heading "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "." "-" underline "${heading}")
  string(REPLACE "\n### ${heading}\n" "\n${heading}\n${underline}\n" text "${text}")
endwhile()
while(text MATCHES "`([^`]*)`")
  set(code "${CMAKE_MATCH_1}")
  if(code MATCHES "[ \n]")
    string(REPLACE "`${code}`" "\"${code}\"" text "${text}")
  else()
    string(REPLACE "`${code}`" "${code}" text "${text}")
  endif()
endwhile()
string(STRIP "${text}" text)

file(READ ${PROJECT_SOURCE_DIR}/packaging/description description)
string(STRIP "${description}" description)
set(title "imgfsrom ${IMGFSROM_VERSION} for Windows")
string(REGEX REPLACE "." "=" title_underline "${title}")
set(readme "${title}\n${title_underline}\n\n${description}\n\n${text}\n")
string(REPLACE "\n" "\r\n" readme "${readme}")
file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme}")

# Points COM1 of the build's Wine prefix (where AUX leads too) at /dev/null,
# so that the Windows tests that name those devices write nowhere: under Wine
# COM1 is the machine's first serial port, which may be its console. The
# wineserver makes dosdevices/com1 from the Ports key when it starts, so
# this waits for the running one to end. Run by ctest before the tests:
#   cmake -DWINE=/usr/bin/wine -DWINEPREFIX=build/windows/wine-prefix -P cmake/wine_ports.cmake
get_filename_component(wine_directory "${WINE}" DIRECTORY)
find_program(WINESERVER wineserver HINTS "${wine_directory}" REQUIRED)
# The prefix may have been made just now, by the tests' discovery, and its
# wineserver may still be filling it in: a `reg` run then was once seen to
# fail to start ("Application could not be started"). So each try waits for
# that wineserver to end first.
foreach(attempt RANGE 1 3)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} ${WINESERVER} -w)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} WINEDEBUG=-all ${WINE} reg add
            "HKLM\\Software\\Wine\\Ports" /v COM1 /t REG_SZ /d /dev/null /f
    RESULT_VARIABLE added)
  if(added EQUAL 0)
    break()
  endif()
endforeach()
if(NOT added EQUAL 0)
  message(FATAL_ERROR "COM1 of the Wine prefix ${WINEPREFIX} could not be pointed at /dev/null")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} ${WINESERVER} -w)

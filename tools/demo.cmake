# Builds a sample ROM, extracts it, rebuilds it from the two split files and
# checks that the rebuilt image equals the sample byte for byte.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGV} WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}")
  endif()
endfunction()

run("${MAKE_SAMPLE_ROM}" sample.img)
run("${IMGFSROM}" sample.img -x)
run("${IMGFSROM}" rebuilt.img -c)
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files sample.img rebuilt.img
                WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "rebuilt.img differs from sample.img")
endif()
file(SIZE "${WORK_DIR}/sample.img" size)
message(STATUS "rebuilt.img is identical to sample.img (${size} bytes), in ${WORK_DIR}")

# Converts one scdoc page: cmake -DSCDOC=scdoc -DIN=page.scd -DOUT=page -P scdoc.cmake
# The page carries the date of its source, not of the build, so a rebuild
# of the same sources gives the same pages.
file(TIMESTAMP ${IN} stamp "%s" UTC)
set(ENV{SOURCE_DATE_EPOCH} ${stamp})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${err}")
endif()
file(RENAME ${OUT}.tmp ${OUT})

# Compares the dynamic symbols a library defines with the expected list.
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX REPLACE "\n$" "" out "${out}")
string(REPLACE "\n" ";" actual "${out}")
list(SORT actual)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "${LIB} exports\n  ${actual}\nexpected\n  ${expected}")
endif()

# Script run by CTest: the RUNPATH of each of FILES (a ;-list) has no empty entry (the loader
# reads one as the current folder, where anyone could plant a library), and is EXPECTED
# exactly when EXPECTED is given.
#   cmake -DREADELF=readelf -DFILES=a;b [-DEXPECTED=...] -P check_runpath.cmake
foreach(f ${FILES})
  execute_process(COMMAND ${READELF} -d ${f} RESULT_VARIABLE rc OUTPUT_VARIABLE dump)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${f} failed (${rc})")
  endif()
  if(NOT dump MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[([^]\n]*)\\]")
    if(DEFINED EXPECTED)
      message(FATAL_ERROR "${f} has no RUNPATH (expected ${EXPECTED})")
    endif()
    continue()
  endif()
  set(path "${CMAKE_MATCH_2}")
  if(path STREQUAL "" OR path MATCHES "^:|::|:$")
    message(FATAL_ERROR "${f} has an empty RUNPATH entry: [${path}]")
  endif()
  if(DEFINED EXPECTED AND NOT path STREQUAL EXPECTED)
    message(FATAL_ERROR "${f} has RUNPATH [${path}], not [${EXPECTED}]")
  endif()
endforeach()

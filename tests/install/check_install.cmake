# Script run by CTest: install, then build and run the consumers against the installed tree.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(f lib/libvyrwin32.so lib/libv40.so lib/libvyrwin32util.so
          include/vyrwin32/windows.h include/vyrwin32util/VyrWin32Util.h
          include/vyrwin32util/VyrWin32Functions.h include/vyrwin32util/v40.h
          lib/pkgconfig/vyrwin32.pc lib/pkgconfig/vyrwin32util.pc
          lib/cmake/VyrWin32Util/VyrWin32UtilConfig.cmake bin/vyrreg bin/vyrctl)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The installed RUNPATH: the libraries beside the programs' own lib/ folder, no empty entry.
run(${CMAKE_COMMAND} -DREADELF=readelf "-DEXPECTED=$ORIGIN/../lib"
    "-DFILES=${PREFIX}/bin/vyrctl;${PREFIX}/bin/vyrreg;${PREFIX}/lib/libvyrwin32.so;${PREFIX}/lib/libv40.so;${PREFIX}/lib/libvyrwin32util.so"
    -P ${SRC_DIR}/check_runpath.cmake)

# SONAMEs.
foreach(lib vyrwin32 v40 vyrwin32util)
  execute_process(COMMAND objdump -p ${PREFIX}/lib/lib${lib}.so OUTPUT_VARIABLE dump)
  if(NOT dump MATCHES "SONAME +lib${lib}\\.so\\.[0-9]+")
    message(FATAL_ERROR "lib${lib}.so has no SONAME")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs vyrwin32util OUTPUT_VARIABLE util_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config vyrwin32util failed")
endif()
execute_process(COMMAND pkg-config --cflags --libs vyrwin32 OUTPUT_VARIABLE plat_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
separate_arguments(util_flags UNIX_COMMAND "${util_flags}")
separate_arguments(plat_flags UNIX_COMMAND "${plat_flags}")

# Consumers of a sanitizer build must be built with the same runtime.
set(san_flags "")
if(SANITIZE)
  set(san_flags -fsanitize=address,undefined)
endif()
string(JOIN " " san_flags_text ${san_flags})

set(ENV{VYRWIN32_ROOT} ${WORK_DIR}/machine)
run(${CXX} -std=c++20 ${san_flags} ${SRC_DIR}/consumer_util.cpp -o ${WORK_DIR}/consumer_util ${util_flags}
    -Wl,-rpath,${PREFIX}/lib)
run(${WORK_DIR}/consumer_util)
run(${CXX} -std=c++20 ${san_flags} ${SRC_DIR}/consumer_platform.cpp -o ${WORK_DIR}/consumer_platform
    ${plat_flags} -Wl,-rpath,${PREFIX}/lib)
run(${WORK_DIR}/consumer_platform)

run(${CMAKE_COMMAND} -S ${SRC_DIR}/package -B ${WORK_DIR}/package-build
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${san_flags_text}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/package-build)
run(${WORK_DIR}/package-build/consumer_package)

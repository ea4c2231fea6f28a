# Script run by CTest: cpack -G DEB, dpkg -x into a scratch root, then the packaged tools run
# from that root on a machine folder of their own.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_out "${out}" PARENT_SCOPE)
endfunction()

run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out)
file(GLOB debs ${WORK_DIR}/out/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${debs}")
endif()
run(dpkg-deb --field ${debs} Package Version Depends)
message(STATUS "${last_out}")
set(ROOT ${WORK_DIR}/root)
run(dpkg -x ${debs} ${ROOT})

foreach(f usr/lib/libvyrwin32.so usr/lib/libv40.so usr/lib/libvyrwin32util.so
          usr/include/vyrwin32/windows.h usr/include/vyrwin32util/VyrWin32Util.h
          usr/lib/pkgconfig/vyrwin32util.pc usr/bin/vyrctl usr/bin/vyrreg
          usr/share/vyrwin32util/VyrWin32Util.msg usr/lib/vyrwin32util/vyrntutil.dll
          usr/share/man/man1/vyrctl.1.gz usr/share/man/man1/vyrreg.1.gz
          usr/share/bash-completion/completions/vyrctl)
  if(NOT EXISTS ${ROOT}/${f})
    message(FATAL_ERROR "not in the package: ${f}")
  endif()
endforeach()

# The tools find their libraries through their RUNPATH, relative to the scratch root.
execute_process(COMMAND readelf -d ${ROOT}/usr/bin/vyrctl OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "RUNPATH.*\\$ORIGIN/\\.\\./lib")
  message(FATAL_ERROR "vyrctl has no RUNPATH relative to the prefix:\n${dynamic}")
endif()
set(ENV{LD_LIBRARY_PATH} "")
set(ENV{VYRWIN32_ROOT} ${WORK_DIR}/machine)
set(ENV{HARVEL_GROUP_FOLDER_NAME} ${WORK_DIR})
run(${ROOT}/usr/bin/vyrctl --version)
if(NOT last_out MATCHES "^vyrctl [0-9]")
  message(FATAL_ERROR "vyrctl --version: ${last_out}")
endif()
run(${ROOT}/usr/bin/vyrctl group add PKG)
run(${ROOT}/usr/bin/vyrctl task add PKG T --exe /bin/true)
run(${ROOT}/usr/bin/vyrctl start PKG)
run(${ROOT}/usr/bin/vyrctl groups)
if(NOT last_out MATCHES "PKG")
  message(FATAL_ERROR "the packaged membership library did not accept group PKG:\n${last_out}")
endif()
run(${ROOT}/usr/bin/vyrreg query "HKLM\\SOFTWARE\\OrvekSoft\\Setup")
if(NOT last_out MATCHES "${ROOT}/usr/lib/vyrwin32util")
  message(FATAL_ERROR "group add recorded another folder:\n${last_out}")
endif()
run(man -l -P cat ${ROOT}/usr/share/man/man1/vyrctl.1.gz)
run(bash -c "source ${ROOT}/usr/share/bash-completion/completions/vyrctl && PATH=${ROOT}/usr/bin:$PATH && COMP_WORDS=(vyrctl ta) && COMP_CWORD=1 && _vyr_complete && [ \"\${COMPREPLY[*]}\" = task ]")

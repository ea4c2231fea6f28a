cmake_minimum_required(VERSION 3.25)
# Compares the platform symbols that the library imports with the committed list.
#   -DNM=nm -DLIBRARY=libvyrwin32util.so -DPLATFORM=libvyrwin32.so -DLIST=imported_symbols.txt
#   [-DUPDATE=ON]  writes the list afresh instead of comparing.
# A symbol counts when the library leaves it undefined and the platform library defines it.
function(dynamic_symbols file kind out)
  execute_process(COMMAND ${NM} -D ${kind} ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${kind} ${file} failed (${rc})")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names)
  foreach(line IN LISTS lines)
    # "address type name" or "type name"; the name is the last field, without a version.
    string(REGEX MATCH "[^ ]+$" name "${line}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(name)
      list(APPEND names ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

dynamic_symbols(${LIBRARY} --undefined-only undefined)
dynamic_symbols(${PLATFORM} --defined-only defined)
set(imported)
foreach(name IN LISTS undefined)
  if(name IN_LIST defined)
    list(APPEND imported ${name})
  endif()
endforeach()
list(SORT imported)

if(UPDATE)
  # The comment lines at the top stay (they must not hold a semicolon).
  file(STRINGS ${LIST} header REGEX "^#")
  list(JOIN header "\n" header)
  list(JOIN imported "\n" body)
  file(WRITE ${LIST} "${header}\n${body}\n")
  message(STATUS "wrote ${LIST}")
  return()
endif()

file(STRINGS ${LIST} listed REGEX "^[^#]")
# What is imported but not listed, and what is listed but no longer imported.
set(added ${imported})
set(gone ${listed})
if(listed)
  list(REMOVE_ITEM added ${listed})
endif()
if(imported)
  list(REMOVE_ITEM gone ${imported})
endif()
if(added OR gone)
  message(FATAL_ERROR
    "The library's platform imports differ from ${LIST}.\n"
    "  new imports: ${added}\n"
    "  no longer imported: ${gone}\n"
    "If the change is meant, update the list (cmake --build <build folder> --target "
    "update_imported_symbols) and commit it with the change that needs it.")
endif()
list(LENGTH imported count)
message(STATUS "${count} platform imports, as listed")

# cmake -DROOT=<tree> -DKEEP=<list file> -P prune.cmake
# Removes every extension library under <tree>/src and <tree>/tests/native that
# is not listed (one path a line) in <list file>.
file(STRINGS "${KEEP}" keep)
file(GLOB_RECURSE found "${ROOT}/src/*.so" "${ROOT}/tests/native/*.so")
foreach(lib ${found})
  if(NOT lib IN_LIST keep)
    message(STATUS "removing stale library ${lib}")
    file(REMOVE "${lib}")
  endif()
endforeach()

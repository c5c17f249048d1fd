# Sources are listed by hand, not globbed, so that a build checks no folders
# and a file cannot join or leave the build unseen. The other side of that:
# a file on disk that no list names would never be built or run. Each list
# is compared with the folder when the build is configured (as CI does on
# every clean clone), and a difference stops it.
#   vexa_check_listed(BASE_DIR "PATTERN..." LISTED...)
# PATTERN globs relative to BASE_DIR; LISTED are paths relative to it.
function(vexa_check_listed base patterns)
  set(present "")
  foreach(pattern IN LISTS patterns)
    file(GLOB found RELATIVE "${base}" "${base}/${pattern}")
    list(APPEND present ${found})
  endforeach()
  set(unlisted ${present})
  if(ARGN)
    list(REMOVE_ITEM unlisted ${ARGN})
  endif()
  set(missing ${ARGN})
  if(present)
    list(REMOVE_ITEM missing ${present})
  endif()
  if(unlisted OR missing)
    message(FATAL_ERROR "Source list in ${CMAKE_CURRENT_LIST_FILE} differs from ${base}: "
                        "not listed: ${unlisted}; listed but missing: ${missing}")
  endif()
endfunction()

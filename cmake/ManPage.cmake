# Run at build time (cmake -P): the manual page from the committed page
# (TEMPLATE, written from the command table by vexa_gen_user_files), with this
# build's release (VERSION) and the day of its build stamp (read from
# BUILD_INFO, the generated source the program takes it from) put in, so that
# it equals what the program's --help-man prints without running the program.
# The installed page adds sections after the program's own text (EXTRA).
# Gzipped without a time stamp, so that equal pages give equal files.
file(READ "${TEMPLATE}" page)
# The template's own comment, which says where it comes from, stays behind.
string(REGEX REPLACE "^(\\.\\\\\"[^\n]*\n)+" "" page "${page}")

file(READ "${BUILD_INFO}" build_info)
if(NOT build_info MATCHES "Buildstamp = \"([0-9]+-[0-9]+-[0-9]+)_")
  message(FATAL_ERROR "${BUILD_INFO} holds no build stamp")
endif()
set(date "${CMAKE_MATCH_1}")

# The release as the page sets any text: backslashes and minus signs escaped.
string(REPLACE "\\" "\\e" version "${VERSION}")
string(REPLACE "-" "\\-" version "${version}")

foreach(mark "@VEXA_VERSION@" "@VEXA_BUILD_DATE@")
  string(FIND "${page}" "${mark}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${TEMPLATE} lacks ${mark}")
  endif()
endforeach()
string(REPLACE "@VEXA_VERSION@" "${version}" page "${page}")
string(REPLACE "@VEXA_BUILD_DATE@" "${date}" page "${page}")

if(EXTRA)
  file(READ "${EXTRA}" extra_text)
  string(APPEND page "${extra_text}")
endif()
file(WRITE "${OUT}.page" "${page}")
execute_process(COMMAND gzip -9 -n -c "${OUT}.page" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
file(REMOVE "${OUT}.page")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${rc}")
endif()

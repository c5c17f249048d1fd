# Puts the completion scripts together without running anything built:
#   -DMODE=script -DSHELL_FILE=... -DDATA=... -DOUT=...
#     the shell file with its data marker line replaced by the data block;
#   -DMODE=source -DBASH=... -DZSH=... -DOUT=...
#     a C++ source holding both shell files, for `vexa_cloud completion`.
# A file is rewritten only when its text changes, so nothing downstream
# rebuilds for an unchanged script.
cmake_minimum_required(VERSION 3.20)

set(marker "#@vexa_cloud completion data@\n")

function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

if(MODE STREQUAL "script")
  file(READ "${SHELL_FILE}" shell)
  file(READ "${DATA}" data)
  string(FIND "${shell}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SHELL_FILE} has no data marker line")
  endif()
  string(REPLACE "${marker}" "${data}" script "${shell}")
  write_if_changed("${OUT}" "${script}")
elseif(MODE STREQUAL "source")
  set(delimiter "vexa_shell")
  set(source "// Generated from completion/ by cmake/CompletionFiles.cmake; do not edit.\n")
  string(APPEND source "#include \"cli/completion_shell_files.h\"\n\nnamespace vexa::cli {\n\n")
  foreach(pair "bash;${BASH}" "zsh;${ZSH}")
    list(GET pair 0 name)
    list(GET pair 1 path)
    file(READ "${path}" text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${path} holds the raw string's delimiter")
    endif()
    string(APPEND source "const std::string_view ${name}CompletionShell = R\"${delimiter}(${text})${delimiter}\";\n\n")
  endforeach()
  string(APPEND source "}  // namespace vexa::cli\n")
  write_if_changed("${OUT}" "${source}")
else()
  message(FATAL_ERROR "CompletionFiles.cmake: MODE must be script or source")
endif()

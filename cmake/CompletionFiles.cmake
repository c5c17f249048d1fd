# Puts the completion scripts together without running anything built: each
# shell file of completion/ with its data marker line replaced by the
# committed data block, written to BASH and ZSH, and SOURCE, a C++ source
# holding both scripts for `vexa_cloud completion`.
#   -DIN=<checkout>/completion -DBASH=... -DZSH=... -DSOURCE=...
# A file is rewritten only when its text changes, so nothing downstream
# rebuilds for an unchanged script.
cmake_minimum_required(VERSION 3.20)

set(marker "#@vexa_cloud completion data@\n")
set(delimiter "vexa_shell")

function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

set(source "// Generated from completion/ by cmake/CompletionFiles.cmake; do not edit.\n")
string(APPEND source "#include \"cli/completion_scripts.h\"\n\nnamespace vexa::cli {\n\n")
foreach(entry "bash;vexa_cloud.bash;vexa_cloud.data.bash;${BASH}"
              "zsh;_vexa_cloud;_vexa_cloud.data.zsh;${ZSH}")
  list(GET entry 0 name)
  list(GET entry 1 shell_file)
  list(GET entry 2 data_file)
  list(GET entry 3 out)
  file(READ "${IN}/${shell_file}" shell)
  file(READ "${IN}/${data_file}" data)
  string(FIND "${shell}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN}/${shell_file} has no data marker line")
  endif()
  string(REPLACE "${marker}" "${data}" script "${shell}")
  write_if_changed("${out}" "${script}")
  string(FIND "${script}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "the ${name} script holds the raw string's delimiter")
  endif()
  string(APPEND source "const std::string_view ${name}CompletionScript = R\"${delimiter}(${script})${delimiter}\";\n\n")
endforeach()
string(APPEND source "}  // namespace vexa::cli\n")
write_if_changed("${SOURCE}" "${source}")

# Run at build time (cmake -P) so that the revision and the stamp describe the
# build, not the configure step. Writes OUT only when the text changed.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE githash OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR NOT githash MATCHES "^[0-9a-f]+$")
  set(githash "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP stamp "%Y-%m-%d_%H:%M:%S")
set(text "// Generated at build time.\n#include \"base/build_info.h\"\n\nnamespace vexa::base {\nconst char* const Githash = \"${githash}\";\nconst char* const Buildstamp = \"${stamp}\";\n}  // namespace vexa::base\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

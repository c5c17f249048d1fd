# Run at build time (cmake -P) whenever git's record of the checked-out
# revision changes. Rewrites OUT only when the revision differs from the one
# it holds, so the stamp says when this revision was first built; always
# touches OUT.stamp and lists, in OUT.d, the files whose change means the
# revision may have moved.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE githash OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR NOT githash MATCHES "^[0-9a-f]+$")
  set(githash "0000000000000000000000000000000000000000")
endif()

set(watched "")
execute_process(COMMAND git -C "${SRC}" rev-parse --absolute-git-dir --git-common-dir
                        --symbolic-full-name HEAD
                OUTPUT_VARIABLE git_paths OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE paths_rc ERROR_QUIET)
if(paths_rc EQUAL 0)
  string(REPLACE "\n" ";" git_paths "${git_paths}")
  list(LENGTH git_paths count)
  if(count GREATER_EQUAL 2)
    list(GET git_paths 0 git_dir)
    list(GET git_paths 1 common_dir)
    if(NOT IS_ABSOLUTE "${common_dir}")
      set(common_dir "${SRC}/${common_dir}")
    endif()
    # HEAD moves on checkout, its log on every commit, merge or reset; the
    # branch file and packed-refs where the log is switched off.
    set(candidates "${git_dir}/HEAD" "${git_dir}/logs/HEAD" "${common_dir}/packed-refs")
    if(count GREATER_EQUAL 3)
      list(GET git_paths 2 branch)
      if(branch MATCHES "^refs/")
        list(APPEND candidates "${common_dir}/${branch}")
      endif()
    endif()
    foreach(file IN LISTS candidates)
      if(EXISTS "${file}")
        file(REAL_PATH "${file}" file)
        string(REPLACE " " "\\ " file "${file}")
        string(APPEND watched " ${file}")
      endif()
    endforeach()
  endif()
endif()

set(keep FALSE)
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old MATCHES "Githash = \"${githash}\"")
    set(keep TRUE)
  endif()
endif()
if(NOT keep)
  string(TIMESTAMP stamp "%Y-%m-%d_%H:%M:%S")
  file(WRITE "${OUT}.tmp" "// Generated at build time.\n#include \"base/build_info.h\"\n\nnamespace vexa::base {\nconst char* const Githash = \"${githash}\";\nconst char* const Buildstamp = \"${stamp}\";\n}  // namespace vexa::base\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
endif()
file(WRITE "${OUT}.d" "${OUT}.stamp:${watched}\n")
file(TOUCH "${OUT}.stamp")

# The fuzz build: clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/fuzz.sh configures one). This clang does
# not accept the <expected> of GCC's library, so the fuzz build compiles
# against LLVM's own; the unit tests, built against GoogleTest from GCC's
# library, are left out of it.
option(VEXA_FUZZ "Build the fuzz targets with clang's libFuzzer instead of the tests" OFF)
if(VEXA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEXA_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-stdlib=libc++)
  add_link_options(-stdlib=libc++)
  # Coverage for the fuzzer in every object; the fuzzer's own main only in the targets.
  set(VEXA_SANITIZE_FLAGS -fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  set(BUILD_TESTING OFF CACHE BOOL "Build the tests" FORCE)
endif()

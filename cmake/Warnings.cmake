option(VEXA_WERROR "Treat compiler warnings as errors" OFF)
set(VEXA_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough)
if(VEXA_WERROR)
  list(APPEND VEXA_WARNING_FLAGS -Werror)
endif()
# GCC 12 at -O2 and above warns that std::string's own copy in
# `"literal" + std::string` may overlap (GCC bug 105329, mended in GCC 13);
# the warning says nothing about this code, and left on it would break a
# Release build with VEXA_WERROR.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VEXA_WARNING_FLAGS -Wno-restrict)
endif()

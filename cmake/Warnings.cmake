option(VEXA_WERROR "Treat compiler warnings as errors" OFF)
set(VEXA_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough)
if(VEXA_WERROR)
  list(APPEND VEXA_WARNING_FLAGS -Werror)
endif()

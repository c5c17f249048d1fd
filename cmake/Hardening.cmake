# Hardening on by default: the launcher handles keys and talks to the network.
option(VEXA_HARDENING "Build with stack protector, fortify and full RELRO" ON)
set(VEXA_HARDENING_COMPILE_FLAGS "")
set(VEXA_HARDENING_LINK_FLAGS "")
if(VEXA_HARDENING)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  list(APPEND VEXA_HARDENING_COMPILE_FLAGS -fstack-protector-strong)
  # clang has no stack-clash protection for macOS, which probes large
  # frames on its own.
  if(NOT APPLE)
    list(APPEND VEXA_HARDENING_COMPILE_FLAGS -fstack-clash-protection)
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(APPEND VEXA_HARDENING_COMPILE_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  list(APPEND VEXA_HARDENING_LINK_FLAGS -pie)
  # Mach-O has no RELRO to ask for: its linker makes the bound pointers
  # read-only by itself.
  if(NOT APPLE)
    list(APPEND VEXA_HARDENING_LINK_FLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

# The macOS programs, built on a Linux machine by the pinned Zig
# (scripts/install-deps.sh --macos), which brings clang, LLVM's C++ library
# and the macOS C library's headers and stubs: no Apple SDK is needed.
# Included by x86_64-macos.cmake and aarch64-macos.cmake, which name the
# processor. The build runs none of its own programs.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # macOS 11, the oldest the programs run on
set(_vexa_zig_target "${VEXA_MACOS_ZIG_TARGET}")
set(_vexa_zig_drivers "${CMAKE_CURRENT_LIST_DIR}/zig")
set(CMAKE_C_COMPILER "${_vexa_zig_drivers}/${_vexa_zig_target}-cc")
set(CMAKE_CXX_COMPILER "${_vexa_zig_drivers}/${_vexa_zig_target}-c++")
set(CMAKE_AR "${_vexa_zig_drivers}/${_vexa_zig_target}-ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${_vexa_zig_drivers}/${_vexa_zig_target}-ranlib" CACHE FILEPATH "Archive indexer")
# The target (and its minimum macOS) is Zig's -target; CMake's own Apple
# settings would add an SDK and -arch flags that no SDK backs here.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "No Apple SDK: Zig brings the headers")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "One architecture, from Zig's target")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "From Zig's target")
set(_vexa_zig "$ENV{XDG_CACHE_HOME}")
if(NOT _vexa_zig)
  set(_vexa_zig "$ENV{HOME}/.cache")
endif()
if(NOT EXISTS "${_vexa_zig}/vexa_cloud/zig-0.11.0/zig")
  message(FATAL_ERROR "No Zig in ${_vexa_zig}/vexa_cloud/zig-0.11.0: install it with "
                      "scripts/install-deps.sh --macos")
endif()
# Headers and libraries of the target only (the static ones built by
# scripts/static-deps.sh); programs (openssl, gzip) of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

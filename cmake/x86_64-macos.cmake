# The macOS x86-64 program (Intel Macs, and Apple silicon through its
# translation); see macos-zig.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VEXA_MACOS_ZIG_TARGET x86_64-macos.11.0)
include("${CMAKE_CURRENT_LIST_DIR}/macos-zig.cmake")

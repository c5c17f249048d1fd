# The macOS arm64 program (Apple silicon); see macos-zig.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(VEXA_MACOS_ZIG_TARGET aarch64-macos.11.0)
include("${CMAKE_CURRENT_LIST_DIR}/macos-zig.cmake")

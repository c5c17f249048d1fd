# Builds the i386 program on an x86-64 Debian host with g++-multilib and the
# :i386 development packages. The build runs none of its own programs, so the
# host's kernel need not run 32-bit ones.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config would otherwise point the library search at the host's own.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

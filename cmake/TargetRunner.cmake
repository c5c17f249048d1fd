# The build runs programs it has just built (the key encipherer, the program
# itself for its manual page; the completion scripts need none). A 32-bit
# build on a host whose kernel runs no 32-bit programs (IA-32 emulation off, as
# on some virtual machines) runs them under qemu-user instead, Debian's
# qemu-user-static. Elsewhere they run directly and nothing changes.
# VEXA_TARGET_RUNNER, empty or the runner, goes before each such command.
set(VEXA_TARGET_RUNNER "")
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  return()
endif()
set(_vexa_probe "${CMAKE_BINARY_DIR}/CMakeFiles/vexa_runs_here.cpp")
file(WRITE "${_vexa_probe}" "int main() { return 0; }\n")
try_run(_vexa_probe_run _vexa_probe_compiled "${CMAKE_BINARY_DIR}/CMakeFiles/vexa_runs_here"
        "${_vexa_probe}")
if(NOT _vexa_probe_compiled)
  message(FATAL_ERROR "The compiler cannot build a 32-bit program (g++-multilib missing?)")
endif()
if(NOT _vexa_probe_run EQUAL 0)
  find_program(VEXA_I386_EMULATOR NAMES qemu-i386-static qemu-i386)
  if(NOT VEXA_I386_EMULATOR)
    message(FATAL_ERROR "This kernel runs no 32-bit programs and qemu-i386-static is missing "
                        "(apt-get install qemu-user-static)")
  endif()
  message(STATUS "32-bit programs of the build run under ${VEXA_I386_EMULATOR}")
  set(VEXA_TARGET_RUNNER "${VEXA_I386_EMULATOR}")
endif()

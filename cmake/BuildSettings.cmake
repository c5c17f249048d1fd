# Build-time settings. They are baked into the binary; nothing overrides them
# at run time, so a packager fixes them here with -D options.
set(VEXA_VERSION "v2.8.1" CACHE STRING "Release text shown in the version line and the user agent")
set(VEXA_ACCESS_URL "https://access.vexacloud.example/vpn/api/v4"
    CACHE STRING "Base URL of the access service, without a trailing slash")
set(VEXA_KNOP_URL "https://knop.vexacloud.example/api/v1/knop"
    CACHE STRING "URL of the knop endpoint")
set(VEXA_HTTP_STALL_SECONDS 60 CACHE STRING
    "Seconds an HTTPS request may receive nothing (and a connection may take to set up) before it fails")
if(NOT VEXA_HTTP_STALL_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "VEXA_HTTP_STALL_SECONDS must be a whole number of seconds, at least 1")
endif()
set(VEXA_HTTP_DEADLINE_SECONDS 300 CACHE STRING
    "Seconds an HTTPS request may take as a whole, however steadily its answer keeps coming")
if(NOT VEXA_HTTP_DEADLINE_SECONDS MATCHES "^[1-9][0-9]*$"
   OR VEXA_HTTP_DEADLINE_SECONDS LESS VEXA_HTTP_STALL_SECONDS)
  message(FATAL_ERROR
          "VEXA_HTTP_DEADLINE_SECONDS must be a whole number of seconds, at least VEXA_HTTP_STALL_SECONDS")
endif()
set(VEXA_KNOP_PUBLIC_KEY "${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/knop_dev_public.pem"
    CACHE FILEPATH "PEM (SubjectPublicKeyInfo) of the knop endpoint's RSA public key")
set(VEXA_KNOP_KEY_TEXT "udx1yfBvKanPYkXwSnBz1HCHSPM4j2Ls"
    CACHE STRING "32-character AES-256 key under which the public key is stored")
set(VEXA_KNOP_IV "0780f35b3d59f5bee589f4a49a6f0e2f"
    CACHE STRING "16-byte AES initialisation vector, in hexadecimal")

string(LENGTH "${VEXA_KNOP_KEY_TEXT}" _vexa_key_len)
if(NOT _vexa_key_len EQUAL 32)
  message(FATAL_ERROR "VEXA_KNOP_KEY_TEXT must be 32 characters, got ${_vexa_key_len}")
endif()
if(NOT VEXA_KNOP_IV MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "VEXA_KNOP_IV must be hexadecimal")
endif()
string(LENGTH "${VEXA_KNOP_IV}" _vexa_iv_len)
if(NOT _vexa_iv_len EQUAL 32)
  message(FATAL_ERROR "VEXA_KNOP_IV must be 16 bytes (32 hex digits)")
endif()

# Two whole probes of a node that never answers (five attempts of 500 ms
# each), so that an ordinary list is never cut short.
set(VEXA_PROBE_BUDGET_MS 5000 CACHE STRING
    "Milliseconds that probing the relay nodes may take in all; unfinished nodes count as not answering")
if(NOT VEXA_PROBE_BUDGET_MS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "VEXA_PROBE_BUDGET_MS must be a whole number of milliseconds, at least 1")
endif()

# The operating system and processor of the build, as the access service
# names them ("linux;amd64", "darwin;arm64"): taken from the target the
# build compiles for, not from the machine it runs on.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(_vexa_os darwin)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_vexa_os linux)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" _vexa_os)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(_vexa_processor arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_vexa_processor 386)
  else()
    set(_vexa_processor amd64)
  endif()
else()
  message(FATAL_ERROR "No name for the processor ${CMAKE_SYSTEM_PROCESSOR} in the operating-system text")
endif()
set(VEXA_OS_TEXT "${_vexa_os};${_vexa_processor}")

# The few system calls whose best form is Linux's own have a portable POSIX
# form beside it (src/base/platform_*.cpp). Other systems always take the
# portable one; a Linux build takes it with VEXA_PORTABLE, which is how the
# test suite runs the ways macOS takes on a Linux machine.
option(VEXA_PORTABLE "Use the portable POSIX ways even where Linux has its own" OFF)
if(VEXA_PORTABLE OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VEXA_PLATFORM_WAY posix)
  set(VEXA_OTHER_PLATFORM_WAY linux)
else()
  set(VEXA_PLATFORM_WAY linux)
  set(VEXA_OTHER_PLATFORM_WAY posix)
endif()

# A self-contained program: every library linked in, so that it runs on any
# Linux of its architecture with nothing installed. libcurl is built from
# Debian's source package by scripts/static-deps.sh, a step of its own that
# scripts/configure.sh runs before it configures (configuring installs
# nothing); OpenSSL and c-ares are Debian's static libraries. On macOS the
# C library (libSystem) is always linked dynamically, as Apple requires, and
# brings the system's resolver and user database; OpenSSL and libcurl are
# built from Debian's sources by the same script and linked in.
option(VEXA_STATIC "Link the programs fully statically (they need only the kernel)" OFF)
set(VEXA_STATIC_DEPS "${CMAKE_BINARY_DIR}/static-deps"
    CACHE PATH "Where the static build keeps the libcurl it builds from Debian's curl source")
set(VEXA_STATIC_LINK_FLAGS "")
if(NOT VEXA_STATIC)
  return()
endif()
if(VEXA_SANITIZE)
  message(FATAL_ERROR "VEXA_STATIC and VEXA_SANITIZE do not go together: the sanitizer runtimes are shared libraries")
endif()

if(APPLE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(_vexa_arch macos-arm64)
  else()
    set(_vexa_arch macos-x86_64)
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_vexa_arch arm64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_vexa_arch i386)
else()
  set(_vexa_arch amd64)
endif()
set(_vexa_deps "${VEXA_STATIC_DEPS}/${_vexa_arch}")
if(NOT EXISTS "${_vexa_deps}/lib/libcurl.a")
  message(FATAL_ERROR "No static libcurl in ${_vexa_deps}: make it with "
                      "scripts/static-deps.sh ${_vexa_arch} ${_vexa_deps}")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
if(APPLE)
  set(OPENSSL_INCLUDE_DIR "${_vexa_deps}/include" CACHE PATH "OpenSSL built for macOS" FORCE)
  set(OPENSSL_CRYPTO_LIBRARY "${_vexa_deps}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
  set(OPENSSL_SSL_LIBRARY "${_vexa_deps}/lib/libssl.a" CACHE FILEPATH "" FORCE)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_vexa_deps}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_vexa_deps}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
  # nlohmann/json is headers only, the host's own; its folder alone goes on
  # the include path, not the rest of the host's headers.
  find_path(VEXA_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
            NO_DEFAULT_PATH REQUIRED)
  set(_vexa_json_view "${CMAKE_BINARY_DIR}/nlohmann-json")
  file(MAKE_DIRECTORY "${_vexa_json_view}")
  file(CREATE_LINK "${VEXA_NLOHMANN_INCLUDE}/nlohmann" "${_vexa_json_view}/nlohmann" SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_vexa_json_view}")
  return()
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_library(VEXA_CARES_LIBRARY NAMES libcares.a REQUIRED)
find_path(VEXA_CARES_INCLUDE_DIR ares.h REQUIRED)
add_library(vexa_cares STATIC IMPORTED)
set_target_properties(vexa_cares PROPERTIES
  IMPORTED_LOCATION "${VEXA_CARES_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VEXA_CARES_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_vexa_deps}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_vexa_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;vexa_cares;Threads::Threads")

# A static program keeps address-space randomisation only as a static PIE.
# Debian's 32-bit C library is not built for one (its libc.a calls IFUNCs
# from non-PIC code), so the i386 program is a plain static one.
set(VEXA_STATIC_LINK_FLAGS -static)
if("-pie" IN_LIST VEXA_HARDENING_LINK_FLAGS)
  list(REMOVE_ITEM VEXA_HARDENING_LINK_FLAGS -pie)
  if(NOT _vexa_arch STREQUAL i386)
    set(VEXA_STATIC_LINK_FLAGS -static-pie)
  endif()
endif()

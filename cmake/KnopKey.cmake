# Run at build time (cmake -P): enciphers the knop public key (PEM) with
# AES-256-CFB under KEY_TEXT and IV (hex), so that the program never carries
# it as plain PEM text, and writes the C++ source that holds it (OUT) as six
# hex pieces. The cipher is OpenSSL's own command (OPENSSL), so no program of
# the build runs here and a 32-bit build needs no emulator.
#
# The program reads the text back up to its first zero byte, takes the first
# PEM block whatever its label, and wants an RSA SubjectPublicKeyInfo with
# nothing after it. Anything else would only fail at the first launch, so the
# build stops here instead.
cmake_minimum_required(VERSION 3.25)
# OpenSSL's input and output while the key is checked and enciphered.
set(work "${OUT}.work")
function(fail why)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "knop key ${PEM}: ${why}")
endfunction()

string(LENGTH "${KEY_TEXT}" key_length)
if(NOT key_length EQUAL 32)
  fail("the key text must be 32 bytes")
endif()
if(NOT IV MATCHES "^[0-9a-fA-F]+$")
  fail("the IV must be 16 bytes in hex")
endif()
string(LENGTH "${IV}" iv_length)
if(NOT iv_length EQUAL 32)
  fail("the IV must be 16 bytes in hex")
endif()

if(NOT EXISTS "${PEM}" OR IS_DIRECTORY "${PEM}")
  fail("cannot read the public key file")
endif()
file(READ "${PEM}" pem_hex HEX)
string(LENGTH "${pem_hex}" pem_hex_length)
math(EXPR pem_length "${pem_hex_length} / 2")
if(pem_length EQUAL 0)
  fail("no PEM block in the public key file")
endif()
# A zero byte is a "00" that starts at an even place of the hex text.
set(rest "${pem_hex}")
while(TRUE)
  string(FIND "${rest}" "00" at)
  if(at EQUAL -1)
    break()
  endif()
  math(EXPR odd "${at} % 2")
  if(NOT odd)
    fail("the PEM file contains a zero byte")
  endif()
  math(EXPR after "${at} + 1")
  string(SUBSTRING "${rest}" ${after} -1 rest)
endwhile()

file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# The first block, whatever its label, as OpenSSL reads a public key.
file(READ "${PEM}" pem)
if(NOT pem MATCHES "-----BEGIN [^\n]*-----\r?\n([^-]*)-----END ")
  fail("no PEM block in the public key file")
endif()
set(body "${CMAKE_MATCH_1}")
file(WRITE "${work}/first.pem" "-----BEGIN PUBLIC KEY-----\n${body}-----END PUBLIC KEY-----\n")

# Written out again by OpenSSL, one SubjectPublicKeyInfo gives back the same
# bytes: a block that is no public key fails, and one with bytes after the
# key comes back shorter.
execute_process(COMMAND "${OPENSSL}" pkey -pubin -in "${work}/first.pem" -pubout
                OUTPUT_VARIABLE again RESULT_VARIABLE rc ERROR_QUIET)
string(REGEX REPLACE "[ \t\r\n]" "" body_bare "${body}")
string(REGEX REPLACE "-----[^-]*-----|[ \t\r\n]" "" again_bare "${again}")
if(NOT rc EQUAL 0 OR NOT body_bare STREQUAL again_bare)
  fail("the first PEM block is not a SubjectPublicKeyInfo")
endif()
execute_process(COMMAND "${OPENSSL}" asn1parse -in "${work}/first.pem"
                OUTPUT_VARIABLE structure RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT structure MATCHES "d=2 [^\n]* OBJECT +:rsaEncryption\n")
  fail("the public key is not an RSA key")
endif()

# CFB with 128-bit feedback is a stream mode: the ciphertext is as long as
# the PEM text, which the deciphering side relies on for its buffer size.
string(HEX "${KEY_TEXT}" key_hex)
execute_process(COMMAND "${OPENSSL}" enc -e -aes-256-cfb -K "${key_hex}" -iv "${IV}"
                        -in "${PEM}" -out "${work}/cipher"
                RESULT_VARIABLE rc ERROR_VARIABLE why)
if(NOT rc EQUAL 0)
  fail("AES-256-CFB encryption failed: ${why}")
endif()
file(READ "${work}/cipher" hex HEX)
file(REMOVE_RECURSE "${work}")
string(LENGTH "${hex}" hex_length)
if(NOT hex_length EQUAL pem_hex_length)
  fail("AES-256-CFB changed the length of the text")
endif()

# Five pieces of equal, even length; the last takes the remainder.
math(EXPR piece "(${hex_length} / 6) / 2 * 2")
set(source "// Generated at build time from the knop public key; do not edit.\n")
string(APPEND source "#include \"access/knop_key_store.h\"\n\nnamespace vexa::access::knop_store {\n")
set(start 0)
foreach(name golden wooden water fire terra life)
  if(name STREQUAL "life")
    string(SUBSTRING "${hex}" ${start} -1 part)
  else()
    string(SUBSTRING "${hex}" ${start} ${piece} part)
  endif()
  string(APPEND source "const char* const ${name} = \"${part}\";\n")
  math(EXPR start "${start} + ${piece}")
endforeach()
# Every byte of the key text as a hex escape; the next escape's backslash
# ends each one, so none can swallow the character after it.
string(REGEX REPLACE "(..)" "\\\\x\\1" key_literal "${key_hex}")
string(APPEND source "const char* const key_text = \"${key_literal}\";\n")
string(TOLOWER "${IV}" iv_hex)
string(REGEX REPLACE "(..)" "0x\\1, " iv_bytes "${iv_hex}")
string(REGEX REPLACE ", $" "" iv_bytes "${iv_bytes}")
string(APPEND source "const unsigned char commonIV[16] = {${iv_bytes}};\n")
math(EXPR plaintext_size "${pem_length} + 1")
string(APPEND source "const std::size_t plaintextSize = ${plaintext_size};\n")
string(APPEND source "}  // namespace vexa::access::knop_store\n")
file(WRITE "${OUT}" "${source}")

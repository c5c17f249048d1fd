#!/usr/bin/python3
"""Checks the code signature of a 64-bit Mach-O program without a Mac.

    scripts/macho-signature.py PROGRAM

macOS runs an arm64 program only when the hashes in its code directory
match its pages. This reads the LC_CODE_SIGNATURE load command, the
signature's super blob and its code directory, recomputes the hash of every
page the directory covers and compares them, and checks that the directory
covers the whole file up to the signature and names the executable segment.
Prints one line describing the signature, or the first mismatch, and exits
with 1 on a mismatch or when there is no signature at all.
"""

import hashlib
import struct
import sys

LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
MH_MAGIC_64 = 0xFEEDFACF
SUPER_BLOB = 0xFADE0CC0
CODE_DIRECTORY = 0xFADE0C02
HASH_TYPES = {1: ("sha1", 20), 2: ("sha256", 32)}
FLAG_NAMES = {0x2: "adhoc", 0x20000: "linker-signed"}


def fail(program, reason):
    print(f"{program}: {reason}", file=sys.stderr)
    sys.exit(1)


def main():
    program = sys.argv[1]
    with open(program, "rb") as f:
        data = f.read()
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64:
        fail(program, "not a 64-bit Mach-O file")
    offset = 32
    signature = None
    text = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        elif cmd == LC_SEGMENT_64:
            name = data[offset + 8:offset + 24].rstrip(b"\0")
            if name == b"__TEXT":
                fileoff, filesize = struct.unpack_from("<QQ", data, offset + 40)
                text = (fileoff, filesize)
        offset += size
    if signature is None:
        fail(program, "no code signature")
    start, length = signature
    if start + length > len(data):
        fail(program, "the signature runs past the end of the file")
    blob = data[start:start + length]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != SUPER_BLOB:
        fail(program, f"the signature is no super blob (magic {magic:#x})")
    directory = None
    for index in range(count):
        _, at = struct.unpack_from(">II", blob, 12 + 8 * index)
        if struct.unpack_from(">I", blob, at)[0] == CODE_DIRECTORY:
            directory = blob[at:]
            break
    if directory is None:
        fail(program, "the signature holds no code directory")
    (_, _, version, flags, hash_offset, ident_offset, special_slots, code_slots, code_limit,
     hash_size, hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory, 0)
    if hash_type not in HASH_TYPES or HASH_TYPES[hash_type][1] != hash_size:
        fail(program, f"unknown hash type {hash_type} of {hash_size} bytes")
    if code_limit != start:
        fail(program, f"the code directory covers {code_limit} bytes, not the {start} before it")
    page = 1 << page_shift
    if code_slots != (code_limit + page - 1) // page:
        fail(program, f"{code_slots} page hashes for {code_limit} bytes of {page}-byte pages")
    for slot in range(code_slots):
        chunk = data[slot * page:min((slot + 1) * page, code_limit)]
        want = directory[hash_offset + slot * hash_size:hash_offset + (slot + 1) * hash_size]
        if hashlib.new(HASH_TYPES[hash_type][0], chunk).digest() != want:
            fail(program, f"page {slot} does not match its hash")
    identifier = directory[ident_offset:directory.index(b"\0", ident_offset)].decode()
    if version >= 0x20400 and text is not None:
        exec_base, exec_limit = struct.unpack_from(">QQ", directory, 64)
        if (exec_base, exec_limit) != text:
            fail(program, "the code directory names another executable segment than __TEXT")
    names = [name for bit, name in FLAG_NAMES.items() if flags & bit] or [f"flags {flags:#x}"]
    print(f"{program}: {'/'.join(names)} signature of \"{identifier}\", {code_slots} pages of "
          f"{page} bytes, {HASH_TYPES[hash_type][0]}, {special_slots} special slots, all match")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Gives a 64-bit Mach-O program an ad-hoc code signature, in place.

    scripts/macho-sign.py PROGRAM [--page-size BYTES] [--replace]

Zig's linker signs the arm64 program, as macOS requires; it signs no x86-64
program. This writes the same kind of signature the linker writes: a
LC_CODE_SIGNATURE load command in the header's spare room, and at the end
of __LINKEDIT a super blob holding one SHA-256 code directory (ad-hoc and
linker-signed, naming the __TEXT segment as the executable one) with the
hash of every page of the file before it. --replace first takes off a
signature the program has (which is how the script is checked against the
linker's own: re-signing its arm64 program must give the same bytes).
"""

import argparse
import hashlib
import struct
import sys

LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_ARM64 = 0x0100000C
SUPER_BLOB = 0xFADE0CC0
CODE_DIRECTORY = 0xFADE0C02
CD_VERSION = 0x20400  # with the executable segment's fields
CD_ADHOC_LINKER_SIGNED = 0x20002
CS_EXECSEG_MAIN_BINARY = 1
HASH_SHA256 = 2
CD_HEADER_SIZE = 88


def align(value, to):
    return (value + to - 1) // to * to


class Program:
    def __init__(self, data):
        self.data = bytearray(data)
        magic, self.cpu, _, _, self.ncmds, self.sizeofcmds, _, _ = struct.unpack_from(
            "<IiiIIIII", self.data, 0)
        if magic != MH_MAGIC_64:
            raise SystemExit("not a 64-bit Mach-O file")
        self.commands = []  # (offset, cmd, size)
        offset = 32
        for _ in range(self.ncmds):
            cmd, size = struct.unpack_from("<II", self.data, offset)
            self.commands.append((offset, cmd, size))
            offset += size

    def segment(self, wanted):
        for offset, cmd, _ in self.commands:
            if cmd == LC_SEGMENT_64 and self.data[offset + 8:offset + 24].rstrip(b"\0") == wanted:
                return offset
        raise SystemExit(f"no {wanted.decode()} segment")

    def first_section_offset(self):
        text = self.segment(b"__TEXT")
        nsects = struct.unpack_from("<I", self.data, text + 64)[0]
        offsets = [struct.unpack_from("<I", self.data, text + 72 + 80 * i + 48)[0]
                   for i in range(nsects)]
        return min(o for o in offsets if o > 0)

    def signature_command(self):
        for offset, cmd, size in self.commands:
            if cmd == LC_CODE_SIGNATURE:
                return offset, size
        return None

    def set_header_counts(self, ncmds, sizeofcmds):
        self.ncmds, self.sizeofcmds = ncmds, sizeofcmds
        struct.pack_into("<II", self.data, 16, ncmds, sizeofcmds)

    def set_linkedit_end(self, end, vm_page):
        linkedit = self.segment(b"__LINKEDIT")
        fileoff = struct.unpack_from("<Q", self.data, linkedit + 40)[0]
        filesize = end - fileoff
        struct.pack_into("<Q", self.data, linkedit + 32, align(filesize, vm_page))
        struct.pack_into("<Q", self.data, linkedit + 48, filesize)

    def remove_signature(self, vm_page):
        found = self.signature_command()
        if found is None:
            return
        offset, size = found
        if offset + size != 32 + self.sizeofcmds:
            raise SystemExit("the signature's load command is not the last one")
        start = struct.unpack_from("<I", self.data, offset + 8)[0]
        self.data[offset:offset + size] = bytes(size)
        self.set_header_counts(self.ncmds - 1, self.sizeofcmds - size)
        self.commands = [c for c in self.commands if c[0] != offset]
        del self.data[start:]
        self.set_linkedit_end(start, vm_page)

    def sign(self, identifier, page, vm_page):
        if self.signature_command() is not None:
            raise SystemExit("the program is signed already (--replace takes that off)")
        header_end = 32 + self.sizeofcmds
        if header_end + 16 > self.first_section_offset():
            raise SystemExit("no room in the header for the signature's load command")
        start = align(len(self.data), 16)
        ident = identifier.encode() + b"\0"
        hash_offset = CD_HEADER_SIZE + len(ident)
        slots = (start + page - 1) // page
        directory_size = hash_offset + slots * 32
        blob_size = 12 + 8 + directory_size
        data_size = align(blob_size, 8)

        self.data.extend(bytes(start - len(self.data)))
        struct.pack_into("<IIII", self.data, header_end, LC_CODE_SIGNATURE, 16, start, data_size)
        self.set_header_counts(self.ncmds + 1, self.sizeofcmds + 16)
        self.set_linkedit_end(start + data_size, vm_page)

        text = self.segment(b"__TEXT")
        text_fileoff, text_filesize = struct.unpack_from("<QQ", self.data, text + 40)
        directory = bytearray(struct.pack(
            ">IIIIIIIIIBBBBIIIIQQQQ", CODE_DIRECTORY, directory_size, CD_VERSION,
            CD_ADHOC_LINKER_SIGNED, hash_offset, CD_HEADER_SIZE, 0, slots, start, 32, HASH_SHA256,
            0, page.bit_length() - 1, 0, 0, 0, 0, 0, text_fileoff, text_filesize,
            CS_EXECSEG_MAIN_BINARY))
        directory += ident
        for slot in range(slots):
            directory += hashlib.sha256(self.data[slot * page:min((slot + 1) * page, start)]).digest()
        blob = struct.pack(">III", SUPER_BLOB, blob_size, 1) + struct.pack(">II", 0, 20) + directory
        self.data.extend(blob + bytes(data_size - blob_size))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--identifier", default=None)
    parser.add_argument("--page-size", type=int, default=None)
    parser.add_argument("--replace", action="store_true")
    args = parser.parse_args()
    with open(args.program, "rb") as f:
        program = Program(f.read())
    # The pages the kernel maps, and those the signature hashes: 16 KiB on
    # arm64, 4 KiB on x86-64, as Apple's linker has them.
    vm_page = 0x4000 if program.cpu == CPU_TYPE_ARM64 else 0x1000
    page = args.page_size or vm_page
    identifier = args.identifier or args.program.rsplit("/", 1)[-1]
    if args.replace:
        program.remove_signature(vm_page)
    program.sign(identifier, page, vm_page)
    with open(args.program, "wb") as f:
        f.write(program.data)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the seed inputs of the SMB2 fuzzers into fuzz/files/seeds/smb/."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "smb")
os.makedirs(here, exist_ok=True)


def header(command, status, mid, flags=1):
    return (b"\xfeSMB" + struct.pack("<HHIHHII", 64, 1, status, command, 1, flags, 0) +
            struct.pack("<QIIQ", mid, 0, 7, 0x1234) + b"\0" * 16)


def frame(command, status, mid, body, flags=1):
    m = header(command, status, mid, flags) + body
    return struct.pack(">I", len(m)) + m


def create_ok():
    return struct.pack("<HBBI", 89, 0, 0, 1).ljust(64, b"\0") + struct.pack("<QQ", 5, 5) + b"\0" * 8


def entry(name, is_dir, next_offset=0):
    wide = name.encode("utf-16-le")
    e = struct.pack("<IIQQQQQQI", next_offset, 0, 0, 0, 133000000000000000, 0, 10, 10,
                    0x10 if is_dir else 0x20) + struct.pack("<I", len(wide))
    return e.ljust(104, b"\0") + wide


close = struct.pack("<HH", 60, 0).ljust(60, b"\0")
e1 = entry("a", False)
e1 = e1.ljust(112, b"\0")
e1 = struct.pack("<I", 112) + e1[4:]
entries = e1 + entry("\U0001F600", True)
listing = struct.pack("<HHI", 9, 72, len(entries)) + entries
read = struct.pack("<HHIII", 17, 80, 5, 0, 0) + b"hello"
write = struct.pack("<HHIIHH", 17, 0, 100, 0, 0, 0)
pending = frame(5, 0x103, 0, struct.pack("<HBBI", 9, 0, 0, 0), flags=3)
oplock = frame(18, 0, 0xFFFFFFFFFFFFFFFF, struct.pack("<HBBI", 24, 1, 0, 0) + b"\xff" * 16)

seeds = {
    "list": b"\0" + frame(5, 0, 0, create_ok()) + frame(14, 0, 1, listing) +
            frame(14, 0x80000006, 2, b"\x09\0\0\0\0\0\0\0\0") + frame(6, 0, 3, close),
    "download": b"\1" + frame(5, 0, 0, create_ok()) + frame(8, 0, 1, read) +
                frame(8, 0xC0000011, 2, b"\x09\0" + b"\0" * 7) + frame(6, 0, 3, close),
    "upload": b"\2" + frame(5, 0, 0, create_ok()) + frame(9, 0, 1, write) +
              frame(9, 0, 2, write) + frame(9, 0, 3, write) + frame(6, 0, 4, close),
    "remove": b"\3" + frame(5, 0, 0, create_ok()) + frame(17, 0, 1, b"\x02\0") +
              frame(6, 0, 2, close),
    "pending": b"\4" + oplock + pending + frame(5, 0, 0, create_ok(), flags=3) +
               frame(6, 0, 1, close),
}
challenge_info = struct.pack("<HHQ", 7, 8, 0x01D987654321ABCD) + b"\0\0\0\0"
challenge = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 56) +
             struct.pack("<I", 0xA2898205) + bytes(range(1, 9)) + b"\0" * 8 +
             struct.pack("<HHI", len(challenge_info), len(challenge_info), 56) + b"\0" * 8 +
             challenge_info)
seeds["session_setup"] = b"\3" + struct.pack("<HHHH", 9, 0, 72, len(challenge)) + challenge
seeds["read_answer"] = b"\0" + read
seeds["directory_info"] = b"\0" + listing
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)

#!/usr/bin/env python3
"""A scripted SMB2 server on loopback for what no real server does on demand.

It speaks just enough SMB2 for the client's connection sequence and file
operations on one share, and misbehaves as MODE says:
  plain          answers every request once
  pending        before each answer after NEGOTIATE: an oplock break (MessageId
                 all ones) and an interim STATUS_PENDING for the same id
  short-write    WRITE answers count one byte less than was sent
  bad-read       READ answers put DataOffset past the body
  zero-frame     CREATE is answered by a frame header announcing length 0
  truncated      CREATE is answered by a frame cut short, then the connection closes
  stall          CREATE is never answered
  stall-pending  CREATE gets an interim STATUS_PENDING and nothing more
  flood          CREATE gets an endless stream of oplock breaks and no answer
  no-timestamp   the CHALLENGE carries no MsvAvTimestamp pair

The share holds one file, /data.bin (DATA_SIZE bytes of a pattern), and a
folder listing of two entries. Each AUTHENTICATE is recorded as one line
"ts=<timestamp hex> cc=<client challenge hex>" in RECORD_FILE.

usage: scripted_smb_peer.py PORT_FILE MODE RECORD_FILE
"""
import os
import socket
import struct
import sys
import threading
import time

PORT_FILE, MODE, RECORD_FILE = sys.argv[1], sys.argv[2], sys.argv[3]
DATA_SIZE = 150000
DATA = bytes((i * 7 + 3) & 0xFF for i in range(DATA_SIZE))
SERVER_TIME = 0x01D9_8765_4321_0ABC
STATUS_PENDING = 0x103
lock = threading.Lock()


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def header(command, status, message_id, session_id, tree_id, flags=0x1, async_id=None):
    h = b"\xfeSMB" + struct.pack("<HHIHHII", 64, 1, status, command, 1, flags, 0)
    h += struct.pack("<Q", message_id)
    if async_id is not None:
        h += struct.pack("<Q", async_id)
    else:
        h += struct.pack("<II", 0, tree_id)
    h += struct.pack("<Q", session_id) + b"\0" * 16
    return h


def send_frame(conn, message):
    conn.sendall(struct.pack(">I", len(message)) + message)


def utf16(s):
    return s.encode("utf-16-le")


def challenge_blob():
    info = struct.pack("<HH", 2, 2) + utf16("D")
    if MODE != "no-timestamp":
        info += struct.pack("<HHQ", 7, 8, SERVER_TIME)
    info += struct.pack("<HH", 0, 0)
    blob = b"NTLMSSP\0" + struct.pack("<I", 2)
    blob += struct.pack("<HHI", 0, 0, 56)  # target name
    blob += struct.pack("<I", 0xA2898205)
    blob += bytes(range(1, 9))  # server challenge
    blob += b"\0" * 8
    blob += struct.pack("<HHI", len(info), len(info), 56)
    blob += b"\0" * 8  # version
    return blob + info


def record_authenticate(blob):
    nt_len, _, nt_off = struct.unpack_from("<HHI", blob, 20)
    nt = blob[nt_off:nt_off + nt_len]
    ts = struct.unpack_from("<Q", nt, 16 + 8)[0]
    cc = nt[16 + 16:16 + 24]
    with lock, open(RECORD_FILE, "a") as f:
        f.write("ts=%016x cc=%s\n" % (ts, cc.hex()))


def dir_entry(name, is_dir, size, next_offset):
    wide = utf16(name)
    e = struct.pack("<IIQQQQQQI", next_offset, 0, 0, 0, 133000000000000000, 0, size, size,
                    0x10 if is_dir else 0x20)
    e += struct.pack("<I", len(wide))
    e = e.ljust(104, b"\0") + wide
    return e


def oplock_break():
    return (header(18, 0, 0xFFFFFFFFFFFFFFFF, 0, 0) + struct.pack("<HBBI", 24, 1, 0, 0) +
            b"\xff" * 16)


def serve(conn):
    files = {}
    handles = {}
    listed = set()
    next_handle = 1
    session_id = 0x1234
    try:
        while True:
            head = read_exact(conn, 4)
            msg = read_exact(conn, struct.unpack(">I", head)[0] & 0xFFFFFF)
            command = struct.unpack_from("<H", msg, 12)[0]
            message_id = struct.unpack_from("<Q", msg, 24)[0]
            body = msg[64:]
            status = 0
            flags = 0x1
            tree_id = 7
            out = b""
            if command == 0:  # NEGOTIATE
                out = struct.pack("<HHHH", 65, 1, 0x0210, 0) + b"\0" * 56
            elif command == 1:  # SESSION_SETUP
                off, length = struct.unpack_from("<HH", body, 12)
                blob = msg[off:off + length]
                if struct.unpack_from("<I", blob, 8)[0] == 1:
                    status = 0xC0000016
                    cb = challenge_blob()
                    out = struct.pack("<HHHH", 9, 0, 72, len(cb)) + cb
                else:
                    record_authenticate(blob)
                    out = struct.pack("<HHHH", 9, 0, 72, 0)
            elif command == 3:  # TREE_CONNECT
                out = struct.pack("<HBBIII", 16, 1, 0, 0, 0, 0x1F01FF)
            elif command == 5:  # CREATE
                if MODE == "zero-frame":
                    conn.sendall(b"\x7f\0\0\0")
                    continue
                if MODE == "truncated":
                    conn.sendall(struct.pack(">I", 100) + b"\xfeSMB" + b"\0" * 6)
                    return
                if MODE == "stall":
                    time.sleep(30)
                    return
                if MODE == "flood":
                    while True:
                        send_frame(conn, oplock_break())
                if MODE == "stall-pending":
                    send_frame(conn, header(5, STATUS_PENDING, message_id, session_id, 0,
                                            flags=0x3, async_id=9))
                    time.sleep(3600)
                    return
                off, length = struct.unpack_from("<HH", body, 44)
                name = msg[off:off + length].decode("utf-16-le") if length else ""
                disposition = struct.unpack_from("<I", body, 36)[0]
                if name not in ("", "data.bin", "sub") and disposition != 5:
                    status = 0xC0000034
                else:
                    if disposition == 5:
                        files[name] = bytearray()
                    handle = next_handle
                    next_handle += 1
                    handles[handle] = name
                    out = struct.pack("<HBBI", 89, 0, 0, 1).ljust(64, b"\0")
                    out += struct.pack("<QQ", handle, handle) + b"\0" * 8
            elif command == 6:  # CLOSE
                out = struct.pack("<HH", 60, 0).ljust(60, b"\0")
            elif command == 8:  # READ
                length, offset = struct.unpack_from("<IQ", body, 4)
                handle = struct.unpack_from("<Q", body, 16)[0]
                data = DATA if handles.get(handle) == "data.bin" else bytes(files.get(handles.get(handle), b""))
                chunk = data[offset:offset + length]
                if not chunk:
                    status = 0xC0000011
                else:
                    data_offset = 64 + 16 + (500 if MODE == "bad-read" else 0)
                    out = struct.pack("<HHIII", 17, data_offset, len(chunk), 0, 0) + chunk
            elif command == 9:  # WRITE
                data_offset, length, offset = struct.unpack_from("<HIQ", body, 2)
                handle = struct.unpack_from("<Q", body, 16)[0]
                target = files.setdefault(handles.get(handle), bytearray())
                chunk = msg[data_offset:data_offset + length]
                target[offset:offset + len(chunk)] = chunk
                count = length - 1 if MODE == "short-write" else length
                out = struct.pack("<HHIIHH", 17, 0, count, 0, 0, 0)
            elif command == 14:  # QUERY_DIRECTORY
                handle = struct.unpack_from("<Q", body, 8)[0]
                if handle in listed:
                    status = 0x80000006
                else:
                    listed.add(handle)
                    first = dir_entry("data.bin", False, DATA_SIZE, 0)
                    first = first.ljust((len(first) + 7) // 8 * 8, b"\0")
                    first = struct.pack("<I", len(first)) + first[4:]
                    entries = first + dir_entry("sub", True, 0, 0)
                    out = struct.pack("<HHI", 9, 72, len(entries)) + entries
            else:
                status = 0xC0000002  # not implemented
                out = struct.pack("<HH", 9, 0) + b"\0" * 4
            if MODE == "pending" and command != 0:
                # An oplock break for nobody, then an interim answer, then the real one.
                send_frame(conn, oplock_break())
                send_frame(conn, header(command, STATUS_PENDING, message_id, session_id, 0,
                                        flags=0x3, async_id=9) + struct.pack("<HBBI", 9, 0, 0, 0))
                send_frame(conn, header(command, status, message_id, session_id, tree_id,
                                        flags=0x3, async_id=9) + out)
                continue
            send_frame(conn, header(command, status, message_id, session_id, tree_id, flags) + out)
    except (EOFError, ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    tmp = PORT_FILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, PORT_FILE)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()

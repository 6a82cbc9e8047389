#!/usr/bin/env python3
"""A scripted RDP server for the client tests: what no real server will do on
demand (hostile PDUs, a clipboard and display control without a desktop
session, a Client Info under standard security kept for inspection).

usage: rdp_peer.py PORT_FILE LOG SCENARIO [CERT KEY]

Listens on a free 127.0.0.1 port (written to PORT_FILE), serves one client
through the connection sequence (TLS when CERT and KEY are given, else
standard security without negotiation data) and then plays SCENARIO. Every
observation goes to LOG as one line.
"""
import socket
import ssl
import struct
import sys
import time

port_file, log_path, scenario = sys.argv[1:4]
cert = sys.argv[4] if len(sys.argv) > 5 else None
key = sys.argv[5] if len(sys.argv) > 5 else None

IO, CLIP, DVC, USER = 1003, 1004, 1005, 1007
log_file = open(log_path, "a", buffering=1)


def log(line):
    log_file.write(line + "\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_tpkt(conn):
    head = read_exact(conn, 4)
    length = struct.unpack(">H", head[2:4])[0]
    return head + read_exact(conn, length - 4)


def x224(payload):
    return struct.pack(">BBH", 3, 0, len(payload) + 7) + b"\x02\xf0\x80" + payload


def indication(channel, payload):
    mcs = b"\x68" + struct.pack(">HH", USER - 1001, channel) + b"\x70"
    mcs += struct.pack(">H", 0x8000 | len(payload)) + payload
    return x224(mcs)


def send_data_payload(pdu):
    """Channel and payload of a client MCS Send Data Request."""
    if len(pdu) < 15 or pdu[7] >> 2 != 25:
        return None, None
    channel = struct.unpack(">H", pdu[10:12])[0]
    at = 13
    n = pdu[at]
    at += 1
    if n & 0x80:
        n = ((n & 0x7F) << 8) | pdu[at]
        at += 1
    return channel, pdu[at:at + n]


def channel_pdu(channel, message, flags=3):
    return indication(channel, struct.pack("<II", len(message), flags) + message)


def bitmap_set(w, h):
    body = struct.pack("<HHHHHHHHHBBHH", 16, 1, 1, 1, w, h, 0, 1, 1, 0, 0, 1, 0)
    return struct.pack("<HH", 2, len(body) + 4) + body


def demand_active(w, h, share_id=0x103EA):
    sets = bitmap_set(w, h)
    source = b"RDP\x00"
    combined = 4 + len(sets)
    body = struct.pack("<IHH", share_id, len(source), combined) + source
    body += struct.pack("<HH", 1, 0) + sets + b"\x00\x00\x00\x00"
    return struct.pack("<HHH", len(body) + 6, 0x11, 1002) + body


def fast_path_bitmap(x, y, w, h, pixel):
    """A fast-path output PDU painting a w x h raw 16-bit rectangle."""
    data = struct.pack("<H", pixel) * (w * h)
    rect = struct.pack("<HHHHHHHHH", x, y, x + w - 1, y + h - 1, w, h, 16, 0, len(data)) + data
    update = struct.pack("<HH", 1, 1) + rect
    updates = struct.pack("<BH", 0x01, len(update)) + update
    total = len(updates) + 3
    return struct.pack(">BH", 0x00, 0x8000 | total) + updates


def cliprdr(msg_type, flags, data=b""):
    return struct.pack("<HHI", msg_type, flags, len(data)) + data


def utf16z(text):
    return text.encode("utf-16-le") + b"\x00\x00"


class Client:
    def __init__(self, conn):
        self.conn = conn

    def send(self, data):
        self.conn.sendall(data)

    def expect(self, want, what):
        """Reads client PDUs until `want(channel, payload)` is true; logs
        clipboard, display-control and input traffic on the way."""
        deadline = time.time() + 20
        while time.time() < deadline:
            pdu = read_tpkt(self.conn)
            channel, payload = send_data_payload(pdu)
            if channel is None:
                continue
            if channel == IO and len(payload) >= 20 and payload[14] == 28:
                count = struct.unpack("<H", payload[18:20])[0]
                for i in range(count):
                    fields = struct.unpack("<HHHH", payload[26 + 12 * i:34 + 12 * i])
                    log("input %04x %04x %d %d" % fields)
            if want(channel, payload):
                return payload
        raise TimeoutError(what)


def clip_message(channel, payload, msg_type):
    return channel == CLIP and len(payload) >= 16 and struct.unpack("<H", payload[8:10])[0] == msg_type


def serve(conn, tls):
    request = read_tpkt(conn)
    cookie_end = request.find(b"\r\n")
    if cookie_end > 0:
        log("cookie " + request[11:cookie_end].decode("utf-8", "replace"))
    if tls:
        cc = b"\x0e\xd0\x00\x00\x12\x34\x00" + struct.pack("<BBHI", 2, 0, 8, 1)
        conn.sendall(struct.pack(">BBH", 3, 0, len(cc) + 4) + cc)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        conn = ctx.wrap_socket(conn, server_side=True)
    else:
        cc = b"\x06\xd0\x00\x00\x12\x34\x00"
        conn.sendall(struct.pack(">BBH", 3, 0, len(cc) + 4) + cc)
    read_tpkt(conn)  # Connect Initial
    blocks = struct.pack("<HHII", 0x0C02, 12, 0, 0)
    blocks += struct.pack("<HHHHHH", 0x0C03, 12, IO, 2, CLIP, DVC)
    user_data = b"McDn" + bytes([len(blocks)]) + blocks
    conn.sendall(x224(b"\x7f\x66\x82" + struct.pack(">H", len(user_data) + 2) + b"\x0a\x01" + user_data))
    read_tpkt(conn)  # Erect Domain
    read_tpkt(conn)  # Attach User
    conn.sendall(x224(b"\x2e\x00" + struct.pack(">H", USER - 1001)))
    for _ in range(4):
        join = read_tpkt(conn)
        channel = struct.unpack(">H", join[10:12])[0]
        conn.sendall(x224(b"\x3e\x00" + struct.pack(">HHH", USER - 1001, channel, channel)))
    _, info = send_data_payload(read_tpkt(conn))
    flags = struct.unpack("<I", info[8:12])[0]
    lengths = struct.unpack("<HHHHH", info[12:22])
    at = 22
    texts = []
    for n in lengths:
        texts.append(info[at:at + n].decode("utf-16-le", "replace"))
        at += n + 2
    log("clientinfo domain=%s user=%s password_len=%d autologon=%d"
        % (texts[0], texts[1], lengths[2], 1 if flags & 8 else 0))
    conn.sendall(indication(IO, demand_active(64, 48)))
    for _ in range(5):  # Confirm Active and the four finalization PDUs
        read_tpkt(conn)
    log("active")
    return Client(conn)


def play(client):
    if scenario == "paint":
        client.send(fast_path_bitmap(0, 0, 4, 4, 0xF800))
        client.expect(lambda c, p: c == IO and len(p) >= 20 and p[14] == 28, "input")
        client.expect(lambda c, p: False, "end")
    elif scenario == "clipboard":
        client.send(channel_pdu(CLIP, cliprdr(1, 0)))
        client.expect(lambda c, p: clip_message(c, p, 7), "caps")
        client.expect(lambda c, p: clip_message(c, p, 2), "first format list")
        client.send(channel_pdu(CLIP, cliprdr(2, 0, struct.pack("<I", 13) + utf16z("")
                                              + struct.pack("<I", 1) + utf16z(""))))
        request = client.expect(lambda c, p: clip_message(c, p, 4), "data request")
        log("requested %d" % struct.unpack("<I", request[16:20])[0])
        # The server's text arrives split in three chunks.
        message = cliprdr(5, 1, utf16z("h\u00e9llo \U0001F600"))
        client.send(indication(CLIP, struct.pack("<II", len(message), 1) + message[:5]))
        client.send(indication(CLIP, struct.pack("<II", len(message), 0) + message[5:9]))
        client.send(indication(CLIP, struct.pack("<II", len(message), 2) + message[9:]))
        client.expect(lambda c, p: clip_message(c, p, 2) and len(p) > 16, "local format list")
        for fmt in (13, 1):
            client.send(channel_pdu(CLIP, cliprdr(4, 0, struct.pack("<I", fmt))))
            reply = client.expect(lambda c, p: clip_message(c, p, 5), "data response")
            log("clipdata%d %s" % (fmt, reply[16:].hex()))
        client.expect(lambda c, p: False, "end")
    elif scenario == "display":
        client.send(channel_pdu(DVC, b"\x50\x00\x03\x00"))
        reply = client.expect(lambda c, p: c == DVC and p[8:9] == b"\x50", "dvc caps")
        log("dvc-caps v%d" % struct.unpack("<H", reply[10:12])[0])
        client.send(channel_pdu(DVC, b"\x10\x07" + b"Other::Channel\x00"))
        reply = client.expect(lambda c, p: c == DVC and p[8] >> 4 == 1, "refusal")
        log("create-other %08x" % struct.unpack("<I", reply[10:14])[0])
        client.send(channel_pdu(DVC, b"\x10\x08" + b"Microsoft::Windows::RDS::DisplayControl\x00"))
        reply = client.expect(lambda c, p: c == DVC and p[8] >> 4 == 1, "accept")
        log("create-display %08x" % struct.unpack("<I", reply[10:14])[0])
        log("ready-for-resize")
        time.sleep(0.5)  # the test asks for sizes before the capabilities arrive
        client.send(channel_pdu(DVC, b"\x30\x08" + struct.pack("<IIIII", 5, 20, 1, 1, 1)))
        layout = client.expect(lambda c, p: c == DVC and p[8] >> 4 == 3, "layout")
        log("layout %d %d" % struct.unpack("<II", layout[10 + 28:10 + 36]))
        # The server takes the new size: a Deactivate All, then a Demand Active.
        client.send(indication(IO, struct.pack("<HHHIH", 12, 0x16, 1002, 0x103EA, 0)))
        client.send(fast_path_bitmap(0, 0, 4, 4, 0xF800))
        client.send(indication(IO, demand_active(640, 480, 0x203EA)))
        confirm = client.expect(lambda c, p: c == IO and len(p) > 6 and p[2] & 0x0F == 3, "confirm")
        log("reactivated share=%08x" % struct.unpack("<I", confirm[6:10])[0])
        client.expect(lambda c, p: False, "end")
    elif scenario == "bad-tpkt":
        client.send(fast_path_bitmap(0, 0, 4, 4, 0xF800))
        time.sleep(0.3)
        client.send(b"\x03\x00\x00\x03")
        client.expect(lambda c, p: False, "end")
    elif scenario == "bad-fastpath":
        client.send(b"\x00\x01")
        client.expect(lambda c, p: False, "end")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    # A connection that closes before it says anything (a reachability probe)
    # is not the client: wait for the next one.
    while True:
        conn, _ = listener.accept()
        conn.settimeout(30)
        try:
            if conn.recv(1, socket.MSG_PEEK):
                break
        except OSError:
            pass
        conn.close()
    conn.settimeout(None)
    try:
        play(serve(conn, cert is not None))
    except (EOFError, TimeoutError, ConnectionError, ssl.SSLError, OSError) as e:
        log("peer-end " + type(e).__name__)


main()

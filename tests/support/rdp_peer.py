#!/usr/bin/env python3
"""A scripted RDP server for the client tests: what no real server will do on
demand (hostile PDUs, a clipboard and display control without a desktop
session, a Client Info under standard security kept for inspection, CredSSP
answers that are wrong on purpose).

usage: rdp_peer.py PORT_FILE LOG SCENARIO [CERT KEY]

Listens on a free 127.0.0.1 port (written to PORT_FILE), serves one client
through the connection sequence (TLS when CERT and KEY are given, else
standard security without negotiation data) and then plays SCENARIO. Every
observation goes to LOG as one line.

Scenarios starting with "nla-" select CredSSP (TLS required) and play the
server side of it with NTLMv2 for the account whose NT hash (MD4 of the
UTF-16LE password, hex) is in the environment variable QM_NT_HASH:
nla-ok (checks everything, logs the credentials, then "paint"), nla-version4,
nla-no-token, nla-error (error code 0xC000006D), nla-close (closes the
connection after the AUTHENTICATE message), nla-other-key (pubKeyAuth over
another key), nla-huge (a SEQUENCE announcing 2 MiB), nla-truncated.
"""
import hashlib
import hmac
import os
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


# ---- CredSSP and NTLM, server side ----

def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def der_items(data):
    """(tag, content) of each element in `data`."""
    at = 0
    while at < len(data):
        tag, n = data[at], data[at + 1]
        at += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[at:at + k], "big")
            at += k
        yield tag, data[at:at + n]
        at += n


def ts_request(version=6, token=None, pub_key_auth=None, error=None):
    body = der(0xA0, der(0x02, bytes([version])))
    if token is not None:
        body += der(0xA1, der(0x30, der(0x30, der(0xA0, der(0x04, token)))))
    if pub_key_auth is not None:
        body += der(0xA3, der(0x04, pub_key_auth))
    if error is not None:
        body += der(0xA4, der(0x02, error.to_bytes(5, "big")))
    return der(0x30, body)


def parse_ts_request(data):
    (_, body), = der_items(data)
    fields = {}
    for tag, content in der_items(body):
        (_, inner), = der_items(content)
        if tag == 0xA1:
            (_, inner), = der_items(inner)  # first NegoData
            (_, inner), = der_items(inner)  # [0]
            (_, inner), = der_items(inner)  # OCTET STRING
        elif tag == 0xA0:
            inner = int.from_bytes(inner, "big")
        fields[tag] = inner
    return fields


def read_der(conn):
    head = read_exact(conn, 2)
    n = head[1]
    if n & 0x80:
        raw = read_exact(conn, n & 0x7F)
        head += raw
        n = int.from_bytes(raw, "big")
    return head + read_exact(conn, n)


def rc4(key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    while True:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        yield s[(s[i] + s[j]) % 256]


def crypt(stream, data):
    return bytes(b ^ next(stream) for b in data)


def hmac_md5(key, data):
    return hmac.new(key, data, "md5").digest()


class Sealer:
    """One direction of NTLM session security."""

    def __init__(self, session_key, direction):
        magic = "session key to %s %%s key magic constant\0" % direction
        self.sign = hashlib.md5(session_key + (magic % "signing").encode()).digest()
        self.stream = rc4(hashlib.md5(session_key + (magic % "sealing").encode()).digest())

    def seal(self, message, seq):
        mac = hmac_md5(self.sign, struct.pack("<I", seq) + message)[:8]
        sealed = crypt(self.stream, message)
        return struct.pack("<I", 1) + crypt(self.stream, mac) + struct.pack("<I", seq) + sealed

    def unseal(self, data, seq):
        plain = crypt(self.stream, data[16:])
        mac = crypt(self.stream, hmac_md5(self.sign, struct.pack("<I", seq) + plain)[:8])
        ok = data[:4] == b"\x01\0\0\0" and data[4:12] == mac and data[12:16] == struct.pack("<I", seq)
        return plain, ok


def server_public_key():
    """The RSAPublicKey inside the certificate's subjectPublicKeyInfo."""
    (_, certificate), = der_items(ssl.PEM_cert_to_DER_cert(open(cert).read()))
    tbs = list(der_items(next(der_items(certificate))[1]))
    if tbs[0][0] == 0xA0:
        tbs = tbs[1:]
    spki = list(der_items(tbs[5][1]))
    return spki[1][1][1:]  # BIT STRING without its unused-bits byte


def av_pairs(blob):
    pairs = {}
    at = 0
    while at + 4 <= len(blob):
        av_id, n = struct.unpack("<HH", blob[at:at + 4])
        if av_id == 0:
            break
        pairs[av_id] = blob[at + 4:at + 4 + n]
        at += 4 + n
    return pairs


def field(message, at):
    n, _, offset = struct.unpack("<HHI", message[at:at + 8])
    return message[offset:offset + n]


def credssp(conn):
    """The server side of CredSSP; True when the RDP sequence may go on."""
    first = parse_ts_request(read_der(conn))
    negotiate = first[0xA1]
    log("credssp leg1 version=%d flags=%08x" % (first[0xA0], struct.unpack("<I", negotiate[12:16])[0]))
    if scenario == "nla-huge":
        conn.sendall(b"\x30\x84\x00\x20\x00\x00" + b"\x00" * 64)
        read_exact(conn, 1)
        return False
    if scenario == "nla-truncated":
        conn.sendall(b"\x30\x82\x01\x00\xa0\x03\x02\x01\x06")
        conn.close()
        return False
    if scenario == "nla-no-token":
        conn.sendall(ts_request())
        read_exact(conn, 1)
        return False
    server_challenge = os.urandom(8)
    filetime = int((time.time() + 11644473600) * 10000000)
    target_info = struct.pack("<HH", 2, 12) + "QMTEST".encode("utf-16-le")
    target_info += struct.pack("<HH", 1, 8) + "PEER".encode("utf-16-le")
    target_info += struct.pack("<HHQ", 7, 8, filetime) + b"\0\0\0\0"
    challenge = b"NTLMSSP\0" + struct.pack("<IHHII", 2, 0, 0, 56, 0xE2898235) + server_challenge
    challenge += b"\0" * 8 + struct.pack("<HHI", len(target_info), len(target_info), 56)
    challenge += bytes.fromhex("0a00614a0000000f") + target_info
    conn.sendall(ts_request(4 if scenario == "nla-version4" else 6, challenge))
    if scenario == "nla-version4":
        read_exact(conn, 1)
        return False

    second = parse_ts_request(read_der(conn))
    auth = second[0xA1]
    nt = field(auth, 20)
    domain = field(auth, 28).decode("utf-16-le")
    user = field(auth, 36).decode("utf-16-le")
    workstation = field(auth, 44).decode("utf-16-le")
    nt_hash = bytes.fromhex(os.environ["QM_NT_HASH"])
    key = hmac_md5(nt_hash, (user.upper() + domain).encode("utf-16-le"))
    proof_ok = hmac_md5(key, server_challenge + nt[16:]) == nt[:16]
    pairs = av_pairs(nt[44:])
    avflags = struct.unpack("<I", pairs.get(6, b"\0\0\0\0"))[0]
    base = hmac_md5(key, nt[:16])
    session_key = crypt(rc4(base), field(auth, 52))
    zeroed = auth[:72] + b"\0" * 16 + auth[88:]
    mic_ok = hmac_md5(session_key, negotiate + challenge + zeroed) == auth[72:88]
    timestamp_ok = pairs.get(7) == struct.pack("<Q", filetime)
    log("ntlm domain=%s user=%s workstation=%s flags=%08x proof=%d mic=%d avflags=%x timestamp=%d"
        % (domain, user, workstation, struct.unpack("<I", auth[60:64])[0], proof_ok, mic_ok,
           avflags, timestamp_ok))
    if scenario == "nla-close":
        # As FreeRDP's server does with a refused logon: no answer, just the end.
        conn.close()
        return False
    if scenario == "nla-error" or not (proof_ok and mic_ok):
        conn.sendall(ts_request(error=0xC000006D))
        read_exact(conn, 1)
        return False
    client_side = Sealer(session_key, "client-to-server")
    server_side = Sealer(session_key, "server-to-client")
    public_key = server_public_key()
    nonce = second[0xA5]
    client_hash, sealed_ok = client_side.unseal(second[0xA3], 0)
    expected = hashlib.sha256(b"CredSSP Client-To-Server Binding Hash\0" + nonce + public_key).digest()
    log("pubkeyauth sealed=%d hash=%d nonce=%d" % (sealed_ok, client_hash == expected, len(nonce)))
    if scenario == "nla-other-key":
        public_key = public_key[:-1] + bytes([public_key[-1] ^ 1])
    reply = hashlib.sha256(b"CredSSP Server-To-Client Binding Hash\0" + nonce + public_key).digest()
    conn.sendall(ts_request(pub_key_auth=server_side.seal(reply, 0)))
    last = read_der(conn)  # ends with EOFError when the client gives up
    plain, sealed_ok = client_side.unseal(parse_ts_request(last)[0xA2], 1)
    (_, body), = der_items(plain)
    items = dict(der_items(body))
    (_, creds), = der_items(items[0xA1])
    (_, creds), = der_items(creds)
    texts = [der_items(v).__next__()[1].decode("utf-16-le") for _, v in der_items(creds)]
    log("tscredentials sealed=%d domain=%s user=%s password_units=%d"
        % (sealed_ok, texts[0], texts[1], len(texts[2].encode("utf-16-le")) // 2))
    return True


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


def wait_for_go():
    """Until the file "go" appears beside the log (60 s at most)."""
    go = os.path.join(os.path.dirname(log_path), "go")
    deadline = time.time() + 60
    while not os.path.exists(go) and time.time() < deadline:
        time.sleep(0.02)


def serve(conn, tls):
    request = read_tpkt(conn)
    cookie_end = request.find(b"\r\n")
    if cookie_end > 0:
        log("cookie " + request[11:cookie_end].decode("utf-8", "replace"))
    log("requested protocols %d" % struct.unpack("<I", request[-4:])[0])
    if scenario == "late-answer":
        # The Connection Confirm waits until told to go on.
        wait_for_go()
        log("answering")
    if tls:
        nla = scenario.startswith("nla-")
        cc = b"\x0e\xd0\x00\x00\x12\x34\x00" + struct.pack("<BBHI", 2, 0, 8, 2 if nla else 1)
        conn.sendall(struct.pack(">BBH", 3, 0, len(cc) + 4) + cc)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        conn = ctx.wrap_socket(conn, server_side=True)
        if nla and not credssp(conn):
            return None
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
    if client is None:
        return
    if scenario in ("paint", "nla-ok"):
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
    elif scenario == "stall":
        # Stops reading: the client's sends fill the socket and stall.
        log("stalled")
        time.sleep(60)
    elif scenario == "stall-then-read":
        # Stops reading until told to go on, then reads and drops whatever
        # comes until the client goes.
        log("stalled")
        wait_for_go()
        log("reading")
        while client.conn.recv(65536):
            pass
    elif scenario == "late-answer":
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

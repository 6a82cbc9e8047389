#!/usr/bin/env python3
"""A small FTP server that misbehaves on purpose, for what no real server does.

usage: scripted_ftp_peer.py MODE PORT_FILE LOG_FILE

Logs in anyone, then, by MODE:
  pasv_public   refuses EPSV and names a public address in its PASV reply
  names_mlsd    offers MLSD and lists names that are not plain entries
  names_list    the same names in the LIST layout
  short_reply   answers CWD with a two-character line
  endless       answers CWD with a multi-line reply that never ends
  stall         answers RETR with 150, then sends nothing and keeps the data
                connection open
  silent_quit   never answers QUIT and keeps the connection open
  mute          answers nothing after the first PWD (the end of a channel's
                connect) and keeps the connection open
  pwd_hangup    closes the connection on the first PWD (the end of a channel's
                connect) without a word
  pwd_421       answers the first PWD with 421 and closes the connection
  pwd_mute      answers nothing from the first PWD on and keeps the connection
                open
  wordy         refuses MKD with a multi-line reply holding control
                characters, and STOR with 553 and its reason
Each command line received is appended to LOG_FILE.
"""
import socket
import sys
import threading
import time

mode, port_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]

BAD_NAMES = ["../x", "a/b", "nul\0name", ".", "..", "ok name"]


def log(line):
    with open(log_file, "a", encoding="utf-8", errors="replace") as f:
        f.write(line + "\n")


def listing():
    lines = []
    for name in BAD_NAMES:
        if mode == "names_mlsd":
            lines.append("type=file;size=3;modify=20240102030405; " + name)
        else:
            lines.append("-rw-r--r--   1 u g 3 Jan  2 03:04 " + name)
    if mode == "names_mlsd":
        lines.append("type=file;size=1; ")  # an empty name
    return ("\r\n".join(lines) + "\r\n").encode("utf-8", "surrogateescape")


def serve(conn):
    f = conn.makefile("rb")
    data_listener = None

    def send(text):
        conn.sendall(text.encode() + b"\r\n")

    def accept_data():
        data_listener.settimeout(10)
        d, _ = data_listener.accept()
        return d

    send("220 scripted peer")
    muted = False
    while True:
        raw = f.readline()
        if not raw:
            return
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        log(line)
        cmd = line.split(" ", 1)[0].upper()
        if mode in ("mute", "pwd_mute") and muted:
            continue
        if cmd == "PWD" and mode == "pwd_hangup":
            return
        if cmd == "PWD" and mode == "pwd_421":
            send("421 Timeout.")
            return
        if cmd == "PWD" and mode == "pwd_mute":
            muted = True
            continue
        if cmd == "PWD":
            muted = True
        if cmd == "USER":
            send("331 password please")
        elif cmd == "PASS":
            send("230 logged in")
        elif cmd == "FEAT":
            send("211-Features:")
            if mode == "names_mlsd":
                send(" MLSD")
            send("211 End")
        elif cmd in ("TYPE", "OPTS"):
            send("200 ok")
        elif cmd == "PWD":
            send('257 "/" is the current directory')
        elif cmd == "CWD":
            if mode == "short_reply":
                send("25")
            elif mode == "endless":
                send("250-here it comes")
                try:
                    while True:
                        conn.sendall(b" and more of the same reply, line after line\r\n" * 512)
                except OSError:
                    return
            else:
                send("250 ok")
        elif cmd in ("EPSV", "PASV"):
            if data_listener:
                data_listener.close()
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            if cmd == "EPSV" and mode != "pasv_public":
                send("229 Entering Extended Passive Mode (|||%d|)" % port)
            elif cmd == "EPSV":
                send("500 EPSV not understood")
            else:
                send("227 Entering Passive Mode (8,8,8,8,%d,%d)" % (port >> 8, port & 255))
        elif cmd in ("LIST", "MLSD"):
            send("150 here it comes")
            d = accept_data()
            d.sendall(listing())
            d.close()
            send("226 done")
        elif cmd == "SIZE":
            send("550 no size")
        elif cmd == "RETR":
            send("150 opening")
            d = accept_data()
            if mode == "stall":
                time.sleep(3600)
            d.sendall(b"abc")
            d.close()
            send("226 done")
        elif cmd == "MKD" and mode == "wordy":
            conn.sendall(b"550-Cannot create\r\n \x1b[2Jfolder exists\r\n550 Giving up.\r\n")
        elif cmd == "STOR" and mode == "wordy":
            send("553 Quota exceeded for tester")
        elif cmd == "QUIT" and mode == "silent_quit":
            pass  # stopped answering; the connection stays open
        elif cmd == "QUIT":
            send("221 bye")
            return
        else:
            send("502 not here")


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=lambda c=conn: (serve(c), c.close()), daemon=True).start()


main()

#!/usr/bin/env python3
"""A scripted SFTP server on loopback whose folder /hostile lists names that no
honest server sends ("../x" and "a/b") beside ordinary entries, and whose
folder /broken cannot be listed to its end. The folder /endless lists files
without end, and every folder under /forest holds 40 more folders, at any
depth. Every request is written to a log so tests can check what a client
asked for.

usage: hostile_sftp_peer.py PORT_FILE LOG_FILE
"""
import io
import os
import socket
import stat
import sys
import threading

import paramiko

USER, PASSWORD = "tester", "pw"

FILES = {
    "/hostile/../x": b"evil",
    "/hostile/a/b": b"evil",
    "/hostile/good.txt": b"good",
    "/hostile/sub/inner.txt": b"inner",
    "/broken/first.txt": b"1",
    "/broken/" + "n" * 600: b"2",
}
DIRS = {
    "/hostile": ["../x", "a/b", "good.txt", "sub"],
    "/hostile/sub": ["inner.txt"],
    # The second name is longer than a client's name buffer: the listing
    # breaks off after the first entry.
    "/broken": ["first.txt", "n" * 600],
}

log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(sys.argv[2], "a", encoding="utf-8") as f:
            f.write(line + "\n")


FOREST_WIDTH = 40


def in_forest(path):
    return path == "/forest" or path.startswith("/forest/")


class EndlessListing(list):
    """The names of /endless, made as they are asked for; paramiko takes them
    16 at a time by slicing (and wants a list)."""

    def __init__(self, start=0):
        super().__init__()
        self.start = start

    def __getitem__(self, s):
        first = self.start + (s.start or 0)
        if s.stop is None:
            return EndlessListing(first)
        return [attrs_for("/endless/f%09d" % i, "f%09d" % i) for i in range(first, self.start + s.stop)]


def attrs_for(path, name):
    a = paramiko.SFTPAttributes()
    a.filename = name
    a.st_uid = a.st_gid = 0
    a.st_atime = a.st_mtime = 1700000000
    if in_forest(path) or path == "/endless":
        a.st_mode = stat.S_IFDIR | 0o755
        a.st_size = 0
    elif path.startswith("/endless/"):
        a.st_mode = stat.S_IFREG | 0o644
        a.st_size = 1
    elif path in DIRS:
        a.st_mode = stat.S_IFDIR | 0o755
        a.st_size = 0
    elif path in FILES:
        a.st_mode = stat.S_IFREG | 0o644
        a.st_size = len(FILES[path])
    else:
        return None
    return a


class Handle(paramiko.SFTPHandle):
    pass


class HostileSftp(paramiko.SFTPServerInterface):
    def list_folder(self, path):
        log("LIST " + path)
        if path == "/endless":
            return EndlessListing()
        if in_forest(path):
            return [attrs_for(path + "/d%02d" % i, "d%02d" % i) for i in range(FOREST_WIDTH)]
        if path not in DIRS:
            return paramiko.SFTP_NO_SUCH_FILE
        return [attrs_for(path + "/" + n, n) for n in DIRS[path]]

    def stat(self, path):
        log("STAT " + path)
        a = attrs_for(path, path.rsplit("/", 1)[-1])
        return a if a else paramiko.SFTP_NO_SUCH_FILE

    lstat = stat

    def open(self, path, flags, attr):
        log("OPEN " + path)
        if path not in FILES or flags & (os.O_WRONLY | os.O_RDWR):
            return paramiko.SFTP_PERMISSION_DENIED
        h = Handle(flags)
        h.readfile = io.BytesIO(FILES[path])
        return h

    def remove(self, path):
        log("REMOVE " + path)
        return paramiko.SFTP_OK

    def rmdir(self, path):
        log("RMDIR " + path)
        return paramiko.SFTP_OK

    def canonicalize(self, path):
        return path if path.startswith("/") else "/" + path


class Server(paramiko.ServerInterface):
    def check_auth_password(self, username, password):
        ok = username == USER and password == PASSWORD
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return "password"

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def serve(conn, host_key):
    t = paramiko.Transport(conn)
    t.add_server_key(host_key)
    t.set_subsystem_handler("sftp", paramiko.SFTPServer, HostileSftp)
    try:
        t.start_server(server=Server())
        t.join()  # the transport's own thread ends with the connection
    except Exception as e:  # a client that went away
        log("ERROR " + repr(e))
    finally:
        t.close()


def main():
    host_key = paramiko.ECDSAKey.generate()
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(lsock.getsockname()[1]))
    os.rename(tmp, sys.argv[1])
    # Ends by itself after a while in case its test died without stopping it.
    lsock.settimeout(120)
    while True:
        try:
            conn, _ = lsock.accept()
        except socket.timeout:
            return
        threading.Thread(target=serve, args=(conn, host_key), daemon=True).start()


if __name__ == "__main__":
    main()

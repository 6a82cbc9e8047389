#!/usr/bin/env python3
"""Records what a full-screen program writes to an xterm-256color terminal of
24 x 80, for the emulator's replay tests and benchmark.

    python3 tests/terminal/emu/tools/record.py NAME -- COMMAND...

Keys are typed from the script below after the program has had time to draw.
The output goes to tests/terminal/emu/recordings/NAME.bin. The program runs
with TERM=xterm-256color, LANG=C.UTF-8 and a scratch HOME."""
import fcntl
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time

ROWS, COLS = 24, 80
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "recordings")

# Keys per recording: (seconds to wait first, bytes to type).
SCRIPTS = {
    "dialog_menu": [(1.0, b"\x1b[B"), (0.5, b"\x1b[B"), (0.5, b"\r")],
    "dialog_boxes": [(1.0, b"\t"), (0.5, b"\r")],
    "htop": [(2.5, b"q")],
    "vim": [(1.0, b"jjllx"), (0.5, b":set nu\r"), (0.5, b"Go\xc3\xa9t\xc3\xa9 caf\xc3\xa9 \x1b"), (0.5, b":q!\r")],
    "less": [(1.0, b" "), (0.5, b"/caf\r"), (0.5, b"q")],
    "cat_newer_unicode": [],
    "tmux": [(1.5, b"ls /\r"), (1.0, b"\x02\""), (1.0, b"echo split\r"), (1.0, b"exit\r"), (1.0, b"exit\r")],
}


def main():
    name = sys.argv[1]
    cmd = sys.argv[sys.argv.index("--") + 1:]
    home = tempfile.mkdtemp()
    env = {"TERM": "xterm-256color", "LANG": "C.UTF-8", "HOME": home, "PATH": "/usr/bin:/bin",
           "SHELL": "/bin/sh", "PS1": "$ ", "TMUX_TMPDIR": home}
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(HERE)
        os.execvpe(cmd[0], cmd, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
    os.kill(pid, 28)  # SIGWINCH, in case it looked before the size was set
    out = bytearray()
    steps = list(SCRIPTS.get(name, []))
    deadline = time.time() + (steps[0][0] if steps else 2.0)
    end = time.time() + 30
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
        if steps and time.time() >= deadline:
            os.write(fd, steps.pop(0)[1])
            deadline = time.time() + (steps[0][0] if steps else 1.5)
        elif not steps and time.time() >= deadline:
            break
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        f.write(out)
    print(name, len(out), "bytes")


main()

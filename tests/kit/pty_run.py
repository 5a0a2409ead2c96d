"""The program in a pseudo-terminal of its own: the pty of a given size, the program
started on it, what it writes read with the time of each read, and a scripted xterm that
answers the questions a program asks its terminal at start."""
import fcntl
import os
import pty
import re
import signal
import struct
import termios
import time

from kit.terminal import DEFAULT_PALETTE, parse_x11_colour


def open_pty(columns=80, rows=25):
    """A pseudo-terminal of columns x rows: its master and slave descriptors."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave


def own_terminal():
    """preexec_fn for subprocess: the child leads a session whose controlling terminal is
    its standard input, as a terminal emulator's shell does."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def spawn(argv, env, directory, size=(80, 25), cpus=None, gate=None, starter=None):
    """Starts argv (a path) in a pty of size (columns, rows) of its own, in directory, on
    the given cores. With gate (a pipe's two ends), the child waits before exec until every
    copy of the pipe's write end is closed, so that many can be made ready first and let go
    at once. With starter (bench/pty_start.cpp's program), through posix_spawn, which copies
    nothing of a large process, where a fork makes each exec after it pay for tearing the
    copy down again. Returns the pid and the pty's non-blocking master."""
    if starter:
        master, slave = open_pty(*size)
        if gate:
            os.set_inheritable(gate[0], True)
        actions = [(os.POSIX_SPAWN_DUP2, slave, 0), (os.POSIX_SPAWN_DUP2, slave, 1),
                   (os.POSIX_SPAWN_DUP2, slave, 2)]
        try:
            # SIGPIPE back to its default, as a shell starts a program: Python ignores it.
            pid = os.posix_spawn(
                starter, [starter, str(gate[0]) if gate else "-1", directory,
                          ",".join(map(str, sorted(cpus))) if cpus else "-"] + argv,
                env, file_actions=actions, setsigdef=(signal.SIGPIPE,))
        finally:
            os.close(slave)
            if gate:
                os.set_inheritable(gate[0], False)
        os.set_blocking(master, False)
        return pid, master
    pid, fd = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", size[1], size[0], 0, 0))
            if cpus:
                os.sched_setaffinity(0, cpus)
            os.chdir(directory)
            # As a shell starts a program: Python ignores SIGPIPE, which exec passes on.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            if gate:
                os.close(gate[1])
                os.read(gate[0], 1)
                os.close(gate[0])
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    os.set_blocking(fd, False)
    return pid, fd


def read_timed(fd, t_ns=None, size=1 << 16):
    """What a non-blocking fd has now, as (monotonic ns, bytes) reads: a read of size
    bytes or more is followed by another, timed anew. t_ns is the first read's time (by
    default, now). Returns the reads, and when the other side was found closed (every
    copy of the pty's slave: the program has ended) or None."""
    reads = []
    t = time.monotonic_ns() if t_ns is None else t_ns
    while True:
        try:
            data = os.read(fd, size)
        except BlockingIOError:
            return reads, None
        except OSError:
            data = b""
        if not data:
            return reads, t
        reads.append((t, data))
        if len(data) < size:
            return reads, None
        t = time.monotonic_ns()


ATTRIBUTES = b"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c"


class Xterm:
    """Answers what a program asks its terminal, as xterm does: the device attributes, the
    cursor position, palette entries (OSC 4), the default background (OSC 11, when given
    one) and the SGR in force (DECRQSS). palette: the 256 entries as 0xRRGGBB; with
    takes_palette, entries the program sets are answered as set, else as they were."""

    QUESTION = re.compile(rb"\x1b\[(?:0?c|6n)|\x1b\]4;([^\x07\x1b]*)(\x07|\x1b\\)"
                          rb"|\x1b\]11;\?(\x07|\x1b\\)|\x1bP\$q(.*?)\x1b\\", re.S)
    SGR = re.compile(rb"\x1b\[([0-9;:]*)m")

    def __init__(self, palette=DEFAULT_PALETTE, background=None, takes_palette=False):
        self.palette = list(palette)
        self.background = background
        self.takes_palette = takes_palette
        self.tail = b""
        self.sgr = b"0"

    def feed(self, chunk):
        """The program's output as read; the answers to the questions in it, or b""."""
        data = self.tail + chunk
        # Most chunks are frames with no question in them.
        if not (b"\x1b[c" in data or b"\x1b[0c" in data or b"\x1b[6n" in data or
                b";?" in data or b"$q" in data or (self.takes_palette and b"\x1b]4;" in data)):
            self.tail = data[-32:]
            return b""
        answers = []
        last = 0
        for m in self.QUESTION.finditer(data):
            for s in self.SGR.finditer(data, last, m.start()):
                self.sgr = s.group(1) or b"0"
            last = m.end()
            text = m.group(0)
            if m.group(1) is not None:
                parts = m.group(1).split(b";")
                for k in range(0, len(parts) - 1, 2):
                    if not parts[k].isdigit() or int(parts[k]) > 255:
                        continue
                    index = int(parts[k])
                    if parts[k + 1] == b"?":
                        c = self.palette[index]
                        answers.append(b"\x1b]4;%d;%s%s" % (index, self.x11(c), m.group(2)))
                    elif self.takes_palette:
                        colour = parse_x11_colour(parts[k + 1].decode("latin-1"))
                        if colour is not None:
                            self.palette[index] = colour
            elif m.group(3) is not None:
                if self.background is not None:
                    answers.append(b"\x1b]11;%s%s" % (self.x11(self.background), m.group(3)))
            elif text.endswith(b"c"):
                answers.append(ATTRIBUTES)
            elif text == b"\x1b[6n":
                answers.append(b"\x1b[1;1R")
            elif m.group(4) == b"m":
                sgr = self.sgr.replace(b"48;2;", b"48:2::").replace(b"38;2;", b"38:2::")
                sgr = re.sub(rb"(::\d+);(\d+);(\d+)", rb"\1:\2:\3", sgr)
                answers.append(b"\x1bP1$r0;" + sgr + b"m\x1b\\")
            elif m.group(4) is not None:
                answers.append(b"\x1bP0$r\x1b\\")
        for s in self.SGR.finditer(data, last):
            self.sgr = s.group(1) or b"0"
        # An unfinished question may go on in the next chunk.
        cut = data.rfind(b"\x1b", max(last, len(data) - 256))
        self.tail = data[cut:] if cut >= last else b""
        return b"".join(answers)

    @staticmethod
    def x11(c):
        """0xRRGGBB as xterm reports a colour: rgb:RRRR/GGGG/BBBB."""
        r, g, b = c >> 16, (c >> 8) & 255, c & 255
        return b"rgb:%02x%02x/%02x%02x/%02x%02x" % (r, r, g, g, b, b)

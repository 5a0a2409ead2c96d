#!/usr/bin/env python3
"""A terminal that stops reading (a stalled SSH session, a reader that hangs): the run
still ends at once on SIGTERM or SIGHUP, by that signal, and leaves the terminal's modes
and file flags as it found them. What the terminal reads afterwards, however late, ends
with the reset (SGR 0, the cursor shown), and no sequence in it is cut in half: the rest
of a cut sequence is sent first where the terminal drains within the grace period, and a
CAN (which ends any sequence) before the reset where it does not, its unread bytes
dropped.

  stalled 8 s:  nobody reads the pty for 8 s; SIGTERM, SIGHUP, and SIGSEGV (a fault,
                given back from its handler), in the stall
  drained:      the reader comes back 0.3 s after SIGTERM, within the grace period:
                nothing dropped, no CAN

    python3 tests/e2e/stalled_terminal.py PATH_TO_kavro-appgen
"""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.checks import check, result  # noqa: E402
from kit.pty_run import open_pty, own_terminal  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
RESET = b"\x1b[?2026l\x1b[0m\x1b[0 q\x1b[?25h"
CANCEL = 0x18


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cut_sequences(data):
    """Where a sequence is cut short by what follows it (an escape, a control byte, a
    character), and whether one is still open at the end. A CAN ends any."""
    cuts, state, utf8_left = [], "ground", 0
    for at, b in enumerate(data):
        if b == CANCEL:
            state = "ground"
            continue
        if state == "escape":
            if b == ord("["):
                state = "csi"
            elif b in (ord("]"), ord("P")):
                state = "string"
            elif 0x20 <= b <= 0x2F:
                state = "escape_intermediate"
            elif b >= 0x30:
                state = "ground"
            if b >= 0x20:
                continue
        elif state == "escape_intermediate":
            if b >= 0x20:
                state = "ground" if b >= 0x30 else state
                continue
        elif state == "csi":
            if 0x20 <= b <= 0x7E:
                state = "ground" if b >= 0x40 else state
                continue
        elif state == "string":
            if b >= 0x20 or b in (0x07, 0x1B):
                state = {0x07: "ground", 0x1B: "string_escape"}.get(b, state)
                continue
        elif state == "string_escape":
            if b == ord("\\"):
                state = "ground"
                continue
        elif state == "utf8":
            if b & 0xC0 == 0x80:
                utf8_left -= 1
                state = "utf8" if utf8_left else "ground"
                continue
        if state != "ground":
            cuts.append(at)
        # Between sequences, or the byte that cut one short.
        state = "ground"
        if b == 0x1B:
            state = "escape"
        elif b >= 0xC0:
            state, utf8_left = "utf8", (3 if b >= 0xF0 else 2 if b >= 0xE0 else 1)
    return cuts, state != "ground"


def read_all(master):
    os.set_blocking(master, False)
    data = b""
    while True:
        try:
            more = os.read(master, 1 << 16)
        except (BlockingIOError, OSError):
            return data
        if not more:
            return data
        data += more


def stalled_run(name, ending, read_after_s):
    """The run stalls, gets ending; the terminal is read read_after_s after it."""
    master, slave = open_pty(80, 25)
    modes_before = termios.tcgetattr(slave)
    flags_before = fcntl.fcntl(slave, fcntl.F_GETFL)
    # A sanitizer build leaves a fault to the program's own handler, as a release does.
    environment = dict(os.environ, COLORTERM="truecolor", TERM="xterm-256color",
                       ASAN_OPTIONS="detect_leaks=0:handle_segv=0")
    program = subprocess.Popen([BINARY], stdin=slave, stdout=slave, stderr=slave,
                               preexec_fn=own_terminal, env=environment)
    stalled_at = time.monotonic()
    try:
        # Nobody reads the terminal: the intro's frames soon fill it and writes stall.
        time.sleep(3)
        waiting = struct.unpack("i", fcntl.ioctl(master, termios.FIONREAD, b"\0" * 4))[0]
        check(waiting >= 2048, f"{name}: the terminal did not fill up ({waiting} bytes waiting)")
        check(program.poll() is None, f"{name}: the run ended by itself: {program.returncode}")
        # A signal that does not end the run (a resize) must not set it spinning while the
        # terminal takes nothing.
        program.send_signal(signal.SIGWINCH)
        before = cpu_seconds(program.pid)
        time.sleep(1.0)
        spent = cpu_seconds(program.pid) - before
        check(spent < 0.3, f"{name}: the stalled run used {spent:.2f} s of CPU in 1 s")
        started = time.monotonic()
        program.send_signal(ending)
        data = b""
        if read_after_s is not None:
            time.sleep(read_after_s)
            data = read_all(master)
            os.set_blocking(master, True)
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            check(False, f"{name}: the signal did not end a run whose terminal stalled")
            program.kill()
            program.wait()
        took = time.monotonic() - started
        check(program.returncode == -ending, f"{name}: ended with {program.returncode}")
        check(took < 2.0, f"{name}: took {took:.2f} s to end")
        check(termios.tcgetattr(slave) == modes_before,
              f"{name}: the terminal's modes were not restored")
        check(fcntl.fcntl(slave, fcntl.F_GETFL) == flags_before,
              f"{name}: the terminal's file flags were not restored (left non-blocking)")
        if read_after_s is None:
            time.sleep(max(0.0, stalled_at + 8.0 - time.monotonic()))
        data += read_all(master)
        cuts, still_open = cut_sequences(data)
        check(not cuts and not still_open,
              f"{name}: sequences cut at {cuts[:5]}, one open at the end: {still_open} "
              f"(the last bytes {data[-40:]!r})")
        check(data.endswith(RESET), f"{name}: no reset at the end: {data[-60:]!r}")
        if read_after_s is not None:
            check(CANCEL not in data, f"{name}: a CAN, though the terminal drained")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        os.close(master)
        os.close(slave)


def main():
    stalled_run("stalled 8 s, SIGTERM", signal.SIGTERM, None)
    stalled_run("stalled 8 s, SIGHUP", signal.SIGHUP, None)
    # A fault's handler gives the terminal back with no grace period at all.
    stalled_run("stalled 8 s, SIGSEGV", signal.SIGSEGV, None)
    stalled_run("drained", signal.SIGTERM, 0.3)
    return result()


if __name__ == "__main__":
    sys.exit(main())

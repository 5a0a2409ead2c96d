#!/usr/bin/env python3
"""A terminal that stops reading (a stalled SSH session, a reader that hangs): the run
still ends at once on SIGTERM, by that signal, and leaves the terminal's modes and file
flags as it found them.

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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    master, slave = open_pty(80, 25)
    modes_before = termios.tcgetattr(slave)
    flags_before = fcntl.fcntl(slave, fcntl.F_GETFL)

    environment = dict(os.environ, COLORTERM="truecolor", TERM="xterm-256color")
    program = subprocess.Popen([BINARY], stdin=slave, stdout=slave, stderr=slave,
                               preexec_fn=own_terminal, env=environment)
    try:
        # Nobody reads the terminal: the intro's frames soon fill it and writes stall.
        time.sleep(3)
        waiting = struct.unpack("i", fcntl.ioctl(master, termios.FIONREAD, b"\0" * 4))[0]
        check(waiting >= 2048, f"the terminal did not fill up ({waiting} bytes waiting)")
        check(program.poll() is None, f"the run ended by itself: {program.returncode}")
        # A signal that does not end the run (a resize) must not set it spinning while the
        # terminal takes nothing.
        program.send_signal(signal.SIGWINCH)
        before = cpu_seconds(program.pid)
        time.sleep(1.0)
        spent = cpu_seconds(program.pid) - before
        check(spent < 0.3, f"the stalled run used {spent:.2f} s of CPU in 1 s")
        started = time.monotonic()
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            check(False, "SIGTERM did not end a run whose terminal stalled")
            program.kill()
            program.wait()
        took = time.monotonic() - started
        check(program.returncode == -signal.SIGTERM,
              f"ended with {program.returncode}, not by SIGTERM")
        check(took < 2.0, f"took {took:.2f} s to end")
        check(termios.tcgetattr(slave) == modes_before, "the terminal's modes were not restored")
        check(fcntl.fcntl(slave, fcntl.F_GETFL) == flags_before,
              "the terminal's file flags were not restored (left non-blocking)")
    finally:
        if program.poll() is None:
            program.kill()
        os.close(master)
        os.close(slave)
    return result()


if __name__ == "__main__":
    sys.exit(main())

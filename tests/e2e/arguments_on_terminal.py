#!/usr/bin/env python3
"""The command line is dealt with before the terminal is touched: on a usable terminal,
--help and --version print their text and exit 0, and a bad argument gives one line on
stderr and exit 2, with nothing else sent to the terminal and its modes left alone.

    python3 tests/e2e/arguments_on_terminal.py PATH_TO_kavro-appgen
"""
import fcntl
import os
import re
import subprocess
import sys
import termios

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.checks import check, failures  # noqa: E402
from kit.pty_run import open_pty  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
TIMEOUT_S = 30  # only a run that wrongly starts the program waits this long

REFUSAL = "kavro-appgen: unknown argument '{}'; try --help\n"
# arguments, exit code, stderr, what the terminal receives (a pattern)
CASES = [
    (["--bogus"], 2, REFUSAL.format("--bogus"), r""),
    (["--help", "x"], 2, REFUSAL.format("x"), r""),
    (["--version", "-V"], 2, REFUSAL.format("-V"), r""),
    (["\x1b[31m"], 2, REFUSAL.format("\\x1b[31m"), r""),
    (["--version"], 0, "", r"kavro-appgen [0-9]+\.[0-9]+\.[0-9]+\r\n"),
    (["--help"], 0, "", r"Usage: kavro-appgen [^\x1b]*See kavro-appgen\(1\)\.\r\n"),
]


def drain(master):
    received = b""
    flags = fcntl.fcntl(master, fcntl.F_GETFL)
    fcntl.fcntl(master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    while True:
        try:
            chunk = os.read(master, 65536)
        except (BlockingIOError, OSError):
            break
        if not chunk:
            break
        received += chunk
    fcntl.fcntl(master, fcntl.F_SETFL, flags)
    return received.decode(errors="replace")


def run_case(arguments, exit_code, stderr, shown):
    master, slave = open_pty(80, 25)
    modes_before = termios.tcgetattr(slave)
    environment = dict(os.environ, TERM="xterm-256color", COLORTERM="truecolor")
    program = subprocess.Popen([BINARY] + arguments, stdin=slave, stdout=slave,
                               stderr=subprocess.PIPE, env=environment)
    try:
        _, error = program.communicate(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        program.kill()
        _, error = program.communicate()
    received = drain(master)
    modes_after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    what = repr(arguments)
    check(program.returncode == exit_code,
          f"{what}: exit {program.returncode}, expected {exit_code}")
    check(error.decode(errors="replace") == stderr, f"{what}: stderr {error!r}")
    check(re.fullmatch(shown, received, re.DOTALL),
          f"{what}: the terminal received {received[:200]!r}")
    check(modes_after == modes_before, f"{what}: the terminal's modes changed")


def main():
    for case in CASES:
        run_case(*case)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print(f"arguments_on_terminal: {len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

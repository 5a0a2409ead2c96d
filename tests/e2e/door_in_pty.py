#!/usr/bin/env python3
"""The program as a BBS runs a stdio door: `kavro-appgen --door NODE/DOOR32.SYS`, started
in the BBS's own directory, the caller's connection on standard input and output (a
pseudo-terminal the program controls, as forkpty gives it, or a pipe pair) and the
host's standard error apart, which must stay empty. No TERM, a UTF-8 locale.

  two_nodes:   two callers with the same handle on nodes 1 and 2 at once take the courier
               road to its end, Enter sent as telnet does (CR LF, CR NUL): code page 437
               bytes, each archive in its node's directory (unzip opens it), exit 0
  hang_ups:    the pty closed, and SIGHUP, mid-form: ended by SIGHUP, no file made
  pipe_pair:   over pipes with a DOOR.SYS, the menu and Escape: exit 0, the exit screen
               as the headless run has it; KAVRO_TERMINAL=utf8 still chooses UTF-8
  pipe_ends:   the end of input, and output that cannot be written (with SIGPIPE
               ignored, and not): the run ends at once
  refusals:    emulation 0, malformed drop files, --door without a path: one line on
               standard output, nothing drawn, nothing made
  closed_std:  started with standard input or output closed: one line where someone
               can read it, exit 1 at once (no descriptor of the door's own in its place)

    python3 tests/e2e/door_in_pty.py PATH_TO_kavro-appgen
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import tmux as e2e  # noqa: E402
from kit.pty_run import open_pty, own_terminal  # noqa: E402
from kit.terminal import Screen  # noqa: E402
from kit import roads  # noqa: E402

check = e2e.check
BINARY = e2e.BINARY
PASSWORD = roads.PASSWORD
TIMEOUT_S = e2e.TIMEOUT_S
COURIER = roads.KINDS[0]  # name, Down presses, answers, base name, line count, lines held
# Box drawing and blocks: single bytes in code page 437, and what UTF-8 would make them.
CP437_BYTES = {b"\xc4": "\u2500", b"\xcd": "\u2550", b"\xdb": "\u2588", b"\xdc": "\u2584",
               b"\xdf": "\u2580"}


def door32(node, handle="Dark Star", real_name="Jane Q Applicant", emulation=1, lines=11):
    fields = ["2", "7", "38400", "Test BBS 1.0", "1", real_name, handle, "50", "60",
              str(emulation), str(node)]
    return "".join(f + "\r\n" for f in fields[:lines])


def door_sys(graphics):
    lines = ["x"] * 52
    lines[0], lines[1], lines[3], lines[9], lines[14] = "COM1:", "19200", "5", "Sam", "10"
    lines[18], lines[19], lines[25], lines[35] = "60", graphics, "1", "Sysop Sam"
    return "".join(line + "\r\n" for line in lines)


class Door:
    """The program as a door, in cwd (the BBS's directory), on a pty or a pipe pair."""

    def __init__(self, root, name, drop_text=None, drop_name="DOOR32.SYS", connection="pty",
                 size=(80, 25), setting=None, sigpipe=True, arguments=None):
        self.name = name
        self.node = os.path.join(root, "nodes", name)
        self.bbs = os.path.join(root, "bbs")
        os.makedirs(self.node)
        os.makedirs(self.bbs, exist_ok=True)
        self.drop = os.path.join(self.node, drop_name)
        if drop_text is not None:
            with open(self.drop, "w", newline="") as f:
                f.write(drop_text)
        # The host's own standard error.
        self.stderr = open(os.path.join(root, f"stderr-{name}"), "w+b")
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("TERM", "COLORTERM", "KAVRO_TERMINAL", "TMUX")}
        environment.update(LANG="C.UTF-8", ASAN_OPTIONS="detect_leaks=0")
        if setting is not None:
            environment["KAVRO_TERMINAL"] = setting
        # Relative to the BBS's directory, as a BBS may give it.
        command = [BINARY] + (arguments if arguments is not None
                              else ["--door", os.path.relpath(self.drop, self.bbs)])
        self.output = bytearray()
        self.screen = Screen("utf-8" if setting == "utf8" else "cp437")
        if connection == "pty":
            if size is not None:
                master, slave = open_pty(*size)
            else:
                master, slave = os.openpty()
            self.program = subprocess.Popen(command, stdin=slave, stdout=slave,
                                            stderr=self.stderr, preexec_fn=own_terminal,
                                            cwd=self.bbs, env=environment)
            os.close(slave)
            self.read_fd = self.write_fd = master
        else:
            # Python ignores SIGPIPE; restore_signals gives the program the default.
            self.program = subprocess.Popen(command, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=self.stderr,
                                            cwd=self.bbs, env=environment,
                                            restore_signals=sigpipe)
            self.read_fd = self.program.stdout.fileno()
            self.write_fd = self.program.stdin.fileno()

    def take(self, data):
        self.output += data
        self.screen.feed_stream(data)

    def send(self, data):
        if self.write_fd is None:
            return
        try:
            os.write(self.write_fd, data)
        except OSError:
            pass

    def close_output(self):
        """The caller's side stops reading."""
        if self.read_fd == self.write_fd:
            os.close(self.read_fd)
            self.write_fd = None
        else:
            self.program.stdout.close()
        self.read_fd = None

    def close_input(self):
        self.program.stdin.close()
        self.write_fd = None

    def files(self):
        return sorted(os.listdir(self.node))

    def host_stderr(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self):
        if self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        if self.program.stdout is None:
            if self.read_fd is not None:
                os.close(self.read_fd)
        else:
            for pipe in (self.program.stdin, self.program.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass
        self.stderr.close()


def pump(doors, seconds):
    """Reads what every door writes, for up to seconds."""
    fds = {d.read_fd: d for d in doors if d.read_fd is not None}
    if not fds:
        time.sleep(seconds)
        return
    ready, _, _ = select.select(list(fds), [], [], seconds)
    for fd in ready:
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if data:
            fds[fd].take(data)
        else:
            # The program's end of the connection closed: stop reading it.
            if fds[fd].read_fd == fds[fd].write_fd:
                os.close(fd)
                fds[fd].write_fd = None
            fds[fd].read_fd = None


def wait_for(doors, predicate, what):
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        if predicate():
            return True
        if any(d.program.poll() is not None for d in doors):
            break
        pump(doors, 0.05)
    return check(predicate(), f"timed out waiting for {what}")


def shows(doors, text, what):
    return wait_for(doors, lambda: all(text in d.screen.text() for d in doors), what)


def finish(doors, what):
    """Waits for every door to end, reading all the while; their return codes."""
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline and any(d.program.poll() is None for d in doors):
        pump(doors, 0.05)
    for d in doors:
        if d.program.poll() is None:
            check(False, f"{what}: {d.name} did not end")
    pump(doors, 0.2)
    return [d.program.poll() for d in doors]


def check_stderr_is_the_connection(door):
    """Standard error of the running door leads where standard output does."""
    fds = [os.readlink(f"/proc/{door.program.pid}/fd/{fd}") for fd in (1, 2)]
    check(fds[0] == fds[1], f"{door.name}: standard error is {fds[1]}, not the connection {fds[0]}")


def check_cp437(door):
    for single, glyph in CP437_BYTES.items():
        check(single in door.output, f"{door.name}: no {single!r} in the output")
        check(glyph.encode() not in door.output,
              f"{door.name}: {glyph!r} went out in UTF-8, not as code page 437")


def test_two_nodes(root):
    """The courier road to its end on two nodes at once, the same handle on both."""
    _, _, answers, base, line_count, holds = COURIER
    names = ["Jane Q Applicant", "John Q Caller"]
    doors = [Door(root, "node1", door32(1, real_name=names[0])),
             Door(root, "node2", door32(2, real_name=names[1]), size=None)]
    # Telnet's Enter: CR LF from one caller, CR NUL from the other.
    enters = [b"\r\n", b"\r\0"]
    try:
        if not shows(doors, e2e.MENU_ITEM, "two nodes: the menu"):
            return
        for door in doors:
            check_stderr_is_the_connection(door)
        for door, enter in zip(doors, enters):
            door.send(enter)
        if not shows(doors, "Would You Like Any Info", "two nodes: the question"):
            return
        for door in doors:
            door.send(b"n")
        if not wait_for(doors, lambda: all(" : " in d.screen.text() and "[...." in
                                           d.screen.text() for d in doors),
                        "two nodes: the first field"):
            return
        for door, enter, name in zip(doors, enters, names):
            for answer in [answers[0], name] + answers[2:]:
                door.send(answer.encode() + enter)
        if not shows(doors, f"Your Application: {base}.ZIP", "two nodes: the completion"):
            return
        for door in doors:
            door.send(b" ")
        codes = finish(doors, "two nodes")
        for door, code, name, other in zip(doors, codes, names, reversed(names)):
            check(code == 0, f"{door.name}: ended with {code}, wanted exit 0")
            check(door.host_stderr() == b"", f"{door.name}: stderr {door.host_stderr()!r}")
            check_cp437(door)
            check(door.files() == sorted(["DOOR32.SYS", f"{base}.ZIP"]),
                  f"{door.name}: the node's directory holds {door.files()}")
            check(os.listdir(door.bbs) == [], f"the BBS's directory holds {os.listdir(door.bbs)}")
            out = os.path.join(root, f"unzipped-{door.name}")
            result = subprocess.run(["unzip", "-P", PASSWORD, "-d", out,
                                     os.path.join(door.node, f"{base}.ZIP")],
                                    capture_output=True, stdin=subprocess.DEVNULL)
            check(result.returncode == 0, f"{door.name}: unzip failed: {result.stderr!r}")
            if result.returncode != 0:
                continue
            lines = open(os.path.join(out, f"{base}.APP"), "rb").read().split(b"\r\n")
            check(len(lines) - 1 == line_count,
                  f"{door.name}: {len(lines) - 1} lines, wanted {line_count}")
            for line in holds:
                check(line in lines, f"{door.name}: the application has no line {line!r}")
            check(any(line.endswith(b": " + name.encode()) for line in lines),
                  f"{door.name}: the application does not give {name}")
            check(not any(other.encode() in line for line in lines),
                  f"{door.name}: the application gives the other node's {other}")
    finally:
        for door in doors:
            door.stop()


def test_hang_ups(root):
    """The connection closed, and SIGHUP, after two fields of the form."""
    ways = [("closed", lambda d: d.close_output()),
            ("sighup", lambda d: d.program.send_signal(signal.SIGHUP))]
    doors = [Door(root, f"hang-up-{name}", door32(3 + i)) for i, (name, _) in enumerate(ways)]
    try:
        if not shows(doors, e2e.MENU_ITEM, "hang-ups: the menu"):
            return
        for door in doors:
            door.send(b"\r")
        if not shows(doors, "Would You Like Any Info", "hang-ups: the question"):
            return
        for door in doors:
            door.send(b"n")
        if not shows(doors, "[....", "hang-ups: the first field"):
            return
        for door in doors:
            door.send(b"Dark Star\rJane Q Applicant\r")
        if not shows(doors, "Jane Q Applicant", "hang-ups: the second field"):
            return
        for door, (_, hang_up) in zip(doors, ways):
            hang_up(door)
        for door, code in zip(doors, finish(doors, "hang-ups")):
            check(code == -signal.SIGHUP, f"{door.name}: ended with {code}, not by SIGHUP")
            check(door.files() == ["DOOR32.SYS"], f"{door.name}: left {door.files()}")
            check(door.host_stderr() == b"", f"{door.name}: stderr {door.host_stderr()!r}")
    finally:
        for door in doors:
            door.stop()


def headless_exit_screen():
    """The codes of the exit screen of a headless run, Escape at the menu; None when the
    snapshot tool is not built."""
    if not os.path.exists(e2e.SNAPSHOT_TOOL):
        print(f"note: {e2e.SNAPSHOT_TOOL} not built; the exit screen is not compared")
        return None
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run([e2e.SNAPSHOT_TOOL, "100000", out.name, "7000:esc"], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        data = open(out.name, "rb").read()
    return [data[r * 160:r * 160 + 160:2] for r in range(25)]


def test_pipe_pair(root):
    """Over pipes, with a DOOR.SYS: the menu, Escape, the exit screen; and the sysop's
    KAVRO_TERMINAL=utf8."""
    doors = [Door(root, "pipes", door_sys("GR"), "DOOR.SYS", connection="pipes"),
             Door(root, "pipes-utf8", door32(6), connection="pipes", setting="utf8")]
    try:
        if not shows(doors, e2e.MENU_ITEM, "pipes: the menu"):
            return
        check_stderr_is_the_connection(doors[0])
        for door in doors:
            door.send(b"\x1b")
        for door, code in zip(doors, finish(doors, "pipes")):
            check(code == 0, f"{door.name}: ended with {code}, wanted exit 0")
            check(door.host_stderr() == b"", f"{door.name}: stderr {door.host_stderr()!r}")
            check(door.files() == [os.path.basename(door.drop)], f"{door.name}: {door.files()}")
        check_cp437(doors[0])
        check("\u2588".encode() in doors[1].output and b"\xdb" not in doors[1].output,
              "pipes-utf8: KAVRO_TERMINAL=utf8 did not give UTF-8")
        expected = headless_exit_screen()
        if expected is not None:
            got = doors[0].screen.glyph
            # Cells of control codes go out as look-alikes; all others as their own byte.
            wrong = [(r + 1, c + 1) for r in range(25) for c in range(80)
                     if 32 <= expected[r][c] != 127 and
                     got[r * 80 + c] != bytes([expected[r][c]]).decode("cp437")]
            check(not wrong, f"pipes: the exit screen differs from the headless run's at "
                             f"{wrong[:5]}:\n{doors[0].screen.text()}")
            check((doors[0].screen.col, doors[0].screen.row) == (0, 5),
                  f"pipes: the cursor is left at {doors[0].screen.col},{doors[0].screen.row}")
    finally:
        for door in doors:
            door.stop()


def test_pipe_ends(root):
    """The BBS closes the input, or stops reading the output: the run ends at once."""
    cases = [("input-closed", True, lambda d: d.close_input(), -signal.SIGHUP),
             ("output-closed-sigpipe-ignored", False, lambda d: d.close_output(),
              -signal.SIGHUP),
             ("output-closed", True, lambda d: d.close_output(), -signal.SIGPIPE)]
    doors = [Door(root, name, door32(7 + i), connection="pipes", sigpipe=sigpipe)
             for i, (name, sigpipe, _, _) in enumerate(cases)]
    try:
        if not shows(doors, e2e.MENU_ITEM, "pipe ends: the menu"):
            return
        for door, (_, _, end, _) in zip(doors, cases):
            end(door)
            # Down moves the check mark: something to write.
            door.send(b"\x1b[B")
        for door, code, (_, _, _, wanted) in zip(doors, finish(doors, "pipe ends"), cases):
            check(code == wanted, f"{door.name}: ended with {code}, wanted {wanted}")
            check(door.host_stderr() == b"", f"{door.name}: stderr {door.host_stderr()!r}")
    finally:
        for door in doors:
            door.stop()


def test_refusals(root):
    """One line on the caller's connection, exit 1 (2 for the command line); nothing
    drawn, nothing made, nothing on the host's standard error."""
    ansi = b"kavro-appgen needs ANSI graphics; the drop file says this caller's terminal " \
           b"shows plain ASCII only.\r\n"
    # The drop file by its name alone: the caller is not shown the host's paths.
    unusable = b"kavro-appgen: cannot use the drop file 'DOOR32.SYS': %s.\r\n"
    cases = [
        ("ascii", door32(1, emulation=0), "DOOR32.SYS", None, 1, ansi),
        ("door-sys-ascii", door_sys("NG"), "DOOR.SYS", None, 1, ansi),
        ("lines-missing", door32(1, lines=7), "DOOR32.SYS", None, 1,
         unusable % (b"it has 7 lines, and DOOR32.SYS has 11")),
        ("bad-number", door32(1).replace("38400", "fast"), "DOOR32.SYS", None, 1,
         unusable % (b"line 3 (baud rate) is 'fast', not a number")),
        ("missing", None, "DOOR32.SYS", None, 1,
         unusable % (b"no such file or directory")),
        ("no-path", None, "DOOR32.SYS", ["--door"], 2,
         b"kavro-appgen: --door needs the path of the node's drop file; try --help\r\n"),
    ]
    for name, text, drop_name, arguments, wanted_code, wanted_line in cases:
        door = Door(root, name, text, drop_name,
                    connection="pipes", arguments=arguments)
        try:
            code = finish([door], name)[0]
            check(code == wanted_code, f"{name}: ended with {code}, wanted {wanted_code}")
            check(bytes(door.output) == wanted_line, f"{name}: wrote {bytes(door.output)[:300]!r}")
            check(door.host_stderr() == b"", f"{name}: stderr {door.host_stderr()!r}")
            check(door.files() == ([drop_name] if text is not None else []),
                  f"{name}: the node's directory holds {door.files()}")
        finally:
            door.stop()


def test_closed_standard_descriptors(root):
    node = os.path.join(root, "closed-std")
    os.makedirs(node)
    with open(os.path.join(node, "DOOR32.SYS"), "w", newline="") as f:
        f.write(door32(1))
    line = b"kavro-appgen: standard %s is closed; a door needs the caller's connection on " \
           b"standard input and output."
    # (what is closed, where the line must be, the bytes there)
    cases = [("0<&-", "stdout", line % b"input" + b"\r\n"),
             ("0<&- 2>&-", "stdout", line % b"input" + b"\r\n"),
             (">&-", "stderr", line % b"output" + b"\n")]
    for redirection, where, wanted in cases:
        try:
            done = subprocess.run(["sh", "-c", f'exec "$0" --door DOOR32.SYS {redirection}',
                                   BINARY], cwd=node, capture_output=True, timeout=20,
                                  env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                       "LANG": "C.UTF-8"})
        except subprocess.TimeoutExpired:
            check(False, f"closed {redirection}: the door did not end by itself")
            continue
        shown = done.stdout if where == "stdout" else done.stderr
        check(done.returncode == 1, f"closed {redirection}: exit {done.returncode}, wanted 1")
        check(shown == wanted, f"closed {redirection}: {where} has {shown[:300]!r}")
        check(sorted(os.listdir(node)) == ["DOOR32.SYS"],
              f"closed {redirection}: the node's directory holds {os.listdir(node)}")


def main():
    if shutil.which("unzip") is None:
        print("unzip is needed for this test (make test installs it)")
        return 1
    root = tempfile.mkdtemp(prefix="kavro-door-")
    try:
        for test in (test_refusals, test_closed_standard_descriptors, test_pipe_ends, test_pipe_pair, test_hang_ups,
                     test_two_nodes):
            test(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("failures:", len(e2e.failures) if e2e.failures else "none")
    return 1 if e2e.failures else 0


if __name__ == "__main__":
    sys.exit(main())

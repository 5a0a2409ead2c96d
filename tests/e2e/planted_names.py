#!/usr/bin/env python3
"""What someone who may write to the applicant's directory (a shared or group-writable one,
a BBS node's) plants at the application's name, DARK.APP, before the courier road writes
it: a symbolic link to a file outside (in capitals and in lower case), a dangling link, a
hard link to an earlier application, a FIFO, and root's file. The program runs as the user
nobody, in a directory anyone may write to; each run must end by itself with "Runtime error
5 at creating file DARK.APP: ..." and its reason, exit code 5, the terminal as found, and
nothing written or made: not the planted entry, not what it points to, not a temporary.

    python3 tests/e2e/planted_names.py PATH_TO_kavro-appgen
"""
import os
import shutil
import signal
import stat
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import tmux as e2e  # noqa: E402
from kit.checks import reachable_by, result  # noqa: E402

check, wait_for, screen_text = e2e.check, e2e.wait_for, e2e.screen_text
NOBODY = 65534
OUTSIDE_TEXT = b"not the program's\n"
EARLIER = b"an earlier application\r\n"
# The files the pane's script and runner keep in the run's directory.
PANE_FILES = {"pane.sh", "runner.py", "stty_before", "stty_after", "stty_after.new", "stderr",
              "pid", "pid.new", "status", "status.new", "go", "marked"}


def write(path, data, mode, uid=0):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.chown(path, uid, uid)


def link_to_target(name):
    def plant(run, outside):
        write(os.path.join(outside, "target"), OUTSIDE_TEXT, 0o644, NOBODY)
        os.symlink(os.path.join(outside, "target"), run.path(name))
    return plant


def dangling_link(run, outside):
    os.symlink(os.path.join(outside, "made-through-the-link"), run.path("DARK.APP"))


def hard_link(run, outside):
    write(run.path("DARK.APP"), EARLIER, 0o600, NOBODY)
    os.link(run.path("DARK.APP"), os.path.join(outside, "kept"))


def fifo(run, outside):
    os.mkfifo(run.path("DARK.APP"))
    os.chmod(run.path("DARK.APP"), 0o666)  # one nobody may open for writing


def roots_file(run, outside):
    # Writable by anyone, so only the program's own care keeps it from being taken.
    write(run.path("DARK.APP"), b"root's own\r\n", 0o666)


CASES = [
    ("link_upper", link_to_target("DARK.APP"), "it is a symbolic link"),
    ("link_lower", link_to_target("dark.app"), "it is a symbolic link"),
    ("link_dangling", dangling_link, "it is a symbolic link"),
    ("hard_link", hard_link, "it has other links"),
    ("fifo", fifo, "it is not a regular file"),
    ("roots_file", roots_file, "it belongs to another user"),
]


def state_of(directory, skip=()):
    """Every entry: its kind, mode, owner and links, a link's target, a file's bytes."""
    state = {}
    for name in os.listdir(directory):
        if name in skip:
            continue
        path = os.path.join(directory, name)
        info = os.lstat(path)
        entry = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid,
                 info.st_nlink)
        if stat.S_ISLNK(info.st_mode):
            entry += (os.readlink(path),)
        elif stat.S_ISREG(info.st_mode):
            with open(path, "rb") as f:
                entry += (f.read(),)
        state[name] = entry
    return state


def end_leftovers(run):
    """A run that did not end by itself (blocked on the FIFO): its program, found by its
    directory, is killed by its process id."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if (os.readlink(f"/proc/{pid}/cwd") == run.dir and
                    os.readlink(f"/proc/{pid}/exe") == os.path.realpath(e2e.BINARY)):
                os.kill(int(pid), signal.SIGKILL)
                print(f"note: {run.name}: killed the program, pid {pid}, which had not ended")
        except OSError:
            pass


def test_planted(tmux, wrapper, name, plant, reason):
    outside = tempfile.mkdtemp(prefix=f"kavro-outside-{name}-")
    os.chmod(outside, 0o777)  # nobody could make a file there through a dangling link
    before = {}

    def prepare(run):
        os.chmod(run.dir, 0o777)
        plant(run, outside)
        before["inside"] = state_of(run.dir)
        before["outside"] = state_of(outside)

    run = e2e.Run(tmux, name, 80, 25, "truecolor", program=wrapper, before=prepare)
    keys = lambda *k: e2e.send_keys(tmux, name, *k)  # noqa: E731
    try:
        if not e2e.open_form(tmux, run):
            return
        keys("-l", "Dark Orrin")
        for _ in range(10):
            keys("Enter")
        # The run ends at the refusal; one that wrote the file goes on to the completion
        # screen, and is taken to its end to see what it left.
        if not wait_for(lambda: run.has("status") or "Your Application:" in screen_text(run),
                        f"{name}: the end of the run"):
            return
        if not run.has("status"):
            check(False, f"{name}: the application was written: the completion screen")
            keys("Space")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 5", f"{name}: {run.status()}, wanted exit 5")
        line = f"Runtime error 5 at creating file DARK.APP: {reason}."
        text = screen_text(run)
        check(line in text, f"{name}: no line {line!r} on the screen:\n{text}")
        e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
    finally:
        end_leftovers(run)
        # However the run went: the planted entry and all outside as they were, and no
        # temporary left beside the name.
        check(state_of(run.dir, PANE_FILES) == before["inside"],
              f"{name}: the directory holds {state_of(run.dir, PANE_FILES)}, "
              f"wanted {before['inside']}")
        check(state_of(outside) == before["outside"],
              f"{name}: outside the directory {state_of(outside)}, wanted {before['outside']}")
        run.cleanup()
        shutil.rmtree(outside, ignore_errors=True)


def main():
    if os.geteuid() != 0 or shutil.which("runuser") is None:
        print("note: not root, or no runuser: the runs as nobody are skipped")
        return 0
    if not reachable_by("nobody", e2e.BINARY):
        return result()
    wrapper = os.path.join(os.path.dirname(e2e.BINARY), f"planted-as-nobody-{os.getpid()}.sh")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec runuser -u nobody -- {e2e.BINARY}\n")
    os.chmod(wrapper, 0o755)
    try:
        return e2e.run_in_tmux([lambda tmux, c=c: test_planted(tmux, wrapper, *c)
                                for c in CASES])
    finally:
        os.unlink(wrapper)


if __name__ == "__main__":
    sys.exit(main())

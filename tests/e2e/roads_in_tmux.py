#!/usr/bin/env python3
"""Every kind's whole road in a real tmux pane: the form filled by typing, the completion
screen, the archive in the directory and the plain file gone, exit code 0; then the
archive opened by the seniors' tools, Info-ZIP unzip, 7-Zip and Python's zipfile, which
must give back the same application and refuse a wrong password. And a run in a
directory it may not write to, and beside a read-only file of the application's name (as
the user nobody): the runtime error report, its exit code and a restored terminal.

    python3 tests/e2e/roads_in_tmux.py PATH_TO_kavro-appgen
"""
import os
import shutil
import subprocess
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import tmux as e2e  # noqa: E402
from kit.checks import reachable_by  # noqa: E402
from kit.roads import KINDS, PASSWORD  # noqa: E402

check, wait_for = e2e.check, e2e.wait_for
SEVEN_ZIP = shutil.which("7z") or shutil.which("7zz")

screen_text = e2e.screen_text


def unpack_with_peers(archive, password):
    """The entry's bytes as each peer gives them; None where a peer refused."""
    got = {}
    result = subprocess.run(["unzip", "-p", "-P", password, archive], capture_output=True)
    got["unzip"] = result.stdout if result.returncode == 0 else None
    if SEVEN_ZIP:
        result = subprocess.run([SEVEN_ZIP, "x", "-so", f"-p{password}", archive],
                                capture_output=True, stdin=subprocess.DEVNULL)
        got["7-Zip"] = result.stdout if result.returncode == 0 else None
    try:
        with zipfile.ZipFile(archive) as z:
            names = z.namelist()
            got["zipfile"] = z.read(names[0], pwd=password.encode()) if len(names) == 1 else None
    except (RuntimeError, zipfile.BadZipFile, zlib.error):
        # A wrong password passes the one-byte check once in 256 tries; the data then
        # fails to inflate or its CRC does not match.
        got["zipfile"] = None
    return got


def test_kind(tmux, name, downs, answers, base, line_count, holds):
    run = e2e.Run(tmux, name, 80, 25, "truecolor")

    keys = lambda *k: e2e.send_keys(tmux, name, *k)  # noqa: E731
    try:
        if not e2e.open_form(tmux, run, downs):
            return
        for answer in answers:
            if answer:
                keys("-l", answer)
            keys("Enter")
        if not wait_for(lambda: f"Your Application: {base}.ZIP" in screen_text(run),
                        f"{name}: the completion screen"):
            return
        keys("Space")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 0", f"{name}: {run.status()}, wanted exit 0")
        check(run.read("stderr") == "", f"{name}: stderr {run.read('stderr')!r}")
        rows = e2e.parse_capture(run.capture())
        check(e2e.text_of(rows)[0].startswith("KAVRO APPLICATION GENERATER"),
              f"{name}: not on the exit screen")
        e2e.check_left_as_found(run, rows)

        archive = run.path(f"{base}.ZIP")
        check(os.path.exists(archive), f"{name}: no {base}.ZIP in {os.listdir(run.dir)}")
        check(not os.path.exists(run.path(f"{base}.APP")), f"{name}: {base}.APP not erased")
        if not os.path.exists(archive):
            return
        got = unpack_with_peers(archive, PASSWORD)
        application = got.get("zipfile")
        for peer, data in got.items():
            check(data is not None, f"{name}: {peer} could not open the archive")
            check(data == application, f"{name}: {peer} gives other bytes than zipfile")
        if application:
            lines = application.split(b"\r\n")
            check(lines[0] == b"Kavro Application Generater" and lines[-1] == b"",
                  f"{name}: the file does not begin and end as it should: {application[:60]!r}")
            check(len(lines) - 1 == line_count and b"\n" not in application.replace(b"\r\n", b""),
                  f"{name}: {len(lines) - 1} CR LF lines, wanted {line_count}")
            for line in holds:
                check(line in lines, f"{name}: the file has no line {line!r}")
        for peer, data in unpack_with_peers(archive, PASSWORD + "x").items():
            check(data is None, f"{name}: {peer} opened the archive with a wrong password")
    finally:
        run.cleanup()


def make_read_only_directory(run):
    os.chmod(run.dir, 0o755)


def make_read_only_file(run):
    """A directory anyone may write to, holding root's read-only file of the name."""
    os.chmod(run.dir, 0o1777)
    with open(run.path("KAVRO.APP"), "w") as f:
        f.write("an earlier application\r\n")
    os.chmod(run.path("KAVRO.APP"), 0o444)


def test_as_nobody(tmux, name, prepare, files_after):
    """As nobody where the application file cannot be created: the runtime error report,
    its exit code, and nothing else made or changed."""
    wrapper = os.path.join(os.path.dirname(os.path.abspath(e2e.BINARY)),
                           f"as-nobody-{os.getpid()}.sh")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec runuser -u nobody -- {e2e.BINARY}\n")
    os.chmod(wrapper, 0o755)
    run = e2e.Run(tmux, name, 80, 25, "truecolor", program=wrapper, before=prepare)
    try:
        if not e2e.open_form(tmux, run):
            return
        for _ in range(10):
            tmux("send-keys", "-t", name, "Enter")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 5", f"{name}: {run.status()}, wanted exit 5")
        text = screen_text(run)
        check("Runtime error 5 at creating file KAVRO.APP: permission denied." in text,
              f"{name}: no runtime error report on the screen:\n{text}")
        made = sorted(n for n in os.listdir(run.dir) if n.upper().startswith("KAVRO"))
        check(made == files_after, f"{name}: files {made}, wanted {files_after}")
        if files_after:
            check(open(run.path("KAVRO.APP"), "rb").read() == b"an earlier application\r\n",
                  f"{name}: the read-only file was changed")
        e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
    finally:
        run.cleanup()
        os.unlink(wrapper)


def main():
    if shutil.which("unzip") is None or SEVEN_ZIP is None:
        print("unzip and 7-Zip are needed for this test (make test installs them)")
        return 1
    tests = [lambda tmux, kind=kind: test_kind(tmux, *kind) for kind in KINDS]
    as_root = os.geteuid() == 0 and shutil.which("runuser")
    if as_root and reachable_by("nobody", e2e.BINARY):
        tests.append(lambda tmux: test_as_nobody(tmux, "read_only_directory",
                                                 make_read_only_directory, []))
        tests.append(lambda tmux: test_as_nobody(tmux, "read_only_file", make_read_only_file,
                                                 ["KAVRO.APP"]))
    elif not as_root:
        print("note: not root; the runs as nobody are skipped")
    return e2e.run_in_tmux(tests)


if __name__ == "__main__":
    sys.exit(main())

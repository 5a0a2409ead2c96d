#!/usr/bin/env python3
"""web/server.py at the protocol level: WebSocket clients (no browser) that read the
machine's messages with tests/kit/web_messages.py and type key pairs at their times,
against kavro-web-machine beside the kavro-appgen named.

  roads:     two courier roads at once with --intake and --on-received: each binary
             WebSocket message is one whole machine message, frame numbers increasing;
             the end message names DARK.ZIP; the page is told "ended" (exit 0), then
             "received" with the archive's own name alone (not the intake's), then the
             download; the intake holds both archives under two names
             NAME-YYYYmmddTHHMMSSZ-RANDOM.ZIP, mode 0640 with the setgid intake's group,
             nothing hidden left, each the downloaded archive, which opens with the
             password; the plain file never filed; the --on-received command ran once for each, given its path and no
             shell, its exit and output logged. When the pages go, their directories go
             and the URLs answer 404
  told:      an --on-received command that waits (on a gate the test opens) and then
             fails: the page is told and offered its archive while it waits, its failure
             and output logged; the mail example sends through a stand-in sendmail the
             archive's name and how to read it, nothing it holds; without a sendmail, or
             with a recipient that is an option, it sends nothing and says why
  keys:      a text message and a key message of an odd length are no keys (Escape after
             them still ends the run: the pairs stayed whole); the Escape road ends with
             "ended" and no archive offered
  refused:   the server run as nobody, its intake made unwritable once it runs: the page
             is told "not-received" in plain words (no path), the download still works;
             its sessions directory made unwritable: a page is told the program could not
             be started, the log says why;
             an intake that is no directory, or not writable at start, is refused with a
             usage line and exit 2
  idle:      --idle-timeout 3 and one seat: a page sending nothing but odd-length
             messages is told "idle" and closed, its directory removed, and the seat is
             given again
  gone:      a page closed mid-run: its program ends by SIGHUP, its directory goes
  spawner:   its two spawners killed while a run is open: that run ends as ever (exit 0),
             the next page's run starts a new spawner and ends with exit 0, the log says so
  tls:       the server's own TLS (a self-signed certificate): the program's messages come
             through the server (on a plain connection the program writes to the page's
             socket itself), each one whole, and the Escape road ends with exit 0

    python3 tests/e2e/web_server_protocol.py PATH_TO_kavro-appgen [SCENARIO ...]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.interpreter import DEBIAN_PYTHON, need  # noqa: E402

need(["websockets"], "python3-websockets is missing (make test installs it)")

import asyncio  # noqa: E402
import grp  # noqa: E402
import json  # noqa: E402
import pwd  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import ssl  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import urllib.error  # noqa: E402
import urllib.request  # noqa: E402

import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402

from kit import web_messages as wm  # noqa: E402
from kit.checks import check, reachable_by, result  # noqa: E402
from kit.sessions import programs_in, spawners_of  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "web", "server.py")
APPGEN = os.path.abspath(sys.argv[1])
MACHINE = os.path.join(os.path.dirname(APPGEN), "kavro-web-machine")
PASSWORD = os.environ.get("KAVRO_ARCHIVE_PASSWORD", "[9TASVE]")
TIMEOUT_S = 120  # generous: a sanitizer build on a busy machine
FILED = re.compile(r"^DARK-\d{8}T\d{6}Z-[0-9A-F]{12}\.ZIP$")
COURIER = ["8000:enter", "12000:n"] + [
    entry for i, answer in enumerate(["Dark Star", "Jane Q Applicant", "(512) 555-0199",
                                      "USR Dual Standard", "Mirewick", "Fenlight", "", "10",
                                      "Yes", "No"])
    for entry in ([f"{15000 + 1000 * i}:{answer}"] if answer else []) + [
        f"{15500 + 1000 * i}:enter"]] + ["30000:space"]


class Served:
    """web/server.py on a free port of 127.0.0.1, its stderr in a log file."""

    def __init__(self, work, name, *options, user=None, env=None):
        self.root = os.path.join(work, f"{name}-sessions")
        os.makedirs(self.root)
        self.log_path = os.path.join(work, f"{name}.log")
        self.log_file = open(self.log_path, "w")
        # A page that goes ends its run at once here, unless the test gives a grace.
        if "--resume-grace" not in options:
            options = (*options, "--resume-grace", "0")
        wrap = []
        if user:
            os.chown(self.root, pwd.getpwnam(user).pw_uid, -1)
            wrap = ["runuser", "-u", user, "--"]
        self.process = subprocess.Popen(
            [*wrap, DEBIAN_PYTHON, "-B", SERVER, "--program", MACHINE, "--port", "0",
             "--sessions-dir", self.root, *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log_file, text=True,
            env=env)
        line = self.process.stdout.readline()
        m = re.search(r"https?://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.stop()
            raise RuntimeError(f"{name}: the server did not start: {line!r}\n{self.log()}")
        self.port = int(m.group(1))
        self.tls = None
        if "--certificate" in options:
            self.tls = ssl.create_default_context(
                cafile=options[options.index("--certificate") + 1])

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def get(self, path):
        """A GET's status and body."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}",
                                        timeout=30) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as e:
            return e.code, b""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log_file.close()


class Page:
    """A WebSocket client as the page is one: keys sent at their times (ms from the first
    frame), every message kept as it came."""

    def __init__(self, ws):
        self.ws = ws
        self.machine = []  # decoded machine messages
        self.pieces = []  # how each binary message read: [messages in it], bytes left over
        self.told = []  # the JSON messages but the first, which names the run
        self.session = None
        self.first = None
        self.closed = asyncio.Event()

    @classmethod
    async def open(cls, server, source="127.0.0.1"):
        scheme = "wss" if server.tls else "ws"
        ws = await websockets.connect(f"{scheme}://127.0.0.1:{server.port}/session",
                                      max_size=None, local_addr=(source, 0),
                                      open_timeout=TIMEOUT_S, ssl=server.tls)
        page = cls(ws)
        page.reader = asyncio.ensure_future(page.read())
        return page

    async def read(self):
        try:
            async for message in self.ws:
                if isinstance(message, str):
                    told = json.loads(message)
                    if told.get("type") == "session":
                        self.session = told
                    else:
                        self.told.append(told)
                    continue
                if self.first is None:
                    self.first = time.monotonic()
                decoder = wm.Decoder()
                got = decoder.feed(message)
                self.pieces.append((len(got), len(decoder.pending)))
                self.machine += got
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self.closed.set()

    async def type(self, script):
        while self.first is None and not self.closed.is_set():
            await asyncio.sleep(0.01)
        for ms, pairs in sorted((wm.key_pairs(e) for e in script), key=lambda k: k[0]):
            delay = self.first + ms / 1000 - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            if self.closed.is_set():
                return
            await self.ws.send(pairs)

    async def told_of(self, kind, timeout=TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for message in self.told:
                if message.get("type") == kind:
                    return message
            if self.closed.is_set():
                return None
            await asyncio.sleep(0.05)
        return None

    def end(self):
        ends = [m for m in self.machine if isinstance(m, wm.End)]
        return ends[-1] if ends else None

    def stream_checks(self, what):
        check(self.pieces and all(p == (1, 0) for p in self.pieces),
              f"{what}: WebSocket messages that are not one whole machine message each: "
              f"{[p for p in self.pieces if p != (1, 0)][:5]}")
        numbers = [m.number for m in self.machine if isinstance(m, wm.Frame)]
        check(numbers and numbers[0] == 0 and all(a < b for a, b in zip(numbers, numbers[1:])),
              f"{what}: frame numbers {numbers[:5]}... not increasing from 0")

    async def close(self):
        await self.ws.close()
        await self.reader


async def until(what, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        await asyncio.sleep(0.1)
    check(False, f"timed out waiting for {what}")
    return False


def opens(data, what):
    with tempfile.NamedTemporaryFile(suffix=".ZIP") as f:
        f.write(data)
        f.flush()
        got = subprocess.run(["unzip", "-p", "-P", PASSWORD, f.name], capture_output=True)
    lines = got.stdout.split(b"\r\n")
    check(got.returncode == 0 and b"Handle ..................: Dark Star" in lines,
          f"{what}: the archive does not open with the password: {got.stderr[-200:]!r}")


async def courier_page(server, source, what):
    """A page that types the courier road; returns it once it was offered the archive."""
    page = await Page.open(server, source)
    await asyncio.wait_for(page.type(COURIER), TIMEOUT_S)
    download = await page.told_of("download")
    check(download is not None and download["name"] == "DARK.ZIP",
          f"{what}: no download offered: told {page.told}")
    end = page.end()
    check(end is not None and end.exit_code == 0 and end.archive == "DARK.ZIP",
          f"{what}: end message {end and vars(end)}")
    page.stream_checks(what)
    return page, download


def recorder(work, name, body):
    """An --on-received command: a shell script (the server runs it without one) that
    appends its arguments to NAME.calls, one line a call, then does BODY."""
    calls = os.path.join(work, f"{name}.calls")
    path = os.path.join(work, f"{name}-on-received")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s|" "$@" >> {calls}\necho >> {calls}\n{body}\n')
    os.chmod(path, 0o755)
    return path, calls


def calls_of(calls):
    if not os.path.exists(calls):
        return []
    with open(calls) as f:
        return [line.rstrip("|").split("|") for line in f.read().splitlines()]


async def roads(work):
    # As the service's: setgid, with a group of readers (here nogroup) that each archive
    # filed takes.
    intake = os.path.join(work, "intake")
    os.mkdir(intake)
    readers = grp.getgrnam("nogroup").gr_gid
    os.chown(intake, -1, readers)
    os.chmod(intake, 0o2750)
    command, calls = recorder(work, "roads", 'echo "told of $1"')
    server = Served(work, "roads", "--intake", intake, "--on-received", command)
    try:
        (a, offer_a), (b, offer_b) = await asyncio.gather(
            courier_page(server, "127.0.0.1", "roads: page A"),
            courier_page(server, "127.0.0.2", "roads: page B"))
        for what, page, offer in (("page A", a, offer_a), ("page B", b, offer_b)):
            order = [m["type"] for m in page.told]
            check(order == ["ended", "received", "download"],
                  f"roads: {what} was told {page.told}")
            received = next((m for m in page.told if m["type"] == "received"), {})
            check(received == {"type": "received", "name": "DARK.ZIP"},
                  f"roads: {what}: received {received}")
            status, data = server.get(offer["url"]) if offer else (None, b"")
            check(status == 200 and len(data) == offer["bytes"],
                  f"roads: {what}: the download gave {status}, {len(data)} bytes")
            opens(data, f"roads: {what}'s download")
        filed = sorted(os.listdir(intake))
        check(len(filed) == 2 and all(FILED.match(name) for name in filed),
              f"roads: the intake holds {filed}")
        downloaded = set()
        for name in filed:
            path = os.path.join(intake, name)
            info = os.lstat(path)
            check(stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o640
                  and info.st_gid == readers,
                  f"roads: {name} filed with mode {oct(info.st_mode)}, group {info.st_gid}")
            with open(path, "rb") as f:
                downloaded.add(f.read())
            check(f"filed in the intake as {name}" in server.log(),
                  f"roads: the log does not name {name}")
        check(len(downloaded) == 2, "roads: the two filed archives are one")
        await until("roads: the --on-received commands to end",
                    lambda: server.log().count("ended, exit 0: 'told of ") == 2)
        check(sorted(calls_of(calls)) == [[os.path.join(intake, name)] for name in filed],
              f"roads: --on-received was called {calls_of(calls)}, filed {filed}")
        await a.close()
        await b.close()
        await until("roads: the directories to go", lambda: not os.listdir(server.root))
        check(server.get(offer_a["url"])[0] == 404, "roads: the download URL still answers "
              "after its page closed")
        check(not programs_in(server.root), f"roads: programs left: {programs_in(server.root)}")
    finally:
        server.stop()
    check("Traceback" not in server.log(), f"roads: a traceback in the log:\n{server.log()}")


MAIL_EXAMPLE = os.path.join(HERE, "..", "..", "web", "serve", "mail-on-received")


def mail_example(work):
    """The mail example with a stand-in sendmail that keeps its arguments and the mail."""
    stub = os.path.join(work, "mail-bin")
    os.makedirs(stub)
    kept = os.path.join(work, "mail.kept")
    with open(os.path.join(stub, "sendmail"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s|" "$@" > {kept}.args\n{shutil.which("cat")} > {kept}\n')
    os.chmod(os.path.join(stub, "sendmail"), 0o755)
    archive = os.path.join(work, "DARK-20270104T091233Z-0123456789AB.ZIP")
    with open(archive, "wb") as f:
        f.write(b"PK secret board password")
    # A PATH with the tools the example uses and no sendmail, whatever this machine has.
    bare = os.path.join(work, "mail-bare")
    os.makedirs(bare)
    for tool in ("basename", "tr", "stat", "hostname"):
        os.symlink(shutil.which(tool), os.path.join(bare, tool))
    for what, path, to, code, said in [
            ("sent", stub + ":" + bare, "seniors@apply.example.org", 0, "mailed"),
            ("an option for a recipient", stub + ":" + bare, "-oQ/tmp/x", 2,
             "not a mail address"),
            ("no sendmail", bare, "seniors@apply.example.org", 1, "no sendmail installed")]:
        for leftover in (kept, kept + ".args"):
            if os.path.exists(leftover):
                os.remove(leftover)
        got = subprocess.run([MAIL_EXAMPLE, archive], capture_output=True, text=True,
                             env={"PATH": path, "KAVRO_MAIL_TO": to}, timeout=30)
        check(got.returncode == code and said in got.stdout + got.stderr,
              f"told: the mail example, {what}: {got.returncode} {got.stdout!r} {got.stderr!r}")
        check(os.path.exists(kept) == (code == 0),
              f"told: the mail example, {what}: sendmail run is {os.path.exists(kept)}")
        if code == 0 and os.path.exists(kept):
            with open(kept) as f:
                mail = f.read()
            with open(kept + ".args") as f:
                arguments = f.read()
            name = os.path.basename(archive)
            check(arguments == "-oi|--|seniors@apply.example.org|"
                  and f"Subject: kavro-appgen: an application arrived ({name})" in mail
                  and f"kavro-appgen-intake show {name}" in mail
                  and "secret" not in mail, f"told: the mail sent: {arguments!r} {mail!r}")


async def told(work):
    mail_example(work)
    intake = os.path.join(work, "told-intake")
    os.mkdir(intake)
    gate = os.path.join(work, "told.gate")
    command, calls = recorder(work, "told", f"while [ ! -e {gate} ]; do sleep 0.05; done\n"
                                            "echo 'no mail today' >&2\nexit 3")
    server = Served(work, "told", "--intake", intake, "--on-received", command)
    try:
        page, offer = await courier_page(server, "127.0.0.1", "told")
        check([m["type"] for m in page.told] == ["ended", "received", "download"],
              f"told: the page was told {page.told} beside a failing --on-received")
        status, _ = server.get(offer["url"]) if offer else (None, b"")
        check(status == 200, f"told: the download gave {status} while --on-received waits")
        check(len(calls_of(calls)) == 1 and "--on-received" not in server.log(),
              f"told: --on-received was called {calls_of(calls)} and logged before its end")
        open(gate, "w").close()
        await until("told: the failure logged", lambda: "--on-received" in server.log())
        check(f"--on-received {command} ended, exit 3: 'no mail today'" in server.log(),
              f"told: the failure logged as {server.log()[-600:]}")
        await page.close()
    finally:
        server.stop()
    got = subprocess.run([DEBIAN_PYTHON, "-B", SERVER, "--program", MACHINE, "--port", "0",
                          "--on-received", command], capture_output=True, text=True,
                         timeout=30, stdin=subprocess.DEVNULL)
    check(got.returncode == 2 and "--on-received needs --intake" in got.stderr,
          f"told: --on-received without --intake: {got.returncode} {got.stderr[-300:]!r}")
    got = subprocess.run([DEBIAN_PYTHON, "-B", SERVER, "--program", MACHINE, "--port", "0",
                          "--intake", intake, "--on-received", "mail me; rm -rf ~"],
                         capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    check(got.returncode == 2 and "is not an executable file" in got.stderr,
          f"told: a command line given as the command: {got.returncode} {got.stderr[-300:]!r}")


async def keys(work):
    server = Served(work, "keys")
    try:
        page = await Page.open(server)
        await until("keys: the first frame", lambda: page.first is not None)
        # Neither is keys: a misplaced byte would make Escape's pair (27, 1) into (1, 27)
        # and (0, 27) further on, and the menu would not end.
        await page.ws.send("\x1b\x01")
        await page.ws.send(b"\x00")
        await page.type(["8000:esc"])
        ended = await page.told_of("ended")
        check(ended == {"type": "ended", "how": "exit 0"}, f"keys: told {page.told}")
        end = page.end()
        check(end is not None and end.exit_code == 0 and end.archive == "",
              f"keys: the end message {end and vars(end)}")
        page.stream_checks("keys")
        await asyncio.sleep(0.5)
        check(not [m for m in page.told if m["type"] == "download"],
              f"keys: a download offered for a run that made none: {page.told}")
        await page.close()
    finally:
        server.stop()


async def refused(work):
    if not reachable_by("nobody", MACHINE, SERVER):
        return
    for what, make in (("a file", lambda p: open(p, "w").close()),
                       ("a directory nobody may write in", lambda p: os.mkdir(p, 0o555))):
        path = os.path.join(work, f"intake-{len(what)}")
        make(path)
        got = subprocess.run(["runuser", "-u", "nobody", "--", DEBIAN_PYTHON, "-B", SERVER,
                              "--program", MACHINE, "--port", "0", "--intake", path],
                             capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
        check(got.returncode == 2 and "usage:" in got.stderr and "--intake" in got.stderr
              and "Traceback" not in got.stderr,
              f"refused: an intake that is {what}: exit {got.returncode}, {got.stderr[-200:]!r}")

    intake = os.path.join(work, "intake-nobody")
    os.mkdir(intake)
    os.chown(intake, pwd.getpwnam("nobody").pw_uid, -1)
    server = Served(work, "refused", "--intake", intake, user="nobody")
    try:
        os.chmod(intake, 0o500)  # writable when the server started, no longer
        page, offer = await courier_page(server, "127.0.0.1", "refused")
        told = next((m for m in page.told if m["type"] == "not-received"), None)
        check(told is not None and told["reason"] and "/" not in told["reason"]
              and "not filed" in told["reason"],
              f"refused: told {page.told}")
        check([m["type"] for m in page.told] == ["ended", "not-received", "download"],
              f"refused: the order told: {[m['type'] for m in page.told]}")
        status, data = server.get(offer["url"]) if offer else (None, b"")
        check(status == 200, f"refused: the download gave {status}")
        opens(data, "refused: the download")
        check(not os.listdir(intake), f"refused: the intake holds {os.listdir(intake)}")
        check("not filed in the intake" in server.log(),
              f"refused: nothing logged of the filing:\n{server.log()[-500:]}")
        await page.close()
        # No room for a run's directory: the page is told in plain words, the log why.
        await until("refused: the courier's directory to go", lambda: not os.listdir(server.root))
        os.chmod(server.root, 0o500)
        page = await Page.open(server)
        told = await page.told_of("error")
        check(told == {"type": "error", "message": "The program could not be started."}
              and not page.machine, f"refused: no directory to be had, told {page.told}")
        check("cannot start" in server.log() and "Permission denied" in server.log(),
              f"refused: no reason logged:\n{server.log()[-500:]}")
        await page.close()
        os.chmod(server.root, 0o700)
    finally:
        server.stop()


async def idle(work):
    server = Served(work, "idle", "--idle-timeout", "3", "--max-sessions", "1")
    try:
        page = await Page.open(server)
        started = time.monotonic()

        async def nothing_but_odd():
            while not page.closed.is_set():
                await page.ws.send(b"\x1b")
                await asyncio.sleep(0.5)
        sender = asyncio.ensure_future(nothing_but_odd())
        told = await page.told_of("idle", timeout=30)
        took = time.monotonic() - started
        check(told == {"type": "idle", "after": 3}, f"idle: told {page.told}")
        await asyncio.wait_for(page.closed.wait(), 10)
        sender.cancel()
        check(2.5 <= took, f"idle: told after {took:.1f} s, before its 3 s")
        await until("idle: the directory to go", lambda: not os.listdir(server.root))
        again = await Page.open(server)
        await until("idle: a seat again", lambda: again.first is not None or again.told)
        check(again.first is not None and not again.told,
              f"idle: the next page got {again.told}")
        await again.close()
    finally:
        server.stop()


async def gone(work):
    server = Served(work, "gone", "--grace", "2")
    try:
        page = await Page.open(server)
        await page.type(["8000:enter", "12000:n", "15000:Dark"])
        programs = programs_in(server.root)
        check(len(programs) == 1, f"gone: programs {programs}")
        await page.close()
        await until("gone: the directory to go", lambda: not os.listdir(server.root))
        await until("gone: the program to end", lambda: not [
            p for p in programs if os.path.exists(f"/proc/{p}")])
        await until("gone: the end logged", lambda: "closed, directory removed" in server.log())
        check("program ended, signal 1" in server.log(),
              f"gone: the program did not end by SIGHUP:\n{server.log()[-400:]}")
    finally:
        server.stop()


async def spawner(work):
    server = Served(work, "spawner")
    try:
        first = await Page.open(server)
        await until("spawner: the first page's first frame", lambda: first.first is not None)
        old = spawners_of(server.process.pid)
        check(len(old) == 2, f"spawner: the server has spawners {old}, not two")
        for pid in old:
            os.kill(pid, 9)
        # The run they started goes on: it is the server's child, not a spawner's.
        await first.type(["100:abc", "8000:esc"])
        told = await first.told_of("ended")
        check(told == {"type": "ended", "how": "exit 0"}, f"spawner: the first page was told "
              f"{first.told}")
        # The next run starts a new spawner.
        second = await Page.open(server)
        await second.type(["100:abc", "8000:esc"])
        told = await second.told_of("ended")
        check(told == {"type": "ended", "how": "exit 0"}, f"spawner: the second page was "
              f"told {second.told}")
        new = spawners_of(server.process.pid)
        check(len(new) == 1 and new[0] not in old, f"spawner: spawners {new} after {old}")
        check("the spawner" in server.log() and "ended" in server.log(),
              f"spawner: its end not logged:\n{server.log()[-400:]}")
        for page in (first, second):
            await page.close()
    finally:
        server.stop()


async def tls(work):
    cert, key = os.path.join(work, "tls.crt"), os.path.join(work, "tls.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    server = Served(work, "tls", "--certificate", cert, "--key", key)
    try:
        page = await Page.open(server)
        await page.type(["100:abc", "8000:esc"])
        ended = await page.told_of("ended")
        check(ended == {"type": "ended", "how": "exit 0"}, f"tls: told {page.told}")
        end = page.end()
        check(end is not None and end.exit_code == 0, f"tls: the end message {end and vars(end)}")
        page.stream_checks("tls")
        fades = [m for m in page.machine if isinstance(m, wm.Frame) and m.number and
                 m.kinds() and m.kinds() <= {wm.DAC, wm.PALETTE}]
        check(len(fades) > 50, f"tls: {len(fades)} fade frames came through the server")
        await page.close()
    finally:
        server.stop()


async def scenario(work, only):
    tasks = [run(work) for what, run in [("roads", roads), ("told", told), ("keys", keys),
                                         ("refused", refused),
                                         ("idle", idle), ("gone", gone), ("tls", tls),
                                         ("spawner", spawner)]
             if not only or what in only]
    await asyncio.wait_for(asyncio.gather(*tasks), 300)


def main():
    if shutil.which("unzip") is None:
        print("FAIL: unzip is needed for this test (make test installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="kavro-web-protocol-")
    os.chmod(work, 0o755)  # the server run as nobody works in here too
    try:
        asyncio.run(scenario(work, set(sys.argv[2:])))
    except asyncio.TimeoutError:
        check(False, "the scenarios took over 300 s")
    code = result()
    if code == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"note: kept {work}")
    return code


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""web/server.py under an attacker and stray signals, on 127.0.0.1 and other 127.0.0.x
loopback addresses only, running kavro-web-machine (beside the kavro-appgen named); the
pages are WebSocket clients that read its messages (tests/kit/web_messages.py) and send
keys as pairs, as the page does.

  usage:     a --port out of 0..65535, a --bind that is no address, negative or zero
             timeouts: a usage line and exit 2, no traceback; bound to 0.0.0.0 with
             --plain-http (in a network namespace of its own, where that is loopback
             alone) a warning on stderr and a URL the server answers to
  names:     Host and Origin headers, a table: a DNS-rebinding Host (with its Origin too)
             421 for the page, its files and /session; a foreign Origin 403; two Host or
             Origin headers, or none, 400; headers over 16 KiB 431 (a MiB of them still
             being sent: 431, and the sending never reset); the server's own names
             (and a --host through a proxy) served; and no traceback in the log. A client
             dripping its headers, and one sending nothing, are cut off
  files:     a soft limit on open files of 256 raised to what the limits need; under a hard
             limit of 300, 600 idle connections and the page still served
  flood:     page A at the menu, then 2,000 idle connections (1,960 from 127.0.0.2-99, 40
             from 127.0.0.1) and a client dripping headers, the server given a soft limit
             of 1,024 files: page B loads (the page and a run) and is served, and its paste
             of 40,000 keys in messages of 16 KiB is taken; page A types the courier road,
             downloads its archive and opens it; the download refused under a foreign
             Host; 42 connections from one address get at most 32 answers; the server's
             descriptors stay under its limits
  messages:  a 4 KiB key message is taken, a 64 KiB one closes that connection with 1009
             and the other run goes on
  frames:    30 MB of pings from a client that reads nothing, while the program writes to
             its socket and through the server's own TLS: the server grows under 8 MiB and
             the run goes on; 200,000 empty fragments, or 65, close with 1009 (64 are
             taken); a text message of invalid UTF-8 closes with 1007
  requests:  Transfer-Encoding, POST and HEAD get 501, a GET with a body, HTTP/1.0 and
             malformed lines 400; 500 of them and 500 forged forwarded headers: all
             answered, a few lines of log, no traceback
  accept:    with the server's own TLS, 300 connections from one address that never start
             TLS: no more held than its 8; a TLS page beside them served; one sending
             nothing cut at --handshake-timeout 2. Plain and TLS, 32 connections answered
             and never read: a new client served at once
  proxy:     the --proxy-socket: forwarded headers believed there, seats counted by the
             client it names, 999.1.1.1 and names refused with 400, the socket 0660 and
             unreachable by nobody, the same headers by TCP refused but from a
             --trust-proxy address, which is warned of; the socket removed at the end
  seats:     a third run from one address is told "client-full", runs from other addresses
             get seats until the house is full
  idle:      with --idle-timeout 5, a page that types nothing is told and closed, and its
             seat and directory are freed, while a run getting keys goes on; then it too
             ends once its keys stop, and the seat is given again
  spawners:  both spawners killed a moment into each of 40 bursts of 8 pages: each page
             gets a run or "could not be started", never frames and then that; no run
             left unreaped once the pages have gone, no program left
  seat-time: with --max-seat-time 4, a run typed at every half second is told and closed
             at 4 s, and the seat is given again
  signals:   SIGTERM and SIGHUP with a client that reads nothing: the server ends within
             a bound, every program by SIGHUP, no directory and no program left
  leftovers: a SIGKILLed server's directory is removed at the next start, a live other
             server's kept (and its run goes on), a directory of no server's kept

Skips (exit 77) only when the hard limit on open files is under 4,096.

    python3 tests/e2e/web_under_load.py PATH_TO_kavro-appgen [SCENARIO ...]

(the scenarios by the names above; all by default)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.interpreter import DEBIAN_PYTHON, need  # noqa: E402

need(["websockets"], "python3-websockets is missing (make test installs it)")

import asyncio  # noqa: E402
import base64  # noqa: E402
import collections  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import resource  # noqa: E402
import selectors  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import stat  # noqa: E402
import ssl  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import urllib.error  # noqa: E402
import urllib.request  # noqa: E402

import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "..", "web")
from kit import web_messages as wm  # noqa: E402
from kit.checks import check, failures  # noqa: E402
from kit.sessions import programs_in, session_dirs, spawners_of  # noqa: E402

SERVER = os.path.join(WEB, "server.py")
MACHINE = os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), "kavro-web-machine")
PASSWORD = os.environ.get("KAVRO_ARCHIVE_PASSWORD", "[9TASVE]")
TIMEOUT_S = 60  # generous: a sanitizer build on a busy machine
FOREIGN = "kavro.attacker.example"
PROXIED = "kavro.greyfen.example"  # a name the server is told to answer to (--host)
UP = wm.key_pairs("0:up")[1]
MENU_ITEM = "Apply As A Kavro Courier"
# The courier road from the menu (ms from its start), with the answers of roads_in_tmux.py.
COURIER_ANSWERS = ["Dark Star", "Jane Q Applicant", "(512) 555-0199", "USR Dual Standard",
                   "Mirewick", "Fenlight", "", "10", "Yes", "No"]
COURIER_FROM_MENU = ["0:enter", "4000:n"] + [
    entry for i, answer in enumerate(COURIER_ANSWERS)
    for entry in ([f"{7000 + 1000 * i}:{answer}"] if answer else []) + [
        f"{7500 + 1000 * i}:enter"]] + ["22000:space"]


class Failed(Exception):
    pass


async def wait_for(what, predicate, timeout=TIMEOUT_S):
    """Waits until predicate() is true; fails the check and raises Failed when it is not
    within timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        await asyncio.sleep(0.1)
    check(False, f"timed out waiting for {what}")
    raise Failed(what)


class Page:
    """A WebSocket run read as the page reads it: the machine's messages decoded and its
    screen built up, the server's JSON messages kept."""

    def __init__(self, ws):
        self.ws = ws
        self.screen = wm.Screen()
        self.told = []
        self.frames = 0
        self.reader = asyncio.ensure_future(self.read())

    @classmethod
    async def open(cls, port, source="127.0.0.1"):
        return cls(await websockets.connect(f"ws://127.0.0.1:{port}/session", max_size=None,
                                            local_addr=(source, 0), open_timeout=TIMEOUT_S))

    async def read(self):
        try:
            async for message in self.ws:
                if isinstance(message, str):
                    told = json.loads(message)
                    if told.get("type") != "session":
                        self.told.append(told)
                    continue
                for m in wm.Decoder().feed(message):
                    if isinstance(m, wm.Frame):
                        self.screen.apply(m)
                        self.frames += 1
        except websockets.exceptions.ConnectionClosed:
            pass

    def shows(self, text):
        return any(text in line for line in self.screen.text_lines())

    def told_of(self, kind):
        return next((m for m in self.told if m.get("type") == kind), None)

    async def type(self, script):
        """Sends a key script's pairs at their times, counted from now."""
        start = time.monotonic()
        for ms, pairs in sorted((wm.key_pairs(e) for e in script), key=lambda k: k[0]):
            delay = start + ms / 1000 - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            await self.ws.send(pairs)

    async def close(self):
        await self.ws.close()
        await self.reader


class Served:
    """web/server.py on a free port of 127.0.0.1, its stderr in a log file."""

    def __init__(self, work, name, *options, files=None, sessions=None, wrap=()):
        # A page that goes ends its run at once here, unless the test gives a grace.
        if "--resume-grace" not in options:
            options = (*options, "--resume-grace", "0")
        self.name = name
        self.root = sessions or os.path.join(work, f"{name}-sessions")
        os.makedirs(self.root, exist_ok=True)
        self.log_path = os.path.join(work, f"{name}.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [*wrap, DEBIAN_PYTHON, "-B", SERVER, "--program", MACHINE, "--port", "0",
             "--sessions-dir", self.root, *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log_file, text=True,
            preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, files))
            if files else None)
        line = first_line(self.process, 30)
        m = re.search(r"https?://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.stop()
            check(False, f"{name}: the server did not start: {line!r}\n{self.log()}")
            raise Failed(name)
        self.port = int(m.group(1))
        self.url = m.group(0)
        self.host = f"127.0.0.1:{self.port}"

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def files_open(self):
        try:
            return len(os.listdir(f"/proc/{self.process.pid}/fd"))
        except OSError:
            return 0

    def soft_file_limit(self):
        with open(f"/proc/{self.process.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return None

    async def ended(self, timeout):
        """Seconds until the server has ended, or None when it is still running."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            if self.process.poll() is not None:
                return time.monotonic() - start
            await asyncio.sleep(0.05)
        return None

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


def first_line(process, timeout):
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            return ""
    return process.stdout.readline()


def upgrade_headers():
    return [("Upgrade", "websocket"), ("Connection", "Upgrade"),
            ("Sec-WebSocket-Key", base64.b64encode(os.urandom(16)).decode()),
            ("Sec-WebSocket-Version", "13")]


async def connect(port, source="127.0.0.1", timeout=10, buffer=None):
    loop = asyncio.get_running_loop()
    sock = socket.socket()
    sock.setblocking(False)
    if buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
    try:
        sock.bind((source, 0))
        await asyncio.wait_for(loop.sock_connect(sock, ("127.0.0.1", port)), timeout)
    except BaseException:
        sock.close()
        raise
    return sock


async def read_head(sock, timeout):
    """The response's status line and headers; b"" when the server closes first."""
    loop = asyncio.get_running_loop()
    data = b""
    deadline = time.monotonic() + timeout
    while b"\r\n\r\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return data
        try:
            chunk = await asyncio.wait_for(loop.sock_recv(sock, 65536), left)
        except (asyncio.TimeoutError, ConnectionError):
            return data
        if not chunk:
            return data
        data += chunk
    return data


def status_of(head):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
    return int(m.group(1)) if m else None


def get_request(path, headers):
    """A GET with exactly these header lines, as bytes."""
    return (f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
            + "\r\n").encode()


async def send_request(sock, path, headers):
    await asyncio.get_running_loop().sock_sendall(sock, get_request(path, headers))


async def request(port, path, headers, source="127.0.0.1", timeout=20):
    """One GET with exactly these header lines: its status, None when none came."""
    return await raw_request(port, get_request(path, headers), source, timeout)


async def raw_request(port, text, source="127.0.0.1", timeout=20):
    """The status of a request sent as these bytes; None when none came."""
    try:
        sock = await connect(port, source, timeout)
    except (OSError, asyncio.TimeoutError):
        return None
    try:
        await asyncio.get_running_loop().sock_sendall(sock, text)
        return status_of(await read_head(sock, timeout))
    except OSError:
        return None
    finally:
        sock.close()


async def still_sending(port, host, size=1 << 20):
    """A request whose headers go on past the limit, a MiB of them sent whatever comes: how
    the sending ended (None, or the error), and the response's status."""
    loop = asyncio.get_running_loop()
    sock = await connect(port)
    failed = None
    try:
        await loop.sock_sendall(sock, f"GET / HTTP/1.1\r\nHost: {host}\r\n".encode())
        line = b"X-Filler: " + b"f" * 4000 + b"\r\n"
        for _ in range(size // len(line)):
            await loop.sock_sendall(sock, line)
    except OSError as e:
        failed = e
    try:
        return failed, status_of(await read_head(sock, 20))
    finally:
        sock.close()


def memory_kib(pid):
    """The process's resident memory (VmRSS), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def client_frame(opcode, payload=b"", fin=True):
    """A WebSocket frame as a client sends it: masked, with a mask of zeros (so the
    payload reads as itself)."""
    size = len(payload)
    head = bytes((opcode | (0x80 if fin else 0),))
    head += bytes((0x80 | size,)) if size < 126 else struct.pack("!BH", 0x80 | 126, size)
    return head + b"\0\0\0\0" + payload


async def raw_session(port, source="127.0.0.1", tls=None, buffer=None):
    """A WebSocket handshake on /session done by hand: the socket (an asyncio stream pair
    over TLS when tls is a context), once the 101 has come."""
    if tls is None:
        sock = await connect(port, source, buffer=buffer)
        await send_request(sock, "/session", [("Host", f"127.0.0.1:{port}")]
                           + upgrade_headers())
        head = await read_head(sock, TIMEOUT_S)
        check(status_of(head) == 101, f"the handshake gave {head[:40]!r}")
        return sock
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls,
                                                   local_addr=(source, 0))
    text = f"GET /session HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + "".join(
        f"{k}: {v}\r\n" for k, v in upgrade_headers()) + "\r\n"
    writer.write(text.encode())
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT_S)
    check(status_of(head) == 101, f"the handshake gave {head[:40]!r}")
    return reader, writer


async def close_code_of(sock, timeout=10):
    """The code of the close frame the server sends, reading past the program's frames;
    None when none came within timeout."""
    loop = asyncio.get_running_loop()
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        while len(data) >= 2:
            size, at = data[1] & 0x7F, 2
            if size == 126:
                if len(data) < 4:
                    break
                size, at = struct.unpack_from("!H", data, 2)[0], 4
            elif size == 127:
                if len(data) < 10:
                    break
                size, at = struct.unpack_from("!Q", data, 2)[0], 10
            if len(data) < at + size:
                break
            if data[0] & 0x0F == 0x8:
                return struct.unpack_from("!H", data, at)[0] if size >= 2 else 1005
            data = data[at + size:]
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            chunk = await asyncio.wait_for(loop.sock_recv(sock, 65536), left)
        except (asyncio.TimeoutError, ConnectionError):
            return None
        if not chunk:
            return None
        data += chunk


async def send_for(sock, data, seconds):
    """Sends data, stopping after seconds or when the server stops taking it: how many
    bytes went."""
    loop = asyncio.get_running_loop()
    sent, view = 0, memoryview(data)
    deadline = time.monotonic() + seconds
    while sent < len(data) and time.monotonic() < deadline:
        piece = view[sent:sent + 65536]
        try:
            await asyncio.wait_for(loop.sock_sendall(sock, piece),
                                   max(0.01, deadline - time.monotonic()))
        except (asyncio.TimeoutError, OSError):
            break
        sent += len(piece)
    return sent


async def seat(port, source="127.0.0.1"):
    """A WebSocket run: the connection and its first message after the one that names the
    run (bytes of output, or the server's JSON message as a dict)."""
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/session", max_size=None,
                                  local_addr=(source, 0), open_timeout=TIMEOUT_S)
    while True:
        first = await asyncio.wait_for(ws.recv(), TIMEOUT_S)
        first = json.loads(first) if isinstance(first, str) else first
        if not (isinstance(first, dict) and first.get("type") == "session"):
            return ws, first


async def output_after_key(ws, key=UP):
    """Sends a key and returns once output has come (False when the run ended first)."""
    await ws.send(key)
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        try:
            message = await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
            return False
        if isinstance(message, bytes):
            return True
    return False


async def until_closed(ws, timeout=20):
    """The JSON messages received until the server closes; None for a timeout."""
    got = []

    async def read():
        try:
            async for message in ws:
                if isinstance(message, str):
                    got.append(json.loads(message))
        except websockets.exceptions.ConnectionClosed:
            pass
    try:
        await asyncio.wait_for(read(), timeout)
    except asyncio.TimeoutError:
        return None
    return got


async def hold_until_cut(port, source, drip, limit):
    """A connection that sends nothing (drip False) or its request a byte a second:
    seconds until the server closed it, None when it had not within limit."""
    loop = asyncio.get_running_loop()
    sock = await connect(port, source)
    text = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: " + "a" * 4000).encode()
    start = time.monotonic()
    try:
        for i in range(int(limit) + 1):
            if drip and i < len(text):
                try:
                    await loop.sock_sendall(sock, text[i:i + 1])
                except OSError:
                    return time.monotonic() - start
            try:
                if not await asyncio.wait_for(loop.sock_recv(sock, 1024), 1):
                    return time.monotonic() - start
            except asyncio.TimeoutError:
                pass
            except OSError:
                return time.monotonic() - start
        return None
    finally:
        sock.close()


async def open_idle(port, sources, each, first=b""):
    """Idle TCP connections, each of them from every source address, opened a hundred at
    a time until a hundred in a row could not be: those that connected. Each sends first,
    so that none is left to the kernel alone (a connection finished by a SYN cookie with
    nothing sent never reaches the server)."""
    loop = asyncio.get_running_loop()

    async def one(source):
        try:
            sock = await connect(port, source)
        except (OSError, asyncio.TimeoutError):
            return None
        if first:
            try:
                await loop.sock_sendall(sock, first)
            except OSError:
                pass
        return sock
    wanted = [s for s in sources for _ in range(each)]
    socks = []
    for at in range(0, len(wanted), 100):
        batch = [s for s in await asyncio.gather(*(one(s) for s in wanted[at:at + 100]))
                 if s is not None]
        if not batch:
            break  # the server takes no more
        socks += batch
    return socks


async def taken_in(port, limit=30):
    """Waits (up to limit seconds) until the server has taken every connection the kernel
    holds for it: nothing in the listening socket's queue, none half open."""
    deadline = time.monotonic() + limit
    local = f":{port:04X}"
    while time.monotonic() < deadline:
        waiting = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = [line.split() for line in f.readlines()[1:]]
            except OSError:
                continue
            for row in rows:
                if row[1].endswith(local):
                    if row[3] == "0A":  # listening: rx_queue is its accept queue
                        waiting += int(row[4].split(":")[1], 16)
                    elif row[3] == "03":  # SYN_RECV
                        waiting += 1
        if not waiting:
            return True
        await asyncio.sleep(0.2)
    return False


async def most_files(server, stop):
    """The most descriptors the server held, sampled until stop is set."""
    most = 0
    while not stop.is_set():
        most = max(most, server.files_open())
        await asyncio.sleep(0.05)
    return most


def usage(work):
    cases = [
        ("--port", "70000"),
        ("--port", "-1"),
        ("--port", "eighty"),
        ("--bind", "not-an-address"),
        ("--bind", "127.0.0.300"),
        ("--grace", "-1"),
        ("--keep-after-end", "nan"),
        ("--idle-timeout", "-5"),
        ("--handshake-timeout", "0"),
        ("--max-sessions-per-client", "0"),
        ("--host", "evil.example/x"),
        ("--intake", "/nonexistent/kavro-intake"),
        ("--glyphs", "/nonexistent/vga-glyphs.png"),
    ]
    for option, value in cases:
        try:
            result = subprocess.run([DEBIAN_PYTHON, "-B", SERVER, "--program", MACHINE,
                                     "--port", "0", option, value],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=20)
            rc, err = result.returncode, result.stderr
        except subprocess.TimeoutExpired as e:
            rc, err = "still running after 20 s", (e.stderr or b"").decode(errors="replace")
        check(rc == 2 and "usage:" in err and option in err and "Traceback" not in err,
              f"usage: {option} {value}: exit {rc}, stderr {err.strip()[-300:]!r}")

    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        print("note: no network namespace to be had; the warning for 0.0.0.0 not tried")
        return
    try:
        server = Served(work, "any-address", "--bind", "0.0.0.0", "--plain-http",
                        wrap=("unshare", "-n"))
    except Failed:
        return
    try:
        deadline = time.monotonic() + 20
        while "warning" not in server.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        log = server.log()
        check("plain HTTP" in log and "password" in log and "--plain-http" in log,
              f"usage: bound to 0.0.0.0, no warning on stderr: {log!r}")
    finally:
        server.stop()


async def names(work):
    server = Served(work, "names", "--host", PROXIED)
    port, own = server.port, server.host
    rebound = f"{FOREIGN}:{port}"
    try:
        # The slow ones go on while the table is tried.
        slow = asyncio.gather(hold_until_cut(port, "127.0.0.3", True, 30),
                              hold_until_cut(port, "127.0.0.4", False, 30))
        big = [(f"X-Filler-{i}", "f" * 4000) for i in range(5)]
        cases = [
            ("the page", "/", [("Host", own)], 200),
            ("the page by localhost", "/", [("Host", f"localhost:{port}")], 200),
            ("the page through a proxy (--host)", "/", [("Host", PROXIED)], 200),
            ("a run from the page's origin", "/session",
             [("Host", own), ("Origin", f"http://{own}")] + upgrade_headers(), 101),
            ("a run from the proxy's https origin", "/session",
             [("Host", PROXIED), ("Origin", f"https://{PROXIED}")] + upgrade_headers(), 101),
            ("the page, rebinding Host", "/", [("Host", rebound)], 421),
            ("a file, rebinding Host", "/kavro.js", [("Host", rebound)], 421),
            ("a download, rebinding Host", "/download/x", [("Host", rebound)], 421),
            ("a run, rebinding Host and Origin", "/session",
             [("Host", rebound), ("Origin", f"http://{rebound}")] + upgrade_headers(), 421),
            ("a run, foreign Origin", "/session",
             [("Host", own), ("Origin", f"http://{FOREIGN}")] + upgrade_headers(), 403),
            ("a run, Origin null", "/session",
             [("Host", own), ("Origin", "null")] + upgrade_headers(), 403),
            ("the page, no Host", "/", [], 400),
            ("the page, two Host headers", "/", [("Host", own), ("Host", own)], 400),
            ("a run, two Host headers", "/session",
             [("Host", own), ("Host", rebound)] + upgrade_headers(), 400),
            ("a run, two Origin headers", "/session",
             [("Host", own), ("Origin", f"http://{own}"), ("Origin", f"http://{own}")]
             + upgrade_headers(), 400),
            ("the page, 20 KB of headers", "/", [("Host", own)] + big, 431),
        ]
        for what, path, headers, want in cases:
            got = await request(port, path, headers)
            check(got == want, f"names: {what}: {got}, wanted {want}")
        # The response is not reset away: the rest is read and dropped until the client ends.
        failed, got = await still_sending(port, own)
        check(failed is None and got == 431, f"names: a MiB of headers still being sent: "
              f"the sending ended by {failed}, the response {got}")
        dripped, silent = await slow
        check(dripped is not None, "names: a client dripping its headers a byte a second "
              "was not cut off within 30 s")
        check(silent is not None, "names: a connection sending nothing was not closed "
              "within 30 s")
        check("Traceback" not in server.log(), f"names: a traceback in the log:\n{server.log()}")
    finally:
        server.stop()


async def files(work):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    server = Served(work, "files-soft", files=(256, hard))
    try:
        soft = server.soft_file_limit()
        # The default limits are 256 connections and an accept batch of 100.
        check(soft is not None and soft >= 356,
              f"files: under a soft limit of 256 the server kept {soft} open files")
    finally:
        server.stop()

    server = Served(work, "files-hard", files=(300, 300))
    try:
        sources = [f"127.0.1.{i}" for i in range(1, 31)]
        idle = await open_idle(server.port, sources, 20, b"G")
        await taken_in(server.port)
        got = await request(server.port, "/", [("Host", server.host)])
        check(got == 200, f"files: under a hard limit of 300, with {len(idle)} idle "
              f"connections the page got {got}")
        check(server.files_open() <= 300, f"files: {server.files_open()} open, over 300")
        check("lowered" in server.log(), f"files: nothing said of the hard limit: "
              f"{server.log()[-300:]!r}")
        for sock in idle:
            sock.close()
    finally:
        server.stop()


def get(port, path, host=None):
    """A GET's status and body."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    if host:
        request.add_header("Host", host)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


async def courier_road(page, server):
    """Types the courier road from the menu; the archive downloaded and opened, and its
    URL."""
    await page.type(COURIER_FROM_MENU)
    await wait_for("flood: page A's download offered", lambda: page.told_of("download"))
    offer = page.told_of("download")
    check(page.told_of("ended") == {"type": "ended", "how": "exit 0"} and
          offer["name"] == "DARK.ZIP", f"flood: page A was told {page.told}")
    status, data = await asyncio.get_running_loop().run_in_executor(
        None, get, server.port, offer["url"])
    check(status == 200 and len(data) == offer["bytes"],
          f"flood: page A's download gave {status}, {len(data)} bytes")
    with tempfile.NamedTemporaryFile(suffix=".ZIP") as f:
        f.write(data)
        f.flush()
        opened = subprocess.run(["unzip", "-p", "-P", PASSWORD, f.name], capture_output=True)
    check(opened.returncode == 0 and b"Dark Star" in opened.stdout,
          f"flood: page A's archive does not open: {opened.stderr[-200:]!r}")
    return offer["url"]


async def flood(work):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # A common soft limit; the idle connections stay until the server lets them go.
    server = Served(work, "flood", "--max-sessions", "2", "--max-connections", "256",
                    "--max-connections-per-client", "32", "--handshake-timeout", "120",
                    files=(1024, hard))
    stop_sampling = asyncio.Event()
    sampling = asyncio.ensure_future(most_files(server, stop_sampling))
    idle, opened = [], {}
    slow = None
    page_a = page_b = None
    step = "page A"
    try:
        page_a = await Page.open(server.port)
        await wait_for("flood: page A's menu", lambda: page_a.shows(MENU_ITEM))
        others = [f"127.0.0.{i}" for i in range(2, 100)]
        idle += await open_idle(server.port, others, 20, b"G")
        opened["127.0.0.2-99"] = len(idle)
        idle += await open_idle(server.port, ["127.0.0.1"], 40, b"G")
        opened["127.0.0.1"] = len(idle) - opened["127.0.0.2-99"]
        opened["all taken by the server"] = await taken_in(server.port)
        slow = asyncio.ensure_future(hold_until_cut(server.port, "127.0.0.200", True, 100))
        print(f"note: flood: idle connections opened {opened}")

        step = "page B, opened in the flood"
        got = await request(server.port, "/", [("Host", server.host)])
        check(got == 200, f"flood: page B's page gave {got}")
        page_b = await asyncio.wait_for(Page.open(server.port), TIMEOUT_S)
        await wait_for("flood: page B's intro", lambda: page_b.frames > 0)
        # A paste of 40,000 keys in messages of 16 KiB, as the page cuts one, is taken.
        paste = b"x\0" * 40000
        for at in range(0, len(paste), 16384):
            await page_b.ws.send(paste[at:at + 16384])
        before = page_b.frames
        await wait_for("flood: page B's run going on after its paste",
                       lambda: page_b.frames > before + 10)
        check(page_b.ws.open, f"flood: page B closed after its paste: {page_b.ws.close_code}")
        await page_b.close()
        page_b = None

        step = "page A's courier road and download"
        url = await courier_road(page_a, server)
        got = await request(server.port, url[url.index("/download/"):],
                            [("Host", f"{FOREIGN}:{server.port}")])
        check(got == 421, f"flood: the archive's URL under a rebinding Host gave {got}")

        step = "42 connections from one address"
        # One address: 42 connections, then a request on each; 32 are held at most.
        crowd = await open_idle(server.port, ["127.0.0.250"], 42)
        # All taken before any asks: an answered connection gives way as an idle one.
        await taken_in(server.port)
        await asyncio.sleep(0.5)
        for sock in crowd:
            await send_request(sock, "/", [("Host", server.host)])
        answers = await asyncio.gather(*(read_head(sock, 20) for sock in crowd))
        served = sum(status_of(head) == 200 for head in answers)
        check(1 <= served <= 32, f"flood: of 42 connections from one address {served} "
              "were answered, wanted 1 to 32")
        for sock in crowd:
            sock.close()
    except (Failed, asyncio.TimeoutError, RuntimeError,
            websockets.exceptions.WebSocketException) as e:
        check(False, f"flood: {step}: {type(e).__name__} {e}")
    finally:
        stop_sampling.set()
        most = await sampling
        # 256 connections, up to 4 accept batches of 100 not yet judged, two runs and the
        # server's own; under the soft limit of 1024 it was given.
        check(most <= 256 + 400 + 64, f"flood: the server held {most} descriptors")
        print(f"note: flood: at most {most} descriptors open in the server")
        if slow is not None:
            slow.cancel()
        for sock in idle:
            sock.close()
        for page in (page_a, page_b):
            if page is not None:
                await page.close()
        try:
            await wait_for("flood: the directories to go", lambda: not session_dirs(server.root))
        except Failed:
            pass
        server.stop()


async def messages(work):
    server = Served(work, "messages")
    try:
        a, first_a = await seat(server.port)
        b, first_b = await seat(server.port)
        check(isinstance(first_a, bytes) and isinstance(first_b, bytes),
              f"messages: runs not started: {first_a!r:.80} {first_b!r:.80}")
        await a.send(b"x\0" * 2048)  # a paste's piece, as the page sends them
        await a.send(b"\0" * 65536)
        await until_closed(a)
        check(a.close_code == 1009, f"messages: a 64 KiB key message: close code "
              f"{a.close_code}, wanted 1009")
        check(await output_after_key(b), "messages: the other run did not go on")
        await b.close()
    finally:
        server.stop()


async def seats(work):
    server = Served(work, "seats", "--max-sessions", "4", "--max-sessions-per-client", "2")
    held = []
    try:
        for source, want in [("127.0.0.1", "output"), ("127.0.0.1", "output"),
                             ("127.0.0.1", "client-full"), ("127.0.0.7", "output"),
                             ("127.0.0.8", "output"), ("127.0.0.9", "full")]:
            ws, first = await seat(server.port, source)
            held.append(ws)
            got = "output" if isinstance(first, bytes) else first.get("type")
            check(got == want, f"seats: a run from {source}: {got}, wanted {want}")
            if want != "output":
                await until_closed(ws)
                check(ws.close_code == 1013, f"seats: {want}: close code {ws.close_code}")
        check(len(session_dirs(server.root)) == 4,
              f"seats: directories {session_dirs(server.root)}, wanted 4")
    finally:
        for ws in held:
            await ws.close()
        server.stop()


async def idle(work):
    server = Served(work, "idle", "--idle-timeout", "5", "--max-sessions", "2")
    page = None
    typing = asyncio.Event()
    try:
        page = await Page.open(server.port)
        await wait_for("idle: the page's run", lambda: page.frames > 0)
        busy, first = await seat(server.port, "127.0.0.5")
        check(isinstance(first, bytes), f"idle: the typing run got {first!r:.80}")

        async def keys():
            while typing.is_set():
                await busy.send(UP)
                await asyncio.sleep(0.5)
        typing.set()
        typer = asyncio.ensure_future(keys())
        await wait_for("idle: the page told", lambda: page.told_of("idle"))
        check(page.told_of("idle") == {"type": "idle", "after": 5},
              f"idle: the page was told {page.told}")
        await asyncio.wait_for(page.reader, 10)
        check(not page.ws.open, "idle: the idle page's connection is still open")
        await wait_for("idle: the page's directory to go",
                       lambda: len(session_dirs(server.root)) == 1)

        # The typing run has outlived the timeout and goes on while keys come.
        await asyncio.sleep(6)
        check(busy.open, "idle: a run getting a key every 0.5 s was ended")
        typing.clear()
        await typer
        told = await until_closed(busy)
        check(told is not None and {"type": "idle", "after": 5} in told,
              f"idle: once its keys stopped, the run was told {told}")
        await wait_for("idle: every directory to go", lambda: not session_dirs(server.root))
        again, first = await seat(server.port, "127.0.0.5")
        check(isinstance(first, bytes), f"idle: a seat again: {first!r:.80}")
        await again.close()
    except (Failed, asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as e:
        check(False, f"idle: {type(e).__name__} {e}")
    finally:
        typing.clear()
        if page is not None:
            await page.close()
        server.stop()


async def seat_time(work):
    """With --max-seat-time 4, a run that gets a key every half second is told its seat
    time is over and closed at 4 s, its page told the seat's length first; the seat is
    given again."""
    server = Served(work, "seat-time", "--max-seat-time", "4", "--idle-timeout", "60",
                    "--max-sessions", "1")
    try:
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/session", max_size=None,
                                      open_timeout=TIMEOUT_S)
        terms = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT_S))
        check(terms.get("seat") == 4 and 3 <= terms.get("seat_left", 0) <= 4,
              f"seat-time: the page was told {terms}")
        started = time.monotonic()

        async def keys():
            while ws.open:
                await ws.send(UP)
                await asyncio.sleep(0.5)
        typer = asyncio.ensure_future(keys())
        told = await until_closed(ws, 20)
        took = time.monotonic() - started
        typer.cancel()
        check(told is not None and {"type": "seat-time", "after": 4} in told and 3.5 < took < 8,
              f"seat-time: after {took:.1f} s of keys the run was told {told}")
        await wait_for("seat-time: the directory to go", lambda: not session_dirs(server.root))
        again, first = await seat(server.port)
        check(isinstance(first, bytes), f"seat-time: the seat again: {first!r:.80}")
        await again.close()
    except (Failed, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        check(False, f"seat-time: {type(e).__name__} {e}")
    finally:
        server.stop()


BURSTS = 40


def children_of(pid):
    """The server's children: pid -> its state letter (Z for one ended and not reaped)."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids = f.read().split()
        except OSError:
            continue
        for kid in kids:
            try:
                with open(f"/proc/{kid}/stat") as f:
                    found[int(kid)] = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                pass
    return found


async def spawners(work):
    """Both spawners killed, and their successors, while bursts of pages start: each
    page gets a run or "could not be started", never frames and then that; no run is left
    unreaped, and the runs that started end with their pages."""
    server = Served(work, "spawners", "--max-sessions", "8",
                    "--max-sessions-per-client", "8")
    pages = []
    try:
        for burst in range(BURSTS):
            opening = asyncio.gather(*(Page.open(server.port) for _ in range(8)))
            # Both spawners killed a moment into the burst, later in each: some while
            # they start a run.
            await asyncio.sleep(0.002 * (burst % 20))
            for pid in spawners_of(server.process.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            burst_pages = await opening
            await asyncio.sleep(0.3)
            for page in burst_pages:
                await page.close()
            pages += burst_pages
        told_both = [p for p in pages if p.frames and p.told_of("error")]
        started = sum(1 for p in pages if p.frames and not p.told_of("error"))
        refused = sum(1 for p in pages if not p.frames and (
            p.told_of("error") or p.told_of("full")))
        print(f"note: spawners: of {len(pages)} pages {started} ran, {refused} were told "
              f"the run could not be started, {len(told_both)} both")
        check(not told_both, f"spawners: {len(told_both)} pages got frames and then "
              "\"could not be started\"")
        nothing = [p for p in pages if not p.frames and not p.told]
        check(not nothing, f"spawners: {len(nothing)} pages were told nothing (closed with "
              f"{[p.ws.close_code for p in nothing]})")
        pages = []
        await wait_for("spawners: every directory to go", lambda: not session_dirs(server.root))
        await asyncio.sleep(1)
        unreaped = [kid for kid, state in children_of(server.process.pid).items()
                    if state == "Z"]
        check(not unreaped, f"spawners: runs left unreaped: {unreaped}")
        check(not programs_in(server.root), f"spawners: programs left: "
              f"{programs_in(server.root)}")
        ws, first = await seat(server.port)
        check(isinstance(first, bytes), f"spawners: a run after: {first!r:.80}")
        await ws.close()
    except (Failed, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        check(False, f"spawners: {type(e).__name__} {e}")
    finally:
        for page in pages:
            await page.close()
        server.stop()


async def signals(work):
    for name in ("SIGTERM", "SIGHUP"):
        server = Served(work, f"stop-{name}", "--grace", "2")
        deaf = None
        try:
            # A client that does the handshake and then reads nothing, not even the close.
            deaf = await connect(server.port, buffer=4096)
            await send_request(deaf, "/session", [("Host", server.host)] + upgrade_headers())
            head = await read_head(deaf, TIMEOUT_S)
            check(status_of(head) == 101, f"signals: the deaf client got {head[:40]!r}")
            ws, first = await seat(server.port)
            await wait_for(f"{name}: two programs", lambda: len(programs_in(server.root)) == 2)
            programs = programs_in(server.root)
            await asyncio.sleep(2)  # the program's output fills the deaf client's buffers
            server.process.send_signal(getattr(signal, name))
            took = await server.ended(30)
            check(took is not None and took < 12 and server.process.returncode == 0,
                  f"signals: {name}: the server ended after {took} s with "
                  f"{server.process.returncode}")
            print(f"note: {name}: the server ended in {took and round(took, 1)} s")
            left = [pid for pid in programs if os.path.exists(f"/proc/{pid}")]
            check(not left, f"signals: {name}: programs left: {left}")
            check(not session_dirs(server.root),
                  f"signals: {name}: directories left: {session_dirs(server.root)}")
            log = server.log()
            check(log.count("program ended, signal 1") == 2 and "Traceback" not in log,
                  f"signals: {name}: the programs were not each ended by SIGHUP:\n{log}")
            await ws.close()
        finally:
            if deaf is not None:
                deaf.close()
            server.stop()


async def leftovers(work):
    root = os.path.join(work, "shared-sessions")
    os.makedirs(root)
    stray = os.path.join(root, "kavro-web-notes")  # no server's
    os.mkdir(stray)
    gone = Served(work, "killed", sessions=root)
    ws, _ = await seat(gone.port)
    killed = set(session_dirs(root)) - {"kavro-web-notes"}
    gone.process.kill()
    gone.stop()
    await ws.close()
    live = Served(work, "live", sessions=root)
    try:
        ws, _ = await seat(live.port)
        kept = set(session_dirs(root)) - killed - {"kavro-web-notes"}
        check(len(killed) == 1 and len(kept) == 1,
              f"leftovers: directories {session_dirs(root)}")
        later = Served(work, "later", sessions=root)
        try:
            now = set(session_dirs(root))
            check(not killed & now, f"leftovers: the killed server's {killed} still there")
            check(kept <= now, f"leftovers: the live server's {kept} removed")
            check("kavro-web-notes" in now, "leftovers: a directory of no server's removed")
            check(await output_after_key(ws), "leftovers: the live server's run was cut")
            await ws.close()
        finally:
            later.stop()
    finally:
        live.stop()
    check(session_dirs(root) == ["kavro-web-notes"],
          f"leftovers: left at the end: {session_dirs(root)}")


async def requests(work):
    """Requests the server does not serve: a status each, no traceback, and a flood of
    them (or of one refusal) no flood in the log."""
    server = Served(work, "requests")
    host = f"Host: {server.host}\r\n".encode()
    try:
        cases = [
            ("Transfer-Encoding: chunked", b"GET / HTTP/1.1\r\n" + host +
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501),
            ("POST", b"POST / HTTP/1.1\r\n" + host + b"Content-Length: 3\r\n\r\nabc", 501),
            ("HEAD", b"HEAD / HTTP/1.1\r\n" + host + b"\r\n", 501),
            ("a GET with a body", b"GET / HTTP/1.1\r\n" + host +
             b"Content-Length: 3\r\n\r\nabc", 400),
            ("HTTP/1.0", b"GET / HTTP/1.0\r\n" + host + b"\r\n", 400),
            ("a line of one word", b"HELLO\r\n\r\n", 400),
            ("a header line without a colon", b"GET / HTTP/1.1\r\n" + host +
             b"nonsense\r\n\r\n", 400),
        ]
        for what, text, want in cases:
            got = await raw_request(server.port, text)
            check(got == want, f"requests: {what}: {got}, wanted {want}")
        before = len(server.log())
        flood = cases[0][1]
        forged = get_request("/", [("Host", server.host), ("X-Forwarded-For", "192.0.2.7")])
        for text, want in ((flood, 501), (forged, 400)):
            got = []
            for _ in range(20):  # 25 at a time, under the limit of one client's
                got += await asyncio.gather(*(raw_request(server.port, text)
                                              for _ in range(25)))
            check(got == [want] * 500, f"requests: 500 alike: {collections.Counter(got)}")
        log = server.log()
        grown = len(log) - before
        refusals = log.count("from outside the trusted proxy")
        print(f"note: requests: 1,000 refused requests wrote {grown} bytes of log, "
              f"{refusals} lines of the forged headers' refusal")
        check(grown < 4096 and 1 <= refusals <= 10, f"requests: 1,000 refused requests "
              f"wrote {grown} bytes of log, {refusals} refusals:\n{log[-1500:]}")
        check("Traceback" not in log, f"requests: a traceback in the log:\n{log[-3000:]}")
    finally:
        server.stop()


async def unix_request(path, text):
    """The status of a request sent as these bytes on a Unix socket; None for none."""
    try:
        reader, writer = await asyncio.open_unix_connection(path)
    except OSError:
        return None
    try:
        writer.write(text)
        return status_of(await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20))
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        return None
    finally:
        writer.transport.abort()


async def proxy(work):
    """The proxy's Unix socket (--proxy-socket): forwarded headers believed there, seats
    counted by the client it names, a client that is no address refused; the socket
    mode 0660, so another user cannot reach it; the same headers over TCP refused but
    from a --trust-proxy address, which the log warns of."""
    folder = tempfile.mkdtemp(prefix="kavro-proxy-socket-")
    os.chmod(folder, 0o755)  # the socket's own mode keeps others out
    path = os.path.join(folder, "web.sock")
    server = Served(work, "proxy", "--proxy-socket", path, "--trust-proxy", "127.0.0.2",
                    "--max-sessions-per-client", "2")
    held = []
    try:
        def get(*headers):
            return get_request("/", [("Host", server.host)] +
                               [tuple(h.split(": ", 1)) for h in headers])
        for what, way, text, want in [
                ("a browser's address", "socket", get("X-Forwarded-For: 192.0.2.7"), 200),
                ("a browser's IPv6 address", "socket",
                 get("X-Forwarded-For: 2001:db8::7"), 200),
                ("Forwarded: for=", "socket", get('Forwarded: for="[2001:db8::7]:4711"'), 200),
                ("no forwarded header", "socket", get(), 200),
                ("999.1.1.1", "socket", get("X-Forwarded-For: 999.1.1.1"), 400),
                ("1.2.3.4.5", "socket", get("X-Forwarded-For: 1.2.3.4.5"), 400),
                ("a name", "socket", get("X-Forwarded-For: attacker.example"), 400),
                ("from 127.0.0.1 by TCP", "127.0.0.1", get("X-Forwarded-For: 192.0.2.7"), 400),
                ("from --trust-proxy 127.0.0.2", "127.0.0.2",
                 get("X-Forwarded-For: 192.0.2.7"), 200)]:
            got = await (unix_request(path, text) if way == "socket" else
                         raw_request(server.port, text, way))
            check(got == want, f"proxy: {what} ({way}): {got}, wanted {want}")
        # Seats by the client the proxy names: two for 192.0.2.7, then its own are full
        # while another browser behind the same proxy gets one.
        for client, want in [("192.0.2.7", "run"), ("192.0.2.7", "run"),
                             ("192.0.2.7", "client-full"), ("192.0.2.8", "run")]:
            ws = await websockets.unix_connect(
                path, f"ws://127.0.0.1:{server.port}/session", max_size=None,
                extra_headers={"X-Forwarded-For": client}, open_timeout=TIMEOUT_S)
            held.append(ws)
            first = None
            while first is None or first == "session":
                message = await asyncio.wait_for(ws.recv(), TIMEOUT_S)
                first = json.loads(message).get("type") if isinstance(message, str) \
                    else "run"
            check(first == want, f"proxy: a run for {client}: {first}, wanted {want}")
        mode = stat.S_IMODE(os.lstat(path).st_mode)
        check(mode == 0o660, f"proxy: the socket's mode is {oct(mode)}, not 0660")
        reached = subprocess.run(
            ["runuser", "-u", "nobody", "--", DEBIAN_PYTHON, "-c",
             "import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])",
             path], capture_output=True, text=True)
        check(reached.returncode != 0 and "PermissionError" in reached.stderr,
              f"proxy: another user reached the socket: {reached.returncode} "
              f"{reached.stderr[-200:]!r}")
        check("--trust-proxy 127.0.0.2: every process" in server.log(),
              f"proxy: no warning of --trust-proxy: {server.log()[:600]!r}")
    finally:
        for ws in held:
            await ws.close()
        server.stop()
    check(not os.path.lexists(path), "proxy: the socket is left after the server")
    shutil.rmtree(folder, ignore_errors=True)


def certificate(work, name):
    """A self-signed certificate for 127.0.0.1: its file, its key's, and a client's
    context that trusts it."""
    cert, key = os.path.join(work, f"{name}.crt"), os.path.join(work, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key, ssl.create_default_context(cafile=cert)


# 30 MB of pings with 125 bytes each, as a client reading nothing sends them.
PING_FLOOD = client_frame(0x9, b"p" * 125) * (30_000_000 // 131)


async def frames(work):
    """WebSocket frames that cost the server without bound, on a plain connection (the
    program writes to the socket) and through the server's own TLS, each while a run
    goes: the server's memory, and the close code where the server must close."""
    server = Served(work, "frames")
    tls = None
    try:
        cert, key, trust = certificate(work, "frames")
        tls = Served(work, "frames-tls", "--certificate", cert, "--key", key)
        for what, data, want in [
                ("30 MB of pings, nothing read", PING_FLOOD, None),
                ("a text message of 200,000 empty fragments",
                 client_frame(0x1, b"x", fin=False) + client_frame(0x0, fin=False) * 200_000
                 + client_frame(0x0), 1009),
                ("a binary message of 65 fragments",
                 b"".join(client_frame(0x2 if i == 0 else 0x0, b"\0\0", fin=i == 64)
                          for i in range(65)), 1009),
                ("a binary message of 64 fragments", b"".join(
                    client_frame(0x2 if i == 0 else 0x0, b"\0\0", fin=i == 63)
                    for i in range(64)), None),
                ("a text message of invalid UTF-8", client_frame(0x1, b"\xc3\x28 \xff"), 1007),
                ("a text message cut inside a character",
                 client_frame(0x1, "é".encode()[:1], fin=False) + client_frame(0x0, b"x"),
                 1007)]:
            sock = await raw_session(server.port, buffer=4096)
            await asyncio.sleep(0.5)
            before = memory_kib(server.process.pid)
            sent = await send_for(sock, data, 20)
            if want is None:
                await asyncio.sleep(0.5)
                grown = memory_kib(server.process.pid) - before
                print(f"note: frames: {what}: {sent} bytes taken, the server grew {grown} KiB")
                check(grown < 8 * 1024, f"frames: {what}: the server grew {grown} KiB")
                check(await output_after_raw_key(sock), f"frames: {what}: the run was cut")
            else:
                got = await close_code_of(sock)
                check(got == want, f"frames: {what}: close code {got}, wanted {want}")
            sock.close()

        reader, writer = await raw_session(tls.port, tls=trust)
        await asyncio.sleep(0.5)
        before = memory_kib(tls.process.pid)
        deadline = time.monotonic() + 10
        sent = 0
        for at in range(0, len(PING_FLOOD), 65536):
            writer.write(PING_FLOOD[at:at + 65536])
            try:
                await asyncio.wait_for(writer.drain(), max(0.01, deadline - time.monotonic()))
            except (asyncio.TimeoutError, OSError):
                break
            sent = at + 65536
        grown = memory_kib(tls.process.pid) - before
        print(f"note: frames: 30 MB of pings through TLS, nothing read: {sent} bytes taken, "
              f"the server grew {grown} KiB")
        check(grown < 8 * 1024, f"frames: pings through TLS, nothing read: the server grew "
              f"{grown} KiB")
        writer.transport.abort()
        for served in (server, tls):
            check("Traceback" not in served.log(),
                  f"frames: a traceback in the log:\n{served.log()[-2000:]}")
    finally:
        server.stop()
        if tls is not None:
            tls.stop()


def still_open(sock):
    """Whether the server has not closed this client socket."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


async def tls_get(port, trust, source="127.0.0.1", timeout=20):
    """GET / over TLS: its status, None when none came within timeout."""
    async def ask():
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=trust,
                                                       local_addr=(source, 0))
        try:
            writer.write(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            return status_of(await reader.readuntil(b"\r\n\r\n"))
        finally:
            writer.transport.abort()
    try:
        return await asyncio.wait_for(ask(), timeout)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        return None


async def accept(work):
    """Every connection counts against the limits from its accept, TLS or not: idle ones
    that never start TLS, and answered ones whose client reads nothing, give way to a
    new client; a TLS handshake not begun is cut at the handshake timeout."""
    cert, key, trust = certificate(work, "accept")
    limits = ("--max-connections", "32", "--max-connections-per-client", "8")
    for kind in ("plain", "tls"):
        tls = ("--certificate", cert, "--key", key) if kind == "tls" else ()
        server = Served(work, f"accept-{kind}", *limits, "--handshake-timeout", "2", *tls)

        async def get(source):
            return await (tls_get(server.port, trust, source) if tls else
                          request(server.port, "/", [("Host", server.host)], source))
        held = []
        try:
            if tls:
                # A TLS record's first byte, and no more: a handshake never finished.
                idle = await open_idle(server.port, ["127.0.3.1"], 300, b"\x16")
                held += idle
                await taken_in(server.port)
                await asyncio.sleep(0.5)
                left = sum(still_open(sock) for sock in idle)
                print(f"note: accept: of 300 connections that never start TLS {left} held")
                check(left <= 8, f"accept: of 300 connections from one address that never "
                      f"start TLS {left} are held, over the 8 of one client")
                got = await get("127.0.3.2")
                check(got == 200, f"accept: a TLS page beside them got {got}")
                cut = await hold_until_cut(server.port, "127.0.3.3", False, 20)
                check(cut is not None and cut < 6, f"accept: a connection that never starts "
                      f"TLS was held {cut} s under --handshake-timeout 2")
            # Four clients fill the 32 with requests answered and never read.
            for source in [f"127.0.4.{i}" for i in range(1, 5)]:
                for _ in range(8):
                    if tls:
                        reader, writer = await asyncio.open_connection(
                            "127.0.0.1", server.port, ssl=trust, local_addr=(source, 0))
                        writer.write(f"GET / HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode())
                        held.append(writer)
                    else:
                        sock = await connect(server.port, source, buffer=4096)
                        await send_request(sock, "/", [("Host", server.host)])
                        held.append(sock)
            await asyncio.sleep(1)
            started = time.monotonic()
            got = await get("127.0.4.9")
            took = time.monotonic() - started
            print(f"note: accept: {kind}: with 32 answered and unread, a new client got "
                  f"{got} in {took:.2f} s")
            check(got == 200 and took < 5, f"accept: {kind}: with 32 connections answered "
                  f"and unread a new client got {got} after {took:.1f} s")
            check("Traceback" not in server.log(),
                  f"accept: a traceback in the log:\n{server.log()[-2000:]}")
        finally:
            for each in held:
                if isinstance(each, socket.socket):
                    each.close()
                else:
                    each.transport.abort()
            server.stop()


async def output_after_raw_key(sock):
    """A key on a raw session, then output read: the run still goes on."""
    loop = asyncio.get_running_loop()
    await loop.sock_sendall(sock, client_frame(0x2, UP))
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        try:
            chunk = await asyncio.wait_for(loop.sock_recv(sock, 65536), 5)
        except (asyncio.TimeoutError, ConnectionError):
            return False
        if not chunk:
            return False
        if b"\x82" in chunk:
            return True
    return False


async def bounded(what, coroutine, limit=150):
    try:
        await asyncio.wait_for(coroutine, limit)
    except asyncio.TimeoutError:
        check(False, f"{what}: not done within {limit} s")
    except Failed:
        pass


async def scenario(work, only):
    for what, run in [("names", names), ("files", files), ("messages", messages),
                      ("frames", frames), ("requests", requests), ("accept", accept),
                      ("proxy", proxy), ("spawners", spawners),
                      ("seats", seats), ("signals", signals), ("leftovers", leftovers)]:
        if not only or what in only:
            await bounded(what, run(work))
    await asyncio.gather(*[bounded(what, run(work)) for what, run in [
        ("flood", flood), ("idle", idle), ("seat-time", seat_time)]
        if not only or what in only])


def main():
    if shutil.which("unzip") is None:
        print("FAIL: unzip is needed for this test (make test installs it)")
        return 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        print(f"skipped: this test opens 2,000 connections; the hard limit on open files "
              f"(ulimit -Hn) is {hard}")
        return 77
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY
                                                else 65536, hard))
    work = tempfile.mkdtemp(prefix="kavro-web-load-")
    started = time.monotonic()
    only = set(sys.argv[2:])  # scenarios by name, to try one alone; all by default
    if not only or "usage" in only:
        usage(work)
    asyncio.run(scenario(work, only))
    print(f"note: {time.monotonic() - started:.0f} s in all")
    print("failures:", len(failures) if failures else "none")
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"note: kept {work}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

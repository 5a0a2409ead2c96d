#!/usr/bin/python3
"""kavro-appgen in a browser page: the server's manual.

One HTTP and WebSocket server (the protocol of Debian's python3-websockets, 10.x, on
asyncio's own transports): GET / gives the page (web/static/, drawn on a canvas from the
glyph atlas /vga-glyphs.png), /session is the WebSocket. Each connection runs one
kavro-web-machine (the program on the web front end of the machine) in a fresh directory
of its own, started by one of two kavro-web-machine --spawner that the server keeps beside
it (so the server is never copied, and a burst of pages starts side by side): no terminal,
nothing asked. It speaks
web/PROTOCOL.md: each message it writes (a frame of what changed on its screen, or its
end) goes to the page as one binary WebSocket message, as it was written. On a plain
connection (the server's own TLS off, as behind a proxy) the program's standard output
is the page's socket and it writes those WebSocket frames itself (--websocket), a copy
of its end message on a pipe to the server, so no frame waits for the server; with TLS
the server reads them from a pipe and sends them. The page's key messages (binary, two
bytes a key) go to its standard input, a pipe. When the run has made NAME.ZIP (its end
message names it), the page is offered a download URL for it; with --intake the archive
is also filed on the server. The run outlives its page's connection: a page that reloads
or loses its network comes back to it on /resume with the run's token (web/PROTOCOL.md,
"The run and its page") within --resume-grace seconds; the program is told on its control
socket when the page goes and when one comes back (with the new socket on a plain
connection), and sends that page the whole screen. A run whose page has not come back
within the grace, or said it is done, ends: its input closed (it ends as on a hang-up),
SIGHUP, then SIGKILL after --grace, and the directory removed.

    web/server.py [--program build/kavro-web-machine] [--glyphs PATH] [--intake DIR]
                  [--on-received COMMAND]
                  [--bind 127.0.0.1] [--port 8025] [--host NAME[:PORT] ...]
                  [--certificate FILE --key FILE] [--plain-http]
                  [--proxy-socket PATH] [--trust-proxy ADDRESS ...]
                  [--max-sessions 8] [--max-sessions-per-client 2]
                  [--idle-timeout 300] [--max-seat-time 1800] [--resume-grace 120]
                  [--max-connections 256]
                  [--max-connections-per-client 32] [--handshake-timeout 5]
                  [--grace 2] [--keep-after-end 600] [--sessions-dir DIR]

--program defaults to kavro-web-machine beside this script's checkout's build/, and
--glyphs to web/vga-glyphs.png beside the program (the build writes it there).

What a client may cost:
  connections   counted as each is accepted, before anything is read from it (and
                before its TLS handshake, which has the request's time): at most
                --max-connections-per-client from one client (an IPv4 address or an
                IPv6 /64) and --max-connections in all. One over a limit makes room by
                closing the connection under that limit that has waited longest for its
                request (an idle socket costs an attacker nothing, a browser sends its
                request within a round trip), or that has been answered and waits for
                its client to close; when none is, the new one is closed unread. The
                soft limit on open files is raised to what these limits need, or the
                limits lowered to fit the hard one.
  requests      the request line and headers within --handshake-timeout seconds of the
                connection, in at most 16 KiB (431 beyond).
  names         every request must carry one Host header naming this server: the
                localhost names and the bind address (when it is a specific one) with
                the port, and each --host; any other gets 421, two Host or Origin
                headers 400. /session also needs no Origin or http(s)://one of those.
  proxies       on the --proxy-socket (a Unix socket, mode 0660, for a proxy on this
                machine) and from a --trust-proxy address, X-Forwarded-Host (or
                Forwarded's host=) is the name checked in place of Host, and
                X-Forwarded-For (or for=), its last hop, the client a run's seat is
                counted against (an address, or 400); that proxy's connections count
                against --max-connections alone (the proxy keeps the per-client limit). Those headers from any other address get
                400: a client cannot pass for another name or address. A --trust-proxy
                address is any process's on that machine: the socket is the proxy's
                alone, and the server warns of --trust-proxy.
  listening     beyond loopback only with TLS: the server's own (--certificate and
                --key) or, with --bind 127.0.0.1, a proxy's on this machine;
                --plain-http listens beyond it without, with a warning.
  messages      a key message is at most 16 KiB (the page sends pastes in 4 KiB pieces)
                in at most 64 pieces; more closes that connection with 1009, a text
                message of invalid UTF-8 with 1007. While the program's input is full,
                or 64 KiB wait to go to the page, the connection is not read. One pong
                waits at most while the program writes to the socket (the latest ping's).
                A key message of an odd length, or a text message, is no keys and is
                dropped (the pairs that follow stay whole).
  methods       GET alone: another method, or a Transfer-Encoding, gets 501.
  seats         --max-sessions runs at once, --max-sessions-per-client from one client;
                a run holds its seat while its program runs, with its page or without;
                a run that gets no key for --idle-timeout seconds (300) is ended and its
                seat freed, and so is one that has held it --max-seat-time seconds
                (1800), keys or none (its page counts down the last minute of either);
                a page whose network is gone (no answer to TCP keepalive, or
                frames unacknowledged for 40 s) is closed and its run waits
                --resume-grace seconds for it. A client whose seats are all taken gives
                the seat of its own run whose page went the longest to its new page.
SIGTERM, SIGHUP (unless started under nohup) and SIGINT end every run at once (input
closed and SIGHUP to each program, SIGKILL after the grace period, every directory
removed) and then the server, whether or not the pages answer. A session directory's
name holds the boot, pid and start time of the server that made it; at start, those of
this user's servers that are no longer running are removed.

The intake (--intake DIR, off by default): each archive a run makes (never the plain
NAME.APP) is filed into DIR as NAME-YYYYmmddTHHMMSSZ-RANDOM.ZIP, mode 0640 (its group
DIR's, where DIR is setgid), written under a hidden name in DIR, flushed to disk and
renamed into place, so DIR never holds half an archive. DIR must be a directory this
server may write in when it starts. A filing that fails (DIR full, or no longer
writable) is logged; the page is told in plain words and can still download the archive.
With --on-received COMMAND, each archive filed has COMMAND run with the filed archive's
path as its one argument: no shell, in the background (a page never waits for it), its
exit and output logged, ended after ON_RECEIVED_TIMEOUT seconds.

Messages to the page: binary messages are the program's (web/PROTOCOL.md); text
messages are JSON:
  {"type": "session", "token": T, "attachment": A, "grace": G, "idle": I,
   "idle_left": L, "seat": S, "seat_left": R}
                                          first on /session: the run's token and this
                                          page's hold on it, the grace, the idle timeout
                                          and the longest seat, with what is left of them
  {"type": "resumed", ...}                on /resume: as "session" without the token;
                                          the whole screen follows
  {"type": "taken"}                       on /resume: the run is shown on another page
  {"type": "gone"}                        on /resume: no such run (it has ended)
  {"type": "full", "limit": N}            every seat is taken; the connection closes
  {"type": "client-full", "limit": N}     this address has N runs open already; the
                                          connection closes
  {"type": "idle", "after": SECONDS}      no key for that long: the run is ended and the
                                          connection closes
  {"type": "seat-time", "after": SECONDS} the run has held its seat that long: it is
                                          ended and the connection closes
  {"type": "error", "message": TEXT}      the program could not be started
  {"type": "ended", "how": "exit 0"}      the program has ended ("signal 1" and so on)
  {"type": "received", "name": "DARK.ZIP"}
                                          the archive is filed in the intake (its name
                                          there is the server's alone, in the log)
  {"type": "not-received", "reason": TEXT}
                                          the intake could not take it (TEXT in plain
                                          words); download it instead
  {"type": "download", "name": "DARK.ZIP", "url": "/download/TOKEN", "bytes": N,
   "kept_for": SECONDS}                   the archive, served until the page goes
Messages from the page: binary, the keys as pairs (web/PROTOCOL.md); on /resume first
{"type": "resume", "token": T, "attachment": A}; {"type": "leave"}, the page is done with
the run (it ends at once).
"""
import argparse
import array
import asyncio
import collections
import ctypes
import datetime
import email.utils
import errno
import functools
import http
import ipaddress
import json
import logging
import math
import os
import re
import resource
import secrets
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import urllib.parse

try:
    import websockets.exceptions
    from websockets.connection import OPEN, SEND_EOF
    from websockets.datastructures import Headers
    from websockets.frames import OP_BINARY, OP_CONT, OP_PONG, OP_TEXT
    from websockets.http11 import Request, Response
    from websockets.server import ServerConnection
except ImportError:
    sys.exit("web/server.py needs Debian's python3-websockets (make web installs it); "
             f"{sys.executable} cannot import websockets")

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROGRAM = os.path.join(HERE, "..", "build", "kavro-web-machine")
# The machine's messages (web/PROTOCOL.md): a kind byte and a 16-bit length, then the body.
MESSAGE_KINDS = (0x46, 0x45)  # frame, end
FRAME_MESSAGE, END_MESSAGE = MESSAGE_KINDS
# A frame that carries the whole screen again, for a page that came back, begins with it.
RECORD_WHOLE = 0x06
# The spawner's flags: the run's output is the page's socket; its descriptor 3 is its
# control socket.
DIRECT, CONTROL = 0x01, 0x02
# The words on a run's control socket: a page is back (with its socket on the direct
# path), the page has gone (and the program's answer once it has let the socket go).
CONTROL_PAGE_BACK, CONTROL_PAGE_GONE = b"A", b"D"
# The largest message the program sends there: its last screen, whole.
MAX_CONTROL = 64 * 1024
# Only names the program makes (capitals, digits, underscores; a field holds at most 36
# characters) are offered.
ARCHIVE_NAME = re.compile(r"^[A-Z0-9_]{1,40}\.ZIP$")
# What the program inherits from the server's environment; nothing else is passed on.
PASSED_ON = ("PATH", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".png": "image/png",
                 ".svg": "image/svg+xml", ".ico": "image/x-icon"}
# A request's line and headers; a browser's, cookies and all, is well under this.
MAX_REQUEST = 16 * 1024
# A key message: a key is a few bytes, and the page cuts a paste into 4 KiB pieces.
MAX_MESSAGE = 16 * 1024
# The pieces of one message: the page sends each whole; empty pieces would never reach
# MAX_MESSAGE and cost memory and time without end.
MAX_FRAGMENTS = 64
# Bytes waiting to go to a client past which nothing more is read from it: what it sends
# (pings, say) would only add to what it does not take.
MAX_UNSENT = 64 * 1024
# Seconds the other end has to answer a close frame, and to take a plain HTTP response
# (the page's largest file, kavro.js at some 45 KB, needs 1.5 KB/s in 30 s).
CLOSE_TIMEOUT = 1
RESPONSE_TIMEOUT = 30
# Descriptors besides the connections: the listening sockets, stdio, the event loop's;
# each run's two pipes and its pidfd, a download or a filing being read and written; and the connections accepted but not yet judged:
# asyncio accepts up to its backlog (100) a turn of the loop, and a connection reaches
# connection_made two turns after its accept and is closed a turn after that.
ACCEPT_BATCH = 100
BATCHES_IN_FLIGHT = 4
FILES_PER_SESSION = 6
FILES_BESIDES = 64
SESSION_PREFIX = "kavro-web-"
SPAWNERS = 2
PR_SET_DUMPABLE = 4  # prctl(2)
# Seconds a page that brings a token without its attachment waits for the page the run
# is shown on to go (a reloading page's old socket closes a moment after the new opens).
RESUME_WAIT = 2
# An --on-received command: how long it may take, and how much of its output is logged.
ON_RECEIVED_TIMEOUT = 60
ON_RECEIVED_OUTPUT = 4096
# kavro-web-BOOT-PID-START-random: the boot, pid and start time of the server that made it.
SESSION_NAME = re.compile(r"^kavro-web-([0-9a-f]{8})-(\d+)-(\d+)-[A-Za-z0-9_]+$")
LOCAL_NAMES = ("localhost", "127.0.0.1", "[::1]")
# What a proxy tells of the browser behind it; believed from --trust-proxy alone.
FORWARDED_HEADERS = ("Forwarded", "X-Forwarded-Host", "X-Forwarded-For")

log = logging.getLogger("kavro-web")
WEBSOCKETS_LOG = logging.getLogger("websockets.server")


def static_files(glyphs):
    """Path on the site -> (file, content type): the files of web/static/ by their names
    (index.html also as /), and the glyph atlas."""
    files = {}
    folder = os.path.join(HERE, "static")
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        kind = CONTENT_TYPES.get(os.path.splitext(name)[1])
        if kind and not name.startswith(".") and os.path.isfile(path):
            files["/" + name] = (path, kind)
    if "/index.html" in files:
        files["/"] = files["/index.html"]
    files["/vga-glyphs.png"] = (glyphs, "image/png")
    return files


def client_of(peer):
    """The client a connection is counted against: its IPv4 address (an IPv4-mapped IPv6
    one too), or the /64 of its IPv6 address (one household or host has a whole /64,
    as one behind NAT has one IPv4 address)."""
    return client_of_address(peer[0]) if peer else "local"


@functools.lru_cache(maxsize=4096)
def client_of_address(host):
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return str(host)
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    if address.version == 6:
        return str(ipaddress.IPv6Network((int(address), 64), strict=False))
    return str(address)


def is_trusted(peer, proxies):
    if not proxies:
        return False
    try:
        address = ipaddress.ip_address(peer)
    except ValueError:
        return False
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address in proxies


def plain(status, text):
    return status, [("Content-Type", "text/plain; charset=utf-8")], text.encode() + b"\n"


class Session:
    """One run: its program, directory and download tokens, and the page it is shown on,
    which may go and come back (the resume token names the run to it)."""

    def __init__(self, number, directory, connection):
        loop = asyncio.get_running_loop()
        self.number = number
        self.directory = directory
        self.connection = connection  # the page's, or None while it is away
        self.address = connection.client
        self.tokens = {}  # token -> archive name in the directory
        self.process = None
        self.archive = ""  # as the program's end message names it
        self.output = None  # the reading end of the program's output (not on the direct path)
        self.control = None  # the server's end of the program's control socket
        self.relay = None
        self.direct = False  # the program writes to the page's socket itself
        self.last_key = loop.time()
        self.seated_at = loop.time()
        self.idle = None  # the timer that ends a run without keys
        self.seat_timer = None  # the timer that ends a run at --max-seat-time
        # The page's secret for this run, kept in its sessionStorage: it brings the run back
        # to a page that reloads or reconnects. Never in a URL or the log.
        self.token = secrets.token_urlsafe(24)
        # The secret of the page it is shown on now, kept in that page's memory alone: a
        # page that reconnects with it takes the run over at once from its old connection.
        self.attachment = secrets.token_urlsafe(16)
        self.away = None  # the timer of the grace a page that went has to come back
        self.lost = loop.create_future()  # the page stayed away for the grace
        self.left = loop.create_future()  # the page said it is done with the run
        self.seated = False
        self.releasing = []  # connections held until the program lets their socket go
        self.end_message = None  # the program's end message and last screen, once it ends
        self.last_screen = None
        self.after_end = []  # what the page was told after the end, told again on a resume

    def running(self):
        return self.process is not None and self.process.returncode is None


class SpawnerLost(OSError):
    """The spawner ended before it answered. maybe_started: it was at work on this run,
    and may have started it all the same (a child of the server's whose pid never came)."""

    def __init__(self, maybe_started):
        super().__init__(errno.ECHILD, "the spawner ended")
        self.maybe_started = maybe_started


class Spawner:
    """What starts the runs: kavro-web-machine --spawner, a small process of its own
    (web/PROTOCOL.md, "Starting runs: the spawner"). A run costs the event loop one
    message each way, the runs start side by side on the machine's cores, and the
    server, however large, is never copied. The spawner makes each run this server's
    child, so its end is read from a pidfd here. Should the spawner end, the runs it was
    starting fail, and the next run starts a new one."""

    def __init__(self, program, environment):
        self.program, self.environment = program, environment
        self.loop = asyncio.get_running_loop()
        self.sock = None
        self.process = None
        self.outbox = collections.deque()  # requests waiting for room in the socket
        self.replies = collections.deque()  # the futures of those sent, in order
        self.writing = False
        self.paused = False  # nothing sent while the server looks for strays

    def begin(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            self.process = subprocess.Popen(
                [self.program, "--spawner", str(theirs.fileno())], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, env=self.environment, pass_fds=(theirs.fileno(),),
                start_new_session=True)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        ours.setblocking(False)
        self.sock = ours
        self.loop.add_reader(ours, self.replied)

    def start(self, directory, fds, owned, flags):
        """A future of a run's pid (OSError when it could not be started): in directory,
        its standard input, output and, when there are three, its descriptor 3 from fds
        (flags: DIRECT, the output is the page's socket, --websocket 3; CONTROL, 3 is
        its control socket, --control 3). The descriptors in owned are closed here once
        sent."""
        reply = self.loop.create_future()
        try:
            if self.sock is None:
                self.begin()
        except BaseException:
            for fd in owned:
                os.close(fd)
            raise
        self.outbox.append((bytes((flags,)) + os.fsencode(directory), fds, owned, reply))
        self.send()
        return reply

    def send(self):
        while self.outbox and self.sock is not None and not self.paused:
            payload, fds, owned, reply = self.outbox[0]
            try:
                self.sock.sendmsg([payload], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                               array.array("i", fds))])
            except BlockingIOError:
                if not self.writing:
                    self.writing = True
                    self.loop.add_writer(self.sock, self.send)
                return
            except OSError as e:
                return self.lost(e)
            self.outbox.popleft()
            for fd in owned:
                os.close(fd)
            self.replies.append(reply)
        if self.writing and self.sock is not None:
            self.writing = False
            self.loop.remove_writer(self.sock)

    def replied(self):
        while self.sock is not None:
            try:
                data = self.sock.recv(8)
            except BlockingIOError:
                return
            except OSError as e:
                return self.lost(e)
            if not data or not self.replies:
                return self.lost(None)
            reply = self.replies.popleft()
            value = int.from_bytes(data, sys.byteorder, signed=True) if len(data) == 4 \
                else -errno.EPROTO
            if reply.done():
                continue
            if value > 0:
                reply.set_result(value)
            else:
                reply.set_exception(OSError(-value, os.strerror(-value)))

    def lost(self, error):
        """The spawner has gone (or said what it should not): the runs it was starting
        fail; the next run starts a new one."""
        log.error("the spawner %s ended%s; starting another for the next run",
                  self.program, f" ({error.strerror})" if error else "")
        self.stop(at_once=True)
        # It answers each request before it reads the next: only the first may have
        # started its run.
        for at, reply in enumerate(self.replies):
            if not reply.done():
                reply.set_exception(SpawnerLost(maybe_started=at == 0))
        for _, _, owned, reply in self.outbox:
            for fd in owned:
                os.close(fd)
            if not reply.done():
                reply.set_exception(SpawnerLost(maybe_started=False))
        self.replies.clear()
        self.outbox.clear()

    def stop(self, at_once=False):
        """Ends the spawner: the end of its socket; SIGKILL at once, or when it has not
        gone in half a second."""
        if self.sock is not None:
            self.loop.remove_reader(self.sock)
            if self.writing:
                self.loop.remove_writer(self.sock)
                self.writing = False
            self.sock.close()
            self.sock = None
        if self.process is not None:
            if at_once:
                self.process.kill()
            try:
                self.process.wait(0.5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None


class Program:
    """A run's program, started by the spawner in its directory and in a session of its
    own (so that its signals reach the archiver it starts too); its input a pipe written
    here, its end read from a pidfd in the event loop (no thread a program)."""

    def __init__(self, spawner, directory, others, owned, flags):
        self.loop = asyncio.get_running_loop()
        keys, self.input = os.pipe2(os.O_CLOEXEC)
        os.set_blocking(self.input, False)
        self.pid = None
        self.pidfd = None
        self.returncode = None
        self.pending = b""  # keys the pipe had no room for yet
        self.paused = None  # the connection whose reading waits for the pipe
        self.ended = self.loop.create_future()
        try:
            self.started = spawner.start(directory, [keys, *others], [keys, *owned], flags)
        except BaseException:
            os.close(self.input)
            raise

    async def begin(self):
        """Waits for the spawner's answer; OSError when the run could not be started."""
        try:
            self.pid = await self.started
        except OSError:
            self.close_input()
            raise
        try:
            self.pidfd = os.pidfd_open(self.pid)
        except OSError:
            # Its end could not be seen: it goes now rather than run unwatched.
            signal_group(self, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.close_input()
            raise
        self.loop.add_reader(self.pidfd, self.reap)

    def reap(self):
        try:
            status = os.waitid(os.P_PIDFD, self.pidfd, os.WEXITED | os.WNOHANG)
        except ChildProcessError:
            log.error("pid %d has ended, and its status was not this server's to read",
                      self.pid)
            status = None
        else:
            if status is None:
                return
        self.loop.remove_reader(self.pidfd)
        os.close(self.pidfd)
        self.returncode = 255 if status is None else status.si_status \
            if status.si_code == os.CLD_EXITED else -status.si_status
        self.ended.set_result(self.returncode)

    async def wait(self):
        return await asyncio.shield(self.ended)

    def known_pid(self):
        """The pid, once the spawner's answer has come (though begin may not yet have
        taken it)."""
        started = self.started
        if self.pid is None and started.done() and not started.cancelled() and \
                started.exception() is None:
            return started.result()
        return self.pid

    def feed(self, keys, connection):
        """Keys to the program's input. When the pipe is full, the page's connection is
        not read until it has room: the keys wait in the page and the network."""
        if self.input is None:
            return
        if self.pending:
            self.pending += keys
            return
        self.pending = keys
        self.drain(connection)

    def drain(self, connection=None):
        try:
            written = os.write(self.input, self.pending)
        except BlockingIOError:
            written = 0
        except OSError:
            # The program has gone; its end is reported elsewhere.
            self.close_input()
            return
        self.pending = self.pending[written:]
        if self.pending and self.paused is None:
            self.paused = connection
            connection.stop_reading("keys")
            self.loop.add_writer(self.input, self.drain)
        elif not self.pending and self.paused is not None:
            self.go_on()

    def go_on(self):
        self.loop.remove_writer(self.input)
        self.paused.go_on_reading("keys")
        self.paused = None

    def close_input(self):
        """The end of its input: the page gone, to the program."""
        if self.input is not None:
            if self.paused is not None:
                self.go_on()
            self.pending = b""
            os.close(self.input)
            self.input = None


class Relay:
    """The program's output to the page, with the server's own TLS: read from its pipe as
    it comes, cut into its messages by kind and length, each written to the page as one
    binary WebSocket message, in the event loop's own callback (a coroutine a message
    would cost the server more than the program spends making it). While the page's
    socket holds more than HELD bytes unsent, the pipe is not read: the program's writes
    wait, and it sends what changed since its last frame when they go on, so nothing
    piles up here. While the page is away what comes is read and dropped; for a page that
    comes back the frames are dropped until the whole one the program sends it."""

    HELD = 64 * 1024
    READ = 16 * 1024  # most messages are a few dozen bytes, the largest some 5 KB

    def __init__(self, session):
        self.session = session
        self.fd = session.output
        self.loop = asyncio.get_running_loop()
        self.pending = b""
        self.done = self.loop.create_future()
        self.reading = True
        self.awaiting_whole = False
        self.loop.add_reader(self.fd, self.readable)

    def readable(self):
        try:
            data = os.read(self.fd, self.READ)
        except BlockingIOError:
            return
        except OSError as e:
            log.error("session %d: reading the program's output: %s", self.session.number,
                      e.strerror)
            data = b""
        if not data:
            return self.finish()
        pending = self.pending + data if self.pending else data
        at = 0
        connection = self.session.connection
        transport = connection.transport if connection is not None and connection.is_open() \
            else None
        while len(pending) - at >= 3:
            kind = pending[at]
            size = 3 + (pending[at + 1] | pending[at + 2] << 8)
            if kind not in MESSAGE_KINDS:
                log.error("session %d: the program wrote a message of kind %#x; its output "
                          "is no longer passed on", self.session.number, kind)
                return self.finish()
            if len(pending) - at < size:
                break
            message = pending[at:at + size] if at or size != len(pending) else pending
            at += size
            if self.awaiting_whole and kind != END_MESSAGE:
                if size <= 7 or message[7] != RECORD_WHOLE:
                    continue
                self.awaiting_whole = False
            if transport is not None:
                transport.write(websocket_binary(message))
        self.pending = pending[at:]
        if transport is not None and transport.get_write_buffer_size() > self.HELD:
            self.loop.remove_reader(self.fd)
            self.reading = False
            self.loop.call_later(0.005, self.wait_for_page)

    def wait_for_page(self):
        if self.done.done():
            return
        connection = self.session.connection
        if connection is not None and connection.is_open() and \
                connection.transport.get_write_buffer_size() > self.HELD // 2:
            self.loop.call_later(0.005, self.wait_for_page)
            return
        self.reading = True
        self.loop.add_reader(self.fd, self.readable)

    def finish(self):
        """The end of the output: the pipe is closed, done is set."""
        if self.reading:
            self.loop.remove_reader(self.fd)
            self.reading = False
        if not self.done.done():
            os.close(self.fd)
            self.done.set_result(None)


def websocket_binary(message):
    """A binary WebSocket message as a server sends it with no extension (the server
    offers none): its header and the bytes, unmasked, in one piece."""
    size = len(message)
    head = bytes((0x82, size)) if size < 126 else \
        struct.pack("!BBH", 0x82, 126, size) if size < 65536 else \
        struct.pack("!BBQ", 0x82, 127, size)
    return head + message


class Control:
    """The server's end of a run's control socket (web/PROTOCOL.md, "The run and its
    page"): the page's going and coming told to the program, its answer that it has let
    a page's socket go, and its last screen and end message as it ends. Done when the
    program has closed it (it has ended)."""

    def __init__(self, session, sock):
        self.session = session
        self.sock = sock
        self.loop = asyncio.get_running_loop()
        self.done = self.loop.create_future()
        sock.setblocking(False)
        self.loop.add_reader(sock, self.readable)

    def tell(self, word, fd=None):
        """One word to the program, with a descriptor for it; False when it has gone."""
        if self.done.done():
            return False
        try:
            if fd is None:
                self.sock.send(word)
            else:
                self.sock.sendmsg([word], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                            array.array("i", [fd]))])
            return True
        except OSError:
            return False  # a run's words are a byte or two: never more than its buffer

    def readable(self):
        while True:
            try:
                data = self.sock.recv(MAX_CONTROL)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                return self.finish()
            if data == CONTROL_PAGE_GONE:
                self.session_let_go()
            elif data[0] == END_MESSAGE and len(data) >= 5 and 5 + data[4] <= len(data):
                self.session.end_message = data
                self.session.archive = data[5:5 + data[4]].decode("ascii", "replace")
            elif data[0] == FRAME_MESSAGE:
                self.session.last_screen = data

    def session_let_go(self):
        for connection in self.session.releasing:
            connection.hold(False)
        self.session.releasing.clear()

    def finish(self):
        if not self.done.done():
            self.loop.remove_reader(self.sock)
            self.sock.close()
            self.session_let_go()
            self.done.set_result(None)


class Gate:
    """The connections held, in all and by client address, and those still waiting for
    their request, oldest first: the ones that give way when a limit is reached."""

    def __init__(self, total, per_client):
        self.total, self.per_client = total, per_client
        self.held = 0
        self.by_address = collections.Counter()
        self.waiting = collections.OrderedDict()
        self.waiting_by_address = {}  # address -> OrderedDict of its waiting connections
        self.turned_away = 0
        self.given_way = 0
        self.reported = 0.0

    def admit(self, connection):
        address = connection.address
        # A trusted proxy's connections are many clients': the proxy keeps their limits.
        if not connection.from_proxy and self.by_address[address] >= self.per_client and \
                not self.make_room(self.waiting_by_address.get(address)):
            return self.refuse(address, "its address has")
        if self.held >= self.total and not self.make_room(self.waiting):
            return self.refuse(address, "the server has")
        self.held += 1
        self.by_address[address] += 1
        self.waiting[connection] = None
        self.waiting_by_address.setdefault(address, collections.OrderedDict())[connection] = None
        return True

    def make_room(self, waiting):
        if not waiting:
            return False
        oldest = next(iter(waiting))
        self.given_way += 1
        oldest.drop()
        return True

    def refuse(self, address, whose):
        self.turned_away += 1
        self.report(f"closed a connection from {address} unread: {whose} all it may hold")
        return False

    def report(self, what):
        now = asyncio.get_running_loop().time()
        if now - self.reported >= 10:
            self.reported = now
            log.info("%s (so far %d closed unread, %d closed while waiting for their "
                     "request to make room)", what, self.turned_away, self.given_way)

    def answered(self, connection):
        """The connection's request has come: it no longer gives way."""
        self.waiting.pop(connection, None)
        by_address = self.waiting_by_address.get(connection.address)
        if by_address is not None:
            by_address.pop(connection, None)
            if not by_address:
                del self.waiting_by_address[connection.address]

    def give_way(self, connection):
        """An answered connection that only waits for its client to close: it makes room
        as one waiting for its request does."""
        if connection.admitted and connection not in self.waiting:
            self.waiting[connection] = None
            self.waiting_by_address.setdefault(connection.address,
                                               collections.OrderedDict())[connection] = None

    def release(self, connection):
        self.answered(connection)
        self.held -= 1
        self.by_address[connection.address] -= 1
        if not self.by_address[connection.address]:
            del self.by_address[connection.address]


class PageProtocol(ServerConnection):
    """python3-websockets' server side, with one pong at most waiting: while the program
    writes to the socket (held), a ping's answer is kept aside until the server may
    write there again, and a later ping's replaces it (RFC 6455 5.5.3 allows answering
    the latest alone), so a ping flood costs one frame, not one a ping. Otherwise pongs
    go as they come, and MAX_UNSENT bounds what a client that reads nothing is sent."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pong = None
        self.held = False

    def send_frame(self, frame):
        if frame.opcode is OP_PONG and (self.held or self.state is not OPEN):
            # A ping after this side's close frame is answered by none.
            self.pong = frame if self.state is OPEN else None
            return
        super().send_frame(frame)

    def send_pong_waiting(self):
        if self.pong is not None and self.state is OPEN:
            super().send_frame(self.pong)
        self.pong = None


class Connection(asyncio.Protocol):
    """One TCP connection: admitted by the gate as it is accepted, given its request's
    time and size limits, then a plain HTTP response or a run. The WebSocket protocol is
    python3-websockets' own, without its asyncio layer: a connection costs the event loop
    a few callbacks and no task of its own, so that a burst of pages is answered at once.

    While the program writes to the page's socket itself (Session.direct), the server
    writes nothing there: what the protocol has to send (a pong, the answer to a close)
    waits until the program has ended, so that it never lands inside a frame."""

    def __init__(self, server, via_socket=False):
        self.server = server
        self.loop = asyncio.get_running_loop()
        self.transport = None
        self.via_socket = via_socket  # the proxy's own Unix socket (--proxy-socket)
        self.protocol = PageProtocol(max_size=MAX_MESSAGE, logger=WEBSOCKETS_LOG)
        self.address = None
        self.from_proxy = False
        self.client = None  # whom the seats are counted against: see Server.forwarded
        self.admitted = False
        self.request_read = False
        self.request_bytes = 0
        self.timer = None
        self.path = None
        self.websocket = False  # the handshake is done: the page's messages are read
        self.resuming = False  # a /resume waiting for its token
        self.session = None  # the run shown on this page
        self.held = False  # the program writes to the socket: the server does not
        self.message = []  # the pieces of a message that came in fragments
        self.refused = False  # this server closed it for a message: what follows is no one's
        self.head = b""  # the request as it came, until it is whole (for its method)
        self.not_read_for = set()  # why reading is paused: "keys" (the pipe), "unsent"
        self.upgrade = None  # the TLS handshake under way
        self.early = None  # what came over TLS before the handshake's task went on
        self.closing = False
        self.gone = self.loop.create_future()  # the connection has ended

    def connection_made(self, transport):
        self.transport = transport
        peer = transport.get_extra_info("peername")
        if self.via_socket:
            self.address, self.from_proxy = "the proxy's socket", True
        else:
            self.address = client_of(peer)
            self.from_proxy = bool(peer) and is_trusted(peer[0],
                                                        self.server.settings.trust_proxy)
        self.client = self.address
        if self.server.closing or not self.server.gate.admit(self):
            self.closing = True
            transport.abort()
            return  # never registered: nothing read
        self.admitted = True
        self.server.connections.add(self)
        keep_alive(transport.get_extra_info("socket"))
        # The request's time counts from the accept, a TLS handshake's included.
        self.timer = self.loop.call_later(self.server.settings.handshake_timeout, self.expire)
        if self.server.settings.tls is not None and not self.via_socket:
            self.early = []
            self.upgrade = asyncio.ensure_future(self.start_tls(transport))
        else:
            transport.set_write_buffer_limits(MAX_UNSENT)

    async def start_tls(self, raw):
        """The server's own TLS on an accepted connection: already counted by the gate,
        so that one that never starts TLS holds a slot that gives way like any."""
        try:
            tls = await self.loop.start_tls(
                raw, self, self.server.settings.tls, server_side=True,
                ssl_handshake_timeout=self.server.settings.handshake_timeout)
        except Exception as e:  # a handshake fails in many ways, none of them ours
            log.debug("closed a connection from %s: no TLS (%s)", self.address, e)
            self.drop()
            return
        if self.closing or tls is None:
            if tls is not None:
                tls.abort()
            return
        self.transport = tls
        tls.set_write_buffer_limits(MAX_UNSENT)
        # What came with the handshake's end came before this task went on.
        early, self.early = self.early, None
        for data in early:
            if data is None:
                self.eof_received()
            else:
                self.data_received(data)

    def connection_lost(self, exc):
        self.let_go()
        self.page_left()

    def let_go(self):
        if self.admitted:
            self.admitted = False
            self.server.gate.release(self)
            self.server.connections.discard(self)
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def drop(self):
        """Closes the connection now, unanswered."""
        self.closing = True
        self.let_go()
        self.transport.abort()

    def stop_reading(self, why):
        if not self.not_read_for and not self.transport.is_closing():
            self.transport.pause_reading()
        self.not_read_for.add(why)

    def go_on_reading(self, why):
        if why in self.not_read_for:
            self.not_read_for.discard(why)
            if not self.not_read_for and not self.transport.is_closing():
                self.transport.resume_reading()

    def pause_writing(self):
        # Over MAX_UNSENT unsent: what the client sends now (a ping's pong) would only
        # pile up, so it is not read until it has taken some.
        if not self.closing:
            self.stop_reading("unsent")

    def resume_writing(self):
        self.go_on_reading("unsent")
        if self.closing and self.request_read:
            self.server.gate.give_way(self)

    def expire(self):
        self.timer = None
        if not self.request_read:
            log.debug("closed a connection from %s: no request within %g s", self.address,
                      self.server.settings.handshake_timeout)
            self.drop()

    def data_received(self, data):
        if self.closing:
            return
        if self.early is not None:
            self.early.append(data)
            return
        if not self.request_read:
            self.request_bytes += len(data)
            if self.request_bytes > MAX_REQUEST:
                return self.answer(*plain(http.HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE,
                                          f"The request is over {MAX_REQUEST // 1024} KiB."))
            self.head += data
        try:
            self.protocol.receive_data(data)
        except websockets.exceptions.SecurityError:  # a line over 8 KiB, or 128 headers
            return self.answer(*plain(http.HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE,
                                      "The request's headers are too large."))
        except NotImplementedError:  # Transfer-Encoding, which no GET here carries
            return self.answer(*plain(http.HTTPStatus.NOT_IMPLEMENTED,
                                      "A request with a Transfer-Encoding is not served here."))
        except ValueError:
            return self.answer(*self.unread_request())
        self.take_events()

    def unread_request(self):
        """The response to a request python3-websockets would not read: 501 for a method
        other than GET, 400 for the rest (a body, a malformed line)."""
        method = self.head.split(b" ", 1)[0]
        if re.fullmatch(rb"[A-Z]{1,20}", method) and method != b"GET" and b" " in self.head:
            return plain(http.HTTPStatus.NOT_IMPLEMENTED,
                         f"{method.decode()} is not served here: only GET.")
        return plain(http.HTTPStatus.BAD_REQUEST, "That is not a request this server reads.")

    def eof_received(self):
        if self.early is not None:
            self.early.append(None)
            return True  # the TLS transport closes once this end has answered
        if not self.closing:
            try:
                self.protocol.receive_eof()
            except EOFError:
                pass  # closed before its request was whole
            self.take_events()
        return False  # the transport closes; connection_lost follows

    def take_events(self):
        for event in self.protocol.events_received():
            if isinstance(event, Request):
                self.head = b""
                self.requested(event)
            # The page's last keys come with its close frame, in one read: they are still
            # its keys (the state is already closing by then), unless a message of its
            # own has made this server close the connection.
            elif self.websocket and not self.refused:
                self.frame(event)
            if self.closing:
                return
        self.flush()
        if self.websocket and self.protocol.state is not OPEN:
            # The page closed, or broke the protocol (a message over the limit): its run
            # ends, and then it has its close frame.
            self.page_left()

    def requested(self, request):
        self.request_read = True
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.server.gate.answered(self)
        response = self.server.process_request(request.path, request.headers, self)
        if response is not None:
            return self.answer(*response)
        response = self.protocol.accept(request)
        if response.status_code != 101:
            # Not a WebSocket handshake: the protocol's own words, as plain text.
            return self.answer(http.HTTPStatus(response.status_code), [], response.body)
        self.protocol.send_response(response)
        self.flush()
        self.websocket = True
        self.server.open(self)

    def answer(self, status, headers, body):
        """A plain HTTP response, then the end of the connection; the client has
        RESPONSE_TIMEOUT seconds to take it."""
        self.request_read = True
        self.server.gate.answered(self)
        headers = Headers(headers)
        headers["Date"] = email.utils.formatdate(usegmt=True)
        headers["Connection"] = "close"
        headers["Content-Length"] = str(len(body))
        self.protocol.send_response(Response(status.value, status.phrase, headers, body))
        self.flush(RESPONSE_TIMEOUT)
        # Once the response is the kernel's to send (at once over TLS, whose close is its
        # own), the connection gives way like one waiting for its request: a client that
        # reads nothing holds no slot another needs.
        if self.transport.get_write_buffer_size() == 0 or self.upgrade is not None:
            self.server.gate.give_way(self)
        else:
            self.transport.set_write_buffer_limits(0)

    def frame(self, frame):
        if frame.opcode is OP_TEXT or frame.opcode is OP_BINARY:
            self.message = [frame]
        elif frame.opcode is OP_CONT and self.message:
            if len(self.message) >= MAX_FRAGMENTS:
                self.message = []
                self.refused = True
                return self.protocol.fail(1009, f"over {MAX_FRAGMENTS} fragments")
            self.message.append(frame)
        else:
            return  # a ping (its pong waits in the protocol), a pong or a close
        if frame.fin:
            first, pieces = self.message[0], self.message
            self.message = []
            data = first.data if len(pieces) == 1 else b"".join(p.data for p in pieces)
            if first.opcode is OP_TEXT:
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    self.refused = True
                    return self.protocol.fail(1007, "invalid UTF-8")
            self.server.message(self, first.opcode is OP_BINARY, data)

    def flush(self, closing_time=CLOSE_TIMEOUT):
        if self.held or self.transport is None:
            return
        self.protocol.send_pong_waiting()
        for data in self.protocol.data_to_send():
            if data is SEND_EOF or not data:
                # The protocol is done sending: the client has a moment to close first.
                self.finish_later(closing_time)
            elif not self.transport.is_closing():
                self.transport.write(data)

    def finish_later(self, seconds):
        """Ends the connection once what was written has gone: this side's end of the
        stream, then the client closes (what it still sends is read and dropped, so that
        no reset takes the response from it); or a close where the stream cannot be ended
        alone (TLS). Aborted after seconds."""
        if self.closing:
            return
        self.closing = True
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        # It still counts against its client's connections until it has gone.
        if self.transport.can_write_eof():
            self.transport.write_eof()
        else:
            self.transport.close()
        self.loop.call_later(seconds, self.transport.abort)

    def page_left(self):
        if not self.gone.done():
            self.gone.set_result(None)

    def is_open(self):
        return self.protocol.state is OPEN and not self.closing

    def hold(self, held):
        """Whether the program writes to the socket; when it no longer does, what the
        protocol had to send goes."""
        self.held = held
        self.protocol.held = held
        if not held:
            self.flush()

    def send(self, message):
        """A JSON text message, when the connection is open."""
        if self.is_open():
            self.protocol.send_text(json.dumps(message).encode())
            self.flush()

    def send_binary(self, data):
        if self.is_open():
            self.protocol.send_binary(data)
            self.flush()

    def close(self, code, reason=""):
        """The closing handshake, when the connection is open; abort after CLOSE_TIMEOUT."""
        if self.is_open():
            self.protocol.send_close(code, reason)
            self.flush()
        elif not self.closing:
            self.finish_later(CLOSE_TIMEOUT)


class Server:
    def __init__(self, settings):
        self.settings = settings
        self.loop = asyncio.get_running_loop()
        # What a run inherits from the server's environment (HOME is its directory).
        environment = {k: os.environ[k] for k in PASSED_ON if k in os.environ}
        environment.setdefault("PATH", "/usr/bin:/bin")
        environment.setdefault("LANG", "C.UTF-8")
        # Runs are asked of the spawners in turn: a clone and a directory cost a spawner
        # about what a connection costs this loop, so that a burst of pages waits for
        # neither.
        self.spawners = [Spawner(settings.program, environment) for _ in range(SPAWNERS)]
        self.spawned = 0
        self.sessions = set()
        self.by_token = {}  # resume token -> Session
        self.seats_taken = 0  # runs whose program has not ended
        self.seats = collections.Counter()  # client -> those of its runs
        self.runs = set()  # their tasks
        self.notices = set()  # the --on-received commands running
        self.helpers = set()  # and their pids
        self.connections = set()
        self.downloads = {}  # token -> Session
        self.count = 0
        self.hosts = set()
        self.gate = Gate(settings.max_connections, settings.max_connections_per_client)
        self.stopping = None
        self.closing = False
        self.pages = {}
        for path, (file_name, content_type) in static_files(settings.glyphs).items():
            try:
                with open(file_name, "rb") as f:
                    self.pages[path] = (f.read(), content_type)
            except OSError as e:
                if file_name != settings.glyphs:
                    sys.exit(f"cannot read {file_name}: {e.strerror}")
                # The page cannot draw without it; the rest is served all the same.
                log.warning("the glyph atlas %s cannot be read (%s): the page cannot draw "
                            "(the build makes it; --glyphs names another)", file_name,
                            e.strerror)

    def answer_to(self, port):
        """The Host headers served: NAME:PORT for the localhost names, the bind address
        when it is a specific one and each --host; NAME alone too for a --host without a
        port (through a proxy on the scheme's own port) or when the port is 80."""
        names = list(LOCAL_NAMES)
        bind = ipaddress.ip_address(self.settings.bind)
        if not bind.is_unspecified:
            names.append(f"[{bind}]" if bind.version == 6 else str(bind))
        for name in names:
            self.hosts.add(f"{name}:{port}")
            if port == 80:
                self.hosts.add(name)
        for host in self.settings.host:
            self.hosts.add(host)
            if not re.search(r":\d+$", host):
                self.hosts.add(f"{host}:{port}")

    # HTTP: the page, its files and the downloads; None lets /session go on to WebSocket.
    def process_request(self, path, headers, connection):
        hosts = headers.get_all("Host")
        if len(hosts) != 1:
            return plain(http.HTTPStatus.BAD_REQUEST,
                         "No Host header." if not hosts else "More than one Host header.")
        forwarded = self.forwarded(headers, connection)
        if isinstance(forwarded, tuple):
            return forwarded
        host = forwarded.get("host") or hosts[0]
        if host.lower() not in self.hosts:
            # A page of another name (as one reached by DNS rebinding) gets nothing here.
            return plain(http.HTTPStatus.MISDIRECTED_REQUEST,
                         "This server does not answer to that name.")
        path = urllib.parse.urlsplit(path).path
        connection.path = path
        if path in ("/session", "/resume"):
            origins = headers.get_all("Origin")
            if len(origins) > 1:
                return plain(http.HTTPStatus.BAD_REQUEST, "More than one Origin header.")
            if origins and not self.own_origin(origins[0]):
                # Another site's page may not start runs here.
                return plain(http.HTTPStatus.FORBIDDEN, "Forbidden origin.")
            return None
        if path in self.pages:
            body, content_type = self.pages[path]
            return http.HTTPStatus.OK, [("Content-Type", content_type),
                                        ("Cache-Control", "no-cache"),
                                        ("X-Content-Type-Options", "nosniff")], body
        if path.startswith("/download/"):
            return self.download(path[len("/download/"):])
        return plain(http.HTTPStatus.NOT_FOUND, "Not found.")

    def forwarded(self, headers, connection):
        """What a trusted proxy says of the browser behind it (X-Forwarded-Host and
        X-Forwarded-For, or Forwarded's host= and for=, the last hop's): {"host": NAME}
        when it names one, and the connection's client set to the browser's address. The
        same headers from any other peer are a forgery: a plain 400 response."""
        named = [h for h in FORWARDED_HEADERS if headers.get_all(h)]
        if not named:
            return {}
        if not connection.from_proxy:
            log.info("refused a request from %s: %s from outside the trusted proxy",
                     connection.address, ", ".join(named))
            return plain(http.HTTPStatus.BAD_REQUEST,
                         "Forwarded headers are taken from the trusted proxy alone.")
        said = {}
        for element in headers.get_all("Forwarded")[-1:]:
            last = element.split(",")[-1]
            for pair in last.split(";"):
                key, _, value = pair.strip().partition("=")
                if key.lower() in ("host", "for") and value:
                    said[key.lower()] = value.strip('"')
        for header, key in (("X-Forwarded-Host", "host"), ("X-Forwarded-For", "for")):
            values = headers.get_all(header)
            if values:
                said[key] = values[-1].split(",")[-1].strip()
        client = said.get("for", "")
        m = re.fullmatch(r"\[([0-9A-Fa-f:.]+)\](?::\d+)?|([0-9.]+)(?::\d+)?|([0-9A-Fa-f:]+)", client)
        address = next(g for g in m.groups() if g) if m is not None else None
        if address is not None:
            try:
                ipaddress.ip_address(address)
            except ValueError:
                address = None  # 999.1.1.1 and the like: shaped as one, and no address
        if client and address is None:
            return plain(http.HTTPStatus.BAD_REQUEST, "The forwarded client is no address.")
        if address is not None:
            connection.client = client_of((address,))
        return {"host": said["host"]} if said.get("host") else {}

    def own_origin(self, origin):
        m = re.fullmatch(r"https?://([^/?#@]+)", origin)
        return m is not None and m.group(1).lower() in self.hosts

    def download(self, token):
        session = self.downloads.get(token)
        if session is None:
            return plain(http.HTTPStatus.NOT_FOUND, "No such download (it ends with its session).")
        name = session.tokens[token]
        try:
            # The name is one the server found in the session's directory, never the client's.
            fd = os.open(os.path.join(session.directory, name), os.O_RDONLY | os.O_NOFOLLOW)
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    raise OSError(errno.EINVAL, "not a regular file")
                with os.fdopen(fd, "rb", closefd=False) as f:
                    body = f.read()
            finally:
                os.close(fd)
        except OSError:
            return plain(http.HTTPStatus.NOT_FOUND, "The archive is gone.")
        log.info("session %d: %s downloaded", session.number, name)
        return http.HTTPStatus.OK, [("Content-Type", "application/zip"),
                                    ("Content-Disposition", f'attachment; filename="{name}"'),
                                    ("Cache-Control", "no-store"),
                                    ("X-Content-Type-Options", "nosniff")], body

    # WebSocket: one run, on the pages it is shown on.
    def open(self, connection):
        """A page's WebSocket is open: on /session a seat and its program, or the reason
        why not; on /resume the run its token names, once its first message brings it."""
        if connection.path == "/resume":
            connection.resuming = True
            connection.timer = self.loop.call_later(self.settings.handshake_timeout,
                                                    connection.drop)
            return
        limit, kind = None, None
        if self.seats[connection.client] >= self.settings.max_sessions_per_client:
            # One of this client's own runs whose page went (a tab closed, not reloaded)
            # gives its seat to the page this client opens now.
            self.let_away_run_go(connection.client)
        if self.seats_taken >= self.settings.max_sessions:
            limit, kind = self.settings.max_sessions, "full"
            log.info("refused a run: all %d seats taken", limit)
        elif self.seats[connection.client] >= self.settings.max_sessions_per_client:
            limit, kind = self.settings.max_sessions_per_client, "client-full"
            log.info("refused a run: %s has %d already", connection.client, limit)
        if kind is not None:
            connection.send({"type": kind, "limit": limit})
            connection.close(1013, "no seat")
            return
        self.count += 1
        # The spawner makes the directory; the name's random part is the server's.
        session = Session(self.count, os.path.join(self.settings.sessions_dir,
                                                   session_prefix() + secrets.token_hex(8)),
                          connection)
        connection.session = session
        self.sessions.add(session)
        self.by_token[session.token] = session
        session.seated = True
        self.seats_taken += 1
        self.seats[session.address] += 1
        # The page's secrets come before anything the program writes to its socket.
        connection.send(dict(self.terms(session), type="session", token=session.token))
        connection.gone.add_done_callback(lambda _: self.page_away(session, connection))
        run = asyncio.ensure_future(self.run(session))
        self.runs.add(run)
        run.add_done_callback(self.runs.discard)

    def let_away_run_go(self, client):
        away = [s for s in self.sessions
                if s.seated and s.address == client and s.connection is None and
                s.away is not None]
        if not away:
            return
        oldest = min(away, key=lambda s: s.away.when())
        log.info("session %d: its page has gone, and %s opens another: its seat is given "
                 "to that one", oldest.number, client)
        self.release_seat(oldest)
        if not oldest.lost.done():
            oldest.lost.set_result(None)

    def terms(self, session):
        """What a page is told of its run as it is shown it: its attachment, how long the
        run waits for a page that went, and how long it may go without a key."""
        now = self.loop.time()
        left = session.last_key + self.settings.idle_timeout - now
        seat_left = session.seated_at + self.settings.max_seat_time - now
        return {"attachment": session.attachment, "grace": self.settings.resume_grace,
                "idle": self.settings.idle_timeout, "idle_left": max(0, round(left, 1)),
                "seat": self.settings.max_seat_time,
                "seat_left": max(0, round(seat_left, 1))}

    async def resume(self, connection, data):
        """A /resume's first message: {"token": T, "attachment": A} (the attachment only
        from the page that was shown the run last, which then takes it over at once). A
        run shown on another page is refused, after a moment for a page that is
        reloading to let it go; so is a token that names no run (it has ended)."""
        try:
            said = json.loads(data)
            token, attachment = said["token"], said.get("attachment") or ""
            if not isinstance(token, str) or not isinstance(attachment, str):
                raise TypeError
        except (ValueError, TypeError, KeyError, AttributeError):
            connection.close(1008, "no resume")
            return
        session = self.by_token.get(token)
        if session is None or self.stopping.done():
            log.info("refused a resume: no such run (it has ended)")
            connection.send({"type": "gone"})
            connection.close(1000)
            return
        shown = session.connection
        if shown is not None and not (attachment and secrets.compare_digest(
                attachment, session.attachment)):
            await asyncio.wait({shown.gone, connection.gone}, timeout=RESUME_WAIT)
            if connection.gone.done() or session not in self.sessions:
                return connection.close(1000)
            if session.connection is not None:
                log.info("session %d: refused a resume from %s: the run is shown on another "
                         "page", session.number, connection.client)
                connection.send({"type": "taken"})
                connection.close(1008, "shown elsewhere")
                return
        self.attach(session, connection)

    def attach(self, session, connection):
        """The run is shown on connection from now on; the page it was shown on before, if
        any, is let go. The program sends the whole screen at its next frame."""
        shown = session.connection
        if session.away is not None:
            session.away.cancel()
            session.away = None
        session.connection = connection
        connection.session = session
        session.attachment = secrets.token_urlsafe(16)
        log.info("session %d: shown again, on a page from %s", session.number, connection.client)
        connection.send(dict(self.terms(session), type="resumed"))
        connection.gone.add_done_callback(lambda _: self.page_away(session, connection))
        if shown is not None:
            shown.session = None
            shown.drop()
        if session.running() and session.control is not None:
            if session.direct:
                sock = connection.transport.get_extra_info("socket")
                if sock is not None and session.control.tell(CONTROL_PAGE_BACK, sock.fileno()):
                    connection.hold(True)
            else:
                session.relay.awaiting_whole = True
                session.control.tell(CONTROL_PAGE_BACK)
        elif session.end_message is not None:
            # The run ended while the page was away: its last screen and its end, and
            # what the page was told after it.
            for message in (session.last_screen, session.end_message):
                if message:
                    connection.send_binary(message)
            for message in session.after_end:
                connection.send(message)

    def page_away(self, session, connection):
        """The page the run is shown on has gone: the program is told, and the run waits
        the grace for a page to bring it back, then ends."""
        if session.connection is not connection:
            return
        session.connection = None
        connection.session = None
        if session.running() and session.control is not None and \
                session.control.tell(CONTROL_PAGE_GONE):
            # Its socket is the program's until it says it has let it go.
            if connection.held:
                session.releasing.append(connection)
        else:
            connection.hold(False)
        if self.stopping.done() or session.left.done():
            return
        log.info("session %d: the page has gone; the run waits %g s for it", session.number,
                 self.settings.resume_grace)
        session.away = self.loop.call_later(
            self.settings.resume_grace,
            lambda: session.lost.done() or session.lost.set_result(None))

    def message(self, connection, binary, data):
        """A message from the page: keys, as pairs, for the program's input; a /resume's
        token; or the page's word that it is done with the run ({"type": "leave"})."""
        if connection.resuming:
            if binary:
                return  # keys before the run is found are no one's
            connection.resuming = False
            if connection.timer is not None:
                connection.timer.cancel()
                connection.timer = None
            resume = asyncio.ensure_future(self.resume(connection, data))
            self.runs.add(resume)
            resume.add_done_callback(self.runs.discard)
            return
        session = connection.session
        if session is None:
            return
        if not binary:
            try:
                said = json.loads(data)
            except ValueError:
                said = None
            if isinstance(said, dict) and said.get("type") == "leave" and \
                    not session.left.done():
                log.info("session %d: the page is done with it", session.number)
                session.left.set_result(None)
            return
        # Keys are pairs: an odd piece would shift every key after it.
        if len(data) % 2:
            log.debug("session %d: a message of no keys dropped", session.number)
            return
        session.last_key = self.loop.time()
        if session.running():
            session.process.feed(data, connection)

    async def run(self, session):
        try:
            try:
                await self.start_run(session)
            except (OSError, subprocess.SubprocessError) as e:
                log.error("session %d: cannot start %s: %s", session.number,
                          self.settings.program, e)
                if session.connection is not None:
                    session.connection.hold(False)
                    session.connection.send({"type": "error",
                                             "message": "The program could not be started."})
                return
            log.info("session %d: pid %d in %s from %s", session.number, session.process.pid,
                     session.directory, session.address)
            await self.follow(session)
        finally:
            await self.end(session)
            if session.connection is not None:
                session.connection.close(1001 if self.stopping.done() else 1000)

    async def follow(self, session):
        """The run from its start to its end, and its archive offered until the page is
        done with it; through all of it the page may go and come back within the grace."""
        if not session.direct:
            session.relay = Relay(session)
        exited = session.process.ended
        idle = self.idle(session)
        seat_over = self.loop.create_future()
        session.seat_timer = self.loop.call_at(
            session.seated_at + self.settings.max_seat_time,
            lambda: seat_over.done() or seat_over.set_result(None))
        try:
            await asyncio.wait({exited, session.lost, session.left, idle, seat_over,
                                self.stopping}, return_when=asyncio.FIRST_COMPLETED)
            for over, told, why in ((idle, "idle", "no key for %g s"),
                                    (seat_over, "seat-time", "it has held its seat %g s")):
                if over.done() and not exited.done():
                    after = self.settings.idle_timeout if told == "idle" else \
                        self.settings.max_seat_time
                    log.info("session %d: " + why + "; ending it", session.number, after)
                    # The program ends before the server writes: it may write to the
                    # page's socket itself.
                    await self.end_program(session)
                    if session.connection is not None:
                        session.connection.hold(False)
                        session.connection.send({"type": told, "after": after})
                    return
            if not exited.done():
                if session.lost.done():
                    log.info("session %d: the page did not come back within %g s",
                             session.number, self.settings.resume_grace)
                return  # the page went for good, said it is done, or the server is stopping
            self.release_seat(session)
            # The rest of the output, up to the end of the pipe, and the control socket's
            # last screen and end message.
            ends = [session.control.done] + ([session.relay.done] if session.relay else [])
            await asyncio.wait([asyncio.shield(f) for f in ends], timeout=2)
            if session.connection is not None:
                session.connection.hold(False)
            how = describe(session.process.returncode)
            log.info("session %d: program ended, %s", session.number, how)
            self.tell_after_end(session, {"type": "ended", "how": how})
            name = self.archive_made(session)
            if name is not None:
                if self.settings.intake is not None:
                    self.tell_after_end(session, await self.file_in_intake(session, name))
                token = secrets.token_urlsafe(24)
                session.tokens[token] = name
                self.downloads[token] = session
                size = os.lstat(os.path.join(session.directory, name)).st_size
                self.tell_after_end(session, {
                    "type": "download", "name": name, "url": f"/download/{token}",
                    "bytes": size, "kept_for": self.settings.keep_after_end})
            # Served until the page is done with it, or for keep_after_end seconds.
            await asyncio.wait({session.lost, session.left, self.stopping},
                               timeout=self.settings.keep_after_end,
                               return_when=asyncio.FIRST_COMPLETED)
            if not (session.lost.done() or session.left.done() or self.stopping.done()):
                log.info("session %d: closed after %d s", session.number,
                         self.settings.keep_after_end)
        finally:
            if session.relay is not None:
                session.relay.finish()
            session.idle.cancel()
            session.seat_timer.cancel()

    async def start_run(self, session):
        """Starts the program; once more, by another spawner, when the one asked ended
        before it answered. A run that spawner may have started all the same is found
        and ended first, so that the page is never shown two, nor one and a refusal."""
        for attempt in (1, 2):
            self.start(session)
            try:
                await session.process.begin()
                return
            except SpawnerLost as e:
                if attempt == 2:
                    raise
                if e.maybe_started:
                    await self.end_strays()
                self.unstart(session)
                log.info("session %d: its spawner ended before the run started; starting "
                         "it again", session.number)

    def unstart(self, session):
        """What a start that failed left: its control socket, its output's pipe and the
        directory a stray may have made; a new directory's name for the next start."""
        if session.control is not None:
            session.control.finish()
            session.control = None
        if session.output is not None:
            os.close(session.output)
            session.output = None
        shutil.rmtree(session.directory, ignore_errors=True)
        session.directory = os.path.join(self.settings.sessions_dir,
                                         session_prefix() + secrets.token_hex(8))
        session.process = None

    async def end_strays(self):
        """Ends and reaps the server's children that are no run, spawner or command it
        knows: a run a spawner started as it was killed, whose pid never came. No spawner
        is asked for a run meanwhile, and those asked already have answered first, so
        that every other run is known."""
        for spawner in self.spawners:
            spawner.paused = True
        try:
            deadline = self.loop.time() + 5
            while any(spawner.replies for spawner in self.spawners) and \
                    self.loop.time() < deadline:
                await asyncio.sleep(0.002)
            known = {spawner.process.pid for spawner in self.spawners
                     if spawner.process is not None} | self.helpers
            known |= {s.process.known_pid() for s in self.sessions if s.process is not None}
            program = os.path.realpath(self.settings.program)
            for pid in children_of_self() - known:
                try:
                    if os.readlink(f"/proc/{pid}/exe") != program:
                        continue  # not a run: an --on-received command as it starts
                except OSError:
                    pass  # a run that has made itself unreadable, or one ended
                log.error("pid %d: a run its spawner started as it was killed; ended", pid)
                for kill in (os.killpg, os.kill):
                    try:
                        kill(pid, signal.SIGKILL)
                    except (ProcessLookupError, PermissionError):
                        pass
                try:
                    await self.loop.run_in_executor(None, os.waitpid, pid, 0)
                except ChildProcessError:
                    pass
        finally:
            for spawner in self.spawners:
                spawner.paused = False
                spawner.send()

    def tell_after_end(self, session, message):
        session.after_end.append(message)
        if session.connection is not None:
            session.connection.send(message)

    def release_seat(self, session):
        """A run whose program has ended holds no seat, only its archive."""
        if session.seated:
            session.seated = False
            self.seats_taken -= 1
            self.seats[session.address] -= 1
            if not self.seats[session.address]:
                del self.seats[session.address]

    def archive_made(self, session):
        """The archive the program's end message named, when it is a regular file of the
        run's directory with a name the program makes; else None."""
        name = session.archive
        if not ARCHIVE_NAME.match(name):
            return None
        try:
            if stat.S_ISREG(os.lstat(os.path.join(session.directory, name)).st_mode):
                return name
        except OSError:
            pass
        return None

    async def file_in_intake(self, session, name):
        """Files the run's archive into the intake; the page's message about it."""
        try:
            filed = await asyncio.get_running_loop().run_in_executor(
                None, file_archive, os.path.join(session.directory, name), name,
                self.settings.intake)
        except OSError as e:
            log.error("session %d: %s not filed in the intake %s: %s", session.number, name,
                      self.settings.intake, e.strerror or e)
            return {"type": "not-received", "reason": intake_trouble(e)}
        log.info("session %d: %s filed in the intake as %s", session.number, name, filed)
        if self.settings.on_received is not None:
            told = asyncio.ensure_future(self.tell_received(
                session, os.path.join(self.settings.intake, filed)))
            self.notices.add(told)
            told.add_done_callback(self.notices.discard)
        return {"type": "received", "name": name}

    async def tell_received(self, session, path):
        """Runs the --on-received command on a filed archive, no shell, the path its one
        argument; logs how it ended and what it said. Nothing waits for it."""
        command = self.settings.on_received
        try:
            process = await asyncio.create_subprocess_exec(
                command, path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, start_new_session=True, close_fds=True)
        except OSError as e:
            log.error("session %d: --on-received %s could not be started: %s", session.number,
                      command, e.strerror or e)
            return
        self.helpers.add(process.pid)
        try:
            await self.follow_received(session, process)
        finally:
            self.helpers.discard(process.pid)

    async def follow_received(self, session, process):
        command = self.settings.on_received
        said = bytearray()

        async def read_all():
            while chunk := await process.stdout.read(65536):
                said.extend(chunk[:max(0, ON_RECEIVED_OUTPUT - len(said))])
            await process.wait()
        try:
            await asyncio.wait_for(read_all(), ON_RECEIVED_TIMEOUT)
        except asyncio.TimeoutError:
            log.error("session %d: --on-received %s still running after %d s; SIGKILL",
                      session.number, command, ON_RECEIVED_TIMEOUT)
            signal_group(process, signal.SIGKILL)
            await process.wait()
        except asyncio.CancelledError:
            signal_group(process, signal.SIGKILL)
            await process.wait()
            raise
        text = said.decode("utf-8", "replace").strip()
        log.log(logging.INFO if process.returncode == 0 else logging.ERROR,
                "session %d: --on-received %s ended, %s%s", session.number, command,
                describe(process.returncode), f": {text!r}" if text else "")

    def idle(self, session):
        """A future done once the run has had no key for idle_timeout seconds."""
        done = self.loop.create_future()

        def look():
            left = session.last_key + self.settings.idle_timeout - self.loop.time()
            if left > 0:
                session.idle = self.loop.call_later(left, look)
            elif not done.done():
                done.set_result(None)

        session.idle = self.loop.call_later(self.settings.idle_timeout, look)
        return done

    def start(self, session):
        """Asks the spawner for the program, with a control socket (--control 3) on which
        the page's going and coming is told to it. On a plain connection (no TLS) its
        standard output is the page's socket: it writes its messages as WebSocket frames
        itself (--websocket), so that no frame waits for this server. Else the Relay reads
        them from a pipe and sends them."""
        connection = session.connection
        sock = connection.transport.get_extra_info("socket") if connection is not None \
            else None
        session.direct = self.settings.tls is None and sock is not None
        self.spawned += 1
        spawner = self.spawners[self.spawned % len(self.spawners)]
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        output = output_end = None
        try:
            if session.direct:
                others, owned = [sock.fileno(), theirs.fileno()], [theirs.detach()]
            else:
                output, output_end = os.pipe2(os.O_CLOEXEC)
                others, owned = [output_end, theirs.fileno()], [output_end, theirs.detach()]
            session.process = Program(spawner, session.directory, others, owned,
                                      CONTROL | (DIRECT if session.direct else 0))
        except BaseException:
            ours.close()
            theirs.close()
            if output is not None:
                os.close(output)
            raise
        session.control = Control(session, ours)
        if output is not None:
            os.set_blocking(output, False)
            session.output = output
        if connection is not None:
            connection.hold(session.direct)

    async def end_program(self, session):
        """The program ended, when it runs: its input closed, SIGHUP, SIGKILL after the
        grace period."""
        process = session.process
        if process is None:
            return
        try:
            await asyncio.shield(process.started)
        except OSError:
            return  # never started
        if process.returncode is not None:
            return
        # The end of its input is the page gone to the program; SIGHUP too, for a
        # program busy where it does not read.
        process.close_input()
        signal_group(process, signal.SIGHUP)
        try:
            await asyncio.wait_for(process.wait(), self.settings.grace)
        except asyncio.TimeoutError:
            log.info("session %d: no end %g s after SIGHUP; SIGKILL", session.number,
                     self.settings.grace)
            signal_group(process, signal.SIGKILL)
            await process.wait()
        log.info("session %d: program ended, %s", session.number, describe(process.returncode))

    async def end(self, session):
        """Ends the program (its input closed, SIGHUP, SIGKILL after the grace period),
        removes the directory; the token names no run from now on."""
        for token in session.tokens:
            self.downloads.pop(token, None)
        self.by_token.pop(session.token, None)
        if session.away is not None:
            session.away.cancel()
            session.away = None
        await self.end_program(session)
        if session.process is not None:
            session.process.close_input()
        if session.control is not None:
            session.control.finish()
        if session.connection is not None:
            session.connection.hold(False)
        shutil.rmtree(session.directory, ignore_errors=True)
        self.sessions.discard(session)
        self.release_seat(session)
        log.info("session %d: closed, directory removed", session.number)


def keep_alive(sock):
    """A page gone without a word (its network dropped) is found by the kernel within some
    40 s, as WebSocket pings would find it; pings are not sent, as the program writes to
    the page's socket between them."""
    if sock is None:
        return
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 20)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 4)
        # Frames unacknowledged for as long: the page has gone while they were sent.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, 40_000)
    except OSError:
        pass  # not a TCP socket: nothing to keep alive


def children_of_self():
    """The pids of this process's children, from each of its threads' list."""
    found = set()
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found.update(int(pid) for pid in f.read().split())
        except OSError:
            pass
    return found


def signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        # Just started, not yet the leader of its own session: the program alone.
        try:
            os.kill(process.pid, number)
        except (ProcessLookupError, PermissionError):
            pass
    except PermissionError:
        pass


def describe(returncode):
    return f"signal {-returncode}" if returncode < 0 else f"exit {returncode}"


def file_archive(source, name, intake):
    """Copies the archive into the intake as NAME-YYYYmmddTHHMMSSZ-RANDOM.ZIP, 0640: written
    under a hidden name in the intake, flushed and renamed into place. The name filed."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    filed = f"{name[:-len('.ZIP')]}-{stamp}-{secrets.token_hex(6).upper()}.ZIP"
    hidden = os.path.join(intake, f".{filed}.part")
    with open(source, "rb", opener=lambda path, flags: os.open(path, flags | os.O_NOFOLLOW)) \
            as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        data = f.read()
    fd = os.open(hidden, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600)
    try:
        try:
            # Readable by the intake's group (the service's readers); the umask would
            # take the group's bit from the mode given to open.
            os.fchmod(fd, 0o640)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(hidden, os.path.join(intake, filed))
    except BaseException:
        try:
            os.unlink(hidden)
        except OSError:
            pass
        raise
    try:
        directory = os.open(intake, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
    except OSError:
        pass  # filed; the directory's own flush is a nicety some file systems refuse
    return filed


def intake_trouble(error):
    """Why the intake did not take an archive, in words for the page: no host paths."""
    if error.errno in (errno.ENOSPC, errno.EDQUOT):
        why = "the server's intake is full"
    elif error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        why = "the server may not write in its intake"
    else:
        why = f"the server could not file it ({os.strerror(error.errno) if error.errno else 'error'})"
    return f"Your archive was not filed on this server: {why}. Download it and send it in."


def check_intake(path):
    """Empty when the intake will do; else why not, in words."""
    if not os.path.exists(path):
        return "does not exist"
    if not os.path.isdir(path):
        return "is not a directory"
    # Tried rather than asked: access() says yes to root where a file cannot be made.
    try:
        fd, probe = tempfile.mkstemp(prefix=".kavro-intake-check-", dir=path)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        return f"cannot be written in: {e.strerror.lower()}"
    return ""


# Which server made a session directory: the boot, and the pid with its start time.
def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip().replace("-", "")[:8]
    except OSError:
        # Under the service's ProcSubset=pid, systemd tells it (%b).
        given = os.environ.get("KAVRO_BOOT_ID", "").replace("-", "").lower()
        return given[:8] if re.fullmatch(r"[0-9a-f]{32}", given) else None


def start_time(pid):
    """The process's start in clock ticks since boot (field 22 of /proc/PID/stat)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


@functools.cache
def session_prefix():
    # Without /proc the name matches no leftover's and is never removed by another server.
    # The same for the server's life: read once, not at every run's start.
    return f"{SESSION_PREFIX}{boot_id() or 'unknown'}-{os.getpid()}-{start_time('self')}-"


def remove_leftovers(root):
    """Removes the session directories this user's servers left when they ended without
    their cleanup (SIGKILL, a crash, a reboot); never one of a server still running."""
    boot = boot_id()
    if boot is None:
        return  # no /proc: no telling whose they are
    try:
        entries = os.listdir(root)
    except OSError:
        return
    for entry in entries:
        m = SESSION_NAME.match(entry)
        if m is None:
            continue
        path = os.path.join(root, entry)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
            continue
        made_boot, pid, started = m.groups()
        if made_boot == boot and start_time(int(pid)) == started:
            continue  # its server is running
        shutil.rmtree(path, ignore_errors=True)
        log.info("removed %s, left by a server no longer running", path)


def files_needed(settings, batch):
    return (settings.max_connections + BATCHES_IN_FLIGHT * batch
            + FILES_PER_SESSION * settings.max_sessions + FILES_BESIDES)


def fit_open_files(settings):
    """Raises the soft limit on open files to what the connection limits need; under a
    hard limit too low for them, lowers --max-connections and the accept batch to fit."""
    settings.accept_batch = ACCEPT_BATCH
    need = files_needed(settings, ACCEPT_BATCH)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= need:
        return
    soft = need if hard == resource.RLIM_INFINITY else min(need, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    if soft >= need:
        return
    room = soft - FILES_PER_SESSION * settings.max_sessions - FILES_BESIDES
    batch = max(8, min(ACCEPT_BATCH, room // (2 * BATCHES_IN_FLIGHT)))
    fits = min(settings.max_connections, room - BATCHES_IN_FLIGHT * batch)
    if fits < settings.max_sessions + 8:
        sys.exit(f"web/server.py: only {soft} open files allowed (ulimit -Hn), too few "
                 f"for {settings.max_sessions} sessions")
    log.warning("only %d open files allowed (ulimit -Hn): --max-connections lowered "
                "from %d to %d, %d accepted at a time", soft, settings.max_connections, fits,
                batch)
    settings.max_connections, settings.accept_batch = fits, batch


def port_number(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{value} is not a port (0 to 65535)")
    return value


def ip_address(text):
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not an IP address (such as 127.0.0.1, 0.0.0.0 or ::)") from None


def host_name(text):
    """NAME or NAME:PORT as a Host header gives it, an IPv6 address in brackets."""
    value = text.strip().lower()
    if not re.fullmatch(r"(\[[0-9a-f:.]+\]|[a-z0-9]([a-z0-9.-]*[a-z0-9])?)(:\d{1,5})?", value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a host name (NAME or NAME:PORT)")
    return value


def count(least):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"{value} is under {least}")
        return value
    return parse


def seconds(positive):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
        if not math.isfinite(value) or value < 0 or (positive and value == 0):
            raise argparse.ArgumentTypeError(
                f"{text} is not a number of seconds {'over' if positive else 'from'} 0")
        return value
    return parse


def parse_settings(argv):
    # Installed, the server is started by the kavro-appgen-web command, which names itself.
    p = argparse.ArgumentParser(
        prog=os.environ.get("KAVRO_WEB_COMMAND") or None,
        description="kavro-appgen in a browser page: one run of kavro-web-machine per page, "
                    "each in a directory of its own (web/PROTOCOL.md).",
        epilog="No login: beyond this machine the server wants TLS, its own (--certificate) "
               "or a proxy's in front (--trust-proxy, so the names and the clients behind "
               "it are known). SIGTERM, SIGHUP and Ctrl-C end every run and remove its "
               "directory.")
    p.add_argument("--program", default=DEFAULT_PROGRAM, metavar="PATH",
                   help="the kavro-web-machine binary (build/kavro-web-machine of this "
                        "checkout)")
    p.add_argument("--glyphs", default=None, metavar="PATH",
                   help="the page's glyph atlas, served as /vga-glyphs.png "
                        "(web/vga-glyphs.png beside the program, where the build writes it)")
    p.add_argument("--intake", default=None, metavar="DIR",
                   help="file each archive a run makes into DIR as "
                        "NAME-YYYYmmddTHHMMSSZ-RANDOM.ZIP, mode 0640 (off unless given); "
                        "the page can still download it")
    p.add_argument("--on-received", default=None, metavar="COMMAND",
                   help="run the program COMMAND (no shell) with each filed archive's path "
                        "as its argument, in the background, its exit and output logged; "
                        "needs --intake")
    p.add_argument("--bind", default="127.0.0.1", type=ip_address, metavar="ADDRESS",
                   help="address to listen on (127.0.0.1; 0.0.0.0 or :: for every interface)")
    p.add_argument("--port", type=port_number, default=8025, metavar="PORT",
                   help="port (8025; 0 picks a free one)")
    p.add_argument("--certificate", metavar="FILE",
                   help="serve HTTPS with this certificate chain (PEM); needs --key")
    p.add_argument("--key", metavar="FILE", help="the certificate's private key (PEM)")
    p.add_argument("--plain-http", action="store_true",
                   help="listen beyond loopback without TLS all the same (the runs carry "
                        "board passwords: only on a network of your own)")
    p.add_argument("--trust-proxy", action="append", default=[], type=ip_address,
                   metavar="ADDRESS",
                   help="a proxy in front (repeatable): from its address alone, "
                        "X-Forwarded-Host (or Forwarded host=) is the name checked against "
                        "--host and the Origin, X-Forwarded-For (or for=) the client seats "
                        "are counted by; its connections are not held to the per-client "
                        "connection limit. From any other address those headers get 400")
    p.add_argument("--proxy-socket", default=None, metavar="PATH",
                   help="listen for a proxy on this machine on a Unix socket made at PATH, "
                        "mode 0660 (its group the directory's where setgid): from it alone, "
                        "as from a --trust-proxy address, the forwarded headers are "
                        "believed (the service's: /run/kavro-appgen/web.sock)")
    p.add_argument("--host", action="append", default=[], type=host_name, metavar="NAME[:PORT]",
                   help="a name the server answers to, as the browser's Host header gives it "
                        "(repeatable); localhost, 127.0.0.1, [::1] and a specific --bind "
                        "address always are, with the port; any other Host gets 421")
    p.add_argument("--max-sessions", type=count(1), default=8, metavar="N",
                   help="runs at the same time (8); one more gets the full page")
    p.add_argument("--max-sessions-per-client", type=count(1), default=2, metavar="N",
                   help="runs at the same time from one client: an IPv4 address or an IPv6 /64 (2)")
    p.add_argument("--idle-timeout", type=seconds(True), default=300, metavar="SECONDS",
                   help="seconds a run may go without a key before it is ended and its seat "
                        "freed (300: a field holds 36 characters, so five minutes without "
                        "one means the applicant has gone)")
    p.add_argument("--max-seat-time", type=seconds(True), default=1800, metavar="SECONDS",
                   help="seconds a run may hold its seat, keys or none, before it is ended "
                        "(1800); its page counts down the last minute")
    p.add_argument("--max-connections", type=count(16), default=256, metavar="N",
                   help="TCP connections held at once (256); one more makes room by "
                        "closing the one that has waited longest for its request, or is "
                        "closed unread")
    p.add_argument("--max-connections-per-client", type=count(4), default=32, metavar="N",
                   help="TCP connections held at once from one client (32)")
    p.add_argument("--handshake-timeout", type=seconds(True), default=5, metavar="SECONDS",
                   help="seconds a connection has to send its request line and headers (5)")
    p.add_argument("--resume-grace", type=seconds(False), default=120, metavar="SECONDS",
                   help="seconds a run waits for its page to come back when the page has "
                        "gone (a reload, a dropped network), holding its seat, before it "
                        "is ended (120)")
    p.add_argument("--grace", type=seconds(False), default=2.0, metavar="SECONDS",
                   help="seconds between SIGHUP and SIGKILL when a run is ended (2)")
    p.add_argument("--keep-after-end", type=seconds(False), default=600, metavar="SECONDS",
                   help="seconds a session stays open once its run has ended (600)")
    p.add_argument("--sessions-dir", default=None, metavar="DIR",
                   help="where the runs' directories are made (the system's temporary folder); "
                        "those this user's servers left when they were killed are removed "
                        "there at start")
    settings = p.parse_args(argv)
    settings.program = os.path.abspath(settings.program)
    if not os.access(settings.program, os.X_OK) or os.path.isdir(settings.program):
        p.error(f"{settings.program} is not an executable (make build makes it)")
    glyphs_given = settings.glyphs is not None
    settings.glyphs = os.path.abspath(settings.glyphs) if glyphs_given else \
        os.path.join(os.path.dirname(settings.program), "web", "vga-glyphs.png")
    if glyphs_given and not os.path.isfile(settings.glyphs):
        p.error(f"--glyphs {settings.glyphs} is not a file")
    if settings.sessions_dir is None:
        settings.sessions_dir = tempfile.gettempdir()
    settings.sessions_dir = os.path.abspath(settings.sessions_dir)
    if not os.path.isdir(settings.sessions_dir):
        p.error(f"--sessions-dir {settings.sessions_dir} is not a directory")
    if (settings.certificate is None) != (settings.key is None):
        p.error("--certificate and --key go together")
    settings.tls = None
    if settings.certificate is not None:
        settings.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        settings.tls.minimum_version = ssl.TLSVersion.TLSv1_2
        try:
            settings.tls.load_cert_chain(settings.certificate, settings.key)
        except (OSError, ssl.SSLError) as e:
            p.error(f"cannot use --certificate {settings.certificate} with --key "
                    f"{settings.key}: {getattr(e, 'strerror', None) or e}")
    if not ipaddress.ip_address(settings.bind).is_loopback and settings.tls is None and \
            not settings.plain_http:
        p.error(f"--bind {settings.bind} listens beyond this machine, and the runs carry "
                "board passwords: serve TLS (--certificate and --key), or keep --bind "
                "127.0.0.1 behind a TLS proxy on this machine (--trust-proxy 127.0.0.1), "
                "or say --plain-http")
    settings.trust_proxy = {ipaddress.ip_address(a) for a in settings.trust_proxy}
    if settings.proxy_socket is not None:
        settings.proxy_socket = os.path.abspath(settings.proxy_socket)
        folder = os.path.dirname(settings.proxy_socket)
        if not os.path.isdir(folder):
            p.error(f"--proxy-socket {settings.proxy_socket}: {folder} is not a directory")
        if os.path.lexists(settings.proxy_socket) and \
                not stat.S_ISSOCK(os.lstat(settings.proxy_socket).st_mode):
            p.error(f"--proxy-socket {settings.proxy_socket} is there and no socket")
    if settings.intake is not None:
        settings.intake = os.path.abspath(settings.intake)
        trouble = check_intake(settings.intake)
        if trouble:
            p.error(f"--intake {settings.intake} {trouble}")
    if settings.on_received is not None:
        if settings.intake is None:
            p.error("--on-received needs --intake: it is told of each archive filed there")
        settings.on_received = os.path.abspath(settings.on_received)
        if not os.path.isfile(settings.on_received) or \
                not os.access(settings.on_received, os.X_OK):
            p.error(f"--on-received {settings.on_received} is not an executable file")
    return settings


async def serve(settings):
    server = Server(settings)
    loop = asyncio.get_running_loop()
    server.stopping = loop.create_future()
    stop = server.stopping
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if number == signal.SIGHUP and signal.getsignal(number) == signal.SIG_IGN:
            continue  # started under nohup: a hang-up is meant to pass it by
        loop.add_signal_handler(number, lambda n=number: stop.done() or stop.set_result(n))
    remove_leftovers(settings.sessions_dir)
    try:
        for spawner in server.spawners:
            spawner.begin()
    except OSError as e:
        sys.exit(f"cannot start {settings.program} --spawner: {e.strerror}")
    loop.set_exception_handler(loop_trouble)
    # No WebSocket pings from here: the program writes to the page's socket between them.
    # TLS is started on each connection once the gate has counted it (Connection).
    listener = await loop.create_server(lambda: Connection(server), settings.bind,
                                        settings.port, backlog=settings.accept_batch)
    listeners = [listener]
    if settings.proxy_socket is not None:
        try:
            listeners.append(await listen_for_proxy(server, settings))
        except OSError as e:
            listener.close()
            sys.exit(f"cannot listen on --proxy-socket {settings.proxy_socket}: "
                     f"{e.strerror or e}")
    if settings.trust_proxy:
        log.warning("--trust-proxy %s: every process on that machine may connect from "
                    "there and name any client; --proxy-socket believes the proxy alone",
                    " ".join(sorted(str(a) for a in settings.trust_proxy)))
    port = listener.sockets[0].getsockname()[1]
    server.answer_to(port)
    bind = ipaddress.ip_address(settings.bind)
    # The URL printed is one the server answers to.
    host = ("127.0.0.1" if bind.version == 4 else "[::1]") if bind.is_unspecified else \
        (f"[{bind}]" if bind.version == 6 else str(bind))
    scheme = "https" if settings.tls else "http"
    print(f"kavro-appgen on the web: {scheme}://{host}:{port}/ "
          f"(up to {settings.max_sessions} at once; Ctrl-C stops)", flush=True)
    if not bind.is_loopback and settings.tls is None:
        print(f"warning: listening on {settings.bind}, beyond this machine: plain HTTP with no "
              "login (--plain-http), and the runs carry board passwords. Host "
              f"names answered to: {', '.join(sorted(server.hosts))}; --host adds one.",
              file=sys.stderr, flush=True)
    number = await stop
    log.info("%s: ending %d sessions", signal.Signals(number).name, len(server.sessions))
    # Every run ends its program at once (the stopping future); connections still waiting
    # for their request, or taking a plain response, are closed, and any accepted from now
    # on; open ones get 1001.
    server.closing = True
    for each in listeners:
        each.close()
    if settings.proxy_socket is not None:
        remove_socket(settings.proxy_socket)
    for connection in list(server.connections):
        if connection.session is None:
            connection.drop()
    pages = [session.connection.gone for session in server.sessions
             if session.connection is not None]
    await asyncio.gather(*server.runs, return_exceptions=True)
    # An --on-received command has the grace period to finish, then is ended.
    if server.notices:
        _, late = await asyncio.wait(server.notices, timeout=settings.grace)
        for notice in late:
            notice.cancel()
        await asyncio.gather(*late, return_exceptions=True)
    for spawner in server.spawners:
        spawner.stop()
    # The pages have a moment to answer their close frames.
    if pages:
        await asyncio.wait(pages, timeout=CLOSE_TIMEOUT)


async def listen_for_proxy(server, settings):
    """The proxy's own way in: a Unix socket, mode 0660, its group the directory's where
    that is setgid (the service's /run/kavro-appgen is nginx's group's), so that no
    other local process reaches it; forwarded headers are believed there."""
    remove_socket(settings.proxy_socket)
    listener = await asyncio.get_running_loop().create_unix_server(
        lambda: Connection(server, via_socket=True), settings.proxy_socket,
        backlog=settings.accept_batch)
    os.chmod(settings.proxy_socket, 0o660)
    return listener


def remove_socket(path):
    """Removes the socket an earlier server left at path; never anything else."""
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass


def loop_trouble(loop, context):
    """What the event loop reports (an accept refused for want of descriptors, say): one
    line, with the traceback only for what is not the system's refusal."""
    error = context.get("exception")
    if isinstance(error, OSError):
        log.error("%s: %s", context.get("message", "event loop"), error.strerror or error)
    else:
        loop.default_exception_handler(context)


class OncePerWhile(logging.Filter):
    """A line of the same kind (its template) logged at most BURST times in PERIOD
    seconds; the next one after says how many were left out, so no flood of requests
    writes a flood of log."""

    PERIOD = 10.0
    BURST = 5

    def __init__(self):
        super().__init__()
        self.kinds = {}  # (level, template) -> [window start, logged, left out]

    def filter(self, record):
        now = record.created
        key = (record.levelno, record.msg)
        kind = self.kinds.get(key)
        if kind is None or now - kind[0] >= self.PERIOD:
            left_out = kind[2] if kind else 0
            if len(self.kinds) > 1024:
                self.kinds.clear()
            self.kinds[key] = [now, 1, 0]
            if left_out:
                record.msg = f"{record.getMessage()} (and {left_out} more like it in the " \
                    f"{self.PERIOD:g} s before, not logged)"
                record.args = None
            return True
        if kind[1] < self.BURST:
            kind[1] += 1
            return True
        kind[2] += 1
        return False


def not_dumpable():
    """No process of this user (a run where the kernel has no Landlock to box it) may
    trace the server or read its memory, environment or descriptors through /proc."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0:
            log.warning("the server stays dumpable: prctl: %s", os.strerror(ctypes.get_errno()))
    except (OSError, AttributeError) as e:
        log.warning("the server stays dumpable: %s", e)


def main(argv=None):
    settings = parse_settings(sys.argv[1:] if argv is None else argv)
    # A record needs no caller, thread or process looked up: the log says them itself.
    logging._srcfile = None
    logging.logThreads = logging.logProcesses = logging.logMultiprocessing = False
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    for handler in logging.getLogger().handlers:
        handler.addFilter(OncePerWhile())
    logging.getLogger("websockets").setLevel(logging.WARNING)
    not_dumpable()
    fit_open_files(settings)
    try:
        asyncio.run(serve(settings))
    except OSError as e:  # the port taken, the address not this machine's
        sys.exit(f"cannot listen on {settings.bind} port {settings.port}: {e.strerror}")


if __name__ == "__main__":
    main()

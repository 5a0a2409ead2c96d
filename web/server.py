#!/usr/bin/python3
"""kavro-appgen in a browser page.

One HTTP and WebSocket server (Debian's python3-websockets, 10.x): GET / gives the page
(xterm.js from node_modules), /session is the WebSocket. Each connection runs one copy of
the program under an 80x25 pseudo-terminal in a fresh directory of its own; bytes from the
page go to the pty, bytes from the pty go to the page. When the run has left NAME.ZIP in
its directory, the page is sent a download URL for it, served until the connection ends.
When the connection ends the program gets SIGHUP, then SIGKILL after a grace period, and
the directory is removed.

    web/server.py --program build/kavro-appgen [--bind 127.0.0.1] [--port 8025]
                  [--max-sessions 8]

Messages to the page: binary frames are the program's output; text frames are JSON:
  {"type": "full", "limit": N}            every seat is taken; the connection closes
  {"type": "error", "message": TEXT}      the program could not be started
  {"type": "ended", "how": "exit 0"}      the program has ended ("signal 9" and so on)
  {"type": "download", "name": "DARK.ZIP", "url": "/download/TOKEN", "bytes": N,
   "kept_for": SECONDS}                   the archive, served until the page goes
Messages from the page: binary or text frames, the keys' bytes.
"""
import argparse
import asyncio
import errno
import fcntl
import http
import json
import logging
import os
import re
import secrets
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import urllib.parse

try:
    import websockets
    import websockets.exceptions
except ImportError:
    sys.exit("web/server.py needs Debian's python3-websockets (make web installs it); "
             f"{sys.executable} cannot import websockets")

HERE = os.path.dirname(os.path.abspath(__file__))
COLUMNS, ROWS = 80, 25
READ_CHUNK = 65536
# Only names the program makes (capitals, digits, underscores; a field holds at most 36
# characters) are offered.
ARCHIVE_NAME = re.compile(r"^[A-Z0-9_]{1,40}\.ZIP$")
# What the program inherits from the server's environment; nothing else is passed on.
PASSED_ON = ("PATH", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

log = logging.getLogger("kavro-web")


def static_files():
    """Path on the site -> (file, content type); read once at start."""
    xterm = os.path.join(HERE, "node_modules", "@xterm", "xterm")
    return {
        "/": (os.path.join(HERE, "static", "index.html"), "text/html; charset=utf-8"),
        "/kavro.js": (os.path.join(HERE, "static", "kavro.js"), "text/javascript; charset=utf-8"),
        "/kavro.css": (os.path.join(HERE, "static", "kavro.css"), "text/css; charset=utf-8"),
        "/xterm/xterm.js": (os.path.join(xterm, "lib", "xterm.js"),
                            "text/javascript; charset=utf-8"),
        "/xterm/xterm.css": (os.path.join(xterm, "css", "xterm.css"), "text/css; charset=utf-8"),
    }


class Session:
    """One connection: its program, pty, directory and download tokens."""

    def __init__(self, number, directory):
        self.number = number
        self.directory = directory
        self.tokens = {}  # token -> archive name in the directory
        self.process = None
        self.master = None


class Server:
    def __init__(self, settings):
        self.settings = settings
        self.sessions = set()
        self.downloads = {}  # token -> Session
        self.count = 0
        self.pages = {}
        for path, (file_name, content_type) in static_files().items():
            try:
                with open(file_name, "rb") as f:
                    self.pages[path] = (f.read(), content_type)
            except OSError as e:
                sys.exit(f"cannot read {file_name}: {e.strerror}"
                         + (" (run `npm ci` in web/; make web does it)"
                            if "node_modules" in file_name else ""))

    # HTTP: the page, its files and the downloads; None lets /session go on to WebSocket.
    async def process_request(self, path, headers):
        path = urllib.parse.urlsplit(path).path
        if path == "/session":
            origin = headers.get("Origin")
            host = headers.get("Host", "")
            if origin is not None and origin not in (f"http://{host}", f"https://{host}"):
                # Another site's page may not start runs here.
                return http.HTTPStatus.FORBIDDEN, [], b"Forbidden origin.\n"
            return None
        if path in self.pages:
            body, content_type = self.pages[path]
            return http.HTTPStatus.OK, [("Content-Type", content_type),
                                        ("Cache-Control", "no-cache"),
                                        ("X-Content-Type-Options", "nosniff")], body
        if path.startswith("/download/"):
            return self.download(path[len("/download/"):])
        return http.HTTPStatus.NOT_FOUND, [], b"Not found.\n"

    def download(self, token):
        session = self.downloads.get(token)
        if session is None:
            return http.HTTPStatus.NOT_FOUND, [], b"No such download (it ends with its session).\n"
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
            return http.HTTPStatus.NOT_FOUND, [], b"The archive is gone.\n"
        log.info("session %d: %s downloaded", session.number, name)
        return http.HTTPStatus.OK, [("Content-Type", "application/zip"),
                                    ("Content-Disposition", f'attachment; filename="{name}"'),
                                    ("Cache-Control", "no-store"),
                                    ("X-Content-Type-Options", "nosniff")], body

    # WebSocket: one run.
    async def handle(self, websocket):
        if len(self.sessions) >= self.settings.max_sessions:
            log.info("refused a connection: all %d seats taken", self.settings.max_sessions)
            try:
                await websocket.send(json.dumps({"type": "full",
                                                 "limit": self.settings.max_sessions}))
                await websocket.close(1013, "all seats taken")
            except websockets.exceptions.ConnectionClosed:
                pass
            return
        self.count += 1
        session = Session(self.count, tempfile.mkdtemp(prefix="kavro-web-",
                                                       dir=self.settings.sessions_dir))
        self.sessions.add(session)
        try:
            await self.run(session, websocket)
        finally:
            await self.end(session)

    async def run(self, session, websocket):
        try:
            await self.start(session)
        except (OSError, subprocess.SubprocessError) as e:
            log.error("session %d: cannot start %s: %s", session.number,
                      self.settings.program, e)
            try:
                await websocket.send(json.dumps({"type": "error",
                                                 "message": "The program could not be started."}))
            except websockets.exceptions.ConnectionClosed:
                pass
            return
        log.info("session %d: pid %d in %s", session.number, session.process.pid,
                 session.directory)
        output = asyncio.ensure_future(self.pump_output(session, websocket))
        keys = asyncio.ensure_future(self.pump_keys(session, websocket))
        exited = asyncio.ensure_future(session.process.wait())
        try:
            await asyncio.wait({exited, keys}, return_when=asyncio.FIRST_COMPLETED)
            if not exited.done():
                return  # the page went away first
            # The rest of the output, up to the pty's end of file.
            try:
                await asyncio.wait_for(asyncio.shield(output), 2)
            except asyncio.TimeoutError:
                pass
            how = describe(session.process.returncode)
            log.info("session %d: program ended, %s", session.number, how)
            await websocket.send(json.dumps({"type": "ended", "how": how}))
            for name in archives_in(session.directory):
                token = secrets.token_urlsafe(24)
                session.tokens[token] = name
                self.downloads[token] = session
                size = os.lstat(os.path.join(session.directory, name)).st_size
                await websocket.send(json.dumps({
                    "type": "download", "name": name, "url": f"/download/{token}",
                    "bytes": size, "kept_for": self.settings.keep_after_end}))
            # Served until the page goes, or for keep_after_end seconds.
            try:
                await asyncio.wait_for(asyncio.shield(keys), self.settings.keep_after_end)
            except asyncio.TimeoutError:
                log.info("session %d: closed after %d s without the page leaving",
                         session.number, self.settings.keep_after_end)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            for task in (output, keys, exited):
                task.cancel()
            await asyncio.gather(output, keys, exited, return_exceptions=True)

    async def start(self, session):
        master, slave = os.openpty()
        try:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
            os.set_blocking(master, False)
            environment = {k: os.environ[k] for k in PASSED_ON if k in os.environ}
            environment.setdefault("PATH", "/usr/bin:/bin")
            # xterm.js restyles the whole screen for each palette entry changed, so fades
            # made of palette changes fall seconds behind; 24-bit repaints keep the timing.
            environment.update(TERM="xterm-256color", COLORTERM="truecolor",
                               KAVRO_TERMINAL="nopalette", HOME=session.directory,
                               LANG=environment.get("LANG", "C.UTF-8"))
            # A new session with the pty as its controlling terminal, as a terminal starts a shell.
            session.process = await asyncio.create_subprocess_exec(
                self.settings.program, stdin=slave, stdout=slave, stderr=slave,
                cwd=session.directory, env=environment, start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        except BaseException:
            os.close(master)
            raise
        finally:
            os.close(slave)
        session.master = master

    async def pump_output(self, session, websocket):
        loop = asyncio.get_running_loop()
        while True:
            try:
                data = os.read(session.master, READ_CHUNK)
            except BlockingIOError:
                await wait_fd(loop, session.master, loop.add_reader, loop.remove_reader)
                continue
            except OSError as e:
                if e.errno == errno.EIO:  # every holder of the pty's other end has closed it
                    return
                raise
            if not data:
                return
            await websocket.send(data)

    async def pump_keys(self, session, websocket):
        loop = asyncio.get_running_loop()
        async for message in websocket:
            if session.process.returncode is not None:
                continue
            data = message.encode("utf-8") if isinstance(message, str) else message
            while data:
                try:
                    written = os.write(session.master, data)
                except BlockingIOError:
                    await wait_fd(loop, session.master, loop.add_writer, loop.remove_writer)
                    continue
                except OSError:
                    data = b""  # the program has gone; its end is reported elsewhere
                    break
                data = data[written:]

    async def end(self, session):
        """Ends the program (SIGHUP, SIGKILL after the grace period), removes the directory."""
        for token in session.tokens:
            self.downloads.pop(token, None)
        process = session.process
        if process is not None and process.returncode is None:
            signal_group(process, signal.SIGHUP)
            try:
                await asyncio.wait_for(process.wait(), self.settings.grace)
            except asyncio.TimeoutError:
                log.info("session %d: no end %g s after SIGHUP; SIGKILL", session.number,
                         self.settings.grace)
                signal_group(process, signal.SIGKILL)
                await process.wait()
            log.info("session %d: program ended, %s", session.number,
                     describe(process.returncode))
        if session.master is not None:
            os.close(session.master)
        shutil.rmtree(session.directory, ignore_errors=True)
        self.sessions.discard(session)
        log.info("session %d: closed, directory removed", session.number)


def signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except (ProcessLookupError, PermissionError):
        pass


async def wait_fd(loop, fd, add, remove):
    ready = loop.create_future()
    add(fd, lambda: ready.done() or ready.set_result(None))
    try:
        await ready
    finally:
        remove(fd)


def describe(returncode):
    return f"signal {-returncode}" if returncode < 0 else f"exit {returncode}"


def archives_in(directory):
    """The regular files NAME.ZIP the run left directly in its directory."""
    found = []
    for entry in sorted(os.listdir(directory)):
        if ARCHIVE_NAME.match(entry) and stat.S_ISREG(os.lstat(os.path.join(directory,
                                                                             entry)).st_mode):
            found.append(entry)
    return found


def parse_settings(argv):
    p = argparse.ArgumentParser(description="kavro-appgen in a browser page")
    p.add_argument("--program", required=True, help="the kavro-appgen binary")
    p.add_argument("--bind", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    p.add_argument("--port", type=int, default=8025, help="port (8025; 0 picks a free one)")
    p.add_argument("--max-sessions", type=int, default=8,
                   help="runs at the same time (8); one more gets the full page")
    p.add_argument("--grace", type=float, default=2.0,
                   help="seconds between SIGHUP and SIGKILL when a page goes (2)")
    p.add_argument("--keep-after-end", type=float, default=600,
                   help="seconds a session stays open once its run has ended (600)")
    p.add_argument("--sessions-dir", default=None,
                   help="where the runs' directories are made (the system's temporary folder)")
    settings = p.parse_args(argv)
    if settings.max_sessions < 1:
        p.error("--max-sessions must be at least 1")
    settings.program = os.path.abspath(settings.program)
    if not os.access(settings.program, os.X_OK):
        p.error(f"{settings.program} is not an executable (make build makes it)")
    return settings


async def serve(settings):
    server = Server(settings)
    stop = asyncio.get_running_loop().create_future()
    for number in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(
            number, lambda: stop.done() or stop.set_result(None))
    async with websockets.serve(server.handle, settings.bind, settings.port,
                                process_request=server.process_request,
                                max_size=4 * 1024 * 1024, compression=None) as ws_server:
        port = ws_server.sockets[0].getsockname()[1]
        host = settings.bind if ":" not in settings.bind else f"[{settings.bind}]"
        print(f"kavro-appgen on the web: http://{host}:{port}/ "
              f"(up to {settings.max_sessions} at once; Ctrl-C stops)", flush=True)
        await stop
        log.info("stopping: ending %d sessions", len(server.sessions))
    # Leaving the context closed every connection; their sessions have ended.


def main(argv=None):
    settings = parse_settings(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    logging.getLogger("websockets").setLevel(logging.WARNING)
    try:
        asyncio.run(serve(settings))
    except OSError as e:  # the port taken, the address not this machine's
        sys.exit(f"cannot listen on {settings.bind} port {settings.port}: {e.strerror}")


if __name__ == "__main__":
    main()

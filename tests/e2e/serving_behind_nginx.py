#!/usr/bin/env python3
"""The page served as the README's "Serving it" says: web/server.py behind Debian's nginx
with web/serve/nginx-site.conf, nginx passing to the server's Unix socket
(--proxy-socket), TLS with a self-signed certificate, all on 127.0.0.1.

  road:      headless Chromium, taking that certificate and resolving the site's name to
             127.0.0.1, types the courier road through https://NAME:PORT/; the run ends,
             the page says the group received it, and the archive is in the intake
             directory, mode 0640, opening with the password
  names:     through nginx, a browser's forged X-Forwarded-Host is replaced by the real
             name (200), a request for another name gets 421; straight to the server from
             an address that is not the proxy's, X-Forwarded-Host or Forwarded gets 400
             (by TCP from 127.0.0.1 too: the proxy is the one behind the socket)
  limits:    16 new runs in a row from one browser through nginx: its burst of 6 or so
             answered, the rest 429 (limit_req on /session)
  plain:     the server will not listen beyond loopback without TLS unless --plain-http
  restart:   the server ended (SIGTERM, as systemd's restart does) while a page runs
             leaves no session directory and no program; killed (SIGKILL) the same, once
             it starts again; started again, it serves a new run

Skips (exit 77) only when nginx or Chromium is missing; make test installs them.

    python3 tests/e2e/serving_behind_nginx.py PATH_TO_kavro-appgen
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.interpreter import need  # noqa: E402

need(["websockets", "selenium", "PIL"],
     "python3-websockets, python3-selenium or python3-pil is missing (make test installs "
     "them)")

import asyncio  # noqa: E402
import base64  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import zipfile  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "web"))
import chromium  # noqa: E402
from kit import page as pages  # noqa: E402
from kit.checks import check, failures  # noqa: E402
from kit.roads import KINDS, PASSWORD  # noqa: E402

SITE = "apply.kavro.test"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
COURIER_BASE = KINDS[0][3]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def certificate(work):
    """A self-signed certificate for the site's name, as a test's stand-in for certbot's."""
    cert, key = os.path.join(work, "site.crt"), os.path.join(work, "site.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={SITE}", "-addext", f"subjectAltName=DNS:{SITE}",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def site_config(https_port, http_port, server_socket, cert, key):
    """web/serve/nginx-site.conf as an administrator fills it in: the site's name, the
    certificate, and here ports of the test's own on 127.0.0.1 and the server's socket
    in the test's directory."""
    with open(os.path.join(ROOT, "web", "serve", "nginx-site.conf")) as f:
        text = f.read()
    text = text.replace("apply.example.org", SITE)
    text = re.sub(r"listen \[::\]:\d+[^;]*;\n\s*", "", text)
    text = text.replace("listen 443 ssl", f"listen 127.0.0.1:{https_port} ssl")
    text = text.replace("listen 80;", f"listen 127.0.0.1:{http_port};")
    text = re.sub(r"ssl_certificate\s+\S+;", f"ssl_certificate {cert};", text)
    text = re.sub(r"ssl_certificate_key\s+\S+;", f"ssl_certificate_key {key};", text)
    check(text.count("http://unix:/run/kavro-appgen/web.sock;") == 2,
          "the site does not pass both locations to the server's socket")
    text = text.replace("/run/kavro-appgen/web.sock", server_socket)
    check(f"ssl_certificate {cert};" in text and server_socket in text,
          "the site's configuration could not be filled in")
    return text


class Nginx:
    def __init__(self, work, site):
        self.prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.prefix, "temp"))
        with open(os.path.join(self.prefix, "site.conf"), "w") as f:
            f.write(site)
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
user root;
worker_processes 1;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log info;
events {{ worker_connections 256; }}
http {{
    access_log {self.prefix}/access.log;
    client_body_temp_path {self.prefix}/temp/body;
    proxy_temp_path {self.prefix}/temp/proxy;
    fastcgi_temp_path {self.prefix}/temp/fastcgi;
    uwsgi_temp_path {self.prefix}/temp/uwsgi;
    scgi_temp_path {self.prefix}/temp/scgi;
    include {self.prefix}/site.conf;
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", self.prefix, "-c",
                                         os.path.join(self.prefix, "nginx.conf")],
                                        stderr=subprocess.PIPE, text=True)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def errors(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return ""


def wait_port(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def request(port, headers, source="127.0.0.1", tls=False):
    """The status of GET / with these headers (a dict, Host among them)."""
    import http.client
    import ssl
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                                 context=context, source_address=(source, 0))
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                                source_address=(source, 0))
    connection.putrequest("GET", "/", skip_host=True)
    for name, value in headers.items():
        connection.putheader(name, value)
    connection.endheaders()
    status = connection.getresponse().status
    connection.close()
    return status


def start_server(work, port, sessions, intake, *extra):
    return pages.WebServer(sessions, os.path.join(work, f"server-{time.monotonic_ns()}.log"),
                           "--port", str(port), "--proxy-socket", server_socket(work),
                           "--intake", intake, *extra)


def server_socket(work):
    return os.path.join(work, "web.sock")


async def road_through_nginx(https_port, work, intake):
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    arguments = ["--ignore-certificate-errors", f"--host-resolver-rules=MAP {SITE} 127.0.0.1"]
    async with pages.Browser(arguments=arguments) as browser:
        await browser.allow_downloads(downloads)
        page = await browser.new_page(f"https://{SITE}:{https_port}/")
        await pages.courier_road(browser, page, downloads, intake=intake)
    filed = [n for n in os.listdir(intake) if not n.startswith(".")]
    check(len(filed) == 1 and filed[0].startswith(COURIER_BASE + "-"),
          f"road: the intake holds {filed}")
    if filed:
        path = os.path.join(intake, filed[0])
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o640,
              f"road: the filed archive has mode {oct(os.stat(path).st_mode)}")
        with zipfile.ZipFile(path) as z:
            text = z.read(COURIER_BASE + ".APP", pwd=PASSWORD.encode())
            check(b"Courier Application:" in text and b": Dark Star\r\n" in text,
                  "road: the filed archive does not hold the typed application")


def new_runs(https_port, count):
    """The statuses of count /session handshakes through nginx in a row, from one
    client, each closed as soon as answered."""
    import ssl
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    statuses = []
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", https_port), timeout=10) as raw, \
                context.wrap_socket(raw, server_hostname=SITE) as sock:
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(f"GET /session HTTP/1.1\r\nHost: {SITE}:{https_port}\r\n"
                         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                         .encode())
            head = b""
            while b"\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                head += chunk
            m = re.match(rb"HTTP/1\.1 (\d{3})", head)
            statuses.append(int(m.group(1)) if m else None)
    return statuses


def check_names(https_port, server_port):
    site = {"Host": f"{SITE}:{https_port}"}
    check(request(https_port, {**site, "X-Forwarded-Host": "kavro.attacker.example"},
                  tls=True) == 200,
          "names: nginx did not replace a browser's X-Forwarded-Host")
    check(request(https_port, {"Host": "kavro.attacker.example"}, tls=True) == 421,
          "names: another name through nginx was served")
    # The proxy is the one behind the socket: by TCP, even from 127.0.0.1, it is not.
    for source in ("127.0.0.1", "127.0.0.2"):
        for forged in ({"X-Forwarded-Host": SITE}, {"Forwarded": f"host={SITE}"},
                       {"X-Forwarded-For": "192.0.2.7"}):
            status = request(server_port, {"Host": f"127.0.0.1:{server_port}", **forged},
                             source=source)
            check(status == 400, f"names: {forged} by TCP from {source} got {status}, not 400")
    check(request(server_port, {"Host": f"127.0.0.1:{server_port}"}, source="127.0.0.2") == 200,
          "names: a plain request from another address was refused")


def check_plain(work):
    result = subprocess.run([sys.executable, "-B", os.path.join(ROOT, "web", "server.py"),
                             "--program", pages.MACHINE, "--bind", "0.0.0.0", "--port", "0"],
                            capture_output=True, text=True, timeout=30)
    check(result.returncode == 2 and "--plain-http" in result.stderr and "TLS" in result.stderr,
          f"plain: beyond loopback without TLS it gave {result.returncode}: {result.stderr!r}")


async def check_restart(work, intake):
    sessions = os.path.join(work, "sessions")
    os.makedirs(sessions)
    port = free_port()
    for how in (signal.SIGTERM, signal.SIGKILL):
        server = start_server(work, port, sessions, intake)
        async with pages.Browser() as browser:
            page = await browser.new_page(server.url)
            await pages.shows(page, pages.MENU_ITEM, f"restart: the menu before {how.name}")
            check(len(os.listdir(sessions)) == 1, "restart: no session directory while a run goes")
            server.process.send_signal(how)
            server.process.wait(30)
            server.log.close()
            if how == signal.SIGTERM:
                check(os.listdir(sessions) == [] and not pages.programs_in(sessions),
                      f"restart: after SIGTERM {os.listdir(sessions)} are left")
            server = start_server(work, port, sessions, intake)
            check(not pages.programs_in(sessions) or len(os.listdir(sessions)) <= 1,
                  "restart: a killed server's program still runs")
            await page.reload()
            await pages.shows(page, pages.MENU_ITEM, f"restart: the menu after {how.name}")
            check(len(os.listdir(sessions)) == 1,
                  f"restart: after {how.name} and a new start the sessions are "
                  f"{os.listdir(sessions)}, wanted the new run's alone")
        server.stop()
    check(os.listdir(sessions) == [], f"restart: {os.listdir(sessions)} left at the end")


async def scenario(work):
    intake = os.path.join(work, "intake")
    os.makedirs(intake, mode=0o700)
    sessions = os.path.join(work, "proxied-sessions")
    os.makedirs(sessions)
    cert, key = certificate(work)
    https_port, http_port, server_port = free_port(), free_port(), free_port()
    # The site is reached on a port of the test's own, not 443: its name comes with it.
    server = start_server(work, server_port, sessions, intake, "--host", f"{SITE}:{https_port}")
    nginx = Nginx(work, site_config(https_port, http_port, server_socket(work), cert, key))
    try:
        if not check(wait_port(https_port), f"nginx did not start: {nginx.errors()}"):
            return
        await road_through_nginx(https_port, work, intake)
        check_names(https_port, server_port)
        # New runs from one client: the site's burst of 6 at once, then 429.
        statuses = new_runs(https_port, 16)
        print(f"note: limits: 16 new runs in a row: {statuses.count(101)} answered, "
              f"{statuses.count(429)} told 429")
        check(statuses.count(101) in range(6, 9) and statuses.count(429) >= 8,
              f"limits: 16 new runs in a row through nginx gave {statuses}")
    finally:
        nginx.stop()
        server.stop()
    check(os.listdir(sessions) == [], f"road: {os.listdir(sessions)} left after the server")
    check_plain(work)
    await check_restart(work, intake)


def main():
    missing = [what for what, there in (("nginx", os.access(NGINX, os.X_OK)),
                                        ("chromium", all(chromium.find())),
                                        ("openssl", shutil.which("openssl")))
               if not there]
    if missing:
        print(f"skipped: {', '.join(missing)} missing (make test installs them)")
        return 77
    with tempfile.TemporaryDirectory(prefix="kavro-serving-") as work:
        asyncio.run(scenario(work))
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("serving behind nginx: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

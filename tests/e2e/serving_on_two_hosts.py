#!/usr/bin/env python3
"""Two hosts behind one nginx, as docs/serving.md lays it out: web/server.py in each of two
network namespaces of its own (a veth link to this machine, addresses of 198.18.0.0/15, the
range kept for network tests), each with its own seats, sessions and intake, and nginx on
this machine with an upstream of the two, `hash $remote_addr consistent`, so that a page
that comes back reaches the host its run is on. Pages are WebSocket clients at the protocol
level (tests/e2e/web_server_protocol.py's), each from an address of 127.0.0.0/8 of its own.

  both:     pages from one address after another until each host has one; the two type
            the courier road at once, each to its end, offered DARK.ZIP and told it was
            received
  intake:   each host's intake holds the one archive of its page; collected into one
            directory (as an administrator's copy from each host would), the intake tool
            lists the two and shows each as the typed application
  resume:   a page that goes mid-run and comes back through nginx from its address is told
            "resumed" by its run's host; its token taken straight to the other host is
            "gone" there: a run lives on one host alone

Needs root (ip netns), iproute2 and nginx; without them it skips (exit 77). The
namespaces and links are named with this process's pid and removed at the end, whatever
happened.

    python3 tests/e2e/serving_on_two_hosts.py PATH_TO_kavro-appgen
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.interpreter import DEBIAN_PYTHON, need  # noqa: E402

need(["websockets"], "python3-websockets is missing (make test installs it)")

import asyncio  # noqa: E402
import ipaddress  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402

from kit.checks import check, failures  # noqa: E402
from serving_behind_nginx import NGINX, Nginx, free_port, wait_port  # noqa: E402
from web_resume_protocol import first_told, resumed  # noqa: E402
from web_server_protocol import (APPGEN, COURIER, MACHINE, SERVER, TIMEOUT_S,  # noqa: E402
                                 Page, until)

PID = os.getpid()
SERVER_PORT = 8025
DOCUMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "serving.md")
INTAKE_TOOL = os.path.join(os.path.dirname(APPGEN), "kavro-appgen-intake")
FILED = re.compile(r"^DARK-\d{8}T\d{6}Z-[0-9A-F]{12}\.ZIP$")
# Each run of the test takes a /29 of its own: two /30 links, .1-.2 and .5-.6.
BLOCK = ipaddress.ip_address("198.18.0.0") + (PID % 16384) * 8


class Host:
    """A network namespace with a veth link to this machine, and web/server.py in it on
    the link's far address, trusting the near one (nginx's) as its proxy."""

    def __init__(self, name, index, work):
        self.name = name
        self.netns = f"kavro-{PID}-{name}"
        self.link = f"kv{PID}{name}"
        self.near = str(BLOCK + 4 * index + 1)
        self.far = str(BLOCK + 4 * index + 2)
        self.root = os.path.join(work, f"{name}-sessions")
        self.intake = os.path.join(work, f"{name}-intake")
        self.log_path = os.path.join(work, f"{name}.log")
        self.server = None
        self.made = []  # what to take down, last first

    def ip(self, *args, inside=False):
        prefix = ["ip", "netns", "exec", self.netns] if inside else []
        subprocess.run([*prefix, "ip", *args], check=True, capture_output=True)

    def start(self, nginx_port):
        self.ip("netns", "add", self.netns)
        self.made.append(("netns", self.netns))
        self.ip("link", "add", self.link, "type", "veth", "peer", "name", self.link + "n")
        self.made.append(("link", self.link))
        self.ip("link", "set", self.link + "n", "netns", self.netns)
        self.ip("address", "add", self.near + "/30", "dev", self.link)
        self.ip("link", "set", self.link, "up")
        self.ip("address", "add", self.far + "/30", "dev", self.link + "n", inside=True)
        self.ip("link", "set", self.link + "n", "up", inside=True)
        self.ip("link", "set", "lo", "up", inside=True)
        os.makedirs(self.root)
        os.makedirs(self.intake, mode=0o700)
        self.log = open(self.log_path, "w")
        # Beyond loopback, on a link of this machine's own: plain HTTP, nginx in front.
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, DEBIAN_PYTHON, "-B", SERVER,
             "--program", MACHINE, "--bind", self.far, "--port", str(SERVER_PORT),
             "--plain-http", "--trust-proxy", self.near, "--host", f"127.0.0.1:{nginx_port}",
             "--sessions-dir", self.root, "--intake", self.intake, "--resume-grace", "60",
             "--max-sessions", "16", "--max-sessions-per-client", "4"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.server.stdout.readline()
        check(f"http://{self.far}:{SERVER_PORT}/" in line,
              f"host {self.name}: the server did not start: {line!r}\n{self.read_log()}")

    def runs(self):
        return sorted(os.listdir(self.root)) if os.path.isdir(self.root) else []

    def read_log(self):
        with open(self.log_path) as f:
            return f.read()[-3000:]

    def stop(self):
        if self.server is not None:
            if self.server.poll() is None:
                self.server.terminate()
                try:
                    self.server.wait(30)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait()
            self.server.stdout.close()
            self.log.close()
        for kind, name in reversed(self.made):
            argv = ["ip", "link", "del", name] if kind == "link" else ["ip", "netns", "del", name]
            subprocess.run(argv, capture_output=True)


def upstream(hosts):
    """docs/serving.md's upstream block, its servers the hosts'."""
    with open(DOCUMENT) as f:
        block = re.search(r"```nginx\n(upstream kavro_hosts \{.*?\n\})\n```", f.read(), re.S)
    check(block is not None, "docs/serving.md has no upstream block")
    text = block.group(1) if block else "upstream kavro_hosts {\n}"
    text = re.sub(r"\n    server \S+;", "", text)
    servers = "".join(f"    server {h.far}:{SERVER_PORT};\n" for h in hosts)
    return text[:-1] + servers + "}"


def site(port, hosts):
    """The site as docs/serving.md gives it, on 127.0.0.1:port without TLS (the test's
    clients are on this machine)."""
    return f"""
map $http_upgrade $kavro_connection {{
    default upgrade;
    ''      close;
}}
{upstream(hosts)}
server {{
    listen 127.0.0.1:{port};
    location / {{
        proxy_pass http://kavro_hosts;
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $kavro_connection;
        proxy_set_header Host $http_host;
        proxy_set_header X-Forwarded-Host $http_host;
        proxy_set_header X-Forwarded-For $remote_addr;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_read_timeout 1h;
        proxy_send_timeout 1h;
        proxy_buffering off;
    }}
}}
"""


class Through:
    """A port as Page.open and resumed reach a server at: nginx's, or a host's own; no
    TLS."""

    def __init__(self, port):
        self.port, self.tls = port, None


async def page_on(hosts, nginx_port, source):
    """A page from source through nginx, and the host its run started on."""
    before = {h.name: set(h.runs()) for h in hosts}
    page = await Page.open(Through(nginx_port), source)
    await until(f"{source}'s run to start", lambda: page.session is not None
                and any(set(h.runs()) - before[h.name] for h in hosts), TIMEOUT_S)
    on = [h for h in hosts if set(h.runs()) - before[h.name]]
    return page, (on[0] if len(on) == 1 else None)


async def leave(page):
    """Ends the page's run at once (the page's Start again), where it is still open."""
    try:
        await page.ws.send(json.dumps({"type": "leave"}))
    except websockets.exceptions.ConnectionClosed:
        pass
    await page.close()


async def road(page, what):
    await asyncio.wait_for(page.type(COURIER), TIMEOUT_S)
    download = await page.told_of("download")
    check(download is not None and download["name"] == "DARK.ZIP",
          f"both: {what} was offered no archive: told {page.told}")
    check(any(m.get("type") == "received" for m in page.told),
          f"both: {what} was not told its application was received: {page.told}")


def intake_tool(intake, *args):
    return subprocess.run([INTAKE_TOOL, "--intake", intake, *args], capture_output=True,
                          text=True, timeout=60)


def check_intakes(hosts, work):
    collected = os.path.join(work, "collected")
    os.makedirs(collected, mode=0o700)
    for h in hosts:
        filed = [n for n in os.listdir(h.intake) if not n.startswith(".")]
        check(len(filed) == 1 and FILED.match(filed[0]),
              f"intake: host {h.name}'s intake holds {filed}")
        for name in filed:
            shutil.copy2(os.path.join(h.intake, name), collected)
    listed = intake_tool(collected, "list", "--csv")
    rows = [line for line in listed.stdout.splitlines()[1:] if line.strip()]
    check(listed.returncode == 0 and len(rows) == 2,
          f"intake: the collected intake lists {rows} ({listed.stderr.strip()})")
    for name in sorted(os.listdir(collected)):
        shown = intake_tool(collected, "show", name)
        check(shown.returncode == 0 and "Dark Star" in shown.stdout,
              f"intake: {name} does not show as the typed application: {shown.stderr.strip()}")


async def check_resume(hosts, nginx_port, source, home):
    page, on = await page_on(hosts, nginx_port, source)
    check(on is home, f"resume: a second page from {source} went to host "
          f"{on and on.name}, its first to {home.name}")
    await until("resume: the page's first frame", lambda: page.first is not None)
    token, attachment = page.session["token"], page.session["attachment"]
    await page.close()
    back = await resumed(Through(nginx_port), token, attachment, source=source)
    told = await first_told(back)
    check(told is not None and told.get("type") == "resumed",
          f"resume: the page back through nginx was told {told}")
    other = next(h for h in hosts if h is not home)
    # Straight to the other host's server (from nginx's address on its link, as a proxy
    # that does not keep a page's host would send it).
    stray = await resumed(Through(SERVER_PORT), token, attachment, address=other.far)
    told = await first_told(stray)
    check(told is not None and told.get("type") == "gone",
          f"resume: the other host told the token {told}")
    await stray.close()
    await leave(back)


async def scenario(work, hosts, nginx_port):
    # One page a host: addresses one after another, the pages that land where one is
    # already leaving at once.
    on_host = {}
    for last in range(2, 60):
        source = f"127.0.0.{last}"
        page, host = await page_on(hosts, nginx_port, source)
        if not check(host is not None, f"both: the page from {source} started no one run"):
            return
        if host.name in on_host:
            await leave(page)
            continue
        on_host[host.name] = (page, source, host)
        if len(on_host) == len(hosts):
            break
    if not check(len(on_host) == len(hosts), f"both: every page went to {list(on_host)}"):
        return
    await asyncio.gather(*(road(page, f"the page on host {name}")
                           for name, (page, _, _) in on_host.items()))
    for page, _, _ in on_host.values():
        await page.close()
    check_intakes(hosts, work)
    page, source, host = on_host["a"]
    await check_resume(hosts, nginx_port, source, host)


def main():
    missing = [what for what, there in (("root (ip netns)", os.geteuid() == 0),
                                        ("iproute2", shutil.which("ip")),
                                        ("nginx", os.access(NGINX, os.X_OK)))
               if not there]
    if missing:
        print(f"skipped: {', '.join(missing)} missing")
        return 77
    with tempfile.TemporaryDirectory(prefix="kavro-two-hosts-") as work:
        nginx_port = free_port()
        hosts = [Host("a", 0, work), Host("b", 1, work)]
        nginx = None
        try:
            for h in hosts:
                h.start(nginx_port)
            if not failures:
                nginx = Nginx(work, site(nginx_port, hosts))
                if check(wait_port(nginx_port), f"nginx did not start: {nginx.errors()}"):
                    asyncio.run(scenario(work, hosts, nginx_port))
        finally:
            if nginx is not None:
                nginx.stop()
            for h in hosts:
                h.stop()
        for h in hosts:
            check("Traceback" not in h.read_log(),
                  f"host {h.name}: a traceback in its log:\n{h.read_log()}")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("serving on two hosts: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The package's service booted as a Debian 12 machine boots it: `make package`, the
package installed into a Debian 12 root made by mmdebstrap (with systemd), the service
enabled, the root booted with systemd-nspawn (sharing this machine's network, on a port
of the test's own on 127.0.0.1), then:

  run:      a page's run through the service reaches the menu and ends with exit 0, and
            its directory is removed once the page is done; the session directory's name
            holds the boot (told by systemd, as ProcSubset= hides /proc/sys)
  sandbox:  the server runs as its own user under a seccomp filter with no new
            privileges, cannot write outside its state (the root's /usr is read-only to
            it), and its socket for nginx is 0660 of the group kavro-appgen-proxy; the
            page's run at the menu is in its box: a filter of its own, its limits
  log:      the journal holds the run and no traceback

Skips (exit 77) where it cannot be done here: not root, no systemd-nspawn or mmdebstrap
(make test installs them), or no Debian mirror to make the root from.

    python3 tests/e2e/service_in_nspawn.py PATH_TO_kavro-appgen
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.interpreter import need  # noqa: E402

need(["websockets"], "python3-websockets is missing (make test installs it)")

import asyncio  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import websockets  # noqa: E402

from kit import web_messages as wm  # noqa: E402
from kit.checks import check, failures  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
MENU_ITEM = "Apply As A Kavro Courier"
SERVER = b"/usr/share/kavro-appgen/web/server.py"
MACHINE = b"/usr/lib/kavro-appgen/kavro-web-machine"
# What the root needs beside the package: the init and what the package depends on and
# recommends for the page's server.
INCLUDE = "systemd,systemd-sysv,dbus,python3,python3-websockets,libarchive13"


def environment():
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR", "PREFIX")}
    env["PATH"] = env.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
                found += kids
                todo += kids
        except OSError:
            pass
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def make_root(scratch, deb):
    """The Debian 12 root with the package installed and its service enabled; None when
    no mirror could be reached (said why)."""
    root = os.path.join(scratch, "root")
    made = subprocess.run(
        ["mmdebstrap", "--variant=apt", f"--include={INCLUDE}",
         f"--customize-hook=copy-in {deb} /tmp",
         f"--customize-hook=chroot \"$1\" dpkg -i /tmp/{os.path.basename(deb)}",
         "--customize-hook=chroot \"$1\" systemctl enable kavro-appgen-web",
         "bookworm", root], capture_output=True, text=True, timeout=600, env=environment())
    if made.returncode != 0:
        print(f"mmdebstrap: {made.stderr[-1500:]}")
        if re.search(r"Temporary failure resolving|Could not resolve|Failed to fetch|"
                     r"Unable to connect", made.stderr):
            return None
        check(False, f"mmdebstrap failed ({made.returncode})")
        return None
    return root


async def page_run(port, at_menu=lambda: None):
    """A page's run through the service: the menu (where at_menu is called), Escape, the
    end; then the page says it is done. What the page was told, and whether it saw the
    menu."""
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/session", max_size=None,
                                  open_timeout=30)
    screen, told = wm.Screen(), []

    async def read():
        async for message in ws:
            if isinstance(message, str):
                told.append(json.loads(message))
                continue
            for m in wm.Decoder().feed(message):
                if isinstance(m, wm.Frame):
                    screen.apply(m)
    reader = asyncio.ensure_future(read())
    menu = False
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not menu:
            menu = any(MENU_ITEM in line for line in screen.text_lines())
            await asyncio.sleep(0.2)
        if menu:
            at_menu()
        await ws.send(bytes(wm.KEY_PAIRS["esc"]))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(m.get("type") == "ended" for m in told):
            await asyncio.sleep(0.2)
        await ws.send(json.dumps({"type": "leave"}))
        await asyncio.sleep(0.5)
    finally:
        await ws.close()
        reader.cancel()
    return menu, told


def booted(root, port, log_path):
    """The root booted with systemd-nspawn as a machine of this test's own."""
    with open(os.path.join(root, "etc", "default", "kavro-appgen-web")) as f:
        settings = f.read()
    with open(os.path.join(root, "etc", "default", "kavro-appgen-web"), "w") as f:
        f.write(re.sub(r"(?m)^KAVRO_WEB_PORT=.*$", f"KAVRO_WEB_PORT={port}", settings))
    log = open(log_path, "w")
    return subprocess.Popen(["systemd-nspawn", "--keep-unit", "--register=no", "-b",
                             "-D", root, f"--machine=kavro-e2e-{os.getpid()}"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)


def check_service(machine, root, port):
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not listening(port):
        if machine.poll() is not None:
            break
        time.sleep(0.5)
    if not check(listening(port), f"the service did not listen on {port} within 90 s"):
        return
    boxes = []

    def run_box():
        # The run as the booted service started it: in its box (its own system call
        # filter, no new privileges, the limits the spawner puts on it).
        runs = [pid for pid in descendants(machine.pid)
                if cmdline(pid).startswith(MACHINE) and b"--spawner" not in cmdline(pid)]
        for pid in runs:
            try:
                with open(f"/proc/{pid}/limits") as f:
                    limits = f.read()
                boxes.append((status_fields(pid), limits))
            except OSError:
                pass
    menu, told = asyncio.run(page_run(port, run_box))
    check(menu, "run: the page's run did not reach the menu")
    check({"type": "ended", "how": "exit 0"} in told, f"run: the page was told {told}")
    sessions = os.path.join(root, "var", "lib", "kavro-appgen", "sessions")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and os.listdir(sessions):
        time.sleep(0.2)
    check(not os.listdir(sessions), f"run: left in sessions/: {os.listdir(sessions)}")
    if check(len(boxes) == 1, f"sandbox: runs found at the menu: {len(boxes)}"):
        fields, limits = boxes[0]
        check(fields.get("Seccomp") == "2" and fields.get("NoNewPrivs") == "1" and
              re.search(r"Max file size\s+16777216\s", limits) and
              re.search(r"Max open files\s+64\s", limits),
              f"sandbox: the run's Seccomp {fields.get('Seccomp')}, NoNewPrivs "
              f"{fields.get('NoNewPrivs')}, limits {limits!r}")

    inside = descendants(machine.pid)
    servers = [pid for pid in inside if SERVER in cmdline(pid)]
    if not check(len(servers) == 1, f"sandbox: servers found {servers}"):
        return
    server = servers[0]
    fields = status_fields(server)
    check(fields.get("Seccomp") == "2" and fields.get("NoNewPrivs") == "1",
          f"sandbox: the server's Seccomp {fields.get('Seccomp')}, NoNewPrivs "
          f"{fields.get('NoNewPrivs')}")
    check(fields.get("Uid", "0").split()[0] != "0", f"sandbox: the server's Uid {fields.get('Uid')}")
    # In the server's own view of the files: /usr is read-only, the socket is nginx's
    # group's.
    probe = subprocess.run(["nsenter", "-t", str(server), "-m", "--", "touch",
                            "/usr/kavro-sandbox-probe"], capture_output=True, text=True)
    check(probe.returncode != 0 and "Read-only" in probe.stderr,
          f"sandbox: a write to /usr in the service's view gave {probe.returncode} "
          f"{probe.stderr.strip()!r}")
    sock = subprocess.run(["nsenter", "-t", str(server), "-m", "--", "stat", "-c", "%a %G",
                           "/run/kavro-appgen/web.sock"], capture_output=True, text=True)
    check(sock.stdout.strip() == "660 kavro-appgen-proxy",
          f"sandbox: the socket is {sock.stdout.strip()!r} {sock.stderr.strip()!r}")
    init = next((pid for pid in inside if cmdline(pid).startswith(b"/usr/lib/systemd/systemd")
                 or cmdline(pid).startswith(b"/lib/systemd/systemd\0")), None)
    journal = subprocess.run(["nsenter", "-t", str(init), "-a", "--", "journalctl", "-u",
                              "kavro-appgen-web", "--no-pager"],
                             capture_output=True, text=True) if init else None
    text = journal.stdout if journal else ""
    check("program ended, exit 0" in text and "Traceback" not in text,
          f"log: the journal says {text[-1500:]!r}")
    m = re.search(r"kavro-web-([0-9a-f]{8}|unknown)-", text)
    check(m is not None and m.group(1) != "unknown",
          f"run: the session directory's name holds no boot: {m and m.group(0)}")


def main():
    missing = [tool for tool in ("systemd-nspawn", "mmdebstrap", "nsenter")
               if shutil.which(tool) is None]
    if os.geteuid() != 0 or missing:
        print(f"skipped: {'not root' if os.geteuid() else ', '.join(missing) + ' missing'}")
        return 77
    scratch = tempfile.mkdtemp(prefix="kavro-nspawn-", dir="/var/tmp")
    mounted = False
    machine = None
    try:
        tree = os.path.join(scratch, "tree")
        made = subprocess.run(["make", "-C", SOURCE, "--no-print-directory", "package",
                               f"BUILD_DIR={tree}"], capture_output=True, text=True,
                              env=environment())
        if not check(made.returncode == 0, f"make package: {made.stderr[-1000:]}"):
            return 1
        deb = next(os.path.join(tree, n) for n in os.listdir(tree) if n.endswith(".deb"))
        root = make_root(scratch, deb)
        if root is None:
            if failures:
                return 1
            print("skipped: no Debian mirror reached to make the root")
            return 77
        # nspawn keeps its state in /run/systemd/nspawn; where /run is no tmpfs, one there.
        nspawn_state = "/run/systemd/nspawn"
        os.makedirs(nspawn_state, exist_ok=True)
        if subprocess.run(["findmnt", "-n", "--target", "/run", "-o", "FSTYPE"],
                          capture_output=True, text=True).stdout.strip() != "tmpfs" and \
                subprocess.run(["mountpoint", "-q", nspawn_state]).returncode != 0:
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", nspawn_state], check=True)
            mounted = True
        port = free_port()
        machine = booted(root, port, os.path.join(scratch, "boot.log"))
        check_service(machine, root, port)
    finally:
        if machine is not None:
            machine.send_signal(signal.SIGTERM)  # the machine powers off
            try:
                machine.wait(60)
            except subprocess.TimeoutExpired:
                machine.kill()
                machine.wait()
            if failures:
                with open(os.path.join(scratch, "boot.log"), errors="replace") as f:
                    print(f.read()[-3000:])
        if mounted:
            subprocess.run(["umount", "/run/systemd/nspawn"])
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("service in nspawn: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The page as an applicant meets it on a phone and an ordinary network, in headless
Chromium (Selenium and chromium-driver): web/server.py running kavro-web-machine.

  reload:     on a phone (390x844 at 3x, touch), the handle typed through the system
              keyboard as a composing keyboard does (the word built, then committed),
              the next answer too; a reload asks first (the run is past the menu), then
              comes back to the run: the answers on screen, and the rest typed; the
              archive filed in the intake holds each answer once; at the end nothing
              scrolls and Tab goes from the screen to the download link
  back:       Back after leaving the page for another comes back to the run
  relay:      through a relay that is dropped, then refuses connections for a while:
              "Connection lost: trying again..." within 10 s, the keys typed meanwhile
              kept, the run back when the relay is, the keys on screen
  blackhole:  the server in a network namespace of its own, the route to it blackholed
              both ways: the page says the connection is lost within 10 s, and when the
              route is back (after 15 s) the run is back
  one page:   the run's token brought by a second page (in a tab of its own) is refused
              in words, and the first page's run goes on; no second run is started
  keys:       the browser's shortcuts are not taken from it (not cancelled, not sent),
              the program's keys still are
  mirror:     the screen's text for screen readers: the menu's items, the unselected
              check marks blank, in a polite live region; the screen has the focus at
              the start, the typing field no Tab stop; /favicon.ico is an icon
  idle:       --idle-timeout 9: the countdown shows before the run is ended, a key hides it
  seat:       --max-seat-time 9: the seat's countdown shows, a key does not hide it, and the
             page says why the run ended
  sideways:   at 844x390 the Escape road's end: the screen at least 90% of the height,
              nothing scrolls

Skips (exit 77) only when there is no Chromium; make test installs it.

    python3 tests/e2e/web_page_resume.py PATH_TO_kavro-appgen [SCENARIO ...]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.interpreter import need  # noqa: E402

need(["websockets", "selenium", "PIL"],
     "python3-websockets, python3-selenium or python3-pil is missing (make test installs "
     "them)")

import asyncio  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import urllib.request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kit import page as pages  # noqa: E402
from kit import roads  # noqa: E402
from kit.page import (CTRL, SHIFT, Browser, Failed, WebServer, session_dirs,  # noqa: E402
                      shows, wait_for)

from kit.checks import check, scenarios_in_work  # noqa: E402
PASSWORD = roads.PASSWORD
_, _, ANSWERS, BASE, _, _ = roads.KINDS[0]
LOST = "Connection lost: trying again..."
STATUS = "document.getElementById('status').textContent"
SCROLLS = ("document.documentElement.scrollHeight > innerHeight || "
           "document.documentElement.scrollWidth > innerWidth")


async def status_has(page, text):
    return text in await page.evaluate(STATUS)


async def said(page, text, what, timeout=pages.TIMEOUT_S):
    """Waits until the page's status line holds text; the seconds it took."""
    started = time.monotonic()
    await wait_for(what, lambda: status_has(page, text), timeout)
    return time.monotonic() - started


async def to_the_form(page, touch=False):
    await shows(page, pages.MENU_ITEM, "the menu")
    if touch:
        await page.click("#keys button[data-key='Enter']")
    else:
        await page.press("Enter")
    await shows(page, "Would You Like Any Info", "the question")
    await page.type("n")
    await shows(page, "Handle :    [....", "the first field")


async def compose(page, word):
    """The word built letter by letter in the system keyboard's composition, then
    committed, as a phone's keyboard does."""
    def work():
        for end in range(1, len(word) + 1):
            page.driver.execute_cdp_cmd("Input.imeSetComposition", {
                "text": word[:end], "selectionStart": end, "selectionEnd": end})
        page.driver.execute_cdp_cmd("Input.insertText", {"text": word})
    await page.call(work)


async def insert(page, text):
    await page.call(lambda: page.driver.execute_cdp_cmd("Input.insertText", {"text": text}))


# Whether leaving the page now would ask first: its beforeunload handler's answer.
LEAVING = ("(() => { const e = new Event('beforeunload', {cancelable: true}); "
           "window.dispatchEvent(e); return e.defaultPrevented; })()")


async def reload_accepting(page, going="location.reload()"):
    """A reload (or another way of leaving), leaving the page when the browser asks."""
    def work():
        page.driver.execute_script(f"setTimeout(() => {going}, 0)")
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                page.driver.switch_to.alert.accept()
                return
            except Exception:  # noqa: BLE001 - no dialog (yet, or at all)
                time.sleep(0.05)
    await page.call(work)


def archive_lines(intake):
    names = [n for n in os.listdir(intake) if n.upper().endswith(".ZIP")]
    if len(names) != 1:
        return names, []
    got = subprocess.run(["unzip", "-p", "-P", PASSWORD, os.path.join(intake, names[0])],
                         capture_output=True)
    return names, got.stdout.split(b"\r\n")


async def reload(work):
    intake = os.path.join(work, "intake")
    os.makedirs(intake)
    server = serve(work, "reload", "--resume-grace", "60", "--intake", intake)
    try:
        async with Browser() as browser:
            page = await browser.new_page(server.url, 390, 844, scale=3, touch=True)
            await shows(page, pages.MENU_ITEM, "reload: the menu")
            check(not await page.evaluate(LEAVING), "reload: leaving at the menu would ask")
            await to_the_form(page, touch=True)
            await page.click("#keyboard")
            await compose(page, "Dark")
            await insert(page, " Star")
            await page.click("#keys button[data-key='Enter']")
            await insert(page, ANSWERS[1])
            await page.click("#keys button[data-key='Enter']")
            await shows(page, ANSWERS[1], "reload: the second answer on screen")
            runs = session_dirs(server_root(server))
            check(await page.evaluate(LEAVING), "reload: leaving a page past the menu would not "
                  "ask first")
            await reload_accepting(page)
            await wait_for("reload: the run back", lambda: page.evaluate(
                "document.body.dataset.connection === 'resumed'"))
            for text in ("Dark Star", ANSWERS[1]):
                await shows(page, text, f"reload: {text!r} on screen after the reload")
            check(session_dirs(server_root(server)) == runs,
                  f"reload: the runs were {runs}, now {session_dirs(server_root(server))}")
            for answer in ANSWERS[2:]:
                await page.type(answer)
                await page.press("Enter")
            await shows(page, f"Your Application: {BASE}.ZIP", "reload: the completion screen")
            await page.press("Space")
            ended = await wait_for("reload: the end", lambda: page.evaluate(
                "document.body.dataset.ended"))
            check(ended == "exit 0", f"reload: the run ended with {ended}")
            await wait_for("reload: the archive offered", lambda: page.evaluate(
                "!document.getElementById('offer').hidden"))
            check(not await page.evaluate(SCROLLS), "reload: the page scrolls at the end")
            await page.evaluate("document.getElementById('screen').focus()")
            await page.press("Tab")
            focused = await page.evaluate("document.activeElement.id")
            check(focused == "download", f"reload: Tab from the screen went to {focused!r}")
        names, lines = archive_lines(intake)
        check(len(names) == 1, f"reload: the intake holds {names}")
        check(b"Handle ..................: Dark Star" in lines,
              f"reload: the handle as filed: {[l for l in lines if b'Handle' in l]}")
        for answer in filter(None, ANSWERS):
            check(sum(line.endswith(b": " + answer.encode()) for line in lines) == 1,
                  f"reload: {answer!r} is not in the archive once")
    finally:
        server.stop()


async def back(work):
    server = serve(work, "back", "--resume-grace", "60")
    try:
        async with Browser() as browser:
            page = await browser.new_page(server.url)
            await to_the_form(page)
            await page.type("Dark")
            await shows(page, "[Dark", "back: the typed word")
            elsewhere = server.url + "nothing-here"
            await reload_accepting(page, f"location.assign({elsewhere!r})")
            await wait_for("back: another page", lambda: page.evaluate(
                f"location.href === {elsewhere!r}"))
            await page.call(page.driver.back)
            await wait_for("back: the run back", lambda: page.evaluate(
                "document.body.dataset.connection === 'resumed'"), 30)
            await shows(page, "[Dark", "back: the typed word after Back")
            await page.type(" Star")
            await shows(page, "[Dark Star", "back: typing goes on")
            check(len(session_dirs(server_root(server))) == 1,
                  f"back: runs {session_dirs(server_root(server))}")
    finally:
        server.stop()


def serve(work, name, *options):
    """web/server.py with a sessions directory and a log of this scenario's own."""
    root = os.path.join(work, f"{name}-sessions")
    os.makedirs(root)
    return WebServer(root, os.path.join(work, f"{name}.log"), *options)


def server_root(server):
    return server.process.args[server.process.args.index("--sessions-dir") + 1]


class Relay:
    """A TCP relay in front of the server: each connection copied both ways; drop()
    closes them all, and refuse() stops taking new ones until allow()."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.links = set()
        self.listener = None
        self.port = None

    async def allow(self):
        self.listener = await asyncio.start_server(self.link, "127.0.0.1", self.port or 0)
        self.port = self.listener.sockets[0].getsockname()[1]

    async def refuse(self):
        self.listener.close()
        await self.listener.wait_closed()

    def drop(self):
        for writer in list(self.links):
            writer.transport.abort()

    async def link(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.transport.abort()
            return
        self.links.update({writer, up_writer})

        async def pipe(source, sink):
            try:
                while data := await source.read(65536):
                    sink.write(data)
                    await sink.drain()
            except (OSError, ConnectionError):
                pass
            finally:
                sink.transport.abort()
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        self.links.difference_update({writer, up_writer})


async def relay(work):
    through = Relay(None)
    await through.allow()
    # The page is reached by the relay's port: the server answers to that name too.
    server = serve(work, "relay", "--resume-grace", "60", "--host", f"127.0.0.1:{through.port}")
    through.target_port = server.port
    try:
        async with Browser() as browser:
            page = await browser.new_page(f"http://127.0.0.1:{through.port}/")
            await to_the_form(page)
            await page.type("Dark")
            await shows(page, "[Dark", "relay: the typed word")
            await through.refuse()
            through.drop()
            took = await said(page, LOST, "relay: the lost connection said", 10)
            check(took < 10, f"relay: the loss was said after {took:.1f} s")
            await page.type(" Star")
            await asyncio.sleep(3)
            await through.allow()
            await wait_for("relay: the run back", lambda: page.evaluate(
                "document.body.dataset.connection === 'resumed'"), 30)
            await shows(page, "[Dark Star", "relay: the keys typed while lost, on screen")
            check(len(session_dirs(server_root(server))) == 1,
                  f"relay: runs {session_dirs(server_root(server))}")
    finally:
        through.drop()
        server.stop()


def ip(*arguments, namespace=None):
    command = ["ip", *arguments] if namespace is None else \
        ["ip", "netns", "exec", namespace, "ip", *arguments]
    return subprocess.run(command, capture_output=True, text=True)


async def blackhole(work):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        check(False, "blackhole: network namespaces need root and iproute2 (make test runs "
                     "as root and installs it)")
        return
    tag = os.getpid() % 100000
    namespace, host_end, far_end = f"kavro{tag}", f"kvh{tag}", f"kvn{tag}"
    subnet = f"10.231.{tag % 250}"
    near, far = f"{subnet}.1", f"{subnet}.2"
    server = None
    try:
        for command in (["netns", "add", namespace],
                        ["link", "add", host_end, "type", "veth", "peer", "name", far_end],
                        ["link", "set", far_end, "netns", namespace],
                        ["addr", "add", f"{near}/30", "dev", host_end],
                        ["link", "set", host_end, "up"]):
            made = ip(*command)
            if not check(made.returncode == 0, f"blackhole: ip {command}: {made.stderr}"):
                return
        for command in (["addr", "add", f"{far}/30", "dev", far_end],
                        ["link", "set", far_end, "up"], ["link", "set", "lo", "up"]):
            made = ip(*command, namespace=namespace)
            if not check(made.returncode == 0, f"blackhole: ip {command}: {made.stderr}"):
                return
        sessions = os.path.join(work, "blackhole-sessions")
        os.makedirs(sessions)
        log = open(os.path.join(work, "blackhole.log"), "w")
        server = subprocess.Popen(
            ["ip", "netns", "exec", namespace, sys.executable, "-B",
             os.path.join(pages.WEB, "server.py"), "--program", pages.MACHINE, "--bind", far,
             "--plain-http", "--port", "0", "--host", far, "--sessions-dir", sessions,
             "--resume-grace", "60"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True)
        m = re.search(r"(http://\S+/)", server.stdout.readline())
        if not check(m is not None, "blackhole: the server did not start"):
            return
        async with Browser() as browser:
            page = await browser.new_page(m.group(1))
            await to_the_form(page)
            await page.type("Dark")
            await shows(page, "[Dark", "blackhole: the typed word")
            ip("route", "add", "blackhole", f"{far}/32")
            ip("route", "add", "blackhole", f"{near}/32", namespace=namespace)
            cut = time.monotonic()
            took = await said(page, LOST, "blackhole: the lost connection said", 12)
            check(took < 10, f"blackhole: the loss was said after {took:.1f} s")
            await asyncio.sleep(max(0, 15 - (time.monotonic() - cut)))
            ip("route", "del", "blackhole", f"{far}/32")
            ip("route", "del", "blackhole", f"{near}/32", namespace=namespace)
            await wait_for("blackhole: the run back", lambda: page.evaluate(
                "document.body.dataset.connection === 'resumed'"), 40)
            await page.type(" Star")
            await shows(page, "[Dark Star", "blackhole: typing after the run came back")
            check(len(session_dirs(sessions)) == 1, f"blackhole: runs {session_dirs(sessions)}")
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        ip("netns", "del", namespace)
        ip("link", "del", host_end)


async def one_page(work):
    server = serve(work, "one", "--resume-grace", "60")
    try:
        async with Browser() as browser:
            first = await browser.new_page(server.url)
            await shows(first, pages.MENU_ITEM, "one page: the menu")
            token = await first.evaluate("sessionStorage.getItem('kavro-run')")
            # A page of the same site with the first page's token in its tab's storage.
            second = await browser.new_page(server.url + "nothing-here")
            await second.evaluate(f"(sessionStorage.setItem('kavro-run', {token!r}), true)")
            await second.call(lambda: second.driver.get(server.url))
            await wait_for("one page: the second page refused", lambda: second.evaluate(
                "document.body.dataset.connection === 'taken'"), 20)
            words = await second.evaluate(STATUS)
            check("open in another page" in words, f"one page: the refusal says {words!r}")
            check(len(session_dirs(server_root(server))) == 1,
                  f"one page: runs {session_dirs(server_root(server))}")
            # The menu's mark moves: a frame with cells comes after the key.
            before = await first.evaluate("kavro.arrivals.length")
            await first.press("ArrowDown")
            await wait_for("one page: the first run goes on", lambda: first.evaluate(
                f"kavro.arrivals.slice({before}).some(a => a[2] & 2)"))
    finally:
        server.stop()


# Keys the browser keeps, and keys the program gets: as key events the page's handler is
# given (key, code, modifiers), and the pair the program gets or None.
KEYS = [
    ("F5", "F5", 0, None), ("r", "KeyR", CTRL, None), ("F11", "F11", 0, None),
    ("F12", "F12", 0, None), ("I", "KeyI", CTRL | SHIFT, None), ("J", "KeyJ", CTRL | SHIFT, None),
    ("=", "Equal", CTRL, None), ("+", "Equal", CTRL | SHIFT, None), ("-", "Minus", CTRL, None),
    ("0", "Digit0", CTRL, None), ("Tab", "Tab", CTRL, None), ("w", "KeyW", CTRL, None),
    ("t", "KeyT", CTRL, None), ("n", "KeyN", CTRL, None), ("l", "KeyL", CTRL, None),
    ("a", "KeyA", CTRL, [1, 0x1E]), ("F1", "F1", 0, [0, 0x3B]), ("Tab", "Tab", 0, [9, 0x0F]),
    ("i", "KeyI", CTRL, [9, 0x17]), ("F10", "F10", 0, [0, 0x44]),
    ("Cancel", "Pause", CTRL, [0, 0]),
]
DISPATCH = """(() => {{
  const before = kavro.keys.length;
  const e = new KeyboardEvent('keydown', {{key: {key!r}, code: {code!r}, ctrlKey: {ctrl},
    shiftKey: {shift}, bubbles: true, cancelable: true}});
  document.getElementById('screen').dispatchEvent(e);
  return [e.defaultPrevented, kavro.keys.slice(before)];
}})()"""


async def keys(work):
    server = serve(work, "keys")
    try:
        async with Browser() as browser:
            page = await browser.new_page(server.url)
            await wait_for("keys: a run", lambda: page.evaluate("kavro.frame >= 0"))
            await wait_for("keys: shown", lambda: page.evaluate("kavro.connection().shown"))
            for key, code, modifiers, pair in KEYS:
                # Ctrl-Break last: it ends the run.
                script = DISPATCH.format(key=key, code=code,
                                         ctrl="true" if modifiers & CTRL else "false",
                                         shift="true" if modifiers & SHIFT else "false")
                prevented, sent = await page.evaluate(script)
                name = ("Ctrl-" if modifiers & CTRL else "") + ("Shift-" if modifiers & SHIFT
                                                                 else "") + key
                if pair is None:
                    check(not prevented and sent == [],
                          f"keys: {name} was taken from the browser (sent {sent})")
                else:
                    check(prevented and sent == [pair],
                          f"keys: {name} sent {sent}, wanted {pair}")
            ended = await wait_for("keys: Ctrl-Break's end", lambda: page.evaluate(
                "document.body.dataset.ended"))
            check(ended == "exit 255", f"keys: Ctrl-Break ended the run with {ended}")
    finally:
        server.stop()


async def mirror(work):
    server = serve(work, "mirror")
    try:
        icon = urllib.request.urlopen(server.url + "favicon.ico", timeout=10)
        check(icon.status == 200 and icon.headers["Content-Type"] == "image/x-icon" and
              icon.read(4) == b"\x00\x00\x01\x00", "mirror: /favicon.ico is no icon")
        async with Browser() as browser:
            page = await browser.new_page(server.url)
            focus = await page.evaluate("[document.activeElement.id, document.getElementById("
                                        "'typing').tabIndex, document.getElementById("
                                        "'screen').tabIndex]")
            check(focus == ["screen", -1, 0], f"mirror: the focus at the start: {focus}")
            await shows(page, pages.MENU_ITEM, "mirror: the menu")
            # Once the menu has faded in (the check mark is the last to show).
            text = await wait_for("mirror: the menu's text", lambda: page.evaluate(
                "(() => { const m = document.getElementById('mirror'); return "
                "m.textContent.includes('[\u221a] Apply As A Kavro Courier') && "
                "[m.getAttribute('aria-live'), m.children.length, "
                "Array.from(m.children, c => c.textContent)]; })()"), 20)
            live, rows, lines = text
            check(live == "polite" and rows == 25, f"mirror: {rows} rows, aria-live {live!r}")
            for line in ("[\u221a] Apply As A Kavro Courier", "[ ] Apply As A Kavro Member Board",
                         "[ ] Group Application For Kavro"):
                check(line in lines, f"mirror: no row {line!r} in {lines}")
            hidden = await page.evaluate("(() => { const r = document.getElementById('mirror')"
                                         ".getBoundingClientRect(); return r.width <= 1 && "
                                         "r.height <= 1; })()")
            check(hidden, "mirror: the text mirror is visible")
    finally:
        server.stop()


async def idle(work):
    server = serve(work, "idle", "--idle-timeout", "9")
    try:
        async with Browser() as browser:
            page = await browser.new_page(server.url)
            await wait_for("idle: the countdown", lambda: page.evaluate(
                "!document.getElementById('idle-warning').hidden"), 20)
            words = await page.evaluate("document.getElementById('idle-warning').textContent")
            check("ends in" in words and "Press any key" in words,
                  f"idle: the countdown says {words!r}")
            check(await page.evaluate("document.body.dataset.idle") is None,
                  "idle: the run ended before its countdown")
            await page.press("ArrowDown")
            await wait_for("idle: the countdown gone after a key", lambda: page.evaluate(
                "document.getElementById('idle-warning').hidden"), 5)
            await wait_for("idle: the countdown again", lambda: page.evaluate(
                "!document.getElementById('idle-warning').hidden"), 20)
            after = await wait_for("idle: the run ended", lambda: page.evaluate(
                "document.body.dataset.idle"), 20)
            check(after == "9", f"idle: ended after {after}")
    finally:
        server.stop()


async def seat(work):
    server = serve(work, "seat", "--max-seat-time", "9", "--idle-timeout", "120")
    try:
        async with Browser() as browser:
            page = await browser.new_page(server.url)
            await wait_for("seat: the countdown", lambda: page.evaluate(
                "!document.getElementById('idle-warning').hidden"), 20)
            words = await page.evaluate("document.getElementById('idle-warning').textContent")
            check("A run may hold its seat for 9 seconds" in words and "ends in" in words,
                  f"seat: the countdown says {words!r}")
            # Keys do not buy more time.
            await page.press("ArrowDown")
            await asyncio.sleep(1)
            check(not await page.evaluate("document.getElementById('idle-warning').hidden"),
                  "seat: a key hid the seat's countdown")
            after = await wait_for("seat: the run ended", lambda: page.evaluate(
                "document.body.dataset.idle"), 20)
            said = await page.evaluate("document.getElementById('status').textContent")
            check(after == "9" and "held its seat for 9 seconds" in said,
                  f"seat: ended after {after}, saying {said!r}")
    finally:
        server.stop()


async def sideways(work):
    server = serve(work, "side")
    try:
        async with Browser() as browser:
            page = await browser.new_page(server.url, 844, 390, scale=3, touch=True)
            await shows(page, pages.MENU_ITEM, "sideways: the menu")
            await page.click("#keys button[data-key='Escape']")
            await wait_for("sideways: the end", lambda: page.evaluate(
                "document.body.dataset.ended"))
            await asyncio.sleep(0.5)
            height = await page.evaluate(
                "document.getElementById('screen').getBoundingClientRect().height")
            check(height >= 0.9 * 390, f"sideways: the screen is {height} px high of 390")
            check(not await page.evaluate(SCROLLS), "sideways: the page scrolls at the end")
            await page.screenshot(os.path.join(work, "sideways-end.png"))
    finally:
        server.stop()


SCENARIOS = {"reload": reload, "back": back, "relay": relay, "blackhole": blackhole, "one-page": one_page,
             "keys": keys, "mirror": mirror, "idle": idle, "seat": seat,
             "sideways": sideways}


async def scenario(work, only):
    async def guarded(run):
        try:
            await run(work)
        except Failed:
            pass
    await asyncio.gather(*[guarded(run) for name, run in SCENARIOS.items()
                           if not only or name in only])


def main():
    if not all(pages.chromium.find()):
        print("SKIP: no Chromium with chromium-driver (make test installs them)")
        return 77
    return scenarios_in_work("kavro-web-resume-page-", scenario, 360)


if __name__ == "__main__":
    sys.exit(main())

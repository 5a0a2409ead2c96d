"""The browser page driven in headless Chromium (Debian's chromium, chromium-driver and
python3-selenium): a page in a browser of its own with keys typed as key events through
the DevTools protocol, the page's server, and the courier road typed through a page."""
import asyncio
import base64
import io
import os
import re
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
WEB = os.path.join(ROOT, "web")
sys.path.insert(0, WEB)
import chromium  # noqa: E402
from kit import tmux as e2e  # noqa: E402
from kit.roads import KINDS, PASSWORD  # noqa: E402
from kit.sessions import programs_in, session_dirs  # noqa: E402,F401

check = e2e.check
MENU_ITEM = e2e.MENU_ITEM
TIMEOUT_S = 60  # generous: a sanitizer build on a busy machine
BUILD = os.path.dirname(e2e.BINARY)
MACHINE = os.path.join(BUILD, "kavro-web-machine")
_, _, COURIER_ANSWERS, COURIER_BASE, COURIER_LINES, COURIER_HOLDS = KINDS[0]

# platform/machine/frame_clock.h: frame k starts at k * 202050000000 / 14161 ns.
FRAME_NS = (202050000000, 14161)
FRAME_MS = FRAME_NS[0] / FRAME_NS[1] / 1e6

# The page's screen as text (the hook's rows of its text memory).
SCREEN_TEXT = "(window.kavro ? kavro.rows().join('\\n') : '')"
CANVAS_PNG = "document.getElementById('screen').toDataURL('image/png')"


class Failed(Exception):
    pass


# ---- Headless Chromium, a browser for each page, driven from asyncio ----

# Key events as the DevTools protocol takes them: key, code, Windows key code, text.
NAMED_KEYS = {
    "Enter": ("Enter", "Enter", 13, "\r"), "Escape": ("Escape", "Escape", 27, ""),
    "Backspace": ("Backspace", "Backspace", 8, ""), "Tab": ("Tab", "Tab", 9, ""),
    "Space": (" ", "Space", 32, " "), "ArrowUp": ("ArrowUp", "ArrowUp", 38, ""),
    "ArrowDown": ("ArrowDown", "ArrowDown", 40, ""),
    "ArrowLeft": ("ArrowLeft", "ArrowLeft", 37, ""),
    "ArrowRight": ("ArrowRight", "ArrowRight", 39, ""), "Home": ("Home", "Home", 36, ""),
    "End": ("End", "End", 35, ""), "PageUp": ("PageUp", "PageUp", 33, ""),
    "PageDown": ("PageDown", "PageDown", 34, ""), "Insert": ("Insert", "Insert", 45, ""),
    "Delete": ("Delete", "Delete", 46, ""),
    **{f"F{n}": (f"F{n}", f"F{n}", 111 + n, "") for n in range(1, 13)},
}
US_CODES = {**{c: f"Key{c.upper()}" for c in "abcdefghijklmnopqrstuvwxyz"},
            **{c.upper(): f"Key{c.upper()}" for c in "abcdefghijklmnopqrstuvwxyz"},
            **{d: f"Digit{d}" for d in "0123456789"}, " ": "Space", "(": "Digit9",
            ")": "Digit0", "-": "Minus", ",": "Comma", ".": "Period", "/": "Slash"}
SHIFT, CTRL, ALT = 8, 2, 1


def key_event(key, code, vk, text, modifiers=0):
    base = {"key": key, "code": code, "windowsVirtualKeyCode": vk, "modifiers": modifiers}
    down = dict(base, type="keyDown", text=text) if text else dict(base, type="rawKeyDown")
    return down, dict(base, type="keyUp")


def char_event(c, modifiers=0):
    code = US_CODES.get(c, "")
    vk = ord(c.upper()) if c.isascii() and c.isalnum() else 0
    if c.isupper():
        modifiers |= SHIFT
    return key_event(c, code, vk, "" if modifiers & CTRL else c, modifiers)


class Page:
    """One page in a headless Chromium of its own; the calls run in a thread."""

    def __init__(self, driver, downloads):
        self.driver = driver
        self.downloads = downloads
        self.lock = threading.Lock()

    def _run(self, work):
        with self.lock:
            return work()

    async def call(self, work):
        return await asyncio.to_thread(self._run, work)

    async def evaluate(self, expression):
        return await self.call(lambda: self.driver.execute_script(f"return ({expression});"))

    async def send_events(self, events):
        def work():
            for event in events:
                self.driver.execute_cdp_cmd("Input.dispatchKeyEvent", event)
        await self.call(work)

    async def press(self, name, modifiers=0):
        await self.send_events(key_event(*NAMED_KEYS[name], modifiers=modifiers))

    async def type(self, text):
        await self.send_events([e for c in text for e in char_event(c)])

    async def click(self, selector):
        from selenium.webdriver.common.by import By
        await self.call(lambda: self.driver.find_element(By.CSS_SELECTOR, selector).click())

    async def screenshot(self, path):
        await self.call(lambda: self.driver.save_screenshot(path))

    async def canvas(self):
        url = await self.evaluate(CANVAS_PNG)
        return Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))).convert("RGB")

    async def reload(self):
        await self.call(self.driver.refresh)

    async def close(self):
        await self.call(self.driver.quit)


class Browser:
    """Opens each page in a Chromium of its own (a background tab would not be drawn),
    downloads going to the directory given to allow_downloads; arguments go to Chromium's
    command line."""

    def __init__(self, width=1024, height=768, arguments=()):
        self.size = (width, height)
        self.arguments = tuple(arguments)
        self.downloads = None
        self.pages = []

    async def __aenter__(self):
        return self

    async def __aexit__(self, *_):
        for page in self.pages:
            try:
                await page.close()
            except Exception:  # noqa: BLE001 - already closed, or its browser gone
                pass

    async def allow_downloads(self, directory):
        self.downloads = directory

    async def new_page(self, url, width=None, height=None, scale=1, touch=False):
        def start():
            driver = chromium.start(width or self.size[0], height or self.size[1],
                                    downloads=self.downloads, scale=scale, touch=touch,
                                    arguments=self.arguments)
            driver.set_script_timeout(TIMEOUT_S)
            driver.get(url)
            return driver
        page = Page(await asyncio.to_thread(start), self.downloads)
        self.pages.append(page)
        return page


async def wait_for(what, predicate, timeout=TIMEOUT_S):
    """Waits until the coroutine function predicate gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = await predicate()
        except Exception:  # noqa: BLE001 - the page between two documents, as in a reload
            value = None
        if value:
            return value
        await asyncio.sleep(0.1)
    check(False, f"timed out waiting for {what}")
    raise Failed(what)


async def shows(page, text, what):
    return await wait_for(what, lambda: text_has(page, text))


async def text_has(page, text):
    return text in await page.evaluate(SCREEN_TEXT)


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


class WebServer:
    def __init__(self, root, log_path, *options):
        # A page that goes ends its run at once here, unless the test gives a grace.
        if "--resume-grace" not in options:
            options = (*options, "--resume-grace", "0")
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, "-B", os.path.join(WEB, "server.py"), "--program", MACHINE,
             "--port", "0", "--sessions-dir", root, "--grace", "3", *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:(\d+)/)", line)
        if not m:
            self.stop()
            raise RuntimeError(f"the server did not start: {line!r}\n{self.read_log()}")
        self.url, self.port = m.group(1), int(m.group(2))

    def read_log(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


async def courier_road(browser, page, downloads, intake=None, who="page B"):
    """The courier road typed, the beep of Backspace in the empty first field, the archive
    downloaded and opened. With intake (a directory, or False where filing fails) what
    the page says of the group's intake. Gives the download URL."""
    await shows(page, e2e.MENU_ITEM, f"{who}: the menu")
    await page.press("Enter")
    await shows(page, "Would You Like Any Info", f"{who}: the question")
    await page.type("n")
    await wait_for(f"{who}: the first field",
                   lambda: page.evaluate(SCREEN_TEXT + ".includes('Handle :    [....')"))
    # Backspace in an empty field: 400 Hz for 40 ms, through Web Audio.
    await page.press("Backspace")
    tones = await wait_for(f"{who}: the beep", lambda: page.evaluate(
        "kavro.tones.some(t => t.hz === 400) && "
        "kavro.tones.findIndex(t => t.hz === 400) < kavro.tones.length - 1 && kavro.tones"))
    at = next(i for i, t in enumerate(tones) if t["hz"] == 400)
    beep, after = tones[at], tones[at + 1]
    check(beep["sounded"] and beep.get("oscillatorHz") == 400 and beep.get("type") == "square",
          f"{who}: the beep did not reach Web Audio as a 400 Hz square wave: {beep}")
    length = (after["frame"] - beep["frame"]) * FRAME_MS + after["offset"] - beep["offset"]
    check(after["hz"] == 0 and abs(length - 40) <= 1.5,
          f"{who}: the beep lasted {length:.1f} ms of machine time, then {after['hz']} Hz")
    for answer in COURIER_ANSWERS:
        await page.type(answer)
        await page.press("Enter")
    await shows(page, f"Your Application: {COURIER_BASE}.ZIP", f"{who}: the completion screen")
    await page.press("Space")
    ended = await wait_for(f"{who}: the run's end",
                           lambda: page.evaluate("document.body.dataset.ended"))
    check(ended == "exit 0", f"{who}: the run ended with {ended}, wanted exit 0")
    if intake is not None:
        filed = await wait_for(f"{who}: the group's intake", lambda: page.evaluate(
            "document.body.dataset.filed"))
        said = await page.evaluate("document.getElementById('filed').textContent")
        if intake:
            # The archive's own name, never the server's name for it in the intake.
            check(filed == "received" and
                  said == f"The group has received your application {COURIER_BASE}.ZIP.",
                  f"{who}: the intake said {filed}: {said!r}")
            check(any(name.upper().endswith(".ZIP") for name in os.listdir(intake)),
                  f"{who}: the intake directory holds {os.listdir(intake)}")
        else:
            check(filed == "not-received" and "not filed" in said and "Download it" in said,
                  f"{who}: a failed filing said {filed}: {said!r}")
    await wait_for(f"{who}: the archive offered",
                   lambda: page.evaluate("!document.getElementById('offer').hidden"))
    link = await page.evaluate("[document.getElementById('download').textContent,"
                               " document.getElementById('download').href]")
    check(link[0] == f"Download {COURIER_BASE}.ZIP", f"{who}: the offer says {link[0]!r}")
    await page.click("#download")
    archive = os.path.join(downloads, f"{COURIER_BASE}.ZIP")
    await wait_for(f"{who}: the download", lambda: as_coroutine(
        os.path.exists(archive) and not any(n.endswith(".crdownload")
                                            for n in os.listdir(downloads))))
    result = subprocess.run(["unzip", "-p", "-P", PASSWORD, archive], capture_output=True)
    check(result.returncode == 0, f"{who}: unzip -P failed: {result.stderr!r}")
    lines = result.stdout.split(b"\r\n")
    check(len(lines) - 1 == COURIER_LINES, f"{who}: {len(lines) - 1} lines in the .APP, "
          f"wanted {COURIER_LINES}")
    for line in COURIER_HOLDS:
        check(line in lines, f"{who}: the .APP has no line {line!r}")
    for answer in filter(None, COURIER_ANSWERS):
        check(any(line.endswith(b": " + answer.encode()) for line in lines),
              f"{who}: the typed {answer!r} is not in the .APP")
    return link[1]


async def as_coroutine(value):
    return value

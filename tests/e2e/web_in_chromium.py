#!/usr/bin/env python3
"""The program in a browser page: web/server.py running kavro-web-machine, and headless
Chromium (Selenium and chromium-driver) drawing it on the page's canvas, keys typed as
key events through the DevTools protocol.

  page A:   held at frames of the intro's logo, of the menu's fade-in and of the menu
            (?hold=): the canvas equals, dot for dot, the PNG screen_png.py draws from
            kavro-snapshot's screen in the middle of that frame; the fade's frames came
            one after another on the frame clock; a table of keys at the menu gives the
            PC's (character, scan code) pairs; Escape ends on the exit screen, drawn as
            the headless machine has it, the cursor an underline in its foreground; no
            archive offered
  page B:   the courier road typed: Backspace in the empty first field beeps at 400 Hz
            for 40 ms through Web Audio; the answers, the exit screen, the archive
            received by the group (--intake: filed in its directory, said on the page)
            and offered, downloaded by a click, opened with unzip -P and holding the
            typed answers
  page C:   opened while A and B run (--max-sessions 2): the full page, no third run;
            later Try again gets a run, and closed, its program ends by SIGHUP
  closing:  a page's directory is removed and its download URL answers 404
  origin:   a WebSocket from another Origin is refused
  intake:   its directory gone after the server started: the page says the group did not
            get the application, and the archive is still offered and downloads
  idle:     --idle-timeout 3: a page that types nothing is told so; Ctrl-C in another
            asks first, then (Stop the run) ends its run as Ctrl-Break (exit 255); on a
            touch screen the keys under the screen and the system keyboard's typing go
            as pairs; a paste in 4 KiB pieces
  scaling:  the largest 4:3 that fits, a whole number of device pixels a dot where that
            fills the room: on a desktop, in a small window and on a phone held either
            way (at least 90% of its width, or its height held sideways), the Keyboard
            label within its button, nothing that scrolls

Skips (exit 77) only when there is no Chromium; make test installs it.

    python3 tests/e2e/web_in_chromium.py PATH_TO_kavro-appgen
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
import tempfile  # noqa: E402
import time  # noqa: E402

from PIL import Image, ImageChops  # noqa: E402
import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
WEB = os.path.join(ROOT, "web")
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, HERE)
sys.path.insert(0, WEB)
sys.path.insert(0, TOOLS)
from kit import page as pages  # noqa: E402
from kit import roads  # noqa: E402
from kit import snapshot as snapshots  # noqa: E402
from kit import tmux as e2e  # noqa: E402
from kit.page import (ALT, CTRL, NAMED_KEYS, SHIFT, Browser, Failed,  # noqa: E402
                      WebServer, as_coroutine, char_event, courier_road, http_status,
                      key_event, programs_in, session_dirs, shows, wait_for)

check = e2e.check
PASSWORD = roads.PASSWORD
TIMEOUT_S = pages.TIMEOUT_S
BUILD = pages.BUILD
MACHINE = pages.MACHINE
SNAPSHOT = os.path.join(BUILD, "kavro-snapshot")
ATLAS = os.path.join(BUILD, "web", "vga-glyphs.png")
_, _, COURIER_ANSWERS, COURIER_BASE, COURIER_LINES, COURIER_HOLDS = roads.KINDS[0]
FOREIGN_ORIGIN = "http://kavro.attacker.example"

FRAME_NS, FRAME_MS = pages.FRAME_NS, pages.FRAME_MS
# Frames of the intro (the road with no keys): the logo shown whole and the menu's palette
# fading in. A hold ends when a later frame comes, and none comes while the menu waits for
# a key: the menu is held at the frame that finishes it (menu_frame()).
LOGO_FRAME, FADE_FRAME = 245, 455

SCREEN_TEXT = pages.SCREEN_TEXT


# ---- What the screen should be: kavro-snapshot's screen drawn by screen_png.py ----

def frame_middle_ms(k):
    """A moment in the middle of frame k, in whole milliseconds."""
    return (2 * k + 1) * FRAME_NS[0] // FRAME_NS[1] // 2 // 1_000_000


def expected_png(at_ms, *keys, dump_too=False):
    """The picture screen_png.py draws of kavro-snapshot's screen at at_ms (and the dump,
    with dump_too)."""
    with tempfile.TemporaryDirectory() as work:
        dump, png = os.path.join(work, "screen.scr"), os.path.join(work, "screen.png")
        subprocess.run([SNAPSHOT, str(at_ms), dump, *keys], check=True, cwd=work,
                       stdin=subprocess.DEVNULL, capture_output=True)
        subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "screen_png.py"),
                        "--cell-width", "9", dump, "-o", png], check=True, capture_output=True)
        image = Image.open(png).convert("RGB")
        if dump_too:
            with open(dump, "rb") as f:
                return image, f.read()
        return image


def differences(got, want, skip_cell=None):
    """Where two 720x400 screens differ, as (column, row) cells, 1-based; skip_cell left
    out."""
    if got.size != want.size:
        return [("size", got.size, want.size)]
    box = ImageChops.difference(got, want)
    cells = set()
    pixels = box.load()
    bound = box.getbbox()
    if bound is None:
        return []
    for y in range(bound[1], bound[3]):
        for x in range(bound[0], bound[2]):
            if pixels[x, y] != (0, 0, 0):
                cells.add((x // 9 + 1, y // 16 + 1))
    cells.discard(skip_cell)
    return sorted(cells)


def dump_at(k):
    return snapshots.take(SNAPSHOT, frame_middle_ms(k))


def menu_frame():
    """The first frame of the headless run with no keys whose screen is the menu's as it
    waits for a key."""
    waiting = dump_at(round(12000 / FRAME_MS))
    k = FADE_FRAME
    while dump_at(k) != waiting:
        k += 1
    return k


def palette_changes(first, last):
    """The frames from first to last whose 16 colours differ from the frame before's, in
    the headless run with no keys."""
    palettes = [dump_at(k)[4000:] for k in range(first - 1, last + 1)]
    return [first + i for i in range(last - first + 1) if palettes[i + 1] != palettes[i]]


def check_screen(what, got, want, work, skip_cell=None):
    wrong = differences(got, want, skip_cell)
    if not check(not wrong, f"{what}: the canvas differs from screen_png.py's picture in "
                 f"{len(wrong)} cells, e.g. {wrong[:4]}"):
        got.save(os.path.join(work, f"{what}-canvas.png".replace(" ", "-")))
        want.save(os.path.join(work, f"{what}-expected.png".replace(" ", "-")))


# ---- The checks ----

async def canvas_at(page, frame, what, work, want):
    await wait_for(f"{what}: held at frame {frame}",
                   lambda: page.evaluate("kavro.held && kavro.drawnHeld"))
    got = await page.canvas()
    check_screen(what, got, want, work)
    await page.evaluate("kavro.release()")
    return got


def fade_around(arrivals, frame):
    """The run of frame messages with DAC records that holds frame, as (number, ms)."""
    dac = [(n, t) for n, t, tags in arrivals if tags & (1 << 3)]
    numbers = [n for n, _ in dac]
    if frame not in numbers:
        return []
    i = j = numbers.index(frame)
    while i > 0 and numbers[i - 1] >= numbers[i] - 4:
        i -= 1
    while j + 1 < len(numbers) and numbers[j + 1] <= numbers[j] + 4:
        j += 1
    return dac[i:j + 1]


# Keys at the menu, which takes none of them: the key event, and the pair the page sends.
MENU_KEYS = [
    (char_event("a"), [0x61, 0x1E]), (char_event("Z"), [0x5A, 0x2C]),
    (char_event("7"), [0x37, 0x08]), (char_event("("), [0x28, 0x0A]),
    (char_event(","), [0x2C, 0x33]), (char_event("/"), [0x2F, 0x35]),
    (char_event(" "), [0x20, 0x39]),
    (key_event("é", "", 0, "é"), [0x82, 0]), (key_event("½", "", 0, "½"), [0xAB, 0]),
    (key_event("€", "", 0, "€"), None),  # not in code page 437: nothing sent
    (key_event(*NAMED_KEYS["Tab"]), [0x09, 0x0F]),
    (key_event(*NAMED_KEYS["Tab"], SHIFT), [0, 0x0F]),
    (key_event(*NAMED_KEYS["Backspace"]), [0x08, 0x0E]),
    (key_event(*NAMED_KEYS["ArrowUp"]), [0, 0x48]), (key_event(*NAMED_KEYS["ArrowDown"]), [0, 0x50]),
    (key_event(*NAMED_KEYS["ArrowLeft"]), [0, 0x4B]),
    (key_event(*NAMED_KEYS["ArrowRight"]), [0, 0x4D]),
    (key_event(*NAMED_KEYS["Home"]), [0, 0x47]), (key_event(*NAMED_KEYS["End"]), [0, 0x4F]),
    (key_event(*NAMED_KEYS["PageUp"]), [0, 0x49]), (key_event(*NAMED_KEYS["PageDown"]), [0, 0x51]),
    (key_event(*NAMED_KEYS["Insert"]), [0, 0x52]), (key_event(*NAMED_KEYS["Delete"]), [0, 0x53]),
    (key_event(*NAMED_KEYS["F1"]), [0, 0x3B]), (key_event(*NAMED_KEYS["F10"]), [0, 0x44]),
    (char_event("a", CTRL), [0x01, 0x1E]), (char_event("z", CTRL), [0x1A, 0x2C]),
    (char_event("a", ALT), None),  # the browser's
]


async def page_a(browser, server, work):
    """Held frames of the intro, the fade's frames on the clock, the key table, Escape."""
    menu_at = await asyncio.to_thread(menu_frame)
    wants = {frame: await asyncio.to_thread(expected_png, frame_middle_ms(frame))
             for frame in (LOGO_FRAME, FADE_FRAME, menu_at)}
    page = await browser.new_page(f"{server.url}?hold={LOGO_FRAME},{FADE_FRAME},{menu_at}")
    await canvas_at(page, LOGO_FRAME, "page A logo", work, wants[LOGO_FRAME])
    fade = await canvas_at(page, FADE_FRAME, "page A fade", work, wants[FADE_FRAME])
    menu = await canvas_at(page, menu_at, "page A menu", work, wants[menu_at])
    check(differences(fade, menu), "page A: the fade's frame is the menu's: not mid-fade")
    await shows(page, e2e.MENU_ITEM, "page A: the menu")

    # The menu's fade-in came as a frame for each frame of the clock whose step changes
    # a colour (none goes out for a step too small to change a 6-bit value), each on the
    # frame clock.
    run = fade_around(await page.evaluate("kavro.arrivals"), FADE_FRAME)
    numbers = [n for n, _ in run]
    want = await asyncio.to_thread(palette_changes, numbers[0], numbers[-1]) if run else []
    if check(len(run) >= 40 and numbers == want,
             f"page A: the fade's frames {numbers[:8]}... ({len(run)} frames) are not the "
             f"frames whose colours change, {want[:8]}... ({len(want)})"):
        base = min(t - n * FRAME_MS for n, t in run)
        late = max(t - n * FRAME_MS - base for n, t in run)
        print(f"note: page A: {len(run)} fade frames, the latest {late:.0f} ms behind "
              "the clock")
        check(late < 10 * FRAME_MS, f"page A: a fade frame came {late:.0f} ms off the clock")
    draws = [ms for ms, cells in await page.evaluate("kavro.draws") if cells == 2000]
    if draws:
        draws.sort()
        print(f"note: page A: {len(draws)} draws of every cell (a fade's frame), "
              f"{draws[len(draws) // 2]:.2f} ms the median, {draws[-1]:.1f} ms the most")

    # Keys the menu leaves alone, each as the pair the PC gives (or none).
    sent = await page.evaluate("kavro.keys.length")
    for events, _ in MENU_KEYS:
        await page.send_events(events)
    got = (await page.evaluate("kavro.keys"))[sent:]
    want = [pair for _, pair in MENU_KEYS if pair is not None]
    check(got == want, "page A: the keys sent differ: " +
          str([(i, g, w) for i, (g, w) in enumerate(zip(got, want)) if g != w][:4] or
              f"{len(got)} pairs for {len(want)}"))

    await page.press("Escape")
    ended = await wait_for("page A: the run's end",
                           lambda: page.evaluate("document.body.dataset.ended"))
    check(ended == "exit 0", f"page A: the run ended with {ended}, wanted exit 0")
    check((await page.evaluate("kavro.keys"))[-1] == [0x1B, 0x01], "page A: Escape's pair")
    rows = await page.evaluate("kavro.rows()")
    check(rows[0].startswith("KAVRO APPLICATION GENERATER") and rows[4].startswith("Coded By "),
          f"page A: not on the exit screen: {rows[:6]}")
    cursor = await page.evaluate("[kavro.cursor.column, kavro.cursor.row]")
    check(cursor == [1, 6], f"page A: the cursor at {cursor}, not column 1 row 6")
    # The exit screen as the headless machine ends; the cursor's cell shows its glyph and,
    # in its blink (8 frames on, 8 off: 16 frames are 228 ms), the underline of mode 3,
    # lines 13-14, in the cell's foreground.
    want, dump = await asyncio.to_thread(expected_png, 100000, "7000:esc", dump_too=True)
    attribute = dump[5 * 160 + 1]
    fore = tuple((c * 255 + 31) // 63 for c in dump[4000 + 3 * (attribute & 15):][:3])
    plain = [[want.getpixel((x, 5 * 16 + y)) for x in range(9)] for y in range(16)]
    underlined = plain[:13] + [[fore] * 9] * 2 + plain[15:]
    looks = []
    await asyncio.sleep(0.3)
    for _ in range(8):
        got = await page.canvas()
        cell = [[got.getpixel((x, 5 * 16 + y)) for x in range(9)] for y in range(16)]
        looks.append("glyph" if cell == plain else "underline" if cell == underlined else
                     "other")
        await asyncio.sleep(0.06)
    check_screen("page A exit", got, want, work, skip_cell=(1, 6))
    check(set(looks) == {"glyph", "underline"}, f"page A: the cursor's cell over 0.5 s: "
          f"{looks}, wanted its glyph and, blinking, an underline at lines 13-14")
    check(await page.evaluate("document.getElementById('offer').hidden"),
          "page A: an archive offered for a run that made none")
    return page


async def full_page(page):
    await wait_for("page C: the full page",
                   lambda: page.evaluate("!document.getElementById('full').hidden"))
    message = await page.evaluate("document.getElementById('full').innerText")
    check("Every seat is taken" in message and "runs 2 applications at once" in message,
          f"page C: the full page says {message!r}")
    check(await page.evaluate("document.getElementById('screen').hidden"),
          "page C: the screen still shown beside the full page")


async def origin_refused(server):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/session",
                                      origin=FOREIGN_ORIGIN, open_timeout=10):
            check(False, "origin: a WebSocket from another Origin was taken")
    except websockets.exceptions.InvalidStatusCode as e:
        check(e.status_code == 403, f"origin: refused with {e.status_code}, wanted 403")


async def main_server(server, root, intake, downloads, work):
    await origin_refused(server)
    async with Browser() as browser:
        await browser.allow_downloads(downloads)
        pages = {}
        try:
            a = asyncio.ensure_future(page_a(browser, server, work))
            pages["B"] = await browser.new_page(server.url)
            await shows(pages["B"], e2e.MENU_ITEM, "page B: the menu")
            await wait_for("two runs", lambda: as_coroutine(
                len(session_dirs(root)) == 2 and len(programs_in(root)) == 2))
            pages["C"] = await browser.new_page(server.url)
            await full_page(pages["C"])
            check(len(session_dirs(root)) == 2, f"page C made a directory: {session_dirs(root)}")

            pages["A"], download_url = await asyncio.gather(
                a, courier_road(browser, pages["B"], downloads, intake))
            b_dir = [d for d in session_dirs(root)
                     if os.path.exists(os.path.join(root, d, f"{COURIER_BASE}.ZIP"))]
            check(len(b_dir) == 1, f"page B's directory not found among {session_dirs(root)}")

            await pages.pop("B").close()
            await wait_for("page B's directory to go", lambda: as_coroutine(
                not any(os.path.exists(os.path.join(root, d)) for d in b_dir)))
            check(http_status(download_url) == 404,
                  "the download URL still answers after its page closed")
            await pages.pop("A").close()
            await wait_for("page A's directory to go", lambda: as_coroutine(
                not session_dirs(root)))
            check(not programs_in(root), f"programs left: {programs_in(root)}")

            # A seat is free again: Try again on the full page gets a run.
            await pages["C"].click("#retry")
            await wait_for("page C: a run", lambda: pages["C"].evaluate(
                "document.getElementById('full').hidden && "
                "document.getElementById('status').textContent.startsWith('Running') && "
                "kavro.frame >= 0"))
            running = programs_in(root)
            check(len(running) == 1, f"page C: programs {running}, wanted one")
            m = re.search(rf"session (\d+): pid {running[0] if running else -1} in",
                          server.read_log())
            check(m is not None, "page C: the server did not log its program's pid")
            await pages.pop("C").close()
            await wait_for("page C's program to end", lambda: as_coroutine(
                not programs_in(root)))
            await wait_for("page C's directory to go", lambda: as_coroutine(
                not session_dirs(root)))
            if m:
                session = m.group(1)
                await wait_for("the server to log page C's end", lambda: as_coroutine(
                    f"session {session}: closed" in server.read_log()))
                check(f"session {session}: program ended, signal 1" in server.read_log(),
                      "page C: the program was not ended by SIGHUP")
        except Failed:
            pass
        finally:
            if e2e.failures:
                for name, page in pages.items():
                    path = os.path.join(work, f"page-{name}.png")
                    try:
                        await asyncio.wait_for(page.screenshot(path), 20)
                        print(f"note: page {name} as it stood: {path}")
                    except Exception:  # noqa: BLE001
                        print(f"note: no screenshot of page {name}")


# The sizes of the messages the page sends for a paste of "a", "b" on two lines and 40,000
# keys more.
PASTE_SIZES = """(() => {
  const sizes = [], send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    sizes.push(data.byteLength === undefined ? data.length : data.byteLength);
    return send.call(this, data);
  };
  const pasted = new DataTransfer();
  pasted.setData('text/plain', 'a\\r\\nb\\n' + 'x'.repeat(40000));
  try {
    document.dispatchEvent(new ClipboardEvent('paste', {clipboardData: pasted}));
  } finally { WebSocket.prototype.send = send; }
  return sizes;
})()"""

# The touch keys under the screen, each button and the pair it sends.
TOUCH_BUTTONS = [("Enter", [0x0D, 0x1C]), ("Backspace", [0x08, 0x0E]),
                 ("ArrowUp", [0, 0x48]), ("ArrowDown", [0, 0x50]), (" ", [0x20, 0x39]),
                 ("Escape", [0x1B, 0x01])]


async def touch_keys(browser, server):
    """A page on a touch screen: its row of keys, and the system keyboard's typing (text
    put in as an input method does, no key events) sent as keys."""
    page = await browser.new_page(server.url, 400, 800, touch=True)
    try:
        await wait_for("touch: a run", lambda: page.evaluate("kavro.frame >= 0"))
        shown = await page.evaluate("document.getElementById('keys').offsetParent !== null")
        check(shown, "touch: no keys under the screen on a touch screen")
        await page.click("#keyboard")
        focused = await page.evaluate("document.activeElement.id")
        check(focused == "typing", f"touch: Keyboard focused {focused!r}, not the typing")
        await page.call(lambda: page.driver.execute_cdp_cmd("Input.insertText",
                                                            {"text": "Hi\u00e9"}))
        for key, _ in TOUCH_BUTTONS:
            await page.click(f"#keys button[data-key='{key}']")
        got = await page.evaluate("kavro.keys")
        want = [[0x48, 0x23], [0x69, 0x17], [0x82, 0]] + [pair for _, pair in TOUCH_BUTTONS]
        check(got == want, f"touch: the keys sent were {got}, wanted {want}")
        check(await page.evaluate("document.activeElement.id") == "typing",
              "touch: a key button took the focus from the typing")
        # A paste: its lines end with Enter, and it goes in messages of 4 KiB at most.
        sizes = await page.evaluate(PASTE_SIZES)
        pasted = (await page.evaluate("kavro.keys"))[len(want):]
        check(sizes and max(sizes) <= 4096 and sum(sizes) == 2 * len(pasted),
              f"paste: sent as messages of {sorted(set(sizes))} bytes for {len(pasted)} keys")
        check(pasted[:4] == [[0x61, 0x1E], [0x0D, 0x1C], [0x62, 0x30], [0x0D, 0x1C]] and
              len(pasted) == 4 + 40000, f"paste: the keys sent begin {pasted[:4]}, "
              f"{len(pasted)} in all")
    finally:
        await page.close()
        browser.pages.remove(page)


async def idle_server(server, work):
    """A page that types nothing is told it idled; Ctrl-C in another is Ctrl-Break."""
    async with Browser() as browser:
        try:
            quiet = await browser.new_page(server.url)
            breaking = await browser.new_page(server.url)
            await wait_for("idle: a run", lambda: breaking.evaluate("window.kavro && "
                                                                    "kavro.frame >= 0"))
            # Ctrl-C asks first: Escape (or Go on) keeps the run, Stop the run breaks it.
            await breaking.send_events(char_event("c", CTRL))
            await wait_for("Ctrl-C: the question", lambda: breaking.evaluate(
                "document.getElementById('break').open"))
            await breaking.press("Escape")
            await wait_for("Ctrl-C: the question gone", lambda: breaking.evaluate(
                "!document.getElementById('break').open"))
            check(await breaking.evaluate("kavro.keys") == [],
                  "Ctrl-C: a key reached the run before the question was answered")
            await breaking.send_events(char_event("c", CTRL))
            await wait_for("Ctrl-C: the question again", lambda: breaking.evaluate(
                "document.getElementById('break').open"))
            await breaking.click("#break-stop")
            ended = await wait_for("idle: the run broken", lambda: breaking.evaluate(
                "document.body.dataset.ended"))
            check(ended == "exit 255" and (await breaking.evaluate("kavro.keys")) == [[0, 0]],
                  f"idle: Ctrl-C ended the run with {ended}, wanted exit 255 by Ctrl-Break")
            shown = await breaking.evaluate("document.getElementById('keys').offsetParent")
            check(shown is None, "touch: the touch keys shown where the pointer is a mouse")
            await breaking.close()
            browser.pages.remove(breaking)
            await touch_keys(browser, server)
            after = await wait_for("idle: the page told", lambda: quiet.evaluate(
                "document.body.dataset.idle"))
            status = await quiet.evaluate("document.getElementById('status').textContent")
            check(after == "3" and "No key for 3 seconds" in status,
                  f"idle: the page says {status!r} after {after!r}")
            await quiet.screenshot(os.path.join(work, "idle-page.png"))
        except Failed:
            pass


# The screen's box, the room the page gives it and whether anything scrolls.
SCREEN_BOX = """(() => {
  const r = document.getElementById('screen').getBoundingClientRect();
  const root = document.documentElement;
  return r.width > 0 && {width: r.width, height: r.height, ratio: devicePixelRatio,
    viewWidth: innerWidth, viewHeight: innerHeight, below: document.getElementById('side')
    .offsetHeight, wide: document.body.classList.contains('wide'),
    scrolls: root.scrollHeight > innerHeight || root.scrollWidth > innerWidth};
})()"""


def fills(box):
    """Whether the screen is 4:3 and fills the room the page has for it: the width (or,
    on a short, wide window, the height) within its margins, less the words below or
    beside it. A whole number of device pixels a dot may leave a fifth of it; a scale
    between them fills it."""
    margin = 8 if min(box["viewWidth"], box["viewHeight"]) < 600 else 16
    room_width = box["viewWidth"] - 2 * margin - (200 + margin if box["wide"] else 0)
    below = max(box["below"], 140)  # the room the page keeps for its words
    room_height = box["viewHeight"] - 2 * margin - (0 if box["wide"] else below + margin)
    room = min(room_width, room_height * 4 / 3)
    dots = box["width"] * box["ratio"] / 720
    whole = abs(dots - round(dots)) < 0.01
    return (abs(box["width"] * 3 / 4 - box["height"]) < 1 and box["width"] <= room + 0.5 and
            box["width"] >= (0.8 if whole else 0.99) * room)


async def scaling(server):
    """The screen's size on the page: the largest 4:3 that fits, on a desktop, in a small
    window and on a phone held either way (at least 90% of its width, or of its height
    held sideways); nothing scrolls."""
    async with Browser() as browser:
        for width, height, scale, touch in [(1024, 768, 1, False), (1600, 1300, 1, False),
                                            (800, 600, 1, False), (1024, 768, 2, False),
                                            (390, 844, 3, True), (844, 390, 3, True),
                                            (320, 568, 2, True)]:
            page = await browser.new_page(server.url, width, height, scale, touch=touch)
            what = f"scaling: at {width}x{height}@{scale}x"
            try:
                box = await wait_for(what, lambda: page.evaluate(SCREEN_BOX))
                check(fills(box), f"{what} the screen is {box['width']}x{box['height']}, not "
                      f"the largest 4:3 that fits: {box}")
                check(not box["scrolls"], f"{what} the page scrolls: {box}")
                if touch:
                    share = box["width"] / width if height > width else box["height"] / height
                    check(share >= 0.9, f"{what} the screen takes {share:.0%} of the "
                          f"{'width' if height > width else 'height'}")
                    label = await page.evaluate("(() => { const b = document.getElementById("
                                                "'keyboard'); return b.scrollWidth <= "
                                                "b.clientWidth; })()")
                    check(label, f"{what} the Keyboard label does not fit its button")
            finally:
                await page.close()
                browser.pages.remove(page)


async def intake_gone(server, work):
    """The intake directory removed after the server started: the page says the group did
    not get the application, and the archive is still offered and downloads."""
    downloads = os.path.join(work, "lost-downloads")
    os.mkdir(downloads)
    async with Browser() as browser:
        await browser.allow_downloads(downloads)
        try:
            page = await browser.new_page(server.url)
            await courier_road(browser, page, downloads, False, "intake gone")
        except Failed:
            pass


async def scenario(work, root, intake, downloads):
    server = WebServer(root, os.path.join(work, "server.log"), "--max-sessions", "2",
                       "--intake", intake)
    idle = WebServer(os.path.join(work, "idle-sessions"), os.path.join(work, "idle.log"),
                     "--idle-timeout", "3")
    lost_intake = os.path.join(work, "lost-intake")
    os.mkdir(lost_intake)
    lost = WebServer(os.path.join(work, "lost-sessions"), os.path.join(work, "lost.log"),
                     "--intake", lost_intake)
    os.rmdir(lost_intake)
    servers = ((server, root), (idle, os.path.join(work, "idle-sessions")),
               (lost, os.path.join(work, "lost-sessions")))
    try:
        await asyncio.gather(main_server(server, root, intake, downloads, work),
                             idle_server(idle, work), intake_gone(lost, work))
        await scaling(idle)
    finally:
        for s, _ in servers:
            s.stop()
        if e2e.failures:
            print("server log:\n" + server.read_log())
    for s, where in servers:
        check(s.process.returncode == 0, f"the server ended with {s.process.returncode}")
        check(not os.listdir(where), f"directories left after the server stopped: "
              f"{os.listdir(where)}")


def main():
    browser, driver = pages.chromium.find()
    if browser is None:
        print("skipped: no chromium on PATH (make test installs Debian's chromium)")
        return 77
    for path, what in ((driver, "chromium-driver"), (shutil.which("unzip"), "unzip"),
                       (os.path.exists(MACHINE) and MACHINE, MACHINE),
                       (os.path.exists(ATLAS) and ATLAS, ATLAS)):
        if not path:
            print(f"FAIL: {what} is needed for this test (make test installs or builds it)")
            return 1
    work = tempfile.mkdtemp(prefix="kavro-web-test-")
    root, intake, downloads = (os.path.join(work, d) for d in ("sessions", "intake",
                                                                  "downloads"))
    for d in (root, intake, downloads, os.path.join(work, "idle-sessions"),
              os.path.join(work, "lost-sessions")):
        os.mkdir(d)
    started = time.monotonic()
    try:
        asyncio.run(asyncio.wait_for(scenario(work, root, intake, downloads), 240))
    except asyncio.TimeoutError:
        check(False, "the whole test took over 240 s")
    print(f"note: {time.monotonic() - started:.0f} s in all")
    print("failures:", len(e2e.failures) if e2e.failures else "none")
    if not e2e.failures:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"note: kept {work}")
    return 1 if e2e.failures else 0


if __name__ == "__main__":
    sys.exit(main())

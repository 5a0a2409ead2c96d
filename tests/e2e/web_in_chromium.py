#!/usr/bin/env python3
"""The program in a browser page: web/server.py with at most two runs at once, and headless
Chromium driven through the DevTools protocol, keys typed as key events.

  page A: the intro, the menu, Escape; the exit screen as the headless machine has it,
          glyph for glyph and colour for colour; no archive offered
  page B: the courier road typed (the keys of roads_in_tmux.py), the exit screen, the
          archive offered by the page, downloaded by clicking it, opened with unzip -P
          and holding the typed answers
  page C: opened while A and B run: the full page, and no third run started
  closing B: its directory is removed and its download URL answers 404; closing A too
          leaves no directory
  page C again: now it gets a seat; closed while the program runs, the program is ended
          by SIGHUP and its directory removed

Skips (exit 77) only when there is no Chromium; make test installs it.

    python3 tests/e2e/web_in_chromium.py PATH_TO_kavro-appgen
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.interpreter import need  # noqa: E402

need(["websockets"], "python3-websockets is missing (make test installs it)")

import asyncio  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import urllib.error  # noqa: E402
import urllib.request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "..", "web")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, WEB)
import cdp  # noqa: E402
from kit import tmux as e2e  # noqa: E402
import roads_in_tmux as roads  # noqa: E402

check = e2e.check
PASSWORD = roads.PASSWORD
TIMEOUT_S = 60  # generous: a sanitizer build on a busy machine
_, _, COURIER_ANSWERS, COURIER_BASE, COURIER_LINES, COURIER_HOLDS = roads.KINDS[0]

# The terminal's rows as text.
SCREEN_TEXT = """[...Array(kavroTerm.rows).keys()].map(
    i => kavroTerm.buffer.active.getLine(i).translateToString()).join('\\n')"""
# The screen as drawn, after two animation frames: each row's cells as [glyph, fg, bg,
# under the cursor], the colours as the page's styles give them (a cell with no
# background of its own shows the terminal's, black).
SCREEN_CELLS = """new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => {
  const b = kavroTerm.buffer.active, rows = [];
  const rgb = (css) => {
    const m = css.match(/rgba?\\((\\d+), (\\d+), (\\d+)(, ([\\d.]+))?\\)/);
    return m[5] === '0' ? [0, 0, 0] : [+m[1], +m[2], +m[3]];
  };
  document.querySelectorAll('.xterm-rows > div').forEach((div, y) => {
    const text = b.getLine(y).translateToString(), row = [];
    for (const span of div.querySelectorAll('span')) {
      const style = getComputedStyle(span);
      for (let i = 0; i < span.textContent.length; i++) {
        row.push([text[row.length], rgb(style.color), rgb(style.backgroundColor),
                  span.classList.contains('xterm-cursor')]);
      }
    }
    rows.push(row);
  });
  done({rows: rows, cursor: [b.cursorX, b.cursorY], cols: kavroTerm.cols,
        size: kavroTerm.rows});
})))"""


class Failed(Exception):
    pass


async def wait_for(what, predicate, timeout=TIMEOUT_S):
    """Waits until the coroutine function predicate gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = await predicate()
        except RuntimeError:
            value = None  # the page between two documents, as in a reload
        if value:
            return value
        await asyncio.sleep(0.1)
    check(False, f"timed out waiting for {what}")
    raise Failed(what)


async def shows(page, text, what):
    return await wait_for(what, lambda: text_has(page, text))


async def text_has(page, text):
    return text in await page.evaluate(SCREEN_TEXT)


def session_dirs(root):
    return sorted(os.listdir(root))


def programs_in(root):
    """Pids of processes whose working directory is under root."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd").startswith(root + os.sep):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


class WebServer:
    def __init__(self, root, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, "-B", os.path.join(WEB, "server.py"), "--program", e2e.BINARY,
             "--port", "0", "--max-sessions", "2", "--sessions-dir", root, "--grace", "3"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:\d+/)", line)
        if not m:
            self.stop()
            raise RuntimeError(f"the server did not start: {line!r}\n{self.read_log()}")
        self.url = m.group(1)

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


async def escape_road(page, expected_end):
    await shows(page, e2e.MENU_ITEM, "page A: the menu")
    await page.press("Escape")
    ended = await wait_for("page A: the run's end",
                           lambda: page.evaluate("document.body.dataset.ended"))
    check(ended == "exit 0", f"page A: the run ended with {ended}, wanted exit 0")
    screen = await page.evaluate(SCREEN_CELLS)
    check((screen["cols"], screen["size"]) == (80, 25),
          f"page A: the terminal is {screen['cols']}x{screen['size']}, not 80x25")
    rows = screen["rows"]
    check(all(len(row) == 80 for row in rows) and len(rows) == 25,
          f"page A: drawn rows of {sorted({len(row) for row in rows})} cells, {len(rows)} rows")
    text = ["".join(cell[0] for cell in row) for row in rows]
    check(text[0].startswith("KAVRO APPLICATION GENERATER") and text[4].startswith("Coded By "),
          f"page A: not on the exit screen: {text[:6]}")
    if expected_end is not None:
        want = e2e.text_of(expected_end)
        check(text == want, "page A: the exit screen's glyphs differ from the headless run's: "
              f"{[(r + 1, a, b) for r, (a, b) in enumerate(zip(text, want)) if a != b][:2]}")
        wrong = [(r + 1, c + 1, got, want_cell)
                 for r, (row, want_row) in enumerate(zip(rows, expected_end))
                 for c, (got, want_cell) in enumerate(zip(row, want_row))
                 if not got[3] and (tuple(got[2]) != want_cell[2] or
                                    (got[0] not in " \u00a0" and tuple(got[1]) != want_cell[1]))]
        check(not wrong, f"page A: colours differ from the headless run's, e.g. {wrong[:3]}")
    check(screen["cursor"] == [0, 5], f"page A: cursor at {screen['cursor']}, not row 6")
    check(await page.evaluate("document.getElementById('offer').hidden"),
          "page A: an archive offered for a run that made none")


async def courier_road(browser, page, downloads):
    await shows(page, e2e.MENU_ITEM, "page B: the menu")
    await page.press("Enter")
    await shows(page, "Would You Like Any Info", "page B: the question")
    await page.type("n")
    await wait_for("page B: the first field",
                   lambda: page.evaluate(SCREEN_TEXT + ".includes('Handle :    [....')"))
    for answer in COURIER_ANSWERS:
        await page.type(answer)
        await page.press("Enter")
    await shows(page, f"Your Application: {COURIER_BASE}.ZIP", "page B: the completion screen")
    await page.press("Space")
    ended = await wait_for("page B: the run's end",
                           lambda: page.evaluate("document.body.dataset.ended"))
    check(ended == "exit 0", f"page B: the run ended with {ended}, wanted exit 0")
    await wait_for("page B: the archive offered",
                   lambda: page.evaluate("!document.getElementById('offer').hidden"))
    link = await page.evaluate("[document.getElementById('download').textContent,"
                               " document.getElementById('download').href]")
    check(link[0] == f"Download {COURIER_BASE}.ZIP", f"page B: the offer says {link[0]!r}")
    progress = browser.events("Browser.downloadProgress")
    await page.click("#download")
    while True:
        event = await asyncio.wait_for(progress.get(), TIMEOUT_S)
        if event["state"] != "inProgress":
            break
    check(event["state"] == "completed", f"page B: the download ended {event['state']}")
    archive = os.path.join(downloads, f"{COURIER_BASE}.ZIP")
    check(os.path.exists(archive), f"page B: downloaded {os.listdir(downloads)}")
    result = subprocess.run(["unzip", "-p", "-P", PASSWORD, archive], capture_output=True)
    check(result.returncode == 0, f"page B: unzip -P failed: {result.stderr!r}")
    lines = result.stdout.split(b"\r\n")
    check(len(lines) - 1 == COURIER_LINES, f"page B: {len(lines) - 1} lines in the .APP, "
          f"wanted {COURIER_LINES}")
    for line in COURIER_HOLDS:
        check(line in lines, f"page B: the .APP has no line {line!r}")
    for answer in filter(None, COURIER_ANSWERS):
        check(any(line.endswith(b": " + answer.encode()) for line in lines),
              f"page B: the typed {answer!r} is not in the .APP")
    return link[1]


async def full_page(page):
    await wait_for("page C: the full page",
                   lambda: page.evaluate("!document.getElementById('full').hidden"))
    message = await page.evaluate("document.getElementById('full').innerText")
    check("Every seat is taken" in message and "runs 2 applications at once" in message,
          f"page C: the full page says {message!r}")
    check(await page.evaluate("document.getElementById('screen').hidden"),
          "page C: the terminal still shown beside the full page")


async def gone(what, condition):
    async def done():
        return condition()
    await wait_for(what, done)


async def scenario(server, root, downloads, shots):
    expected_end = e2e.expected_screen(100000, "7000:esc")
    async with cdp.Browser() as browser:
        await browser.allow_downloads(downloads)
        pages = {}
        try:
            pages["A"] = await browser.new_page(server.url)
            pages["B"] = await browser.new_page(server.url)
            await shows(pages["A"], e2e.MENU_ITEM, "page A: the menu")
            await shows(pages["B"], e2e.MENU_ITEM, "page B: the menu")
            check(len(session_dirs(root)) == 2 and len(programs_in(root)) == 2,
                  f"two runs: directories {session_dirs(root)}, programs {programs_in(root)}")

            pages["C"] = await browser.new_page(server.url)
            await full_page(pages["C"])
            check(len(session_dirs(root)) == 2, f"page C made a directory: {session_dirs(root)}")

            _, download_url = await asyncio.gather(escape_road(pages["A"], expected_end),
                                                   courier_road(browser, pages["B"], downloads))
            b_dir = [d for d in session_dirs(root)
                     if os.path.exists(os.path.join(root, d, f"{COURIER_BASE}.ZIP"))]
            check(len(b_dir) == 1, f"page B's directory not found among {session_dirs(root)}")

            await pages.pop("B").close()
            await gone("page B's directory to go",
                       lambda: not any(os.path.exists(os.path.join(root, d)) for d in b_dir))
            check(http_status(download_url) == 404,
                  "the download URL still answers after its page closed")
            await pages.pop("A").close()
            await gone("page A's directory to go", lambda: not session_dirs(root))
            check(not programs_in(root), f"programs left: {programs_in(root)}")

            # A seat is free again: Try again on the full page gets a run.
            await pages["C"].click("#retry")
            await wait_for("page C: a run", lambda: pages["C"].evaluate(
                "document.getElementById('full').hidden && "
                "document.getElementById('status').textContent.startsWith('Running')"))
            await wait_for("page C: the intro drawn",
                           lambda: pages["C"].evaluate(SCREEN_TEXT + ".trim() !== ''"))
            running = programs_in(root)
            check(len(running) == 1, f"page C: programs {running}, wanted one")
            m = re.search(rf"session (\d+): pid {running[0] if running else -1} in",
                          server.read_log())
            check(m is not None, "page C: the server did not log its program's pid")
            await pages.pop("C").close()
            await gone("page C's program to end", lambda: not programs_in(root))
            await gone("page C's directory to go", lambda: not session_dirs(root))
            if m:
                session = m.group(1)
                await gone("the server to log page C's end",
                           lambda: f"session {session}: closed" in server.read_log())
                check(f"session {session}: program ended, signal 1" in server.read_log(),
                      "page C: the program was not ended by SIGHUP")
        except Failed:
            pass
        finally:
            if e2e.failures:
                for name, page in pages.items():
                    path = os.path.join(shots, f"page-{name}.png")
                    try:
                        await asyncio.wait_for(page.screenshot(path), 20)
                        print(f"note: page {name} as it stood: {path}")
                    except (asyncio.TimeoutError, RuntimeError):
                        print(f"note: no screenshot of page {name}")


def main():
    if cdp.find_browser() is None:
        print("skipped: no chromium on PATH (make test installs Debian's chromium)")
        return 77
    if shutil.which("unzip") is None:
        print("FAIL: unzip is needed for this test (make test installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="kavro-web-test-")
    root, downloads = os.path.join(work, "sessions"), os.path.join(work, "downloads")
    os.mkdir(root)
    os.mkdir(downloads)
    server = WebServer(root, os.path.join(work, "server.log"))
    try:
        asyncio.run(asyncio.wait_for(scenario(server, root, downloads, work), 240))
    except asyncio.TimeoutError:
        check(False, "the whole test took over 240 s")
    finally:
        server.stop()
        if e2e.failures:
            print("server log:\n" + server.read_log())
    check(server.process.returncode == 0, f"the server ended with {server.process.returncode}")
    check(not os.listdir(root), f"directories left after the server stopped: {os.listdir(root)}")
    print("failures:", len(e2e.failures) if e2e.failures else "none")
    if not e2e.failures:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"note: kept {work}")
    return 1 if e2e.failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A run that outlives its page, at the protocol level: WebSocket clients (no browser)
that go and come back with the run's token, against web/server.py and kavro-web-machine
beside the kavro-appgen named, on the direct path (the program writes to the page's
socket itself) and through the server's own TLS.

  resume:    a page types the courier road as far as the handle's first word and goes; a
             page that brings the token back is told "resumed" and gets the whole screen
             first (the whole record, every cell, the handle's first word on it), types the
             rest, and the same program ends with exit 0 and an archive holding the whole
             handle; the run stayed one seat and one directory
  one page:  while it is shown, a page with the token alone is refused ("taken") after a
             moment and the run goes on; a page with the token and the shown page's
             attachment takes it over at once, and the old page is closed
  after end: a page that goes before the end and comes back after it gets the last
             screen, the end message naming the archive, "ended" and the download
  grace:     --resume-grace 2: a page that stays away has its run ended by SIGHUP and its
             directory removed after the grace; its token then gets "gone"
  seat:      one seat a client: a page that went gives its seat to the page the same
             client opens next; the token of the run let go gets "gone"
  heartbeat: at the menu, with nothing changing, the page hears from the run every 2 s
  leave:     a page that says "leave" ends its run at once

    python3 tests/e2e/web_resume_protocol.py PATH_TO_kavro-appgen [SCENARIO ...]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from kit.interpreter import need  # noqa: E402

need(["websockets"], "python3-websockets is missing (make test installs it)")

import asyncio  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import urllib.error  # noqa: E402
import urllib.request  # noqa: E402

import websockets  # noqa: E402

import web_server_protocol as wsp  # noqa: E402
from kit import web_messages as wm  # noqa: E402
from kit.checks import check, scenarios_in_work  # noqa: E402
from kit.sessions import programs_in  # noqa: E402

Served, Page, until = wsp.Served, wsp.Page, wsp.until
TIMEOUT_S = wsp.TIMEOUT_S
# The courier road cut after the handle's first word, and the rest from the next page
# (its times from that page's first message).
FIRST_PART = ["8000:enter", "12000:n", "15000:Dark"]
REST = ["500: Star", "1000:enter"] + [
    entry for i, answer in enumerate(["Jane Q Applicant", "(512) 555-0199",
                                      "USR Dual Standard", "Mirewick", "Fenlight", "", "10",
                                      "Yes", "No"])
    for entry in ([f"{1500 + 1000 * i}:{answer}"] if answer else []) + [
        f"{2000 + 1000 * i}:enter"]] + ["13000:space"]


def certificate(work):
    """The server's own TLS options, with a self-signed certificate for 127.0.0.1."""
    cert, key = os.path.join(work, "tls.crt"), os.path.join(work, "tls.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return "--certificate", cert, "--key", key


def fetch(server, path):
    scheme = "https" if server.tls else "http"
    try:
        with urllib.request.urlopen(f"{scheme}://127.0.0.1:{server.port}{path}", timeout=30,
                                    context=server.tls) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


async def resumed(server, token, attachment=None, address="127.0.0.1", source=None):
    """A page that brings the token (and an attachment) to /resume, at the server's port of
    address, from source (any of this machine's where None)."""
    scheme = "wss" if server.tls else "ws"
    ws = await websockets.connect(f"{scheme}://{address}:{server.port}/resume",
                                  max_size=None, open_timeout=TIMEOUT_S, ssl=server.tls,
                                  local_addr=(source, 0) if source else None)
    await ws.send(json.dumps({"type": "resume", "token": token, "attachment": attachment}))
    page = Page(ws)
    page.reader = asyncio.ensure_future(page.read())
    return page


async def first_told(page, timeout=TIMEOUT_S):
    """The first JSON message a page was told, or None when it closed first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not page.told and not page.closed.is_set():
        await asyncio.sleep(0.02)
    return page.told[0] if page.told else None


def screen_of(page):
    screen = wm.Screen()
    for m in page.machine:
        if isinstance(m, wm.Frame):
            screen.apply(m)
    return screen


async def typed_then_gone(server, script):
    """A page that types script and goes once the screen shows the handle's first word;
    its run's token and its program."""
    page = await Page.open(server)
    await asyncio.wait_for(page.type(script), TIMEOUT_S)
    await until("the typed word on screen", lambda: any(
        "[Dark" in line for line in screen_of(page).text_lines()))
    programs = programs_in(server.root)
    await page.close()
    return page.session["token"], page.session["attachment"], programs


async def resume(work, tls):
    name = "resume-tls" if tls else "resume"
    options = certificate(work) if tls else ()
    server = Served(work, name, "--resume-grace", "60", *options)
    try:
        token, _, programs = await typed_then_gone(server, FIRST_PART)
        await until(f"{name}: the page's going logged", lambda: "the page has gone" in server.log())
        check(len(programs) == 1 and programs_in(server.root) == programs,
              f"{name}: programs {programs} then {programs_in(server.root)}")
        page = await resumed(server, token)
        told = await first_told(page)
        check(told is not None and told["type"] == "resumed" and told.get("attachment"),
              f"{name}: a page with the token was told {told}")
        await until(f"{name}: the whole screen", lambda: page.machine)
        first = page.machine[0]
        check(isinstance(first, wm.Frame) and first.records[0][0] == wm.WHOLE and
              wm.CELLS in first.kinds() and wm.DAC in first.kinds(),
              f"{name}: the first message after the resume is {vars(first)}")
        shown = screen_of(page)
        check(any("[Dark" in line for line in shown.text_lines()),
              f"{name}: the whole screen lacks the typed word: {shown.text_lines()[8:14]}")
        await asyncio.wait_for(page.type(REST), TIMEOUT_S)
        download = await page.told_of("download")
        end = page.end()
        check(end is not None and end.exit_code == 0 and end.archive == "DARK.ZIP" and
              download is not None, f"{name}: the run's end {end and vars(end)}, told {page.told}")
        check(programs_in(server.root) in ([], programs), f"{name}: another program ran")
        if download:
            status, data = await asyncio.to_thread(fetch, server, download["url"])
            check(status == 200, f"{name}: the download answered {status}")
            wsp.opens(data, name)
        sessions = [d for d in os.listdir(server.root)]
        check(len(sessions) == 1, f"{name}: session directories {sessions}")
        await page.close()
    finally:
        server.stop()


async def one_page(work):
    server = Served(work, "one-page", "--resume-grace", "60")
    try:
        first = await Page.open(server)
        await until("one page: its first frame", lambda: first.first is not None)
        token, attachment = first.session["token"], first.session["attachment"]
        started = time.monotonic()
        other = await resumed(server, token)
        told = await first_told(other)
        waited = time.monotonic() - started
        check(told == {"type": "taken"} and 1.5 <= waited < 10,
              f"one page: a second page with the token was told {told} after {waited:.1f} s")
        await other.closed.wait()
        frames = len(first.machine)
        await first.type(["100:down"])
        await until("one page: the run goes on for the page it is shown on",
                    lambda: len(first.machine) > frames)
        # The page it is shown on, reconnecting with its attachment: at once.
        started = time.monotonic()
        again = await resumed(server, token, attachment)
        told = await first_told(again)
        check(told is not None and told["type"] == "resumed" and
              time.monotonic() - started < 1.5, f"one page: the taking over was told {told}")
        await asyncio.wait_for(first.closed.wait(), 10)
        check(first.closed.is_set(), "one page: the page taken over from is still open")
        await until("one page: the whole screen to the new page", lambda: again.machine)
        await again.type(["100:esc"])
        check(await again.told_of("ended") == {"type": "ended", "how": "exit 0"},
              f"one page: the new page was told {again.told}")
        await again.close()
    finally:
        server.stop()


async def after_end(work):
    server = Served(work, "after-end", "--resume-grace", "60")
    try:
        page = await Page.open(server)
        # Escape at the menu: the exit screen, then the end, while the page is away.
        await until("after end: the menu", lambda: any(
            "Apply As A Kavro Courier" in line for line in screen_of(page).text_lines()))
        await asyncio.sleep(1)  # its fade in done
        await page.ws.send(bytes(wm.KEY_PAIRS["esc"]))
        token = page.session["token"]
        await page.close()
        await until("after end: the end logged", lambda: "program ended, exit 0" in server.log())
        back = await resumed(server, token)
        ended = await back.told_of("ended")
        check(ended == {"type": "ended", "how": "exit 0"}, f"after end: told {back.told}")
        end = back.end()
        frames = [m for m in back.machine if isinstance(m, wm.Frame)]
        check(end is not None and end.exit_code == 0,
              f"after end: the end message {end and vars(end)}")
        # The exit screen, whole, before the end message.
        screen = screen_of(back)
        check(end is not None and frames and wm.CELLS in frames[0].kinds() and
              back.machine.index(frames[0]) < back.machine.index(end) and
              sum(1 for line in screen.text_lines() if line.strip()) >= 3,
              f"after end: the last screen came as {[vars(f) for f in frames][:1]}")
        await back.close()
    finally:
        server.stop()


async def grace(work):
    server = Served(work, "grace", "--resume-grace", "2")
    try:
        token, _, programs = await typed_then_gone(server, ["8000:enter", "12000:n",
                                                            "15000:Dark"])
        gone_at = time.monotonic()
        await until("grace: the directory to go", lambda: not os.listdir(server.root), 20)
        waited = time.monotonic() - gone_at
        check(1.5 <= waited <= 10, f"grace: the run ended {waited:.1f} s after its page went")
        check("program ended, signal 1" in server.log() and
              "did not come back within 2 s" in server.log(),
              f"grace: the log says:\n{server.log()[-600:]}")
        check(not [p for p in programs if os.path.exists(f"/proc/{p}")],
              "grace: the program still runs")
        late = await resumed(server, token)
        check(await first_told(late) == {"type": "gone"}, f"grace: a late page was told "
              f"{late.told}")
        await late.close()
    finally:
        server.stop()


async def seat(work):
    server = Served(work, "seat", "--resume-grace", "60", "--max-sessions-per-client", "1")
    try:
        first = await Page.open(server)
        await until("seat: the first run", lambda: first.first is not None)
        token = first.session["token"]
        await first.close()
        await until("seat: the page's going", lambda: "the page has gone" in server.log())
        second = await Page.open(server)
        await until("seat: the second run", lambda: second.first is not None or second.told)
        check(second.session is not None and not second.told,
              f"seat: the same client's next page was told {second.told}")
        late = await resumed(server, token)
        check(await first_told(late) == {"type": "gone"},
              f"seat: the token of the run let go got {late.told}")
        await late.close()
        await second.close()
    finally:
        server.stop()


async def heartbeat(work):
    server = Served(work, "heartbeat")
    try:
        page = await Page.open(server)
        await until("heartbeat: the menu", lambda: any(
            "Apply As A Kavro Courier" in line for line in screen_of(page).text_lines()))
        await asyncio.sleep(1)
        start = len(page.machine)
        await asyncio.sleep(7)
        beats = [m for m in page.machine[start:] if isinstance(m, wm.Frame) and not m.records]
        numbers = [m.number for m in page.machine if isinstance(m, wm.Frame)]
        check(3 <= len(beats) <= 4, f"heartbeat: {len(beats)} empty frames in 7 s at the menu")
        check(all(a < b for a, b in zip(numbers, numbers[1:])),
              f"heartbeat: frame numbers not increasing: {numbers[-8:]}")
        await page.close()
    finally:
        server.stop()


async def leave(work):
    server = Served(work, "leave", "--resume-grace", "60")
    try:
        page = await Page.open(server)
        await until("leave: the first frame", lambda: page.first is not None)
        await page.ws.send(json.dumps({"type": "leave"}))
        await until("leave: the directory to go", lambda: not os.listdir(server.root), 20)
        check("the page is done with it" in server.log(), "leave: not logged")
        await page.close()
    finally:
        server.stop()


async def scenario(work, only):
    runs = [("resume", lambda: resume(work, False)), ("resume-tls", lambda: resume(work, True)),
            ("one-page", lambda: one_page(work)), ("after-end", lambda: after_end(work)),
            ("grace", lambda: grace(work)), ("seat", lambda: seat(work)),
            ("heartbeat", lambda: heartbeat(work)), ("leave", lambda: leave(work))]
    await asyncio.gather(*[run() for what, run in runs if not only or what in only])


def main():
    if shutil.which("unzip") is None or shutil.which("openssl") is None:
        print("FAIL: unzip and openssl are needed for this test (make test installs them)")
        return 1
    return scenarios_in_work("kavro-web-resume-", scenario, 300)


if __name__ == "__main__":
    sys.exit(main())

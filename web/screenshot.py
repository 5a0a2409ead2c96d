#!/usr/bin/python3
"""A picture of the page at the main menu, taken in headless Chromium.

    web/screenshot.py --program build/kavro-appgen -o docs/web_menu.png

Starts web/server.py on a free port of 127.0.0.1, opens the page, waits for the menu and
then --settle seconds more (the menu fades in), and keeps the page's terminal and its
status line.
"""
import argparse
import asyncio
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cdp  # noqa: E402

MENU_ITEM = "Apply As A Kavro Courier"
SCREEN_TEXT = """[...Array(kavroTerm.rows).keys()].map(
    i => kavroTerm.buffer.active.getLine(i).translateToString()).join('\\n')"""


async def take(url, output, settle):
    async with cdp.Browser() as browser:
        page = await browser.new_page(url)
        deadline = time.monotonic() + 60
        while MENU_ITEM not in await page.evaluate(SCREEN_TEXT):
            if time.monotonic() > deadline:
                raise RuntimeError("the menu did not come up within 60 s")
            await asyncio.sleep(0.1)
        await asyncio.sleep(settle)
        box = await page.evaluate(
            "(() => { const r = document.querySelector('main').getBoundingClientRect();"
            " return [r.x, r.y, r.width, r.height]; })()")
        margin = 12
        await page.screenshot(output, clip=dict(x=box[0] - margin, y=max(0, box[1] - margin),
                                                width=box[2] + 2 * margin,
                                                height=box[3] + 2 * margin))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True)
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--settle", type=float, default=2.0)
    settings = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="kavro-web-shot-") as root:
        server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "server.py"), "--program", settings.program,
             "--port", "0", "--max-sessions", "1", "--sessions-dir", root],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        try:
            m = re.search(r"(http://\S+/)", server.stdout.readline())
            if not m:
                sys.exit("the server did not start")
            asyncio.run(take(m.group(1), settings.output, settings.settle))
        finally:
            server.terminate()
            server.wait(30)
    print(settings.output)


if __name__ == "__main__":
    main()

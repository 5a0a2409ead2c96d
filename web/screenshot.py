#!/usr/bin/python3
"""A picture of the page, taken in headless Chromium (Selenium and chromium-driver).

    web/screenshot.py --program build/kavro-web-machine -o docs/web_menu.png
    web/screenshot.py --program build/kavro-web-machine -o info.png --keys enter,y,space

Starts web/server.py on a free port of 127.0.0.1, opens the page in a window of --size
CSS pixels (at --scale device pixels each), waits for the menu, presses --keys (key
names: enter, esc, space, up, down, backspace; anything else is typed as text), then
waits --settle seconds more (fades run their course) and keeps the page around its
screen and the lines under it.
"""
import argparse
import base64
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import chromium  # noqa: E402

MENU_ITEM = "Apply As A Kavro Courier"
SCREEN_TEXT = "return window.kavro ? kavro.rows().join('\\n') : ''"
# Key names as the DevTools protocol's key events: key, code, Windows key code, text.
KEYS = {"enter": ("Enter", "Enter", 13, "\r"), "esc": ("Escape", "Escape", 27, ""),
        "space": (" ", "Space", 32, " "), "up": ("ArrowUp", "ArrowUp", 38, ""),
        "down": ("ArrowDown", "ArrowDown", 40, ""),
        "backspace": ("Backspace", "Backspace", 8, "")}


def press(driver, name):
    for key, code, vk, text in [KEYS[name]] if name in KEYS else \
            [(c, "", ord(c.upper()) if c.isalnum() else 0, c) for c in name]:
        base = {"key": key, "code": code, "windowsVirtualKeyCode": vk}
        driver.execute_cdp_cmd("Input.dispatchKeyEvent", dict(base, type="keyDown", text=text)
                               if text else dict(base, type="rawKeyDown"))
        driver.execute_cdp_cmd("Input.dispatchKeyEvent", dict(base, type="keyUp"))


def take(url, settings):
    width, height = (int(n) for n in settings.size.split("x"))
    driver = chromium.start(width, height, scale=settings.scale)
    try:
        driver.get(url)
        deadline = time.monotonic() + 60
        while MENU_ITEM not in driver.execute_script(SCREEN_TEXT):
            if time.monotonic() > deadline:
                raise RuntimeError("the menu did not come up within 60 s")
            time.sleep(0.1)
        time.sleep(1.5)  # the menu's fade-in
        for name in filter(None, settings.keys.split(",")):
            press(driver, name)
            time.sleep(settings.between)
        time.sleep(settings.settle)
        box = driver.execute_script(
            "const r = document.querySelector('main').getBoundingClientRect();"
            "return [r.x, r.y, r.width, r.height];")
        margin = 12
        clip = {"x": max(0, box[0] - margin), "y": max(0, box[1] - margin),
                "width": box[2] + 2 * margin, "height": box[3] + 2 * margin,
                "scale": 1}
        shot = driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png", "clip": clip})
        with open(settings.output, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    finally:
        driver.quit()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True, help="kavro-web-machine")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--keys", default="", help="keys pressed at the menu, apart by commas")
    p.add_argument("--between", type=float, default=1.5, help="seconds between keys")
    p.add_argument("--settle", type=float, default=2.0)
    p.add_argument("--size", default="1024x768", help="the window, WIDTHxHEIGHT")
    p.add_argument("--scale", type=float, default=1)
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
            take(m.group(1), settings)
        finally:
            server.terminate()
            server.wait(30)
    print(settings.output)


if __name__ == "__main__":
    main()

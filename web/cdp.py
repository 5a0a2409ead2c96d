"""Headless Chromium driven through the DevTools protocol, over python3-websockets.

Just what the web test and the screenshot tool need: pages (targets) opened and closed,
JavaScript evaluated, keys and clicks sent as input events, screenshots, downloads.
"""
import asyncio
import base64
import itertools
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading

import websockets
import websockets.exceptions

# Debian's chromium; chromium-headless-shell names its binary this way.
BROWSERS = ("chromium", "chromium-headless-shell", "chromium-browser")

# Keys by name: (key, code, Windows virtual key code, text the key types).
NAMED_KEYS = {
    "Enter": ("Enter", "Enter", 13, "\r"),
    "Escape": ("Escape", "Escape", 27, ""),
    "Backspace": ("Backspace", "Backspace", 8, ""),
    "Tab": ("Tab", "Tab", 9, ""),
    "Space": (" ", "Space", 32, " "),
    "ArrowUp": ("ArrowUp", "ArrowUp", 38, ""),
    "ArrowDown": ("ArrowDown", "ArrowDown", 40, ""),
    "ArrowLeft": ("ArrowLeft", "ArrowLeft", 37, ""),
    "ArrowRight": ("ArrowRight", "ArrowRight", 39, ""),
}


def find_browser():
    for name in BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One headless Chromium with its own profile; use with `async with`."""

    def __init__(self, width=1000, height=620):
        self.width, self.height = width, height
        self.profile = None
        self.process = None
        self.connection = None
        self.ids = itertools.count(1)
        self.waiting = {}
        self.listeners = []
        self.reader = None

    async def __aenter__(self):
        binary = find_browser()
        if binary is None:
            raise FileNotFoundError("no chromium on PATH")
        self.profile = tempfile.mkdtemp(prefix="kavro-chromium-")
        self.process = subprocess.Popen(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--disable-sync",
             "--hide-scrollbars", "--mute-audio", "--remote-debugging-port=0",
             "--remote-debugging-address=127.0.0.1", f"--user-data-dir={self.profile}",
             f"--window-size={self.width},{self.height}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            url = await asyncio.get_running_loop().run_in_executor(None, self._devtools_url)
            self.connection = await websockets.connect(url, max_size=None, ping_interval=None)
        except BaseException:
            await self.__aexit__(None, None, None)
            raise
        self.reader = asyncio.ensure_future(self._read())
        return self

    def _devtools_url(self):
        lines = []
        for raw in self.process.stderr:
            line = raw.decode(errors="replace")
            lines.append(line)
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                # The rest of stderr is drained so chromium never blocks on it.
                threading.Thread(target=lambda: [None for _ in self.process.stderr],
                                 daemon=True).start()
                return m.group(1)
        raise RuntimeError("chromium ended before DevTools listened:\n" + "".join(lines[-20:]))

    async def __aexit__(self, *exc):
        if self.connection is not None:
            try:
                await asyncio.wait_for(self.call("Browser.close"), 10)
            except Exception:
                pass
            await self.connection.close()
        if self.reader is not None:
            self.reader.cancel()
        if self.process is not None:
            if self.connection is None:
                self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.profile is not None:
            shutil.rmtree(self.profile, ignore_errors=True)

    async def _read(self):
        try:
            await self._dispatch()
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            # Chromium gone: nothing waits for an answer for ever.
            for future in self.waiting.values():
                if not future.done():
                    future.set_exception(RuntimeError("DevTools connection closed"))

    async def _dispatch(self):
        async for raw in self.connection:
            message = json.loads(raw)
            if "id" in message:
                future = self.waiting.pop(message["id"], None)
                if future is not None and not future.done():
                    if "error" in message:
                        future.set_exception(RuntimeError(f"DevTools: {message['error']}"))
                    else:
                        future.set_result(message.get("result", {}))
            else:
                for listener in list(self.listeners):
                    listener(message)

    async def call(self, method, session=None, **params):
        number = next(self.ids)
        message = {"id": number, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.waiting[number] = future
        await self.connection.send(json.dumps(message))
        return await future

    def events(self, method, session=None):
        """A queue that gets every later event of that name (for that page)."""
        queue = asyncio.Queue()

        def listener(message):
            if message.get("method") == method and (session is None or
                                                    message.get("sessionId") == session):
                queue.put_nowait(message.get("params", {}))
        self.listeners.append(listener)
        return queue

    async def new_page(self, url=None):
        # A window of its own, so that every page is visible and none is throttled as a
        # tab behind another.
        target = (await self.call("Target.createTarget", url="about:blank",
                                  newWindow=True))["targetId"]
        session = (await self.call("Target.attachToTarget", targetId=target,
                                   flatten=True))["sessionId"]
        page = Page(self, target, session)
        await page.call("Page.enable")
        await page.call("Runtime.enable")
        await page.call("Emulation.setDeviceMetricsOverride", width=self.width,
                        height=self.height, deviceScaleFactor=1, mobile=False)
        if url is not None:
            await page.goto(url)
        return page

    async def allow_downloads(self, directory):
        await self.call("Browser.setDownloadBehavior", behavior="allow",
                        downloadPath=os.path.abspath(directory), eventsEnabled=True)


class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    async def call(self, method, **params):
        return await self.browser.call(method, self.session, **params)

    async def goto(self, url):
        loaded = self.browser.events("Page.loadEventFired", self.session)
        await self.call("Page.navigate", url=url)
        await asyncio.wait_for(loaded.get(), 30)

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                 awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"in the page: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def press(self, name):
        key, code, vk, text = NAMED_KEYS[name]
        down = dict(type="keyDown" if text else "rawKeyDown", key=key, code=code,
                    windowsVirtualKeyCode=vk, nativeVirtualKeyCode=vk)
        if text:
            down.update(text=text, unmodifiedText=text)
        await self.call("Input.dispatchKeyEvent", **down)
        await self.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code,
                        windowsVirtualKeyCode=vk, nativeVirtualKeyCode=vk)

    async def type(self, text):
        """Types printable text a key at a time, as a keyboard does."""
        for ch in text:
            if ch == " ":
                await self.press("Space")
                continue
            code = f"Key{ch.upper()}" if ch.isascii() and ch.isalpha() else (
                f"Digit{ch}" if ch.isdigit() else "")
            vk = ord(ch.upper()) if ch.isascii() and ch.isalnum() else 0
            await self.call("Input.dispatchKeyEvent", type="keyDown", key=ch, code=code,
                            text=ch, unmodifiedText=ch, windowsVirtualKeyCode=vk)
            await self.call("Input.dispatchKeyEvent", type="keyUp", key=ch, code=code,
                            windowsVirtualKeyCode=vk)

    async def click(self, selector):
        """A mouse click in the middle of the element, as a person clicks it."""
        box = await self.evaluate(
            f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
            f".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; }})()")
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1],
                            button="left" if kind != "mouseMoved" else "none", clickCount=1)

    async def screenshot(self, path, clip=None):
        # A page behind another draws no frames; in front, it does.
        await self.call("Page.bringToFront")
        params = {"format": "png"}
        if clip is not None:
            params["clip"] = dict(clip, scale=1)
        data = (await self.call("Page.captureScreenshot", **params))["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    async def close(self):
        await self.browser.call("Target.closeTarget", targetId=self.target)

"""Headless Chromium through Selenium (Debian's chromium, chromium-driver and
python3-selenium), as web/screenshot.py and the page's tests drive it."""
import os
import shutil

CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome")
DRIVER_NAMES = ("chromedriver", "chromium-driver")


def find():
    """(chromium, chromedriver) as found on PATH and in Debian's places, None for each
    missing."""
    def first(names, extra):
        for name in names:
            path = shutil.which(name)
            if path:
                return path
        return next((p for p in extra if os.access(p, os.X_OK)), None)
    return (first(CHROMIUM_NAMES, ["/usr/bin/chromium"]),
            first(DRIVER_NAMES, ["/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver"]))


def start(width=1024, height=768, downloads=None, scale=1, touch=False, arguments=()):
    """A headless Chromium with a window of width x height CSS pixels at device scale
    scale; downloads, when given, land in that directory without asking. touch makes its
    pointer a finger, as on a phone; arguments are further command-line switches."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser, driver = find()
    if browser is None or driver is None:
        raise RuntimeError("headless Chromium needs Debian's chromium and chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    # Chromium's sandbox will not start as root; for anyone else it stays on.
    as_root = ("--no-sandbox",) if hasattr(os, "geteuid") and os.geteuid() == 0 else ()
    for argument in ("--headless=new", *as_root, "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--hide-scrollbars",
                     "--disable-background-timer-throttling",
                     "--disable-renderer-backgrounding",
                     f"--force-device-scale-factor={scale}",
                     f"--window-size={width},{height}", *arguments):
        options.add_argument(argument)
    if downloads:
        options.add_experimental_option("prefs", {
            "download.default_directory": downloads, "download.prompt_for_download": False})
    session = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    # The window's outside differs from its inside by the browser's frame; the page is
    # given the size asked for.
    session.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": scale, "mobile": touch})
    if touch:
        session.execute_cdp_cmd("Emulation.setTouchEmulationEnabled",
                                {"enabled": True, "maxTouchPoints": 1})
    if downloads:
        session.execute_cdp_cmd("Page.setDownloadBehavior",
                                {"behavior": "allow", "downloadPath": downloads})
    return session

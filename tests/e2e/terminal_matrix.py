#!/usr/bin/env python3
"""The program in real terminal emulators under Xvfb (and foot under sway, a Wayland
compositor, on its headless backend), judged from screenshots alone.

Each terminal runs on an X display (or a sway) of its own with its own defaults (TERM, COLORTERM and
the rest of what a terminal sets are scrubbed from the environment it is started with;
only its window is asked to be 80x25, and HOME is an empty directory so no user set-up
counts). A shell script inside it runs --terminal-report, draws calibration cells and
sample lines, runs the program, and prints the sample lines again afterwards. The screen
is grabbed many times a second all along; each grab is reduced to a few figures per
character cell. Checks:

  chosen    --terminal-report, run in the terminal before the program, says it would
            draw in the colours and palette mode this terminal is meant to get
  logo      the intro's logo is seen, in its VGA colours, during its hold
  fades     every fade of the courier road (intro in and out, menu in and out, the
            information page in, the completion screen out, the exit screen in) is seen
            as a run of gradual steps: between the screen's last dark grab and its first
            at full brightness (or the other way), its cells pass through three or more
            distinct levels (a jump shows none, 16 colours one)
  colours   the menu's solid cells (full and half blocks, coloured blanks) are the VGA
            colours, light cyan 85,255,255 and so on, within a small tolerance
  road      the courier road typed with xdotool (wtype in sway) reaches the completion screen, the run
            exits 0 and NAME.ZIP opens with the archive password
  restored  after the exit, lines in the terminal's default colours, its red (SGR 31)
            and red background (SGR 41) show the same pixels as before the run

A terminal that does not start, or whose window cannot be found, fails every check with
the reason. A terminal that fails only the timed checks (logo, fades) while others run
beside it runs again alone, and that run gives the verdict: a terminal starved of the
machine falls behind and shows fewer steps, which says nothing of the program. At the end a table gives each terminal's TERM and COLORTERM as seen inside it
and every check with a short reason.

    python3 tests/e2e/terminal_matrix.py PATH_TO_kavro-appgen [--only xterm,kitty]
        [--keep DIR] [--contact-sheet docs/terminals.png] [--jobs N]

Terminal names for --only: xterm sakura konsole kitty alacritty urxvt st mlterm pterm
gnome-terminal zutty foot tmux screen (the last two inside xterm).

--keep DIR keeps, per terminal, the named screenshots, every grab (frames/), the logs and
a timeline of what each grab was judged to show. --contact-sheet PATH writes the menu as
seen in every terminal run, each labelled.
"""
import argparse
import grp
import io
import json
import os
import pickle
import pwd
import queue
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zipfile
import zlib

try:
    import numpy as np
    from PIL import Image, ImageDraw, ImageFont, ImageGrab
except ImportError:
    # Debian's python3-pil and python3-numpy belong to Debian's interpreter.
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", "-B", *sys.argv])
    print("terminal_matrix needs python3-pil and python3-numpy (make matrix-deps)")
    sys.exit(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, ".."))
from cp437_table import load_glyphs  # noqa: E402
# The program's parent: its pid, and how it ended ("exit 0", "signal 15").
from kit import snapshot as snapshots  # noqa: E402
from kit.parent import RUNNER  # noqa: E402
from kit.roads import KINDS, PASSWORD  # noqa: E402

CHECKS = ["chosen", "logo", "fades", "colours", "road", "restored"]
FPS = 40  # grabs a second asked for; what was reached is reported
SCREEN_SIZE = "1280x1024x24"

# The courier road the other end-to-end tests type.
COURIER_ANSWERS = KINDS[0][2]
ARCHIVE, ENTRY = KINDS[0][3] + ".ZIP", KINDS[0][3] + ".APP"

# How each terminal is started around a command; "dbus": in a D-Bus session of its own.
# The tmux and screen rows run inside xterm; tmux's status line takes a row, so its xterm
# is one row taller.
TERMINALS = {
    "xterm": dict(argv=lambda c, d: ["xterm", "-geometry", "80x25", "-e", *c],
                  chosen=("24-bit", "osc4")),
    "sakura": dict(argv=lambda c, d: ["sakura", "-c", "80", "-r", "25", "-x", shlex.join(c)],
                   dbus=True, label="sakura (VTE)", chosen=("24-bit", "osc4")),
    "konsole": dict(argv=lambda c, d: ["konsole", "-p", "TerminalColumns=80", "-p",
                                       "TerminalRows=25", "-e", *c],
                    dbus=True, env={"QT_QPA_PLATFORM": "xcb"}, chosen=("24-bit", "off")),
    "kitty": dict(argv=lambda c, d: ["kitty", "-o", "initial_window_width=80c", "-o",
                                     "initial_window_height=25c", *c],
                  chosen=("24-bit", "osc4")),
    "alacritty": dict(argv=lambda c, d: ["alacritty", "-o", "window.dimensions.columns=80",
                                         "-o", "window.dimensions.lines=25", "-e", *c],
                      chosen=("24-bit", "osc4")),
    "urxvt": dict(argv=lambda c, d: ["urxvt", "-geometry", "80x25", "-e", *c],
                  label="rxvt-unicode", chosen=("256", "osc4")),
    # st 0.9 takes the first entry of an OSC 4 and drops the rest.
    "st": dict(argv=lambda c, d: ["stterm", "-g", "80x25", "-e", *c], label="st (stterm)",
               chosen=("256", "osc4"), entries="each #"),
    "mlterm": dict(argv=lambda c, d: ["mlterm", "-g", "80x25", "-e", *c],
                   chosen=("16", "osc4")),
    "pterm": dict(argv=lambda c, d: ["pterm", "-geometry", "80x25", "-e", *c],
                  label="pterm (PuTTY)", chosen=("24-bit", "off")),
    # gnome-terminal's client asks its server, started by D-Bus, for a window, and with
    # --wait stays until the command in it ends.
    "gnome-terminal": dict(argv=lambda c, d: ["gnome-terminal", "--wait", "--geometry=80x25",
                                              "--", *c],
                           dbus=True, label="gnome-terminal (VTE)", chosen=("24-bit", "osc4")),
    # zutty says nothing of its 24-bit colour but by what it is (its device attributes);
    # it reports its palette but shows no change to it.
    "zutty": dict(argv=lambda c, d: ["zutty", "-geometry", "80x25", "-e", *c],
                  chosen=("24-bit", "off")),
    "foot": dict(argv=lambda c, d: ["foot", "--window-size-chars=80x25", *c], wayland=True,
                 label="foot in sway", chosen=("24-bit", "osc4")),
    "tmux": dict(argv=lambda c, d: ["xterm", "-geometry", "80x26", "-e", "tmux", "-S",
                                    os.path.join(d, "tmux.socket"), "-f", "/dev/null",
                                    "new-session", *c],
                 label="tmux in xterm", chosen=("256", "off")),
    "screen": dict(argv=lambda c, d: ["xterm", "-geometry", "80x25", "-e", "screen", *c],
                   label="screen in xterm", chosen=("16", "screen")),
}

# What --terminal-report says of the colours and the palette mode a row's "chosen" names.
CHOSEN_COLOURS = {"24-bit": "24-bit", "256": "xterm's 256 colours", "16": "the 16 ANSI colours"}
CHOSEN_PALETTE = {"osc4": "on, the 16 entries set by OSC 4", "off": "off",
                  "screen": "on, OSC 4 through GNU screen to the terminal it runs in"}
# How it says palette mode by OSC 4 sends a frame's entries (a row's "entries", else "all").
CHOSEN_ENTRIES = {"all": "all of a frame in one OSC 4, as #RRGGBB",
                  "each #": "each in an OSC 4 of its own, as #RRGGBB"}

# What a terminal or a shell around it sets; none of it may reach the terminal started.
SCRUBBED = {"TERM", "COLORTERM", "KAVRO_TERMINAL", "TMUX", "TMUX_PANE", "TMUX_TMPDIR", "STY",
            "WINDOW", "VTE_VERSION", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "WINDOWID",
            "TERMINFO", "TERMINFO_DIRS", "TERMCAP", "COLORFGBG", "DISPLAY", "WAYLAND_DISPLAY",
            "DBUS_SESSION_BUS_ADDRESS", "LINES", "COLUMNS", "LC_ALL", "LC_CTYPE",
            "SHELL_SESSION_ID", "DESKTOP_STARTUP_ID", "XAUTHORITY"}
SCRUBBED_PREFIXES = ("KONSOLE_", "KITTY_", "ALACRITTY_", "XTERM_", "XDG_", "GNOME_TERMINAL_",
                     "MLTERM", "URXVT", "RXVT")

# The shell script in the terminal. Stage files in CTL say how far it is; it waits for the
# test's go files. Sample lines: default colours, red text (SGR 31), red behind (SGR 41).
INNER = r"""
ctl="$1"; cd "$2"
stage() { : > "$ctl/$1.new"; mv "$ctl/$1.new" "$ctl/$1"; }
await() { while [ ! -e "$ctl/$1" ]; do sleep 0.02; done; }
# foot sizes its window once the compositor has configured it: its shell may start at
# 80x24 and see 80x25 a moment later.
n=0
while [ $n -lt 60 ]; do
  size=$(stty size 2>/dev/null); rows=${size% *}; columns=${size#* }
  [ "${rows:-0}" -ge 25 ] && [ "${columns:-0}" -ge 80 ] && break
  sleep 0.05; n=$((n + 1))
done
# What the program finds and chooses here, its output kept by script(1) on the way.
script -q -e -c "'$4' --terminal-report" "$ctl/report"
{ printf 'TERM=%s\nCOLORTERM=%s\nSIZE=%s\n' "${TERM-}" "${COLORTERM-}" "$(stty size 2>&1)"; } \
  > "$ctl/info.new"; mv "$ctl/info.new" "$ctl/info"
block='\342\226\210\342\226\210\342\226\210\342\226\210'
samples() {
  printf "\033[20;1H\033[2KKavro default $block\033[21;1H\033[2K\033[31mKavro red $block\033[0m"
  printf '\033[22;1H\033[2K\033[41mKavro red behind        \033[0m\033[24;1H'
}
printf '\033[H\033[2J\033[7m \033[25;80H \033[0m'; samples; stage corners; await go_corners
printf '\033[1;1H \033[25;80H '; samples; stage before; await go_program
"$3" "$ctl/runner.py" "$4" 2> "$ctl/stderr"
stage ended; await go_after
samples; stage after
exec sleep 3600
"""

GLYPHS = load_glyphs()
BLANK_CODES = {0, 32, 255}
FULL, LOWER, UPPER = 219, 220, 223  # █ ▄ ▀


# ---------------------------------------------------------------------------------------
# The expected screens, from the headless run (kavro-snapshot).

def snapshot(tool, at_ms, keys):
    """Codes, foreground and background (24-bit) of each cell at at_ms: arrays (25, 80)
    and (25, 80, 3)."""
    text, colours = snapshots.read(snapshots.take(tool, at_ms, keys))
    palette = np.array([snapshots.to_8_bits(c) for c in colours], dtype=np.int16)
    cells = np.frombuffer(text, dtype=np.uint8).reshape(25, 80, 2)
    codes = cells[:, :, 0].astype(np.int16)
    fg = palette[cells[:, :, 1] & 15]
    bg = palette[(cells[:, :, 1] >> 4) & 7]
    return codes, fg, bg


class Screen:
    """A screen as the headless run has it: which cells show ink, which stay as they are
    (mask), and the cells whose colour can be sampled (solid: full, lower or upper)."""

    def __init__(self, name, tool, at_ms, keys, still_at_ms=None):
        self.name = name
        codes, fg, bg = snapshot(tool, at_ms, keys)
        self.codes, self.fg, self.bg = codes, fg, bg
        glyph = ~np.isin(codes, list(BLANK_CODES)) & (fg != bg).any(axis=2)
        self.ink = glyph | bg.any(axis=2)
        self.mask = np.ones((25, 80), dtype=bool)
        if still_at_ms is not None:
            codes2, fg2, bg2 = snapshot(tool, still_at_ms, keys)
            self.mask = (codes == codes2) & (fg == fg2).all(axis=2) & (bg == bg2).all(axis=2)
        self.lit = self.ink & self.mask
        # (row, column, region, colour) of cells of one colour where it is sampled.
        self.solid = []
        for r in range(25):
            for c in range(80):
                if not self.mask[r, c]:
                    continue
                code, f, b = codes[r, c], tuple(fg[r, c]), tuple(bg[r, c])
                if code == FULL or (code not in BLANK_CODES and f == b):
                    self.solid.append((r, c, "centre", f))
                elif code in BLANK_CODES:
                    self.solid.append((r, c, "centre", b))
                elif code == LOWER:
                    self.solid += [(r, c, "lower", f), (r, c, "upper", b)]
                elif code == UPPER:
                    self.solid += [(r, c, "upper", f), (r, c, "lower", b)]

    def text(self):
        return ["".join(GLYPHS[int(x)] for x in row) for row in self.codes]


def expected_screens(tool):
    keys = ["7000:enter", "9000:n"]
    at = 10000
    for answer in COURIER_ANSWERS:
        if answer:
            keys.append(f"{at}:{answer}")
        at += 300
        keys.append(f"{at}:enter")
        at += 300
    keys.append("30000:space")
    return {
        "intro": Screen("intro", tool, 3500, [], 3600),
        "menu": Screen("menu", tool, 7300, [], 9000),
        "question": Screen("question", tool, 9000, ["7000:enter"], 9700),
        "form": Screen("form", tool, 10000, ["7000:enter", "9000:n"], 10500),
        "completion": Screen("completion", tool, 29000, keys, 29700),
        "exit": Screen("exit", tool, 32600, keys, 40000),
    }


# Each fade of the road: its name, the screen at full brightness, rising or falling.
FADES = [("intro in", "intro", True), ("intro out", "intro", False),
         ("menu in", "menu", True), ("menu out", "menu", False),
         ("info in", "question", True), ("completion out", "completion", False),
         ("exit in", "exit", True)]

COLOUR_NAMES = {(0, 0, 0): "black", (0, 0, 170): "blue", (0, 170, 0): "green",
                (0, 170, 170): "cyan", (170, 0, 0): "red", (170, 0, 170): "magenta",
                (170, 85, 0): "brown", (170, 170, 170): "light grey", (85, 85, 85): "dark grey",
                (85, 85, 255): "light blue", (85, 255, 85): "light green",
                (85, 255, 255): "light cyan", (255, 85, 85): "light red",
                (255, 85, 255): "light magenta", (255, 255, 85): "yellow",
                (255, 255, 255): "white"}


# ---------------------------------------------------------------------------------------
# Grabs reduced to figures per cell.

class Grid:
    """Where the 80x25 cells are on the X screen."""

    def __init__(self, x, y, width, height):
        self.x, self.y, self.w, self.h = x, y, width, height

    @property
    def bbox(self):
        return (self.x, self.y, self.x + 80 * self.w, self.y + 25 * self.h)

    def cell_box(self, r, c):
        return (self.x + c * self.w, self.y + r * self.h,
                self.x + (c + 1) * self.w, self.y + (r + 1) * self.h)


REGIONS = {"centre": (0.3, 0.7), "upper": (0.15, 0.35), "lower": (0.65, 0.85)}


def reduce(pixels, grid):
    """Per cell: the mean colour of three regions, the brightest and darkest value of each
    channel; and the screen's background (the median cell)."""
    h, w = grid.h, grid.w
    cells = pixels[:25 * h, :80 * w].reshape(25, h, 80, w, 3).swapaxes(1, 2)
    x0, x1 = int(w * 0.3), max(int(w * 0.7), int(w * 0.3) + 1)
    out = {}
    for name, (top, bottom) in REGIONS.items():
        y0, y1 = int(h * top), max(int(h * bottom), int(h * top) + 1)
        out[name] = cells[:, :, y0:y1, x0:x1].mean(axis=(2, 3)).round().astype(np.int16)
    out["peak"] = cells.max(axis=(2, 3)).astype(np.int16)
    out["low"] = cells.min(axis=(2, 3)).astype(np.int16)
    out["dark"] = np.median(out["centre"].reshape(-1, 3), axis=0).astype(np.int16)
    return out


def ink_of(frame):
    spread = (frame["peak"] - frame["low"]).max(axis=2)
    off_dark = np.abs(frame["centre"] - frame["dark"]).max(axis=2)
    return (spread > 10) | (off_dark > 10)


def shows(frame, screen):
    """Whether the grab shows the screen's layout: of the cells that stay, nine in ten of
    those with ink have it, and nine in ten with ink should."""
    ink = ink_of(frame) & screen.mask
    want = screen.lit
    both = (ink & want).sum()
    return want.sum() > 0 and both >= 0.9 * want.sum() and both >= 0.9 * max(ink.sum(), 1)


class Capture(threading.Thread):
    """Grabs the grid FPS times a second and keeps each grab's figures; with frames_dir,
    every grab is written there too."""

    def __init__(self, grab_box, grid, menu, frames_dir=None):
        super().__init__(daemon=True)
        self.grab_box, self.grid, self.menu = grab_box, grid, menu
        self.frames = []
        self.menu_image, self.menu_brightness = None, -1
        self.error = None
        self.running = True
        self.frames_dir = frames_dir
        self.writes = queue.Queue()
        if frames_dir:
            os.makedirs(frames_dir, exist_ok=True)
            threading.Thread(target=self._write, daemon=True).start()

    def grab(self):
        return self.grab_box(self.grid.bbox)

    def run(self):
        start = time.monotonic()
        n = 0
        try:
            while self.running:
                t = time.monotonic()
                image = self.grab()
                frame = reduce(np.asarray(image), self.grid)
                frame["t"] = t
                self.frames.append(frame)
                if shows(frame, self.menu):
                    brightness = int(frame["peak"][self.menu.lit].sum())
                    if brightness > self.menu_brightness:
                        self.menu_image, self.menu_brightness = image, brightness
                if self.frames_dir:
                    self.writes.put((len(self.frames) - 1, t, image))
                n += 1
                delay = start + n / FPS - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                else:
                    start, n = time.monotonic(), 0
        except Exception as e:  # the display went away: the run ends
            self.error = repr(e)

    def _write(self):
        while True:
            index, t, image = self.writes.get()
            image.save(os.path.join(self.frames_dir, f"{index:05d}_{t:.3f}.png"),
                       compress_level=1)
            self.writes.task_done()

    def stop(self):
        self.running = False
        self.join(timeout=5)
        if self.frames_dir:
            self.writes.join()

    def latest(self, count=1):
        return self.frames[-count:]


# ---------------------------------------------------------------------------------------
# Judging the grabs.

def reference(frames, screen):
    """The screen's cells at full brightness: ((frame, peak values of its lit cells),
    seconds held), or (None, 0) when no grab showed it. Full is the brightest state held
    at least half as long as the longest held (a fade's steps are held a grab or two, a
    screen drawn for a moment in wrong colours not at all)."""
    lit = screen.lit
    groups, group = [], None
    for frame in frames:
        if not shows(frame, screen):
            group = None
            continue
        values = frame["peak"][lit]
        if group is not None and same_cells(values, group[1]):
            group[2] = frame["t"]
        else:
            group = [frame, values, frame["t"]]
            groups.append(group)
    if not groups:
        return None, 0.0
    longest = max(g[2] - g[0]["t"] for g in groups)
    held = [g for g in groups if g[2] - g[0]["t"] >= longest / 2]
    best = max(held, key=lambda g: int((g[1] - g[0]["dark"]).sum()))
    return (best[0], best[1]), best[2] - best[0]["t"]


def same_cells(values, other, tolerance=8):
    """Nine in ten cells within tolerance in every channel (a cursor may blink)."""
    return (np.abs(values - other).max(axis=1) <= tolerance).mean() >= 0.9


def shares(frame, screen, ref):
    """Each lit cell's brightness above the background as a share of its brightness in
    the reference grab; cells too dark there to tell are left out."""
    ref_frame, ref_values = ref
    full = (ref_values - ref_frame["dark"]).sum(axis=1)
    usable = full > 90
    if usable.sum() < 5:
        return None
    seen = (frame["peak"][screen.lit] - frame["dark"]).sum(axis=1)
    return seen[usable] / full[usable]


def is_dark(share):
    return (np.abs(share) <= 0.04).mean() >= 0.9


def flashed(frame, ref_frame):
    """Whether the grab's background is not the screen's (a visual bell, a reverse flash)."""
    return int(np.abs(frame["dark"] - ref_frame["dark"]).max()) > 40


def is_full(frame, screen, ref_values):
    return same_cells(frame["peak"][screen.lit], ref_values)


def distinct(levels, gap=0.02):
    count, last = 0, None
    for level in sorted(levels):
        if last is None or level - last > gap:
            count += 1
            last = level
    return count


def judge_fade(frames, screen, rising):
    """(levels, grabs, flashes, reason or None): the distinct brightness levels between
    black and full that the median lit cell passed through, over the grabs from the
    screen's last dark grab to its first at full brightness (rising), or from its last at
    full to its first dark one (falling); and the grabs in between whose background was
    another. Counted cell by cell, so a screen drawn in parts shows no level, and colours
    rounded to a coarse palette show only the levels they have."""
    ref, _ = reference(frames, screen)
    if ref is None:
        return None, 0, [], f"the {screen.name} screen was never seen"
    full_at = [i for i, f in enumerate(frames) if is_full(f, screen, ref[1])]
    if not full_at:
        return None, 0, [], f"the {screen.name} screen never stood at full brightness"
    share_of = [shares(f, screen, ref) for f in frames]
    if share_of[0] is None:
        return None, 0, [], f"the {screen.name} screen has too few bright cells to tell"
    flash = [flashed(f, ref[0]) for f in frames]
    dark = [not flash[i] and is_dark(share_of[i]) for i in range(len(frames))]
    if rising:
        end = full_at[0]
        start = next((i for i in range(end - 1, -1, -1) if dark[i]), None)
        if start is None:
            return None, 0, [], f"the {screen.name} screen was not dark before it showed"
    else:
        start = full_at[-1]
        end = next((i for i in range(start + 1, len(frames)) if dark[i]), None)
        if end is None:
            return None, 0, [], f"the {screen.name} screen did not go dark after it showed"
    flashes = [i for i in range(start + 1, end) if flash[i]]
    steady = [i for i in range(start + 1, end) if not flash[i]]
    if not steady:
        return 0, 0, flashes, None
    seen = np.array([share_of[i] for i in steady])
    between = (seen > 0.04) & (seen < 0.96)
    per_cell = [distinct(seen[between[:, j], j]) for j in range(seen.shape[1])]
    return int(np.median(per_cell)), len(steady), flashes, None


def colour_report(samples_of, screen, tolerance=12):
    """Compares each solid cell's colour with the VGA colour it should have; returns
    (ok, reason) with every colour that is off and how it was seen."""
    by_colour = {}
    for r, c, region, want in screen.solid:
        got = samples_of(r, c, region)
        by_colour.setdefault(want, []).append((r, c, region, got))
    wrong, right = [], []
    for want, seen in sorted(by_colour.items()):
        off = [s for s in seen if max(abs(int(g) - w) for g, w in zip(s[3], want)) > tolerance]
        name = COLOUR_NAMES.get(tuple(int(v) for v in want), str(want))
        if len(off) > 0.1 * len(seen):
            r, c, region, got = off[0]
            wrong.append(f"{name} {','.join(map(str, want))} seen as "
                         f"{','.join(str(int(v)) for v in got)} (cell {r + 1},{c + 1} {region}; "
                         f"{len(off)} of {len(seen)} cells off)")
        else:
            right.append(name)
    if wrong:
        return False, "; ".join(wrong)
    return True, f"{len(by_colour)} colours as VGA's ({', '.join(right)})"


# ---------------------------------------------------------------------------------------
# One terminal.

class Failure(Exception):
    pass


def wait_file(path, seconds, alive=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        if alive is not None and not alive():
            return False
        time.sleep(0.05)
    return False


def x_tool(display, *args, timeout=20):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


def top_window(display):
    """The largest window shown on the display: (id, x, y, width, height)."""
    out = x_tool(display, "xwininfo", "-root", "-children").stdout
    best = None
    for line in out.splitlines():
        parts = line.split()
        if not parts or not parts[0].startswith("0x"):
            continue
        geometry = next((p for p in parts if "x" in p and "+" in p and p[0].isdigit()), None)
        if geometry is None:
            continue
        size, x, y = geometry.split("+")[:3]
        width, height = (int(v) for v in size.split("x"))
        stats = x_tool(display, "xwininfo", "-id", parts[0], "-stats").stdout
        if "IsViewable" not in stats:
            continue
        if best is None or width * height > best[3] * best[4]:
            best = (parts[0], int(x), int(y), width, height)
    return best


def find_grid(with_corners, without):
    """The cells' grid from two grabs that differ in the top left and bottom right cells."""
    a = np.asarray(with_corners).astype(np.int16)
    b = np.asarray(without).astype(np.int16)
    changed = np.abs(a - b).max(axis=2) > 40
    ys, xs = np.nonzero(changed)
    if len(xs) == 0:
        raise Failure("the calibration cells did not show")
    x0, x1, y0, y1 = xs.min(), xs.max() + 1, ys.min(), ys.max() + 1
    if (x1 - x0) % 80 or (y1 - y0) % 25:
        raise Failure(f"the calibration cells span {x1 - x0}x{y1 - y0} pixels, "
                      "not whole cells of an 80x25 grid")
    grid = Grid(int(x0), int(y0), int(x1 - x0) // 80, int(y1 - y0) // 25)
    corner = changed[y0:y0 + grid.h, x0:x0 + grid.w]
    if corner.mean() < 0.9:
        raise Failure("the top left calibration cell is not a whole cell")
    return grid


class TerminalRun:
    def __init__(self, name, binary, screens, directory, keep):
        self.name, self.binary, self.screens = name, binary, screens
        self.setup = TERMINALS[name]
        self.dir = directory
        self.keep = keep
        self.ctl = os.path.join(directory, "ctl")
        self.work = os.path.join(directory, "work")
        self.home = os.path.join(directory, "home")
        self.runtime = os.path.join(directory, "runtime")
        for d in (self.ctl, self.work, self.home, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.marker = uuid.uuid4().hex
        self.result = {"name": name, "label": self.setup.get("label", name),
                       "checks": {}, "notes": [], "shots": {}}
        self.server = self.terminal = self.capture = self.window = None
        self.display = None
        self.log = open(os.path.join(directory, "terminal.log"), "wb")
        self.timeline = []
        self.started_at = time.monotonic()

    # -- results
    def set(self, check, ok, reason):
        self.result["checks"].setdefault(check, ("PASS" if ok else "FAIL", reason))

    def note(self, text):
        self.result["notes"].append(text)

    def ctl_path(self, name):
        return os.path.join(self.ctl, name)

    def go(self, name):
        open(self.ctl_path(name), "w").close()

    def shot(self, label, image):
        path = os.path.join(self.dir, f"{label}.png")
        image.save(path)
        self.result["shots"][label] = path
        return path

    def grab_root(self):
        return ImageGrab.grab(xdisplay=self.display)

    def grab_box(self, bbox):
        return ImageGrab.grab(bbox=bbox, xdisplay=self.display)

    def grab_window(self):
        image = self.grab_root()
        if self.window:
            _, x, y, w, h = self.window
            image = image.crop((x, y, x + w, y + h))
        return image

    def settled(self, seconds=0.3, timeout=3):
        """A root grab once two grabs seconds apart are the same."""
        deadline = time.monotonic() + timeout
        last = self.grab_root()
        while time.monotonic() < deadline:
            time.sleep(seconds)
            image = self.grab_root()
            if image.tobytes() == last.tobytes():
                return image
            last = image
        return last

    # -- start and stop
    def start_display(self):
        read_end, write_end = os.pipe()
        log = open(os.path.join(self.dir, "xvfb.log"), "wb")
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN_SIZE, "-nolisten",
             "tcp", "-br", "-noreset"], pass_fds=[write_end], stdout=log, stderr=log,
            stdin=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            raise Failure("Xvfb did not start: " + tail(os.path.join(self.dir, "xvfb.log")))
        self.display = ":" + number.decode().strip()
        self.result["display"] = self.display

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if k not in SCRUBBED and not k.startswith(SCRUBBED_PREFIXES)}
        env.update(HOME=self.home, DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime,
                   LANG="C.UTF-8", SHELL="/bin/sh", NO_AT_BRIDGE="1",
                   KAVRO_MATRIX_RUN=self.marker)
        env.update(self.setup.get("env", {}))
        return env

    def start_terminal(self):
        with open(self.ctl_path("inner.sh"), "w") as f:
            f.write(INNER)
        with open(self.ctl_path("runner.py"), "w") as f:
            f.write(RUNNER)
        command = ["sh", self.ctl_path("inner.sh"), self.ctl, self.work, sys.executable,
                   self.binary]
        argv = self.setup["argv"](command, self.dir)
        if self.setup.get("dbus"):
            argv = ["dbus-run-session", "--", *argv]
        if shutil.which(argv[0]) is None:
            raise Failure(f"{argv[0]} is not installed")
        self.result["command"] = shlex.join(argv)
        self.terminal = subprocess.Popen(self.as_user(argv), env=self.environment(), cwd=self.home,
                                         stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        alive = lambda: self.terminal.poll() is None  # noqa: E731
        if not wait_file(self.ctl_path("info"), 60, alive):
            why = "exited with " + str(self.terminal.returncode) if not alive() else \
                "its shell did not start within 60 s"
            raise Failure(f"the terminal did not start ({why}): "
                          + tail(os.path.join(self.dir, "terminal.log")))
        info = dict(line.split("=", 1) for line in
                    open(self.ctl_path("info")).read().splitlines() if "=" in line)
        self.result.update(term=info.get("TERM", ""), colorterm=info.get("COLORTERM", ""),
                           size=info.get("SIZE", ""))
        self.check_chosen()
        rows_columns = info.get("SIZE", "").split()
        if len(rows_columns) != 2 or int(rows_columns[0]) < 25 or int(rows_columns[1]) < 80:
            raise Failure(f"the terminal is {info.get('SIZE')!r} (rows columns), not 80x25")

    def as_user(self, argv):
        return argv

    def check_chosen(self):
        """The colours and palette mode --terminal-report chose, against the row's."""
        try:
            with open(self.ctl_path("report"), errors="replace") as f:
                report = f.read().replace("\r", "")
        except OSError:
            self.set("chosen", False, "--terminal-report left no output")
            return
        found = {}
        for line in report.splitlines():
            key, _, value = line.strip().partition(": ")
            if key in ("colours", "palette mode", "palette entries",
                       "known by its answers as a 24-bit terminal"):
                found[key] = value
        self.result["chosen"] = found
        colours, palette = self.setup["chosen"]
        entries = CHOSEN_ENTRIES[self.setup.get("entries", "all")] if palette != "off" else None
        want = (CHOSEN_COLOURS[colours], CHOSEN_PALETTE[palette], entries)
        got = (found.get("colours"), found.get("palette mode"), found.get("palette entries"))
        known = found.get("known by its answers as a 24-bit terminal", "no")
        how = f"colours {got[0]}, palette mode {got[1]}" + \
            (f", palette entries {got[2]}" if got[2] else "") + \
            (f" (known by its answers as {known})" if known != "no" else "")
        if got != want:
            chosen = report[report.find("Chosen:"):].strip() if "Chosen:" in report else \
                tail(self.ctl_path("report"))
            self.set("chosen", False, f"wanted colours {want[0]}, palette mode {want[1]}"
                     + (f", palette entries {want[2]}" if want[2] else "") + "; "
                     f"the report chose: {' '.join(chosen.split())}")
        else:
            self.set("chosen", True, how)

    def stop(self):
        if self.capture:
            self.capture.stop()
        for name in ("go_corners", "go_program", "go_after"):
            self.go(name)
        if self.terminal and self.terminal.poll() is None:
            try:
                os.killpg(self.terminal.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                self.terminal.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.terminal.pid, signal.SIGKILL)
                except OSError:
                    pass
        kill_marked(self.marker)
        if self.server and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.server.kill()
        self.log.close()

    # -- the run
    def run(self):
        try:
            self.start_display()
            self.start_terminal()
            self.calibrate()
            self.run_program()
        except Failure as failure:
            for check in CHECKS:
                self.set(check, False, str(failure))
        except Exception as e:  # a fault of this script: shown, not hidden
            import traceback
            traceback.print_exc()
            for check in CHECKS:
                self.set(check, False, f"test error: {e!r}")
        finally:
            self.stop()
            self.result["seconds"] = round(time.monotonic() - self.started_at, 1)
            if self.keep:
                with open(os.path.join(self.dir, "timeline.txt"), "w") as f:
                    f.write("\n".join(self.timeline) + "\n")
        return self.result

    def calibrate(self):
        if not wait_file(self.ctl_path("corners"), 30):
            raise Failure("the shell in the terminal did not draw the calibration cells")
        time.sleep(0.3)
        with_corners = self.settled()
        self.go("go_corners")
        if not wait_file(self.ctl_path("before"), 30):
            raise Failure("the shell in the terminal did not go on")
        time.sleep(0.3)
        before = self.settled()
        self.grid = find_grid(with_corners, before)
        self.result["grid"] = [self.grid.x, self.grid.y, self.grid.w, self.grid.h]
        self.window = self.find_window()
        self.before = before
        if self.keep:
            self.shot("corners", with_corners)
        self.shot("before", before)
        self.focus()

    def find_window(self):
        return top_window(self.display)

    def focus(self):
        # With no window manager, keys go to the window under the pointer.
        x_tool(self.display, "xdotool", "mousemove", str(self.grid.x + 40 * self.grid.w),
               str(self.grid.y + 12 * self.grid.h))

    def key(self, *keys):
        x_tool(self.display, "xdotool", "key", "--delay", "40", *keys)

    def type(self, text):
        x_tool(self.display, "xdotool", "type", "--delay", "40", "--", text)

    def ended(self):
        return os.path.exists(os.path.join(self.work, "status"))

    def status(self):
        try:
            return open(os.path.join(self.work, "status")).read()
        except OSError:
            return None

    def wait_screen(self, screen, seconds, still=0.4):
        """Waits until the grabs show the screen, its cells unchanged for still seconds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            frames = self.capture.latest(int(FPS * still * 3) + 2)
            if frames and frames[-1]["t"] - frames[0]["t"] >= still:
                recent = [f for f in frames if f["t"] >= frames[-1]["t"] - still]
                if all(shows(f, screen) for f in recent):
                    values = [f["peak"][screen.lit] for f in recent]
                    if all((np.abs(v - values[-1]).max(axis=1) > 4).mean() <= 0.01
                           for v in values):
                        return True
            if self.capture.error:
                raise Failure("the screen could not be grabbed: " + self.capture.error)
            time.sleep(0.05)
        return False

    def run_program(self):
        s = self.screens
        self.capture = Capture(self.grab_box, self.grid, self.screens["menu"],
                               os.path.join(self.dir, "frames") if self.keep else None)
        self.capture.start()
        self.go("go_program")
        road = self.drive()
        if not self.ended():
            wait_file(os.path.join(self.work, "status"), 20)
        time.sleep(0.5)  # the last grabs of the exit screen
        self.capture.stop()
        self.shot("exit", self.grab_window())
        status = self.status()
        if status is None:
            pid = self.program_pid()
            self.note("the program was still running after the road; stopped by SIGTERM")
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            wait_file(os.path.join(self.work, "status"), 10)
            status = self.status()
        self.result["status"] = status
        self.check_restored()
        self.judge(road, status)

    def program_pid(self):
        try:
            return int(open(os.path.join(self.work, "pid")).read())
        except (OSError, ValueError):
            return None

    def drive(self):
        """Types the courier road; returns a reason where it stopped, or None."""
        s = self.screens
        steps = [("menu", s["menu"], 60, lambda: self.key("Return")),
                 ("information question", s["question"], 30, lambda: self.key("n")),
                 ("form's first field", s["form"], 30, self.type_answers),
                 ("completion screen", s["completion"], 60, lambda: self.key("space"))]
        for label, screen, seconds, then in steps:
            deadline = time.monotonic() + seconds
            while not self.wait_screen(screen, 0.5):
                if self.ended():
                    return f"the run ended ({self.status()}) before the {label} stood still"
                if time.monotonic() > deadline:
                    return f"the {label} was not seen within {seconds} s"
            if label in ("menu", "completion screen"):
                self.shot(screen.name, self.grab_window())
                if label == "menu":
                    self.menu_grab = self.grab_root()
            self.timeline.append(f"{time.monotonic() - self.started_at:.3f} {label} seen")
            then()
        return None

    def type_answers(self):
        for answer in COURIER_ANSWERS:
            if answer:
                self.type(answer)
            self.key("Return")

    def check_restored(self):
        self.go("go_after")
        if not wait_file(self.ctl_path("after"), 20):
            self.set("restored", False, "the shell did not print after the run")
            return
        time.sleep(0.3)
        after = self.settled()
        self.shot("after", after)
        g = self.grid
        box = (g.x, g.y + 19 * g.h, g.x + 24 * g.w, g.y + 22 * g.h)
        a = np.asarray(self.before.crop(box)).astype(np.int16)
        b = np.asarray(after.crop(box)).astype(np.int16)
        differ = (np.abs(a - b).max(axis=2) > 16).mean()

        def colour(image, r, c):
            x0, y0, x1, y1 = g.cell_box(r, c)
            cell = np.asarray(image.crop((x0 + g.w // 3, y0 + g.h // 3, x1 - g.w // 3,
                                          y1 - g.h // 3))).reshape(-1, 3)
            return ",".join(str(int(v)) for v in np.median(cell, axis=0))

        # The red block (row 21, column 11) and a red blank (row 22, column 20).
        seen = (f"red {colour(self.before, 20, 10)} before, {colour(after, 20, 10)} after; "
                f"red behind {colour(self.before, 21, 20)} before, {colour(after, 21, 20)} "
                f"after; default {colour(self.before, 19, 14)} / {colour(after, 19, 14)}")
        if differ > 0.005:
            self.set("restored", False, f"{differ:.0%} of the sample lines' pixels differ: {seen}")
        else:
            self.set("restored", True, f"the sample lines as before ({seen})")

    def judge(self, road, status):
        frames = self.capture.frames
        s = self.screens
        if len(frames) > 1:
            span = frames[-1]["t"] - frames[0]["t"]
            self.result["grabs_per_second"] = round((len(frames) - 1) / span, 1)
        self.result["grabs"] = len(frames)
        if self.keep:
            for i, frame in enumerate(frames):
                seen = [name for name, screen in s.items() if shows(frame, screen)]
                self.timeline.append(f"{frame['t'] - self.started_at:.3f} grab {i}: "
                                     f"{' '.join(seen) or '-'}")

        # The logo during its hold.
        ref, held = reference(frames, s["intro"])
        if ref is None:
            self.set("logo", False, "the intro's logo never showed: " + before_menu(frames, s))
        else:
            index = next(i for i, f in enumerate(frames) if f is ref[0])
            image_note = f" (grab {index})" if self.keep else ""
            ok, why = colour_report(lambda r, c, region: ref[0][region][r, c], s["intro"])
            if not ok:
                self.set("logo", False, f"the logo showed{image_note}, but: {why}")
            elif held < 0.25:
                self.set("logo", False, f"the logo showed in its colours for {held:.2f} s only")
            else:
                self.set("logo", True, f"held {held:.1f} s in its colours{image_note}")

        # The fades.
        seen, failed = [], []
        for label, screen_name, rising in FADES:
            count, grabs, flashes, why = judge_fade(frames, s[screen_name], rising)
            if why is not None:
                failed.append(f"{label}: {why}")
                continue
            if count < 3:
                failed.append(f"{label}: {count} levels between black and full in {grabs} "
                              f"grabs{' (a jump)' if count == 0 else ''}")
            else:
                seen.append(f"{label} {count}")
        # A background that is not the program's black for a grab (a terminal caught
        # repainting in its own default colours, a visual bell) is told, not judged: it
        # lasts less than a grab, so whether one is caught is chance.
        menu, _ = reference(frames, s["menu"])
        if menu is not None:
            base = menu[0]["dark"]
            start = next((i for i, f in enumerate(frames) if not flashed(f, menu[0])), 0)
            exit_screen, _ = reference(frames, s["exit"])
            end = next((i for i, f in enumerate(frames) if exit_screen and f is exit_screen[0]),
                       len(frames))
            other = [i for i in range(start, end) if flashed(frames[i], menu[0])]
            if other:
                self.note(f"the background ({','.join(map(str, base))}) changed in grab "
                          + ", ".join(f"{i} ({frames[i]['t'] - frames[start]['t']:.2f} s "
                                      f"after the first black one)" for i in other[:8])
                          + (f" and {len(other) - 8} more" if len(other) > 8 else ""))
        rate = self.result.get("grabs_per_second")
        if failed:
            self.set("fades", False, "; ".join(failed) + (f" [levels seen: {', '.join(seen)}]"
                                                          if seen else "")
                     + f" at {rate} grabs/s")
        else:
            self.set("fades", True, f"levels seen: {', '.join(seen)} at {rate} grabs/s")

        # The menu's colours, in the grab taken once it stood still, else in the brightest
        # grab that showed it.
        grab, origin, offset = getattr(self, "menu_grab", None), "", (0, 0)
        if grab is None and self.capture.menu_image is not None:
            grab, origin = self.capture.menu_image, " (in its brightest grab: it never stood still)"
            offset = (self.grid.x, self.grid.y)
            self.shot("menu", grab)
        if grab is None:
            self.set("colours", False, "the menu was never seen")
        else:
            g = self.grid

            def sample(r, c, region):
                x0, y0, _, _ = g.cell_box(r, c)
                x0, y0 = x0 - offset[0], y0 - offset[1]
                top, bottom = REGIONS[region]
                box = (x0 + int(g.w * 0.3), y0 + int(g.h * top),
                       x0 + max(int(g.w * 0.7), int(g.w * 0.3) + 1),
                       y0 + max(int(g.h * bottom), int(g.h * top) + 1))
                return np.asarray(grab.crop(box)).reshape(-1, 3).mean(axis=0).round()

            ok, why = colour_report(sample, s["menu"])
            self.set("colours", ok, why + origin)

        # The road and its archive.
        if road is not None:
            if "the menu" in road:
                _, held = reference(frames, s["menu"])
                road += f"; the menu stood {held:.2f} s" if held else "; it never showed"
            self.set("road", False, road)
        elif status != "exit 0":
            self.set("road", False, f"the completion screen was seen, but the run ended with "
                     f"{status}")
        else:
            self.set("road", *check_archive(self.work))


def before_menu(frames, screens):
    """What the grabs showed from the start to the menu, for a logo that was not seen."""
    intro = screens["intro"]
    until = next((i for i, f in enumerate(frames) if shows(f, screens["menu"])), len(frames))
    if until == 0:
        return "the menu was up at the first grab"
    # The first grabs show the shell's lines, until the program clears the screen.
    shell = ink_of(frames[0])
    start = next((i for i, f in enumerate(frames[:until]) if (ink_of(f) != shell).any()), until)
    inked = [int(ink_of(f).sum()) for f in frames[start:until]]
    drawn = [int((ink_of(f) & intro.lit).sum()) for f in frames[start:until]]
    seconds = frames[until - 1]["t"] - frames[start]["t"] if start < until else 0.0
    if max(inked, default=0) <= 1:  # a cursor at most
        return f"the screen stayed blank for {seconds:.1f} s, until the menu"
    return (f"in the {seconds:.1f} s before the menu, at best {max(drawn)} of its "
            f"{int(intro.lit.sum())} cells had ink, and up to {max(inked)} cells in all")


def check_archive(directory):
    path = os.path.join(directory, ARCHIVE)
    if not os.path.exists(path):
        return False, f"no {ARCHIVE}; the directory holds {sorted(os.listdir(directory))}"
    if os.path.exists(os.path.join(directory, ENTRY)):
        return False, f"{ENTRY} was left beside {ARCHIVE}"
    try:
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
            if names != [ENTRY]:
                return False, f"{ARCHIVE} holds {names}, wanted [{ENTRY}]"
            data = z.read(ENTRY, pwd=PASSWORD.encode())
    except (RuntimeError, zipfile.BadZipFile, zlib.error) as e:
        return False, f"{ARCHIVE} does not open with the password: {e}"
    if not data.startswith(b"Kavro Application Generater\r\n") or \
            b"Handle ..................: Dark Star\r\n" not in data:
        return False, f"{ENTRY} does not hold the application: {data[:60]!r}"
    return True, f"the completion screen, exit 0, {ARCHIVE} opens with the password"


def kill_marked(marker):
    """Ends what is left of a run: every process whose environment carries its marker
    (daemons a terminal started, a tmux server, the program)."""
    needle = f"KAVRO_MATRIX_RUN={marker}".encode()
    for _ in range(3):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        if not found:
            return
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.2)


def tail(path, lines=3):
    try:
        with open(path, errors="replace") as f:
            text = [line.strip() for line in f.read().splitlines() if line.strip()]
    except OSError:
        return "no log"
    return " | ".join(text[-lines:]) or "nothing logged"


class WaylandRun(TerminalRun):
    """A terminal in sway, a Wayland compositor, on its headless backend: grabbed with
    grim, typed to with wtype. wlroots will not run as root, so where the test is root
    the compositor and the terminal run as WAYLAND_USER, in directories given to it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.ids = None
        if os.geteuid() == 0:
            entry = pwd.getpwnam(WAYLAND_USER[0])
            self.ids = (entry.pw_uid, grp.getgrnam(WAYLAND_USER[1]).gr_gid)
            for d in (self.ctl, self.work, self.home, self.runtime):
                os.chown(d, *self.ids)

    def as_user(self, argv):
        if self.ids is None:
            return argv
        return ["setpriv", f"--reuid={self.ids[0]}", f"--regid={self.ids[1]}",
                "--clear-groups", *argv]

    def start_display(self):
        for tool in ("sway", "grim", "wtype", "swaymsg"):
            if shutil.which(tool) is None:
                raise Failure(f"{tool} is not installed (make matrix-deps)")
        if self.ids is not None:
            for path in (self.binary, sys.executable):
                if not open_to_others(path):
                    raise Failure(f"{WAYLAND_USER[0]}, who runs sway and foot here, cannot "
                                  f"reach {path}")
        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write(SWAY_CONFIG)
        env = self.environment()
        # The headless backend, drawn by the CPU (no GPU here), with no input devices.
        env.update(WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        log = open(os.path.join(self.dir, "sway.log"), "wb")
        self.server = subprocess.Popen(self.as_user(["sway", "-c", config]), env=env,
                                       stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                       cwd=self.home, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.server.poll() is None:
            names = os.listdir(self.runtime)
            socket = next((n for n in names if n.startswith("wayland-")
                           and not n.endswith(".lock")), None)
            ipc = next((n for n in names if n.startswith("sway-ipc.")), None)
            if socket and ipc:
                self.display, self.ipc = socket, os.path.join(self.runtime, ipc)
                self.result["display"] = socket
                return
            time.sleep(0.05)
        raise Failure("sway did not start: " + tail(os.path.join(self.dir, "sway.log")))

    def environment(self):
        env = super().environment()
        del env["DISPLAY"]
        if self.display:
            env["WAYLAND_DISPLAY"] = self.display
        return env

    def tool(self, *args, text=None):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.display,
                   SWAYSOCK=self.ipc)
        return subprocess.run(args, env=env, input=text, capture_output=True, timeout=20)

    def grab_box(self, bbox):
        x0, y0, x1, y1 = bbox
        done = self.tool("grim", "-t", "ppm", "-g", f"{x0},{y0} {x1 - x0}x{y1 - y0}", "-")
        if done.returncode != 0:
            raise RuntimeError("grim: " + done.stderr.decode(errors="replace").strip())
        return Image.open(io.BytesIO(done.stdout)).convert("RGB")

    def grab_root(self):
        width, height = (int(v) for v in SCREEN_SIZE.split("x")[:2])
        return self.grab_box((0, 0, width, height))

    def find_window(self):
        """The terminal's window as sway placed it: (id, x, y, width, height)."""
        tree = json.loads(self.tool("swaymsg", "-t", "get_tree").stdout or b"{}")
        nodes = [tree]
        while nodes:
            node = nodes.pop()
            if node.get("pid") and node.get("rect"):
                r = node["rect"]
                return (str(node.get("id")), r["x"], r["y"], r["width"], r["height"])
            nodes += node.get("nodes", []) + node.get("floating_nodes", [])
        return None

    def focus(self):
        pass  # sway gives the new window the keyboard

    # Each wtype is a new virtual keyboard with a keymap of its own; keys it sent before
    # the terminal had that keymap were lost (2 of 9 keys sent one wtype each), so each
    # waits 100 ms first, and the form's answers go in one.
    def key(self, *keys):
        argv = ["wtype", "-s", "100"]
        for name in keys:
            argv += ["-k", name, "-s", "40"]
        self.tool(*argv)

    def type(self, text):
        self.tool("wtype", "-s", "100", "-d", "40", "-", text=text.encode())

    def type_answers(self):
        argv = ["wtype", "-s", "100", "-d", "40"]
        for answer in COURIER_ANSWERS:
            if answer:
                argv.append(answer)  # none begins with "-", which wtype would take as an option
            argv += ["-k", "Return", "-s", "40"]
        self.tool(*argv)


def open_to_others(path):
    """Whether anyone may read and run path (a folder: read and enter it), and enter every
    folder above it."""
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & 0o005 == 0o005:
        return False
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True


# Who runs sway and its terminal when the test is root.
WAYLAND_USER = ("nobody", "nogroup")
# A black output the size of the X screens; every window floats at the size it asks for,
# with no border or title, and no pointer drawn.
SWAY_CONFIG = f"""
xwayland disable
output HEADLESS-1 resolution {SCREEN_SIZE.rsplit("x", 1)[0]} bg #000000 solid_color
default_border none
default_floating_border none
for_window [app_id=".*"] floating enable
seat seat0 hide_cursor 1
"""


def worker(args):
    # Stopped from outside: still take the terminal and its display down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with open(args.screens, "rb") as f:
        screens = pickle.load(f)
    run = WaylandRun if TERMINALS[args.worker].get("wayland") else TerminalRun
    result = run(args.worker, os.path.abspath(args.binary), screens, args.dir,
                         args.keep is not None).run()
    with open(os.path.join(args.dir, "result.json"), "w") as f:
        json.dump(result, f, indent=1, default=lambda o: o.item())
    return 0


# ---------------------------------------------------------------------------------------
# All terminals.

def contact_sheet(results, path):
    """The menu as each terminal showed it, labelled, four to a row."""
    width, label_height, pad = 480, 34, 10
    tiles = []
    for result in results:
        shot = result.get("shots", {}).get("menu")
        image = Image.open(shot).convert("RGB") if shot and os.path.exists(shot) else None
        if image is None:
            image = Image.new("RGB", (width, 300), (40, 40, 40))
        image = image.resize((width, max(1, round(image.height * width / image.width))),
                             Image.LANCZOS)
        tiles.append((result, image))
    columns = min(4, len(tiles))
    rows = (len(tiles) + columns - 1) // columns
    row_heights = [max(t[1].height for t in tiles[r * columns:(r + 1) * columns]) + label_height
                   for r in range(rows)]
    sheet = Image.new("RGB", (columns * (width + pad) + pad, sum(row_heights) + pad * (rows + 1)),
                      (24, 24, 24))
    draw = ImageDraw.Draw(sheet)
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 16)
        small = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 12)
    except OSError:
        font = small = ImageFont.load_default()
    y = pad
    for r in range(rows):
        for c, (result, image) in enumerate(tiles[r * columns:(r + 1) * columns]):
            x = pad + c * (width + pad)
            draw.text((x, y), result["label"], fill=(240, 240, 240), font=font)
            term = f"TERM={result.get('term', '?')}  COLORTERM={result.get('colorterm') or '-'}"
            draw.text((x, y + 19), term, fill=(170, 170, 170), font=small)
            sheet.paste(image, (x, y + label_height))
        y += row_heights[r] + pad
    sheet.save(path, optimize=True)


def print_table(results):
    head = ["terminal", "TERM / COLORTERM"] + CHECKS
    rows = []
    for r in results:
        rows.append([r["label"], f"{r.get('term') or '?'} / {r.get('colorterm') or '-'}"]
                    + [r["checks"].get(c, ("FAIL", "not judged"))[0] for c in CHECKS])
    widths = [max(len(x[i]) for x in rows + [head]) for i in range(len(head))]
    line = lambda cells: "  ".join(v.ljust(w) for v, w in zip(cells, widths))  # noqa: E731
    print(line(head))
    print(line(["-" * w for w in widths]))
    for r, row in zip(results, rows):
        print(line(row))
        for check in CHECKS:
            verdict, reason = r["checks"].get(check, ("FAIL", "not judged"))
            print(f"    {check} {verdict}: {reason}")
        extra = [f"{r.get('seconds', '?')} s", f"{r.get('grabs_per_second', '?')} grabs/s",
                 f"display {r.get('display', '?')}", f"grid {r.get('grid', '?')}"]
        print(f"    ({', '.join(extra)}{'; ' + '; '.join(r['notes']) if r['notes'] else ''})")
    print()


def default_jobs(count):
    cpus = len(os.sched_getaffinity(0))
    # A terminal run keeps about a core busy (its terminal, Xvfb, the grabs, the program);
    # kitty and alacritty draw with Mesa's software renderer.
    return max(1, min(count, cpus))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--only", help="terminals to run, apart by commas: "
                        + ",".join(TERMINALS))
    parser.add_argument("--keep", metavar="DIR", help="keep every screenshot and log in DIR")
    parser.add_argument("--contact-sheet", metavar="PATH", help="write the menus' sheet")
    parser.add_argument("--jobs", type=int, help="terminals at once")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    parser.add_argument("--screens", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    names = list(TERMINALS)
    if args.only:
        names = [n.strip() for n in args.only.split(",") if n.strip()]
        unknown = [n for n in names if n not in TERMINALS]
        if unknown:
            parser.error(f"unknown terminal {unknown}; known: {', '.join(TERMINALS)}")
    binary = os.path.abspath(args.binary)
    tool = os.path.join(os.path.dirname(binary), "kavro-snapshot")
    missing = [t for t in ("Xvfb", "xdotool", "xwininfo") if shutil.which(t) is None]
    if not os.path.exists(tool):
        missing.append(tool)
    if missing:
        print("terminal_matrix needs:", ", ".join(missing), "(make matrix-deps)")
        return 1

    root = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="kavro-matrix-")
    os.makedirs(root, exist_ok=True)
    # The Wayland rows' user finds its directories inside.
    os.chmod(root, 0o755)
    screens_path = os.path.join(root, "screens.pickle")
    with open(screens_path, "wb") as f:
        pickle.dump(expected_screens(tool), f)

    jobs = args.jobs or default_jobs(len(names))
    print(f"{len(names)} terminals, {jobs} at once; screenshots in {root}"
          + ("" if args.keep else " (removed at the end; --keep DIR keeps them)"), flush=True)
    started = time.monotonic()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    worker_args = (binary, root, screens_path, args.keep)
    results = run_terminals(names, jobs, *worker_args)
    # The fades and the logo's hold are judged from grabs in time: with many terminals
    # drawing at once, a slow one (screen and tmux relay through a second terminal) can
    # fall behind and skip steps. Such a terminal runs again on its own; the second run
    # is the verdict, and the first is told in its notes.
    again = [n for n in names if jobs > 1 and timing_only_failures(results[n])]
    for name in again:
        first = results[name]
        print(f"{name}: {', '.join(timing_only_failures(first))} failed with {jobs} at once; "
              "running it again alone", flush=True)
        results.update(run_terminals([name], 1, *worker_args))
        results[name]["notes"].insert(0, "run again alone; with others: " + "; ".join(
            f"{c} {first['checks'][c][1]}" for c in timing_only_failures(first)))
    print(f"\nall terminals in {time.monotonic() - started:.0f} s\n")
    ordered = [results[n] for n in names]
    print_table(ordered)
    if args.contact_sheet:
        contact_sheet(ordered, args.contact_sheet)
        print("contact sheet:", args.contact_sheet)
    failed = sum(1 for r in ordered for c in CHECKS
                 if r["checks"].get(c, ("FAIL",))[0] != "PASS")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    print("failures:", failed or "none")
    return 1 if failed else 0


TIMED_CHECKS = ("logo", "fades")


def timing_only_failures(result):
    """The failed checks of a run if all of them are judged from timed grabs, else []."""
    failed = [c for c in CHECKS if result["checks"].get(c, ("FAIL",))[0] != "PASS"]
    return failed if failed and all(c in TIMED_CHECKS for c in failed) else []


def run_terminals(names, jobs, binary, root, screens_path, keep):
    """Runs each terminal's worker, jobs at once; returns their results by name."""
    pending, running, results = list(names), {}, {}
    try:
        while pending or running:
            while pending and len(running) < jobs:
                name = pending.pop(0)
                directory = os.path.join(root, name)
                shutil.rmtree(directory, ignore_errors=True)
                os.makedirs(directory)
                argv = [sys.executable, "-B", os.path.abspath(__file__), binary, "--worker",
                        name, "--dir", directory, "--screens", screens_path]
                if keep:
                    argv += ["--keep", root]
                out = open(os.path.join(directory, "worker.log"), "w")
                running[name] = (subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                                  start_new_session=True),
                                 time.monotonic(), directory)
            for name, (process, since, directory) in list(running.items()):
                if process.poll() is None and time.monotonic() - since > 300:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                if process.poll() is None:
                    continue
                del running[name]
                results[name] = load_result(name, directory, process.returncode)
                print(f"{name}: done in {time.monotonic() - since:.0f} s", flush=True)
            time.sleep(0.2)
    finally:
        for process, _, _ in running.values():
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except OSError:
                pass
    return results


def load_result(name, directory, returncode):
    path = os.path.join(directory, "result.json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        why = f"the run of this terminal failed (exit {returncode}): " + \
            tail(os.path.join(directory, "worker.log"))
        return {"name": name, "label": TERMINALS[name].get("label", name), "notes": [],
                "checks": {c: ("FAIL", why) for c in CHECKS}}


if __name__ == "__main__":
    sys.exit(main())

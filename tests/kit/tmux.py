"""The real program in tmux panes of a tmux server of its own: a run in a pane with its
exit status, stderr and stty modes kept in files, the pane's capture read back as cells
with their colours, the headless machine's screen to compare with, and the checks that
a run left the terminal as it found it.

The program is the binary named by the test's first argument.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from kit.checks import check, failures, result  # noqa: F401
from kit import snapshot
from kit.parent import RUNNER

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from cp437_table import load_glyphs  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
SNAPSHOT_TOOL = os.path.join(os.path.dirname(BINARY), "kavro-snapshot")
GLYPHS = load_glyphs()
TIMEOUT_S = 60  # generous: a sanitizer build on a busy machine
MENU_ITEM = "Apply As A Kavro Courier"

# Runs the program in the pane with its pid, how it ended, stderr and the stty modes before
# and after in files, then waits for "go" to write MARK at the cursor.
PANE_SCRIPT = r"""
cd "$1"
stty -a > stty_before
"$3" runner.py "$2" 2> stderr
stty -a > stty_after.new
mv stty_after.new stty_after
while [ ! -e go ]; do sleep 0.05; done
printf MARK
touch marked
exec sleep 600
"""


def wait_for(predicate, what):
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    check(False, f"timed out waiting for {what}")
    return False


class Tmux:
    def __init__(self):
        self.socket = f"kavro-e2e-{os.getpid()}-{int(time.time() * 1000)}"
        self.env = dict(os.environ)
        self.env.setdefault("TERM", "xterm-256color")

    def __call__(self, *args, check_rc=True):
        result = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                                env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True)
        if check_rc and result.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def kill(self):
        self("kill-server", check_rc=False)
        # tmux leaves its socket behind.
        directory = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}")
        try:
            os.unlink(os.path.join(directory, self.socket))
        except OSError:
            pass


class Run:
    """The program in a pane of its own session."""

    def __init__(self, tmux, name, columns, rows, colorterm, program=None, before=None,
                 environment=()):
        """program: what to run instead of the binary; before(run): called once the
        directory exists, before the program starts; environment: NAME=VALUE settings."""
        self.tmux, self.name = tmux, name
        self.dir = tempfile.mkdtemp(prefix=f"kavro-{name}-")
        if before is not None:
            before(self)
        script = os.path.join(self.dir, "pane.sh")
        with open(script, "w") as f:
            f.write(PANE_SCRIPT)
        with open(self.path("runner.py"), "w") as f:
            f.write(RUNNER)
        setting = f"COLORTERM={colorterm}" if colorterm else "-u COLORTERM"
        setting += "".join(" " + shlex.quote(e) for e in environment)
        command = f"env {setting} sh {shlex.quote(script)} {shlex.quote(self.dir)} " \
                  f"{shlex.quote(program or BINARY)} {shlex.quote(sys.executable)}"
        tmux("new-session", "-d", "-s", name, "-x", str(columns), "-y", str(rows), command)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read()

    def has(self, name):
        return os.path.exists(self.path(name))

    def wait_for_end(self):
        return wait_for(lambda: self.has("status") and self.has("stty_after"),
                        f"{self.name} to end")

    def status(self):
        return self.read("status")

    def pid(self):
        return int(self.read("pid"))

    def capture(self):
        return self.tmux("capture-pane", "-p", "-e", "-N", "-t", self.name)

    def cursor(self):
        out = self.tmux("display-message", "-p", "-t", self.name,
                        "#{cursor_flag} #{cursor_x} #{cursor_y} #{alternate_on}")
        flag, x, y, alternate = (int(v) for v in out.split())
        return {"visible": flag == 1, "x": x, "y": y, "alternate": alternate == 1}

    def mark(self):
        open(self.path("go"), "w").close()
        return wait_for(lambda: self.has("marked"), f"{self.name} to write MARK")

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def parse_capture(text):
    """Rows of cells (glyph, fg, bg) from capture-pane -e; a colour is an (r, g, b), an
    xterm index or None for the terminal's own. Other escapes are kept as glyphs, so they
    show up as garbage."""
    rows, fg, bg = [], None, None
    for line in text.split("\n"):
        cells, i = [], 0
        while i < len(line):
            m = SGR.match(line, i)
            if m:
                fg, bg = apply_sgr(m.group(1), fg, bg)
                i = m.end()
                continue
            cells.append((line[i], fg, bg))
            i += 1
        rows.append(cells)
    while rows and not rows[-1]:
        rows.pop()
    return rows


def apply_sgr(params, fg, bg):
    p = [int(v) if v else 0 for v in params.split(";")]
    i = 0
    while i < len(p):
        code = p[i]
        if code == 0:
            fg = bg = None
        elif code in (38, 48):
            if p[i + 1] == 2:
                colour, i = tuple(p[i + 2:i + 5]), i + 4
            else:
                colour, i = p[i + 2], i + 2
            if code == 38:
                fg = colour
            else:
                bg = colour
        elif 30 <= code <= 37 or 90 <= code <= 97:
            fg = code - 30 if code < 90 else code - 90 + 8
        elif 40 <= code <= 47:
            bg = code - 40
        elif code == 39:
            fg = None
        elif code == 49:
            bg = None
        i += 1
    return fg, bg


def text_of(rows):
    return ["".join(c[0] for c in row) for row in rows]


def screen_rows(run):
    """The pane's rows as text."""
    return text_of(parse_capture(run.capture()))


def screen_text(run):
    return "\n".join(screen_rows(run))


def window_row(run, row):
    """Row of the form's window (screen columns 6 to 74, rows 12 to 23), from 1."""
    rows = screen_rows(run)
    return rows[10 + row][5:74] if 10 + row < len(rows) else ""


def field_row(label, shown, closing_column=63):
    """A field's row as a form leaves it: its label from column 14, what it shows, "]"."""
    row = list((" " * 13 + label + shown).ljust(69))
    row[closing_column - 1] = "]"
    return "".join(row)


def send_keys(tmux, name, *keys):
    """tmux send-keys to the pane; "-l" text is sent after "--", so a leading "-" is text."""
    if keys and keys[0] == "-l":
        tmux("send-keys", "-t", name, "-l", "--", *keys[1:])
    else:
        tmux("send-keys", "-t", name, *keys)


def open_form(tmux, run, downs=0):
    """From the menu to the first field of a form: Down downs times, Enter, and "n" at the
    question whether to show the information pages. False (with a failure) when a screen
    on the way does not come."""
    name = run.name
    if not wait_for(lambda: MENU_ITEM in screen_text(run), f"{name}: the menu"):
        return False
    for _ in range(downs):
        send_keys(tmux, name, "Down")
    send_keys(tmux, name, "Enter")
    if not wait_for(lambda: "Would You Like Any Info" in screen_text(run),
                    f"{name}: the question"):
        return False
    send_keys(tmux, name, "n")
    return wait_for(lambda: " : " in screen_text(run) and "[...." in screen_text(run),
                    f"{name}: the first field")


def expected_screen(at_ms, *keys):
    """Glyphs and 24-bit colours of the screen of a headless run at at_ms, with keys
    pressed as MS:KEY, or None."""
    if not os.path.exists(SNAPSHOT_TOOL):
        print(f"note: {SNAPSHOT_TOOL} not built; screens are not compared")
        return None
    data, colours = snapshot.read(snapshot.take(SNAPSHOT_TOOL, at_ms, keys))
    palette = [snapshot.to_8_bits(c) for c in colours]
    rows = []
    for r in range(25):
        row = []
        for c in range(80):
            code, attribute = data[r * 160 + c * 2], data[r * 160 + c * 2 + 1]
            row.append((GLYPHS[code], palette[attribute & 15], palette[(attribute >> 4) & 7]))
        rows.append(row)
    return rows


def check_left_as_found(run, rows_before_mark):
    check(run.read("stty_before") == run.read("stty_after"),
          f"{run.name}: stty modes changed:\n{run.read('stty_before')}\n{run.read('stty_after')}")
    cursor = run.cursor()
    check(cursor["visible"], f"{run.name}: cursor left hidden")
    check(not cursor["alternate"], f"{run.name}: left on the alternate screen")
    if not run.mark():
        return
    rows = parse_capture(run.capture())
    text = text_of(rows)
    y, x = cursor["y"], cursor["x"]
    check(y < len(text) and text[y][x:x + 4] == "MARK",
          f"{run.name}: MARK not at the cursor {x},{y}")
    if y < len(rows):
        colours = {(c[1], c[2]) for c in rows[y][x:x + 4]}
        check(colours == {(None, None)},
              f"{run.name}: text after the run is not in the terminal's colours: {colours}")
    for r, (before, after) in enumerate(zip(text_of(rows_before_mark), text)):
        if r != y:
            check(before == after, f"{run.name}: row {r + 1} changed after the run")


def check_no_garbage(run, rows, columns, row_count):
    text = text_of(rows)
    check(len(text) == row_count, f"{run.name}: {len(text)} rows captured, wanted {row_count}")
    for r, line in enumerate(text):
        check(len(line) == columns, f"{run.name}: row {r + 1} has {len(line)} cells: {line!r}")
        check("\x1b" not in line and not any(ord(ch) < 32 for ch in line),
              f"{run.name}: escape or control code shown on row {r + 1}: {line!r}")


def wait_until_shown(run, expected):
    """Waits until the pane shows the first row of the expected screen that is not blank."""
    goal = next((r for r in text_of(expected) if r.strip()), None) if expected else None
    if goal is None:
        # Nothing to recognise: some way into the intro.
        if not wait_for(lambda: run.has("pid"), f"{run.name} to start"):
            return False
        time.sleep(2.5)
        return True
    return wait_for(lambda: goal in text_of(parse_capture(run.capture())),
                    f"{run.name} to show the art")


def run_in_tmux(tests):
    """Runs each test(tmux) on one tmux server of its own; 0 when nothing failed."""
    if shutil.which("tmux") is None:
        print("tmux is needed for this test")
        return 1
    tmux = Tmux()
    # Stopped from outside (a test timeout): still take the tmux server down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        for test in tests:
            test(tmux)
    finally:
        tmux.kill()
    return result()


#!/usr/bin/env python3
"""The questions at start and palette mode, with the real binary in a pseudo-terminal
whose other end answers as xterm does, with a palette of its own: fades go out as palette
entries alone, cells in the 16 palette colours, the default background black for the
run; every ending gives the terminal's palette and background back; a terminal that
reads back its theme's colour where an entry was set gets 24-bit colour instead of
palette mode; --terminal-report asks the same and prints what it found, leaving nothing
of the questions on screen in a terminal that shows what it does not know as text;
answers that come too late leave palette mode off and type no keys; a terminal
terminfo does not know and that answers nothing is refused.

    python3 tests/e2e/palette_in_pty.py PATH_TO_kavro-appgen
"""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.checks import check, result  # noqa: E402
from kit.pty_run import Xterm, open_pty, own_terminal  # noqa: E402
from kit.terminal import DEFAULT_PALETTE, Screen  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
QUESTIONS_END = b"\x1b[c"
# The terminal's own palette: a theme no program would pick by chance.
THEME = [(16 * i + 3, 200 - 7 * i, (40 * i) % 256) for i in range(16)]
PALETTE = [(r << 16) | (g << 8) | b for r, g, b in THEME] + DEFAULT_PALETTE[16:]
BACKGROUND = 0xF0E0D0
GIVE_BACK = (b"\x1b]104\x1b\\"
             + b"".join(b"\x1b]4;%d;rgb:%02x/%02x/%02x\x1b\\" % (i, r, g, b)
                        for i, (r, g, b) in enumerate(THEME))
             + b"\x1b]111\x1b\\\x1b]11;rgb:f0/e0/d0\x1b\\"
             + b"\x1b[?2026l\x1b[0m\x1b[0 q\x1b[?25h")
# The palette check: entry 15 set a shade off, 14 and 13 in one OSC 4 as #RRGGBB, the
# three asked back, then the device attributes.
CHECK = re.compile(rb"\x1b\]4;15;rgb:\w\w/\w\w/\w\w\x1b\\\x1b\]4;14;#\w{6};13;#\w{6}\x07"
                   rb"\x1b\]4;15;\?\x1b\\\x1b\]4;14;\?\x1b\\\x1b\]4;13;\?\x1b\\\x1b\[c")
CHECK_ENTRIES = {15, 14, 13}


def entry_sets(data):
    """(offset, entry) of every palette entry set in OSC 4, several to an OSC 4 or one,
    as rgb: or #RRGGBB."""
    for m in re.finditer(rb"\x1b\]4;([^\x07\x1b]*)", data):
        parts = m.group(1).split(b";")
        for k in range(0, len(parts) - 1, 2):
            if parts[k].isdigit() and parts[k + 1] != b"?":
                yield m.start(), int(parts[k])
# Blanks between words are stepped over, not written.
MENU_TEXT = b"Apply\x1b[CAs\x1b[CA\x1b[CKavro\x1b[CCourier"



class Run:
    """The program in a pseudo-terminal whose other end answers as xterm does with the
    theme's palette and background; the answers to the questions (the first frame may come
    before them) go back answer_delay seconds after the questions end (None: never)."""

    def __init__(self, answer_delay=0.0, term="xterm", takes_palette=True, arguments=()):
        self.master, slave = open_pty(80, 25)
        self.directory = tempfile.TemporaryDirectory()
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("COLORTERM", "KAVRO_TERMINAL", "TMUX")}
        environment["TERM"] = term
        # A sanitizer build leaves a fault to the program's own handler, as a release does.
        environment["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0"
        self.program = subprocess.Popen([BINARY, *arguments], stdin=slave, stdout=slave, stderr=slave,
                                        preexec_fn=own_terminal, env=environment,
                                        cwd=self.directory.name)
        os.close(slave)
        self.output = b""
        self.started = time.monotonic()
        self.answer_at = None if answer_delay is None else answer_delay
        # Whether the entry set by the palette check reads back as set, or as the theme's
        # (konsole and PuTTY keep their theme).
        self.xterm = Xterm(PALETTE, BACKGROUND, takes_palette)
        self.answers = b""
        self.answered = False
        self.asked_at = None
        self.checked = False

    def pump(self, seconds, until=None):
        """Reads for up to seconds, answering when due; stops early once until is seen."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.asked_at is None and QUESTIONS_END in self.output:
                self.asked_at = time.monotonic()
            if (self.answers and self.asked_at is not None and self.answer_at is not None
                    and time.monotonic() >= self.asked_at + self.answer_at):
                os.write(self.master, self.answers)
                self.answers = b""
                self.answered = True
            if self.answered and not self.checked and CHECK.search(self.output):
                self.checked = True
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    return
                if not data:
                    return
                self.answers += self.xterm.feed(data)
                self.output += data
                if until is not None and until in self.output:
                    return

    def send(self, data):
        os.write(self.master, data)

    def finish(self, timeout=15):
        end = time.monotonic() + timeout
        while self.program.poll() is None and time.monotonic() < end:
            self.pump(0.1)
        if self.program.poll() is None:
            self.program.kill()
            self.program.wait()
            check(False, "the run did not end")
        self.pump(0.2)
        os.close(self.master)
        self.directory.cleanup()
        return self.program.returncode


def after_questions(output):
    return output[output.find(QUESTIONS_END) + len(QUESTIONS_END):]


def palette_escape_road():
    run = Run()
    run.pump(15, until=MENU_TEXT)
    check(MENU_TEXT in run.output, "the menu did not come up")
    drawn = after_questions(run.output)
    # Cells name one of the 16 palette entries; no 24-bit or 256-colour SGR at all.
    check(re.search(rb"\x1b\[[0-9;]*[34]8;[25];", drawn) is None,
          "a cell was sent with its own colour in palette mode")
    sets = sum(1 for _ in entry_sets(drawn))
    # Three fades of 87 steps, at least an entry changing at each (only the entries the
    # screen shows are sent, and a 6-bit value changes every few steps).
    check(sets > 3 * 86, f"only {sets} palette entries set through the intro")
    # Fade frames are written whole, each the palette entries alone: such writes come
    # between synchronized frames, not inside them.
    inside = re.findall(rb"\x1b\[\?2026h(.*?)\x1b\[\?2026l", drawn, re.S)
    inside_sets = sum(sum(1 for _ in entry_sets(frame)) for frame in inside)
    check(inside_sets < sets / 4, f"{inside_sets} of {sets} palette entries inside cell frames")
    # This terminal takes a frame's entries in one OSC 4 as #RRGGBB: so they go.
    check(re.search(rb"\x1b\]4;\d+;#\w{6};\d+;#\w{6}[;\x07]", drawn) is not None,
          "a frame's entries did not go in one OSC 4")
    # The terminal's default background black before the first palette entry the screen
    # is drawn with (the palette check's entries, set a shade off and back, aside), for the
    # run: xterm clears its window to that background when an entry changes. Answers that
    # come after the first frame settle the colours then, so a frame in the colours of a
    # silent terminal may come before it.
    black = drawn.find(b"\x1b]11;rgb:00/00/00\x1b\\")
    drawn_with = next((at for at, entry in entry_sets(drawn) if entry not in CHECK_ENTRIES), -1)
    check(0 <= black < drawn_with,
          "the default background was not set black before the first palette entry")
    run.send(b"\x1b")
    code = run.finish()
    check(code == 0, f"the Escape road ended with {code}")
    check(GIVE_BACK in run.output[-2000:], "the palette was not given back at the end")


def palette_kept():
    # A terminal that reports its palette but keeps its theme whatever is set: no palette
    # mode, the cells in 24-bit colour, and the entries checked set back as they were.
    run = Run(takes_palette=False)
    run.pump(15, until=MENU_TEXT)
    check(run.checked, "the palette check was not asked")
    check(MENU_TEXT in run.output, "the menu did not come up")
    undo = b"".join(b"\x1b]4;%d;rgb:%02x/%02x/%02x\x1b\\" % (i, *THEME[i]) for i in (15, 14, 13))
    at = run.output.find(undo)
    check(at >= 0, "the entries checked were not set back")
    drawn = run.output[at + len(undo):]
    check(b"\x1b]4;" not in drawn, "palette mode was used where the palette is not shown")
    check(re.search(rb"\x1b\[[0-9;]*48;2;", drawn) is not None, "no 24-bit colours were sent")
    run.send(b"\x1b")
    code = run.finish()
    check(code == 0, f"the Escape road ended with {code}")
    check(b"\x1b]104" not in run.output[at:], "a palette was given back that was never changed")


def endings():
    # Each way a run can end at the menu, and what it ends with.
    cases = [
        ("Ctrl-C", lambda run: run.send(b"\x03"), 255),
        ("SIGTERM", lambda run: run.program.send_signal(signal.SIGTERM), -signal.SIGTERM),
        ("SIGHUP", lambda run: run.program.send_signal(signal.SIGHUP), -signal.SIGHUP),
        ("SIGSEGV", lambda run: run.program.send_signal(signal.SIGSEGV), -signal.SIGSEGV),
    ]
    for name, end, wanted in cases:
        run = Run()
        run.pump(15, until=MENU_TEXT)
        at = len(run.output)
        end(run)
        code = run.finish()
        check(code == wanted, f"{name}: ended with {code}, not {wanted}")
        check(GIVE_BACK in run.output[at:], f"{name}: the palette was not given back")

    # A stop gives the palette back; the continued run sets it again.
    run = Run()
    run.pump(15, until=MENU_TEXT)
    at = len(run.output)
    run.program.send_signal(signal.SIGTSTP)
    run.pump(1.0)
    check(GIVE_BACK in run.output[at:], "SIGTSTP: the palette was not given back")
    at = len(run.output)
    run.program.send_signal(signal.SIGCONT)
    run.pump(1.0)
    check(sum(1 for _ in entry_sets(run.output[at:])) >= 16,
          "after SIGCONT the palette was not set again")
    run.send(b"\x1b")
    code = run.finish()
    check(code == 0, f"after a stop the Escape road ended with {code}")


def stalled_palette():
    # The terminal stops reading in the intro's fades for 8 s, and SIGTERM comes 3 s in:
    # the palette and the background are given back all the same, last, once the grace
    # period is over.
    run = Run()
    run.pump(1.5)
    check(run.answered, "the questions were not answered")
    time.sleep(3.0)
    waiting = struct.unpack("i", fcntl.ioctl(run.master, termios.FIONREAD, b"\0" * 4))[0]
    check(waiting >= 2048, f"stalled: the terminal did not fill up ({waiting} bytes waiting)")
    run.program.send_signal(signal.SIGTERM)
    time.sleep(5.0)
    check(run.program.poll() == -signal.SIGTERM,
          f"stalled: {run.program.poll()} 5 s after SIGTERM, not ended by it")
    at = len(run.output)
    code = run.finish()
    check(code == -signal.SIGTERM, f"stalled: ended with {code}")
    check(run.output[at:].endswith(GIVE_BACK), f"stalled: the last bytes {run.output[-80:]!r}")


def late_answers():
    # Answers a second late: the program has chosen already, and the answers, dropped by
    # the key decoder, must not act as keys (their Esc and letters would end the menu).
    run = Run(answer_delay=1.0)
    run.pump(15, until=MENU_TEXT)
    check(MENU_TEXT in run.output, "the menu did not come up after late answers")
    run.pump(2.0)
    check(run.program.poll() is None, f"late answers ended the run ({run.program.returncode})")
    drawn = after_questions(run.output)
    check(b"\x1b]4;" not in drawn, "palette mode was used without an answer in time")
    check(b"\x1b]104" not in drawn, "a palette was given back that was never changed")
    run.send(b"\x1b")
    code = run.finish()
    check(code == 0, f"after late answers the Escape road ended with {code}")


def silent_unknown_terminal():
    # terminfo has no such entry and nothing answers: refused, the terminal as it was.
    run = Run(answer_delay=None, term="no-such-terminal-here")
    code = run.finish()
    check(code == 1, f"an unknown silent terminal ended with {code}, not 1")
    check(b"kavro-appgen needs a terminal that can move its cursor" in run.output,
          "no refusal line for an unknown silent terminal")
    check(run.output.rstrip().endswith(b"tells what it found)."), "the refusal is not the last line")
    # The same terminal answering is taken, in palette mode.
    run = Run(term="no-such-terminal-here")
    run.pump(15, until=MENU_TEXT)
    check(MENU_TEXT in run.output, "an unknown terminal that answers was not drawn on")
    run.send(b"\x1b")
    code = run.finish()
    check(code == 0, f"an unknown terminal that answers ended with {code}")


def terminal_report():
    # Asked as a run asks, the report printed, nothing drawn.
    for takes_palette in (True, False):
        run = Run(takes_palette=takes_palette, arguments=["--terminal-report"])
        code = run.finish()
        text = run.output.decode("utf-8", "replace")
        check(code == 0, f"--terminal-report ended with {code}")
        check(run.checked, "--terminal-report did not ask the palette check")
        check("\\x1b]4;15;rgb:" in text, "the report does not show the answers received")
        wanted = "palette mode: on" if takes_palette else "palette mode: off"
        check(wanted in text, f"the report does not say '{wanted}':\n{text}")
        check("colours: 24-bit" in text, "the report does not say 24-bit colours")
        check("\x1b[?2026h" not in text and "\x1b[2J" not in text, "the report drew a frame")
    # In a terminal that shows what it does not know of a question as text, as
    # cool-retro-term shows "$qm" of DECRQSS, nothing of it is left when the report is
    # printed, and the shell's prompt before it stays.
    head = run.output[:run.output.find(b"kavro-appgen terminal report")]
    shown = re.sub(rb"\x1bP(.*?)\x1b\\", rb"\1", head, flags=re.S)
    screen = Screen()
    screen.feed(b"$ " + shown)
    check(b"$q" in shown, "the report asked no DECRQSS question")
    check(screen.text().splitlines()[0].rstrip() == "$" and screen.text().strip() == "$"
          and screen.cursor()[:2] == (0, 2),
          f"the report left this before its text, the cursor at {screen.cursor()[:2]}:\n"
          + screen.text().rstrip())


def main():
    palette_escape_road()
    palette_kept()
    endings()
    stalled_palette()
    late_answers()
    silent_unknown_terminal()
    terminal_report()
    return result()


if __name__ == "__main__":
    sys.exit(main())

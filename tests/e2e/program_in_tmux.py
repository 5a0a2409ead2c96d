#!/usr/bin/env python3
"""The real program in tmux panes of its own server.

  escape_road: the intro, the menu, Escape, the exit screen: exit 0, and the exit screen
               left standing as the headless machine has it, glyph for glyph and colour
               for colour, with the cursor at the start of row 6
  ctrl_c:      Ctrl-C during the intro ends it with 255 and "^C" below the cursor
  sigterm:     SIGTERM during the intro ends it by that signal
  small:       a 70x20 pane gets one line on stderr, exit 1, nothing drawn
  no_terminal: standard input not a terminal gets one line on stderr, exit 1

After each run in a pane the terminal must be as found: the same stty modes, the cursor
shown, the main screen, and text written afterwards in the terminal's own colours.

    python3 tests/e2e/program_in_tmux.py PATH_TO_kavro-appgen
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kit.checks import check  # noqa: E402
from kit.tmux import (BINARY, MENU_ITEM, TIMEOUT_S, Run, check_left_as_found,  # noqa: E402
                      check_no_garbage, expected_screen, parse_capture, run_in_tmux,
                      text_of, wait_for, wait_until_shown)


def test_escape_road(tmux, expected_end):
    run = Run(tmux, "escape_road", 80, 25, "truecolor")
    try:
        if not wait_for(lambda: MENU_ITEM in "\n".join(text_of(parse_capture(run.capture()))),
                        "escape_road to show the menu"):
            return
        tmux("send-keys", "-t", "escape_road", "Escape")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 0", f"escape_road: {run.status()}, wanted exit 0")
        check(run.read("stderr") == "", f"escape_road: stderr {run.read('stderr')!r}")
        rows = parse_capture(run.capture())
        check_no_garbage(run, rows, 80, 25)
        text = text_of(rows)
        check(text[0].startswith("KAVRO APPLICATION GENERATER") and
              text[1].startswith("COMPILED [12/28/93]") and text[4].startswith("Coded By "),
              f"escape_road: the title and the credit do not stand: {text[:6]}")
        if expected_end is not None:
            check(text == text_of(expected_end), "escape_road: the last screen's glyphs differ "
                  "from the headless run's")
            wrong = [(r + 1, c + 1, got, want)
                     for r, (row, want_row) in enumerate(zip(rows, expected_end))
                     for c, (got, want) in enumerate(zip(row, want_row))
                     if got[2] != want[2] or (got[0] not in " \u00a0" and got[1] != want[1])]
            check(not wrong, f"escape_road: colours differ from the headless run's, e.g. {wrong[:3]}")
        cursor = run.cursor()
        check((cursor["x"], cursor["y"]) == (0, 5),
              f"escape_road: cursor at {cursor}, not at the start of row 6")
        check_left_as_found(run, rows)
    finally:
        run.cleanup()


def test_ctrl_c(tmux, expected):
    run = Run(tmux, "ctrl_c", 80, 25, None)
    try:
        if not wait_until_shown(run, expected):
            return
        program_cursor = run.cursor()
        tmux("send-keys", "-t", "ctrl_c", "a", "b", "C-c")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 255", f"ctrl_c: {run.status()}, wanted exit 255")
        rows = parse_capture(run.capture())
        check_no_garbage(run, rows, 80, 25)
        text = text_of(rows)
        cursor = run.cursor()
        # The row below the program's cursor (the art ends well above the bottom row).
        message_row = program_cursor["y"] + 1
        check(text[message_row].startswith("^C"),
              f"ctrl_c: no ^C at column 1 below the program's cursor {program_cursor}: {text}")
        check((cursor["x"], cursor["y"]) == (0, message_row + 1),
              f"ctrl_c: cursor at {cursor}, not at the start of the line after ^C")
        if message_row < len(rows):
            check({(c[1], c[2]) for c in rows[message_row][:2]} == {(None, None)},
                  "ctrl_c: ^C is not in the terminal's colours")
        check_left_as_found(run, rows)
    finally:
        run.cleanup()


def test_sigterm(tmux, expected):
    run = Run(tmux, "sigterm", 80, 25, None)
    try:
        if not wait_until_shown(run, expected):
            return
        os.kill(run.pid(), 15)
        if not run.wait_for_end():
            return
        check(run.status() == "signal 15", f"sigterm: {run.status()}, wanted signal 15")
        rows = parse_capture(run.capture())
        check_no_garbage(run, rows, 80, 25)
        check_left_as_found(run, rows)
    finally:
        run.cleanup()


def test_small_terminal(tmux):
    run = Run(tmux, "small", 70, 20, None)
    try:
        if not run.wait_for_end():
            return
        check(run.status() == "exit 1", f"small: {run.status()}, wanted exit 1")
        check(run.read("stderr") ==
              "kavro-appgen needs a terminal of at least 80x25; this one is 70x20.\n",
              f"small: stderr {run.read('stderr')!r}")
        capture = run.capture()
        check(capture.strip() == "", f"small: something was drawn: {capture!r}")
        check_left_as_found(run, parse_capture(capture))
    finally:
        run.cleanup()


def test_dumb_terminal(tmux):
    run = Run(tmux, "term_dumb", 80, 25, None, environment=["TERM=dumb"])
    try:
        if run.wait_for_end():
            check(run.status() == "exit 1", f"TERM=dumb: {run.status()}, wanted exit 1")
            check(run.read("stderr").startswith(
                "kavro-appgen needs a terminal that can move its cursor;"),
                f"TERM=dumb: stderr {run.read('stderr')!r}")
            capture = run.capture()
            check(capture.strip() == "", f"TERM=dumb: something was drawn: {capture!r}")
    finally:
        run.cleanup()


def test_unknown_terminal_that_answers(tmux):
    """A TERM terminfo does not know, in tmux, which answers the questions at start: it
    is drawn on in 16 colours (a silent one is refused; see palette_in_pty.py)."""
    run = Run(tmux, "term_unknown", 80, 25, None, environment=["TERM=no-such-terminal-anywhere"])
    try:
        if not wait_for(lambda: MENU_ITEM in "\n".join(text_of(parse_capture(run.capture()))),
                        "unknown terminal: the menu"):
            return
        tmux("send-keys", "-t", "term_unknown", "Escape")
        if run.wait_for_end():
            check(run.status() == "exit 0", f"unknown terminal: {run.status()}")
    finally:
        run.cleanup()


def test_sixteen_colours(tmux):
    """TERM=xterm, which terminfo gives 8 colours: the 16 ANSI colours, nothing more."""
    run = Run(tmux, "sixteen", 80, 25, None, environment=["TERM=xterm"])
    try:
        if not wait_for(lambda: MENU_ITEM in "\n".join(text_of(parse_capture(run.capture()))),
                        "sixteen: the menu"):
            return
        colours = set()
        for row in parse_capture(run.capture()):
            for _, fg, bg in row:
                colours.update(c for c in (fg, bg) if c is not None)
        check(colours and all(isinstance(c, int) and 0 <= c < 16 for c in colours),
              f"sixteen: colours beyond the 16 ANSI ones: {sorted(map(str, colours))[:8]}")
        tmux("send-keys", "-t", "sixteen", "Escape")
        if run.wait_for_end():
            check(run.status() == "exit 0", f"sixteen: {run.status()}")
    finally:
        run.cleanup()


def test_no_terminal():
    result = subprocess.run([BINARY], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TIMEOUT_S)
    check(result.returncode == 1, f"no_terminal: exit status {result.returncode}, wanted 1")
    check(result.stdout == b"", f"no_terminal: wrote {result.stdout!r} on stdout")
    check(result.stderr == b"kavro-appgen needs a terminal on standard input and output.\n",
          f"no_terminal: stderr {result.stderr!r}")


def main():
    test_no_terminal()
    intro = expected_screen(3500)
    exit_screen = expected_screen(100000, "7000:esc")
    return run_in_tmux([test_small_terminal, test_dumb_terminal,
                        test_unknown_terminal_that_answers, test_sixteen_colours,
                        lambda tmux: test_escape_road(tmux, exit_screen),
                        lambda tmux: test_ctrl_c(tmux, intro),
                        lambda tmux: test_sigterm(tmux, intro)])


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The courier form filled in by typing, in a real tmux pane: typed keys, a pasted line,
Backspace as DEL (127) and as BS (8), Escape, Enter, and the beeps as terminal bells.
After the last field and the completion screen the run ends on the exit screen with exit
code 0, the archive made and the terminal as found.

    python3 tests/e2e/form_in_tmux.py PATH_TO_kavro-appgen
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import tmux as e2e  # noqa: E402

check, wait_for = e2e.check, e2e.wait_for


screen_rows, window_row, field_row = e2e.screen_rows, e2e.window_row, e2e.field_row


def shows(run, row, wanted, what):
    return wait_for(lambda: window_row(run, row) == wanted, what)


def test_courier_form(tmux):
    bells = os.path.join(os.path.dirname(os.path.abspath(e2e.BINARY)), f"bells-{os.getpid()}")
    run = e2e.Run(tmux, "form", 80, 25, "truecolor")
    # Counts the bells the pane rings.
    tmux("set-hook", "-g", "alert-bell", f"run-shell 'echo bell >> {bells}'")

    keys = lambda *k: e2e.send_keys(tmux, "form", *k)  # noqa: E731
    try:
        if not wait_for(lambda: e2e.MENU_ITEM in e2e.screen_text(run), "the menu"):
            return
        keys("Enter")
        if not wait_for(lambda: "Becoming A Courier?" in e2e.screen_text(run),
                        "the courier question"):
            return
        keys("n")
        if not shows(run, 3, field_row("Handle :    [", "." * 36), "the handle field"):
            return

        # Typed, with a DEL Backspace.
        keys("-l", "Dark Stax")
        keys("BSpace")
        keys("-l", "r")
        keys("Enter")
        if not shows(run, 3, field_row("Handle :    [", "Dark Star"), "the handle typed"):
            return
        # A pasted line: tmux sends the line feed as a carriage return.
        tmux("set-buffer", "-b", "kavro", "Jane Q Applicant\n")
        tmux("paste-buffer", "-b", "kavro", "-t", "form")
        if not shows(run, 5, field_row("Real Name : [", "Jane Q Applicant"), "the pasted name"):
            return
        # A BS Backspace (Ctrl-H).
        keys("-l", "5550")
        keys("C-h")
        keys("-l", "-0199")
        keys("Enter")
        if not shows(run, 7, field_row("Voice Number : [", "555-0199"), "the number"):
            return
        # Escape gives the field up and leaves what was typed on the screen.
        keys("-l", "USR")
        time.sleep(0.3)
        keys("Escape")
        if not shows(run, 11, field_row("Affiliations [1/3] : [", "." * 27),
                     "the field after Escape"):
            return
        check(window_row(run, 9) == field_row("Modem Type : [", "USR" + "." * 32),
              f"form: Escape did not leave the typing: {window_row(run, 9)!r}")
        # Backspace in an empty field beeps; Enter leaves it empty.
        keys("BSpace")
        keys("Enter")
        for answer in ["zYq", "Fire", "10"]:
            keys("-l", answer)
            keys("Enter")
        # Thirteen characters fit; the fourteenth beeps.
        keys("-l", "Yes, for zYq!!")
        if not shows(run, 11, field_row("Have You Ever Couriered Before ? : [", "Yes, for zYq!"),
                     "the full field"):
            return
        keys("Enter")
        keys("-l", "No")
        if not shows(run, 11, field_row("Are You a Sysop ? : [", "No" + "." * 26), "the last field"):
            return
        wanted = [field_row("Affiliations [1/3] : [", ""),
                  field_row("Affiliations [2/3] : [", "zYq"),
                  field_row("Affiliations [3/3] : [", "Fire"),
                  field_row("Hours Spent Weekly On LD : [", "10"),
                  field_row("Have You Ever Couriered Before ? : [", "Yes, for zYq!")]
        for i, row in enumerate(wanted):
            check(window_row(run, 1 + 2 * i) == row,
                  f"form: window row {1 + 2 * i} is {window_row(run, 1 + 2 * i)!r}")
        keys("Enter")
        if not wait_for(lambda: "Your Application: DARK.ZIP" in e2e.screen_text(run),
                        "the completion screen"):
            return
        keys("Space")
        if not run.wait_for_end():
            return
        check(os.listdir(run.dir) and "DARK.ZIP" in os.listdir(run.dir) and
              "DARK.APP" not in os.listdir(run.dir),
              f"form: not packed as DARK.ZIP: {os.listdir(run.dir)}")
        check(run.status() == "exit 0", f"form: {run.status()}, wanted exit 0")
        check(run.read("stderr") == "", f"form: stderr {run.read('stderr')!r}")
        rows = e2e.parse_capture(run.capture())
        check(e2e.text_of(rows)[0].startswith("KAVRO APPLICATION GENERATER"),
              "form: the run did not end on the exit screen")
        rung = open(bells).read().count("bell") if os.path.exists(bells) else 0
        check(rung == 2, f"form: {rung} bells, wanted 2 (empty Backspace, a full field)")
        e2e.check_left_as_found(run, rows)
    finally:
        run.cleanup()
        if os.path.exists(bells):
            os.unlink(bells)


def main():
    return e2e.run_in_tmux([test_courier_form])


if __name__ == "__main__":
    sys.exit(main())

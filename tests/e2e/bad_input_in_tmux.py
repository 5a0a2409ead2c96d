#!/usr/bin/env python3
"""Bad input at scale in a real tmux pane: a paste of 1 MiB into a field, then a stream of
invalid UTF-8 and broken escape sequences. The field takes exactly its capacity, the paste
costs a bounded time (the type-ahead buffer holds 1024 keys; a key past a full field beeps
30 ms), memory stays where it was, and the road goes on to exit code 0.

    python3 tests/e2e/bad_input_in_tmux.py PATH_TO_kavro-appgen
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import tmux as e2e  # noqa: E402

check, wait_for = e2e.check, e2e.wait_for
KEY_BUFFER = 1024
PASTE_BOUND_S = KEY_BUFFER * 0.030 + 15  # every buffered key beeping, and some slack


screen_rows, window_row, field_row = e2e.screen_rows, e2e.window_row, e2e.field_row


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def test_bad_input(tmux):
    run = e2e.Run(tmux, "bad", 80, 25, "truecolor")
    keys = lambda *k: e2e.send_keys(tmux, "bad", *k)  # noqa: E731
    try:
        if not wait_for(lambda: e2e.MENU_ITEM in "\n".join(screen_rows(run)), "bad: the menu"):
            return
        keys("Enter")
        if not wait_for(lambda: "Would You Like Any Info" in "\n".join(screen_rows(run)),
                        "bad: the question"):
            return
        keys("n")
        if not wait_for(lambda: window_row(run, 3) == field_row("Handle :    [", "." * 36),
                        "bad: the handle field"):
            return
        memory_before = peak_memory_kib(run.pid())

        with open(run.path("paste.txt"), "w") as f:
            f.write("x" * (1 << 20))
        # Every key past the full field beeps; a key typed while the type-ahead buffer is
        # full is lost, as on the PC, so Enter comes once the beeps have stopped.
        bells = run.path("bells")
        tmux("set-hook", "-g", "alert-bell", f"run-shell 'echo bell >> {bells}'")

        def bells_rung():
            return open(bells).read().count("bell") if os.path.exists(bells) else 0
        started = time.monotonic()
        tmux("load-buffer", "-b", "big", run.path("paste.txt"))
        tmux("paste-buffer", "-b", "big", "-t", "bad")
        if not wait_for(lambda: bells_rung() > 0, "bad: the first beep"):
            return
        quiet_since, last = time.monotonic(), bells_rung()
        while time.monotonic() - quiet_since < 2.0 and time.monotonic() - started < 120:
            time.sleep(0.2)
            if bells_rung() != last:
                quiet_since, last = time.monotonic(), bells_rung()
        took = time.monotonic() - started - 2.0
        keys("Enter")
        if not wait_for(lambda: window_row(run, 5) == field_row("Real Name : [", "." * 36),
                        "bad: the field after the paste"):
            return
        check(took < PASTE_BOUND_S, f"bad: the paste took {took:.1f} s")
        check(window_row(run, 3) == field_row("Handle :    [", "x" * 36),
              f"bad: the handle holds {window_row(run, 3)!r}")
        grown = peak_memory_kib(run.pid()) - memory_before
        check(grown < 2048, f"bad: memory grew by {grown} KiB during the paste")

        # Invalid UTF-8 (bytes that never start a character, cut and overlong sequences),
        # then broken and endless escape sequences; then plain typing.
        keys("-H", "ff", "fe", "c3", "e2", "82", "f0", "8c", "bc", "80", "c0", "af", "ed", "a0",
             "80")
        keys("-H", "1b", "5b")
        keys("-H", "1b", "5b", "39", "39", "39", "39", "39", "39", "39", "39", "39", "39", "3b")
        keys("-H", "1b", "4f")
        keys("-H", "1b", "5b", "3f", "32", "30", "32", "36", "24", "79")  # a mode report
        time.sleep(0.5)
        keys("-l", "ok")
        keys("Enter")
        if not wait_for(lambda: window_row(run, 7).startswith(" " * 13 + "Voice Number"),
                        "bad: the third field"):
            return
        check(window_row(run, 5) == field_row("Real Name : [", "ok"),
              f"bad: after the garbage the name is {window_row(run, 5)!r}")
        for _ in range(8):
            keys("Enter")
        if not wait_for(lambda: "Your Application: XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX.ZIP"
                        in "\n".join(screen_rows(run)), "bad: the completion screen"):
            return
        keys("Space")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 0", f"bad: {run.status()}, wanted exit 0")
        e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
        print(f"paste of 1 MiB: {took:.1f} s, peak memory grew {grown} KiB")
    finally:
        run.cleanup()


def main():
    return e2e.run_in_tmux([test_bad_input])


if __name__ == "__main__":
    sys.exit(main())

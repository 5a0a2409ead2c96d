#!/usr/bin/env python3
"""Every way a run can be ended or stopped from outside gives the terminal back, in real
tmux panes: the stty modes, the cursor and the main screen as they were found.

  endings:   each signal whose default action ends a process (SIGUSR1, SIGALRM, SIGPIPE,
             SIGQUIT, a real-time signal ... and the faults SIGSEGV, SIGABRT, SIGBUS,
             SIGFPE, SIGILL): the run ends by that signal with the terminal restored;
             SIGSEGV also with the sanitizer's own handler in place
  stop:      SIGTSTP gives the terminal back before the process stops; SIGCONT takes it
             again, paints the whole screen, and the road goes on to exit code 0
  continue:  SIGCONT with no stop before it (once, and a storm of them), and SIGSTOP then
             SIGCONT from outside: the road goes on to exit 0 and the modes are the start's
  paste:     Ctrl-C in the middle of a long paste ends the run (255) and the rest of the
             paste never reaches the shell
  resize:    a pane made smaller than 80x25 shows one line asking for room and nothing
             else while the run goes on; made large again, it is painted whole

    python3 tests/e2e/signals_in_tmux.py PATH_TO_kavro-appgen
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import tmux as e2e  # noqa: E402

check, wait_for = e2e.check, e2e.wait_for
# The sanitizers' own fault handlers off, so a fault ends by its signal as it does in the
# program as shipped; one case keeps them, as a sanitizer report would end a run.
PLAIN_FAULTS = "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:" \
               "handle_sigill=0:handle_abort=0"

ENDINGS = [("usr1", signal.SIGUSR1), ("usr2", signal.SIGUSR2), ("alrm", signal.SIGALRM),
           ("pipe", signal.SIGPIPE), ("quit", signal.SIGQUIT), ("hup", signal.SIGHUP),
           ("vtalrm", signal.SIGVTALRM), ("xcpu", signal.SIGXCPU),
           ("rt", signal.SIGRTMIN + 3), ("segv", signal.SIGSEGV), ("abrt", signal.SIGABRT),
           ("bus", signal.SIGBUS), ("fpe", signal.SIGFPE), ("ill", signal.SIGILL),
           # The terminal's own SIGIO says a key came; one sent by someone ends the run.
           ("io", signal.SIGIO)]


screen_text = e2e.screen_text


def intro_shown(run):
    return "█" in screen_text(run)


def test_endings(tmux):
    # All at once, each in a pane of its own.
    runs = [(e2e.Run(tmux, name, 80, 25, "truecolor", environment=[PLAIN_FAULTS]), number)
            for name, number in ENDINGS]
    runs.append((e2e.Run(tmux, "segv_sanitizer", 80, 25, "truecolor"), signal.SIGSEGV))
    try:
        for run, number in runs:
            if wait_for(lambda: run.has("pid") and intro_shown(run), f"{run.name}: the intro"):
                os.kill(run.pid(), number)
        for run, number in runs:
            if not run.wait_for_end():
                continue
            if run.name == "segv_sanitizer":
                # The sanitizer reports the fault and ends the run its own way.
                check(run.status() in (f"signal {int(number)}", "exit 1"),
                      f"{run.name}: {run.status()}")
            else:
                check(run.status() == f"signal {int(number)}",
                      f"{run.name}: {run.status()}, wanted signal {int(number)}")
            e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
    finally:
        for run, _ in runs:
            run.cleanup()


def pane_tty(tmux, name):
    return tmux("display-message", "-p", "-t", name, "#{pane_tty}").strip()


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_stop_and_continue(tmux):
    run = e2e.Run(tmux, "stop", 80, 25, "truecolor")
    try:
        if not wait_for(lambda: run.has("pid") and intro_shown(run), "stop: the intro"):
            return
        os.kill(run.pid(), signal.SIGTSTP)
        if not wait_for(lambda: process_state(run.pid()) == "T", "stop: the process to stop"):
            return
        # Stopped: the terminal is the shell's again.
        tty = pane_tty(tmux, "stop")
        modes = subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True).stdout
        check(modes == run.read("stty_before"),
              f"stop: the terminal is not given back while stopped:\n{modes}")
        check(run.cursor()["visible"], "stop: the cursor is hidden while stopped")
        # Something else writes on the screen meanwhile.
        with open(tty, "w") as t:
            t.write("\x1b[2J\x1b[Hscribbled over by someone else")
        time.sleep(0.5)
        os.kill(run.pid(), signal.SIGCONT)
        if not wait_for(lambda: "scribbled" not in screen_text(run) and intro_shown(run),
                        "stop: the whole screen painted again"):
            return
        check(not run.cursor()["visible"], "stop: the cursor is not hidden again")
        # The road goes on: the menu comes, Escape ends the run as usual.
        if not wait_for(lambda: e2e.MENU_ITEM in screen_text(run), "stop: the menu"):
            return
        tmux("send-keys", "-t", "stop", "Escape")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 0", f"stop: {run.status()}, wanted exit 0")
        e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
    finally:
        run.cleanup()


# A continue the program did not stop for leaves the terminal the program's: the modes it
# ends with are still those found at start.
CONTINUES = [("cont_once", [signal.SIGCONT]), ("cont_storm", [signal.SIGCONT] * 300),
             ("stop_outside", [signal.SIGSTOP, signal.SIGCONT])]


def test_continue_without_a_stop(tmux):
    runs = [(e2e.Run(tmux, name, 80, 25, "truecolor"), signals) for name, signals in CONTINUES]
    try:
        for run, signals in runs:
            if not wait_for(lambda: run.has("pid") and intro_shown(run), f"{run.name}: the intro"):
                continue
            for number in signals:
                os.kill(run.pid(), number)
                if number == signal.SIGSTOP:
                    wait_for(lambda: process_state(run.pid()) == "T", f"{run.name}: stopped")
        for run, _ in runs:
            if not wait_for(lambda: e2e.MENU_ITEM in screen_text(run), f"{run.name}: the menu"):
                continue
            tmux("send-keys", "-t", run.name, "Escape")
            if not run.wait_for_end():
                continue
            check(run.status() == "exit 0", f"{run.name}: {run.status()}, wanted exit 0")
            e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
    finally:
        for run, _ in runs:
            run.cleanup()


def test_ctrl_c_in_a_paste(tmux):
    run = e2e.Run(tmux, "paste", 80, 25, "truecolor")
    try:
        if not wait_for(lambda: e2e.MENU_ITEM in screen_text(run), "paste: the menu"):
            return
        # Letters change nothing at the menu; the Ctrl-C comes a quarter of the way in.
        text = "a" * 50_000 + "\x03" + "b" * 150_000
        with open(run.path("paste.txt"), "w") as f:
            f.write(text)
        tmux("load-buffer", "-b", "paste", run.path("paste.txt"))
        tmux("paste-buffer", "-b", "paste", "-t", "paste")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 255", f"paste: {run.status()}, wanted exit 255")
        time.sleep(1.0)
        shown = screen_text(run)
        check("bbbb" not in shown and "aaaa" not in shown,
              "paste: the rest of the paste reached the shell's terminal")
        e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
    finally:
        run.cleanup()


def test_resize(tmux):
    run = e2e.Run(tmux, "resize", 80, 25, "truecolor")
    try:
        if not wait_for(lambda: e2e.MENU_ITEM in screen_text(run), "resize: the menu"):
            return
        menu = e2e.text_of(e2e.parse_capture(run.capture()))
        tmux("resize-window", "-t", "resize", "-x", "60", "-y", "20")
        asked = "Please make the terminal at least 80x25 (it is 60x20)."
        if not wait_for(lambda: screen_text(run).strip() == asked, "resize: the one line"):
            print(repr(screen_text(run)))
            return
        check(not run.cursor()["visible"], "resize: the cursor shows over the line")
        time.sleep(0.5)
        check(screen_text(run).strip() == asked, "resize: something more was drawn")
        tmux("resize-window", "-t", "resize", "-x", "80", "-y", "25")
        if not wait_for(lambda: e2e.text_of(e2e.parse_capture(run.capture()))[:21] == menu[:21],
                        "resize: the menu painted again"):
            return
        tmux("send-keys", "-t", "resize", "Escape")
        if not run.wait_for_end():
            return
        check(run.status() == "exit 0", f"resize: {run.status()}, wanted exit 0")
        e2e.check_left_as_found(run, e2e.parse_capture(run.capture()))
    finally:
        run.cleanup()


def main():
    return e2e.run_in_tmux([test_endings, test_stop_and_continue, test_continue_without_a_stop,
                            test_ctrl_c_in_a_paste,
                            test_resize])


if __name__ == "__main__":
    sys.exit(main())

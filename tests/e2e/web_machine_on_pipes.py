#!/usr/bin/env python3
"""kavro-web-machine (beside the kavro-appgen named) on a pipe pair, as web/server.py runs
it, its messages read back by tests/kit/web_messages.py's decoder and its keys written as
pairs at their times:

  refusals:  --help, --version and a bad argument as the command line library gives them;
             standard output a terminal, or standard input closed: one line on stderr
             and exit 1, no binary written
  Escape:    keys typed in the intro, Escape at the menu: frame messages with numbers
             increasing (one a frame at most), the first (frame 0) complete, the intro's
             fades as DAC records of under 100 bytes with no cell repaints, the exit
             screen as the headless machine has it, the end message with exit 0 and no
             archive, and exit 0
  slow page: the Escape road read by a page that reads nothing from 1 s to 6 s, on a pipe
             of 4 KiB: the program keeps its time (it ends within a second of the frame it
             ends at when read on time) and the page misses frames, yet nothing is lost:
             frame numbers increasing, the same last screen and end
  socket:    the Escape road with the machine's output a TCP connection, as the page's
             socket (--websocket): each WebSocket frame one whole message, the same last
             screen and end as on the pipe, the end message's copy on its descriptor
  slow socket: the same read by a page that reads nothing from 0.2 s to 20 s (a window of
             4 KiB): the page misses frames rather than the socket piling them up, the
             program keeps its time, the same last screen
  courier:   the courier road of roads_in_tmux.py, a Backspace in the empty first field
             before it (a beep of 40 ms: two tone records 40 ms apart): the end message
             names DARK.ZIP with exit 0, the archive is in the directory and opens with
             the password, which appears nowhere in what the machine wrote
  page gone: standard input closed mid-form: ended by SIGHUP, no end message, the
             directory empty; closed at the completion screen: ended by SIGHUP, the
             finished DARK.APP whole, no archive and no temporary

    python3 tests/e2e/web_machine_on_pipes.py PATH_TO_kavro-appgen
"""
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import snapshot as snapshots  # noqa: E402
from kit import web_messages as wm  # noqa: E402
from kit.checks import check, result  # noqa: E402

APPGEN = os.path.abspath(sys.argv[1])
MACHINE = os.path.join(os.path.dirname(APPGEN), "kavro-web-machine")
SNAPSHOT_TOOL = os.path.join(os.path.dirname(APPGEN), "kavro-snapshot")
PASSWORD = os.environ.get("KAVRO_ARCHIVE_PASSWORD", "[9TASVE]")
TIMEOUT_S = 120  # generous: a sanitizer build on a busy machine
COURIER_ANSWERS = ["Dark Star", "Jane Q Applicant", "(512) 555-0199", "USR Dual Standard",
                   "Mirewick", "Fenlight", "", "10", "Yes", "No"]
ESCAPE = ["100:abc", "8000:esc"]
FIRST_FIELD_MS = 15000


def courier_script(fields=len(COURIER_ANSWERS), space=True):
    """The courier road with the information declined; fields answered a second apart."""
    script = ["8000:enter", "12000:n", f"{FIRST_FIELD_MS}:backspace"]
    for i, answer in enumerate(COURIER_ANSWERS[:fields]):
        at = FIRST_FIELD_MS + 500 + 1000 * i
        if answer:
            script.append(f"{at}:{answer}")
        script.append(f"{at + 500}:enter")
    last = FIRST_FIELD_MS + 500 + 1000 * fields
    if space:
        script.append(f"{last + 5000}:space")
    return script, last


def refusals(work):
    for arguments, code, out, err in [(["--help"], 0, "Usage: kavro-web-machine", ""),
                                      (["--version"], 0, "kavro-web-machine 1.", ""),
                                      (["--door", "x"], 2, "", "unknown argument '--door'")]:
        got = subprocess.run([MACHINE, *arguments], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=30)
        check(got.returncode == code and out in got.stdout and err in got.stderr,
              f"refusals: {arguments}: exit {got.returncode}, out {got.stdout[:60]!r}, "
              f"err {got.stderr[:80]!r}")
    # Standard output a terminal: words for the person there, no binary.
    master, slave = pty.openpty()
    got = subprocess.run([MACHINE], stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=subprocess.PIPE, text=True, timeout=30, cwd=work)
    os.close(slave)
    os.set_blocking(master, False)
    try:
        shown = os.read(master, 65536)
    except (BlockingIOError, OSError):
        shown = b""
    os.close(master)
    check(got.returncode == 1 and "standard output is a terminal" in got.stderr
          and "kavro-appgen" in got.stderr and got.stderr.count("\n") == 1 and not shown,
          f"refusals: on a terminal: exit {got.returncode}, stderr {got.stderr!r}, "
          f"{len(shown)} bytes on the terminal")
    got = subprocess.run(f"exec {MACHINE} 0<&-", shell=True, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=30, cwd=work)
    check(got.returncode == 1 and "closed" in got.stderr and not got.stdout,
          f"refusals: standard input closed: exit {got.returncode}, stderr {got.stderr!r}")
    check(not os.listdir(work), f"refusals: files made: {os.listdir(work)}")


def snapshot(at_ms, script):
    """The headless machine's adapter at at_ms: text memory, the 16 registers' colours."""
    return snapshots.read(snapshots.take(SNAPSHOT_TOOL, at_ms, script))


def common(name, run):
    """What every run's stream must be: whole messages, frame numbers increasing, the
    first complete, nothing after the end message."""
    check(run.error is None, f"{name}: the stream does not read: {run.error}")
    check(not run.decoder.pending, f"{name}: {len(run.decoder.pending)} bytes of a message "
          "cut off at the end")
    frames = run.frames()
    numbers = [f.number for f in frames]
    check(numbers and all(a < b for a, b in zip(numbers, numbers[1:])),
          f"{name}: frame numbers not increasing: "
          f"{[(a, b) for a, b in zip(numbers, numbers[1:]) if a >= b][:5]}")
    if frames:
        first = frames[0]
        cells = [v for t, v in first.records if t == wm.CELLS]
        dac = [v for t, v in first.records if t == wm.DAC]
        check(first.number == 0 and cells == [(0, cells[0][1])] and len(cells[0][1]) == 4000
              and wm.PALETTE in first.kinds() and len(dac) == 1 and len(dac[0][1]) == 256
              and wm.CURSOR in first.kinds(),
              f"{name}: the first frame is not complete: frame {first.number}, records "
              f"{[(t, len(v[1]) if t in (wm.CELLS, wm.DAC) else v) for t, v in first.records]}")
    ends = [i for i, (_, m) in enumerate(run.messages) if isinstance(m, wm.End)]
    check(len(ends) <= 1 and (not ends or ends[0] == len(run.messages) - 1),
          f"{name}: end messages at {ends} of {len(run.messages)}")
    screen = wm.Screen()
    for frame in frames:
        screen.apply(frame)
    return screen


def escape_checks(run):
    screen = common("Escape", run)
    end = run.end()
    check(end is not None and end.exit_code == 0 and end.archive == "" and
          run.process.returncode == 0,
          f"Escape: end {end and vars(end)}, exit {run.process.returncode}, "
          f"stderr {run.stderr[-300:]!r}")
    frames = run.frames()
    colour_frames = [f for f in frames if wm.DAC in f.kinds() or wm.PALETTE in f.kinds()]
    fade_frames = [f for f in colour_frames if f.kinds() <= {wm.DAC, wm.PALETTE}]
    repaints = [f.number for f in colour_frames if wm.CELLS in f.kinds()]
    # The intro's three fades in and out of 87 steps each, less the steps that change no
    # six-bit value; a picture's first frame may carry its cells with a step.
    check(len(fade_frames) >= 400, f"Escape: {len(fade_frames)} frames of colours alone")
    check(len(repaints) <= 6, f"Escape: colour changes with cells in frames {repaints[:10]}")
    big = [(f.number, f.size) for f in fade_frames if f.size >= 100]
    check(not big, f"Escape: fade frames of 100 bytes or more: {big[:5]}")
    print(f"note: Escape: {len(run.output)} bytes in {len(frames)} frames; fade frames "
          f"{min(f.size for f in fade_frames)}-{max(f.size for f in fade_frames)} bytes")
    if os.path.exists(SNAPSHOT_TOOL):
        text, colours = snapshot(100000, ESCAPE)
        shown = [screen.dac[screen.palette[r]] for r in range(16)]
        check(bytes(screen.text) == text, "Escape: the last screen's cells differ from the "
              f"headless run's: {screen.text_lines()[:6]}")
        check(shown == colours, f"Escape: the last screen's colours {shown} differ from the "
              f"headless run's {colours}")
    check(screen.row_text(1).startswith("KAVRO APPLICATION GENERATER"),
          f"Escape: not on the exit screen: {screen.row_text(1)!r}")


def kept_time(name, run, screen, on_time):
    """The run ended within a second of the frame the run read on time ended at, on the
    same last screen: frames a page could not take were never made, the next one held
    their changes. How many fewer frames it had."""
    later = run.frames()[-1].number - on_time.frames()[-1].number if run.frames() else None
    check(later is not None and abs(later) < 70,
          f"{name}: it ended {later} frames after the run read on time")
    whole = wm.Screen()
    for frame in on_time.frames():
        whole.apply(frame)
    check(screen.text == whole.text and screen.palette == whole.palette
          and screen.dac == whole.dac and screen.cursor == whole.cursor,
          f"{name}: the last screen differs: {screen.text_lines()[:6]}")
    return len(on_time.frames()) - len(run.frames())


def slow_checks(run, escape):
    screen = common("slow page", run)
    end = run.end()
    check(end is not None and end.exit_code == 0 and run.process.returncode == 0,
          f"slow page: end {end and vars(end)}, exit {run.process.returncode}")
    missed = kept_time("slow page", run, screen, escape)
    check(missed > 50, f"slow page: {len(run.frames())} frames, {missed} fewer than on time")


def socket_checks(name, run, on_pipe):
    screen = common(name, run)
    end = run.end()
    check(end is not None and end.exit_code == 0 and run.process.returncode == 0,
          f"{name}: end {end and vars(end)}, exit {run.process.returncode}, "
          f"stderr {run.stderr[-300:]!r}")
    check(run.pieces and all(p == (1, 0) for p in run.pieces) and not run.frames_read,
          f"{name}: WebSocket frames that are not one whole message each: "
          f"{[p for p in run.pieces if p != (1, 0)][:5]}, {len(run.frames_read)} bytes left")
    # The end message as it went to the page, and nothing else, went to the server too.
    copy = run.end_copy
    check(end is not None and len(copy) >= 3 and bytes(run.output).endswith(copy)
          and copy[0] == 0x45 and len(copy) == 3 + (copy[1] | copy[2] << 8),
          f"{name}: the end message's copy {copy!r}")
    return kept_time(name, run, screen, on_pipe)


def tone_times(run):
    """Each tone record as (ms on the frame clock, Hz)."""
    return [(wm.frame_start_ns(f.number) / 1e6 + offset, hz) for f in run.frames()
            for tag, (hz, offset) in ((t, v) for t, v in f.records if t == wm.TONE)]


def courier_checks(run, directory):
    common("courier", run)
    end = run.end()
    check(end is not None and end.exit_code == 0 and end.archive == "DARK.ZIP"
          and run.process.returncode == 0,
          f"courier: end {end and vars(end)}, exit {run.process.returncode}, "
          f"stderr {run.stderr[-300:]!r}")
    check(sorted(os.listdir(directory)) == ["DARK.ZIP"],
          f"courier: the directory holds {sorted(os.listdir(directory))}")
    opened = subprocess.run(["unzip", "-p", "-P", PASSWORD, os.path.join(directory, "DARK.ZIP")],
                            capture_output=True)
    lines = opened.stdout.split(b"\r\n")
    check(opened.returncode == 0 and b"Handle ..................: Dark Star" in lines
          and len(lines) - 1 == 19,
          f"courier: unzip -P gave {opened.returncode}, {len(lines) - 1} lines")
    for what, data in (("output", bytes(run.output)), ("stderr", run.stderr)):
        check(PASSWORD.encode() not in data, f"courier: the password is in the machine's {what}")
    tones = tone_times(run)
    beeps = [(t, hz) for t, hz in tones if hz]
    check(len(beeps) == 1 and beeps[0][1] > 0, f"courier: tones {tones}, wanted one beep")
    if len(beeps) == 1:
        after = [t for t, hz in tones if hz == 0 and t >= beeps[0][0]]
        length = after[0] - beeps[0][0] if after else None
        check(length is not None and abs(length - 40) <= 1,
              f"courier: the empty field's beep lasted {length} ms, wanted 40")


def gone_checks(name, run, directory, left):
    common(name, run)
    check(run.process.returncode == -signal.SIGHUP and run.end() is None,
          f"{name}: exit {run.process.returncode}, end {run.end() and vars(run.end())}, "
          f"stderr {run.stderr[-300:]!r}")
    entries = sorted(os.listdir(directory))
    check(entries == sorted(left), f"{name}: the directory holds {entries}, wanted {left}")
    if "DARK.APP" in left and "DARK.APP" in entries:
        with open(os.path.join(directory, "DARK.APP"), "rb") as f:
            lines = f.read().split(b"\r\n")
        check(len(lines) - 1 == 19 and b"Are You a Sysop .........: No" in lines,
              f"{name}: DARK.APP not whole: {len(lines) - 1} lines")


def main():
    if not os.path.exists(MACHINE):
        print(f"FAIL: {MACHINE} is not built")
        return 1
    work = tempfile.mkdtemp(prefix="kavro-web-machine-")
    directories = {}
    for name in ("refusals", "escape", "slow", "socket", "slow socket", "courier", "mid-form",
                 "completion"):
        directories[name] = os.path.join(work, name)
        os.mkdir(directories[name])
    refusals(directories["refusals"])
    courier, _ = courier_script()
    mid_form, mid_at = courier_script(fields=3, space=False)
    completion, done_at = courier_script(space=False)
    runs = {
        "escape": wm.Run(MACHINE, ESCAPE, directories["escape"]),
        "slow": wm.Run(MACHINE, ESCAPE, directories["slow"], stall_ms=(1000, 6000)),
        "socket": wm.Run(MACHINE, ESCAPE, directories["socket"], websocket=True),
        "slow socket": wm.Run(MACHINE, ESCAPE, directories["slow socket"], websocket=True,
                              stall_ms=(200, 20000)),
        "courier": wm.Run(MACHINE, courier, directories["courier"]),
        "mid-form": wm.Run(MACHINE, mid_form, directories["mid-form"],
                           close_input_ms=mid_at + 200),
        "completion": wm.Run(MACHINE, completion, directories["completion"],
                             close_input_ms=done_at + 2000),
    }
    wm.drive(list(runs.values()), TIMEOUT_S)
    escape_checks(runs["escape"])
    slow_checks(runs["slow"], runs["escape"])
    socket_checks("socket", runs["socket"], runs["escape"])
    missed = socket_checks("slow socket", runs["slow socket"], runs["escape"])
    check(missed > 20, f"slow socket: {missed} frames fewer than on time: the socket piled "
          "them up")
    courier_checks(runs["courier"], directories["courier"])
    gone_checks("page gone mid-form", runs["mid-form"], directories["mid-form"], [])
    gone_checks("page gone at the completion screen", runs["completion"],
                directories["completion"], ["DARK.APP"])
    code = result()
    if code == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"note: kept {work}")
    return code


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The road benchmark's driver (bench/road/run.py) on a short road, the Escape road, in
24-bit colour and in palette mode at once: each run gets to its end with exit code 0, and
what it recorded reads as frames, the fades among them with the steps the fade arithmetic
leaves visible, and the exit screen as the last screen. Nothing is timed: the benchmark
does that.

    python3 tests/e2e/road_driver_check.py PATH_TO_kavro-appgen
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
sys.path.insert(0, os.path.join(HERE, ".."))
from road import roads, run as road_run  # noqa: E402
from kit import terminal  # noqa: E402
from kit.checks import check, failures  # noqa: E402


def visible_steps(steps, largest_difference=63):
    """Frames of the clock an N-step fade spans in the output: step k moves a channel of
    difference d to start + trunc(k * d / N), so with 6-bit channels (|d| at most 63,
    reached by white on these screens) nothing changes before the step where k * 63 reaches
    N; from there to the last step each step has its frame. A program running late takes
    more frames for a fade, never fewer, so more are no failure here: this checks reading,
    not timing."""
    first = math.ceil(steps / largest_difference)
    return steps - first + 1


def main():
    binary = os.path.abspath(sys.argv[1])
    # tests/no_heap_test.cpp's Escape road: keys typed in the intro, Escape at 8 s.
    road = roads.Road("escape", "Escape", ["100:abc", "8000:esc"], [], None)
    runs = [road_run.Child(road, mode, binary) for mode in ("24bit", "palette")]
    road_run.run_children(runs, 240)
    for run in runs:
        name = run.mode
        check(run.exit_code == 0, f"{name}: exit code {run.exit_code}, wanted 0")
        check(run.write_errors == 0, f"{name}: {run.write_errors} keys could not be sent")
        # A generous gap between a fade's frames, so that a run held up for a few frames
        # on a busy machine still reads as one fade.
        analysis = terminal.Analysis(terminal.Recording(run.chunks), gap=10)
        frames = analysis.frames
        check(len(frames) > 400, f"{name}: {len(frames)} frames found")
        check(analysis.restore_ns is not None, f"{name}: no terminal restore recorded")
        check(all(f.slot >= 0 for f in frames) and
              all(a.slot <= b.slot for a, b in zip(frames, frames[1:])),
              f"{name}: frames not in the order of the frame clock")
        # The intro's three fades, the menu's, Escape's, the exit screen's: six of 87
        # steps. The first fades a blank screen, which shows no colour but black: no mode
        # writes anything for it.
        wanted = 5
        spans = [terminal.fade_span(fade) for fade in analysis.fade_list]
        check(len(spans) == wanted, f"{name}: {len(spans)} fades found, wanted {wanted}")
        check(all(visible_steps(87) <= span <= 2 * 87 for span in spans),
              f"{name}: fades span {spans} frames, wanted {visible_steps(87)} each, or more "
              "where the run was held up")
        check(all(len(fade) <= 87 for fade in analysis.fade_list),
              f"{name}: a fade with more frames than steps: "
              f"{[len(fade) for fade in analysis.fade_list]}")
        # A fade's last frame may carry what the program draws next (the menu clearing
        # the faded art): the steps before it are colours alone.
        steps = [f for fade in analysis.fade_list for f in fade[:-1] if not f.closing]
        check(all(f.kind == "colour" for f in steps), f"{name}: a fade step that is no "
              "colour-only frame")
        if name == "palette":
            check(all(f.palette and f.glyphs == 0 for f in steps),
                  f"{name}: a fade step that is not palette entries alone")
        screen = analysis.screen
        title = "".join(screen.glyph[:27])
        check(title == "KAVRO APPLICATION GENERATER",
              f"{name}: the last screen's first row begins {title!r}")
    print(f"road driver check: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

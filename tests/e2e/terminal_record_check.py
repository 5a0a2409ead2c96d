#!/usr/bin/env python3
"""The terminal model the road benchmark reads its recordings with (tests/kit/terminal.py)
on recordings made up here, each a fade of ten steps on the frame clock followed by the
frame the program draws next: which of those next frames is the fade's last step and
which is not; and output read in pieces, cut anywhere, leaves the screen as read whole.
Nothing is timed and the program is not run.

    python3 tests/e2e/terminal_record_check.py [PATH_TO_kavro-appgen]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import terminal as tr  # noqa: E402
from kit.checks import check, failures  # noqa: E402

STEPS = 10


def frame(body):
    return tr.BEGIN_SYNC + body + tr.END_SYNC


def at(k):
    """A little after the start of frame k, as the program writes."""
    return int(tr.frame_start_ns(k)) + 50_000


def grey(level):
    return b"%02x/%02x/%02x" % (level, level, level)


def palette_fade(next_frame):
    """A word in palette entry 7, faded out in palette mode by entry 7 alone, one step a
    frame, each ended by a NUL as the program ends them; then next_frame."""
    chunks = [(at(0), frame(b"\x1b[H\x1b[2J\x1b[37mHELLO"))]
    for k in range(1, STEPS + 1):
        level = 0xAA - k * 0xAA // STEPS
        chunks.append((at(k), b"\x1b]4;7;rgb:" + grey(level) + b"\x1b\\\0"))
    chunks.append((at(STEPS + 1), next_frame))
    return chunks


def truecolor_fade(last_step_and_next):
    """The same word faded out in 24-bit colour, each step the word written again in its
    next colour; the last step shares its frame with what the program draws next."""
    def word(level):
        return b"\x1b[1;1H\x1b[38;2;%d;%d;%dmHELLO" % (level, level, level)
    chunks = [(at(0), frame(b"\x1b[H\x1b[2J" + word(0xAA)))]
    for k in range(1, STEPS):
        chunks.append((at(k), frame(word(0xAA - k * 0xAA // STEPS))))
    chunks.append((at(STEPS), frame(word(0) + last_step_and_next)))
    return chunks


def fades_of(chunks):
    analysis = tr.Analysis(tr.Recording(chunks))
    return [(tr.fade_span(f), f[-1].closing) for f in analysis.fade_list]


def screen_of(encoding, pieces):
    screen = tr.Screen(encoding)
    for piece in pieces:
        screen.feed_stream(piece)
    return (screen.text(), screen.fg, screen.bg, screen.cursor())


def check_cut_anywhere(encoding, data):
    whole = screen_of(encoding, [data])
    check(whole[0] != screen_of(encoding, [b""])[0], f"{encoding}: nothing drawn")
    cuts = [k for k in range(1, len(data))
            if screen_of(encoding, [data[:k], data[k:]]) != whole]
    check(not cuts, f"{encoding}: output cut at {cuts[:5]} reads otherwise than whole")


def main():
    # A new screen put up in black, with the palette entry it brings into use: the fade's
    # last step was the frame before, so this frame is none of it.
    black_screen = frame(b"\x1b[H\x1b[2J\x1b]4;3;rgb:00/00/00\x1b\\\x1b[33mWORLD")
    check(fades_of(palette_fade(black_screen)) == [(STEPS, False)],
          f"palette fade, then a screen drawn in black: {fades_of(palette_fade(black_screen))}"
          f", wanted one fade of {STEPS} frames that the new screen does not close")

    # The last step and the next drawing in one frame: that frame closes the fade.
    shared = truecolor_fade(b"\x1b[3;1H\x1b[38;2;170;170;170mNEXT")
    check(fades_of(shared) == [(STEPS, True)],
          f"24-bit fade whose last step shares its frame: {fades_of(shared)}, wanted one "
          f"fade of {STEPS} frames closed by that frame")

    # A palette step in the same frame as new cells, recolouring the word still shown:
    # that frame is the fade's last step.
    last_with_cells = frame(b"\x1b]4;7;rgb:00/00/00\x1b\\\x1b[3;1H\x1b[33mNEXT")
    chunks = palette_fade(b"")[:-2] + [(at(STEPS), last_with_cells)]
    check(fades_of(chunks) == [(STEPS, True)],
          f"palette fade whose last step comes with new cells: {fades_of(chunks)}, wanted "
          f"one fade of {STEPS} frames closed by that frame")

    # Every kind of sequence the program writes, and characters of more than a byte.
    sequences = (b"\x1b[?25l\x1b[2;5H\x1b[38;2;1;2;3;48;5;17mAB\x1b]4;1;rgb:10/20/30\x1b\\"
                 b"\x1b]11;rgb:00/00/00\x07\x1bP$qm\x1b\\\x1b[0 q\x1b[3G")
    check_cut_anywhere("utf-8", sequences + "\u2588\u2550x\u00e9".encode())
    check_cut_anywhere("cp437", sequences + b"\xdb\xcdx\x82")

    print(f"terminal record check: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

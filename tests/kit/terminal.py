"""What a program wrote to its terminal, taken apart: a model of an 80x25 terminal that
reads the recorded bytes frame by frame (synchronized output, ESC[?2026h ... ESC[?2026l),
tells for each frame what it changed as the eye sees it, and finds the fades (runs of
frames that change colours only). The road benchmark reads its recordings with it; the
door test reads a caller's screen (code page 437 or UTF-8) as it comes, in pieces.
"""
import bisect
import re

COLUMNS, ROWS = 80, 25
CELLS = COLUMNS * ROWS

# The frame clock of 80x25 colour text mode: 900 x 449 dots at 28.322 MHz, 70.087 Hz;
# one frame is 202050000000 / 14161 ns, as platform/machine/frame_clock.h has it.
FRAME_NUM, FRAME_DEN = 202_050_000_000, 14_161
FRAME_NS = FRAME_NUM / FRAME_DEN


def frame_start_ns(k):
    return k * FRAME_NUM // FRAME_DEN


def frame_at_ns(t):
    """The frame under way at t ns after the start."""
    k = t * FRAME_DEN // FRAME_NUM
    while frame_start_ns(k + 1) <= t:
        k += 1
    while k > 0 and frame_start_ns(k) > t:
        k -= 1
    return k


BEGIN_SYNC, END_SYNC = b"\x1b[?2026h", b"\x1b[?2026l"
# The terminal restore every way out of the program writes: the cursor shape reset.
RESTORE_MARK = b"\x1b[0 q"


def xterm_palette():
    """xterm's 256 colours as 0xRRGGBB: its 16 defaults, the cube, the grey ramp."""
    base = [0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5,
            0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF]
    levels = [0, 95, 135, 175, 215, 255]
    cube = [(levels[i // 36] << 16) | (levels[i // 6 % 6] << 8) | levels[i % 6]
            for i in range(216)]
    grey = [(8 + 10 * i) * 0x010101 for i in range(24)]
    return base + cube + grey


DEFAULT_PALETTE = xterm_palette()
# A colour as a cell holds it: 0xRRGGBB as is, a palette index i as -(i + 1), or the
# terminal's default foreground or background.
DEFAULT_FG, DEFAULT_BG = -1000, -1001
DEFAULT_FG_RGB, DEFAULT_BG_RGB = 0xE5E5E5, 0x000000
BLANKS = {" ", "\0", "\u00a0"}

TOKEN = re.compile(
    rb"\x1b\[([0-?]*)([ -/]*)([@-~])"        # CSI: parameters, intermediates, final
    rb"|\x1b\]P([0-9A-Fa-f]{7})"             # Linux console palette entry
    rb"|\x1b\](R)"                           # Linux console palette reset
    rb"|\x1b\](.*?)(?:\x07|\x1b\\)"          # OSC
    rb"|\x1bP(.*?)\x1b\\"                    # DCS
    rb"|\x1b([ -/]*[0-~])"                   # other escapes
    rb"|([\x00-\x1a\x1c-\x1f\x7f])"          # controls
    rb"|([^\x00-\x1a\x1c-\x1f\x1b\x7f]+)",   # text
    re.S)
# An escape sequence read to its end (a piece of output may end inside one).
WHOLE_ESCAPE = re.compile(
    rb"\x1b(?:\[[0-?]*[ -/]*[@-~]|\]P[0-9A-Fa-f]{7}|\]R|\][^\x07\x1b]*(?:\x07|\x1b\\)"
    rb"|P.*?\x1b\\|(?![\[\]P])[ -/]*[0-~])", re.S)


def parse_x11_colour(text):
    """rgb:R/G/B with 1 to 4 hex digits a channel, or #RRGGBB, as 0xRRGGBB; else None."""
    try:
        if text.startswith("rgb:"):
            out = 0
            for channel in text[4:].split("/"):
                top = (1 << (4 * len(channel))) - 1
                out = (out << 8) | ((int(channel, 16) * 255 + top // 2) // top)
            return out if len(text[4:].split("/")) == 3 else None
        if text.startswith("#") and len(text) == 7:
            return int(text[1:], 16)
    except ValueError:
        return None
    return None


class Screen:
    """An 80x25 terminal as the bytes leave it: glyphs, colours, blink, cursor, palette."""

    def __init__(self, encoding="utf-8"):
        self.encoding = encoding
        self.rest = b""  # what feed_stream holds back: the start of a sequence
        self.glyph = [" "] * CELLS
        self.fg = [DEFAULT_FG] * CELLS
        self.bg = [DEFAULT_BG] * CELLS
        self.blink = [False] * CELLS
        self.palette = list(DEFAULT_PALETTE)
        self.row = self.col = 0
        self.pending_wrap = False
        self.saved_cursor = (0, 0)  # DECSC
        self.pen_fg, self.pen_bg, self.pen_blink = DEFAULT_FG, DEFAULT_BG, False
        self.cursor_visible = True
        self.cursor_shape = 0
        self.bells = 0
        self.sync = False
        # What the bytes since the last take_changes touched.
        self.touched = []          # (first cell, end) ranges
        self.palette_touched = set()

    # Colours as the eye sees them.
    def rgb(self, ref):
        if ref >= 0:
            return ref
        if ref == DEFAULT_FG:
            return DEFAULT_FG_RGB
        if ref == DEFAULT_BG:
            return DEFAULT_BG_RGB
        return self.palette[-ref - 1]

    def look(self, i):
        """The cell as seen: (glyph, blink, foreground) or None for nothing drawn, and the
        background. A glyph in its background colour is not seen either."""
        bg = self.rgb(self.bg[i])
        g = self.glyph[i]
        if g in BLANKS:
            return None, bg
        fg = self.rgb(self.fg[i])
        if fg == bg:
            return None, bg
        return (g, self.blink[i], fg), bg

    def cursor(self):
        return (self.row, self.col, self.cursor_visible, self.cursor_shape)

    def snapshot(self):
        return (self.glyph[:], self.fg[:], self.bg[:], self.blink[:], self.palette[:])

    def looks_of(self, state, cells):
        glyph, fg, bg, blink, palette = state

        def rgb(ref):
            if ref >= 0:
                return ref
            if ref == DEFAULT_FG:
                return DEFAULT_FG_RGB
            if ref == DEFAULT_BG:
                return DEFAULT_BG_RGB
            return palette[-ref - 1]
        out = []
        for i in cells:
            b = rgb(bg[i])
            g = glyph[i]
            if g in BLANKS:
                out.append((None, b))
                continue
            f = rgb(fg[i])
            out.append((None, b) if f == b else ((g, blink[i], f), b))
        return out

    # Writing.
    def _put_text(self, text):
        for ch in text:
            if self.pending_wrap:
                self.pending_wrap = False
                self.col = 0
                self._line_feed()
            i = self.row * COLUMNS + self.col
            self.glyph[i] = ch
            self.fg[i] = self.pen_fg
            self.bg[i] = self.pen_bg
            self.blink[i] = self.pen_blink
            self.touched.append((i, i + 1))
            if self.col == COLUMNS - 1:
                self.pending_wrap = True
            else:
                self.col += 1

    def _put_run(self, text):
        """A run of glyphs; the common case, within one row, in one slice."""
        n = len(text)
        if self.pending_wrap or self.col + n > COLUMNS:
            self._put_text(text)
            return
        i = self.row * COLUMNS + self.col
        self.glyph[i:i + n] = text
        self.fg[i:i + n] = [self.pen_fg] * n
        self.bg[i:i + n] = [self.pen_bg] * n
        self.blink[i:i + n] = [self.pen_blink] * n
        self.touched.append((i, i + n))
        if self.col + n == COLUMNS:
            self.col = COLUMNS - 1
            self.pending_wrap = True
        else:
            self.col += n

    def _line_feed(self):
        if self.row < ROWS - 1:
            self.row += 1
            return
        # Scrolls the screen up a row.
        for a in (self.glyph, self.fg, self.bg, self.blink):
            del a[:COLUMNS]
        self.glyph += [" "] * COLUMNS
        self.fg += [DEFAULT_FG] * COLUMNS
        self.bg += [self.pen_bg] * COLUMNS
        self.blink += [False] * COLUMNS
        self.touched.append((0, CELLS))

    def _erase(self, first, end):
        if end <= first:
            return
        n = end - first
        self.glyph[first:end] = [" "] * n
        self.fg[first:end] = [DEFAULT_FG] * n
        self.bg[first:end] = [self.pen_bg] * n
        self.blink[first:end] = [False] * n
        self.touched.append((first, end))

    def _sgr(self, params):
        values = [int(p) if p.isdigit() else 0 for p in params.replace(":", ";").split(";")]
        i = 0
        while i < len(values):
            v = values[i]
            if v == 0:
                self.pen_fg, self.pen_bg, self.pen_blink = DEFAULT_FG, DEFAULT_BG, False
            elif v == 5 or v == 6:
                self.pen_blink = True
            elif v == 25:
                self.pen_blink = False
            elif 30 <= v <= 37:
                self.pen_fg = -(v - 30 + 1)
            elif 90 <= v <= 97:
                self.pen_fg = -(v - 90 + 8 + 1)
            elif v == 39:
                self.pen_fg = DEFAULT_FG
            elif 40 <= v <= 47:
                self.pen_bg = -(v - 40 + 1)
            elif 100 <= v <= 107:
                self.pen_bg = -(v - 100 + 8 + 1)
            elif v == 49:
                self.pen_bg = DEFAULT_BG
            elif v in (38, 48) and i + 1 < len(values):
                if values[i + 1] == 5 and i + 2 < len(values):
                    ref = -(values[i + 2] % 256 + 1)
                    i += 2
                elif values[i + 1] == 2 and i + 4 < len(values):
                    # 38;2;R;G;B, or with an empty colour space 38:2::R:G:B.
                    rest = values[i + 2:i + 6]
                    if params.count(":") >= 5 and len(rest) == 4:
                        rest = rest[1:]
                        i += 1
                    r, g, b = (min(c, 255) for c in rest[:3])
                    ref = (r << 16) | (g << 8) | b
                    i += 4
                else:
                    ref = None
                    i += 1
                if ref is not None:
                    if v == 38:
                        self.pen_fg = ref
                    else:
                        self.pen_bg = ref
            i += 1

    def _csi(self, params, intermediates, final):
        if params.startswith("?"):
            if final in "hl":
                on = final == "h"
                for p in params[1:].split(";"):
                    if p == "25":
                        self.cursor_visible = on
                    elif p == "2026":
                        self.sync = on
            return
        if intermediates == " " and final == "q":
            self.cursor_shape = int(params) if params.isdigit() else 0
            return
        if intermediates:
            return
        nums = [int(p) if p.isdigit() else 0 for p in params.split(";")] if params else []

        def arg(k, default=1):
            return nums[k] if len(nums) > k and nums[k] > 0 else default
        if final == "m":
            self._sgr(params)
            return
        self.pending_wrap = False
        if final in "Hf":
            self.row = min(arg(0), ROWS) - 1
            self.col = min(arg(1), COLUMNS) - 1
        elif final == "C":
            self.col = min(self.col + arg(0), COLUMNS - 1)
        elif final == "D":
            self.col = max(self.col - arg(0), 0)
        elif final == "A":
            self.row = max(self.row - arg(0), 0)
        elif final == "B":
            self.row = min(self.row + arg(0), ROWS - 1)
        elif final == "G":
            self.col = min(arg(0), COLUMNS) - 1
        elif final == "d":
            self.row = min(arg(0), ROWS) - 1
        elif final == "J":
            here = self.row * COLUMNS + self.col
            mode = nums[0] if nums else 0
            if mode == 0:
                self._erase(here, CELLS)
            elif mode == 1:
                self._erase(0, here + 1)
            elif mode in (2, 3):
                self._erase(0, CELLS)
        elif final == "K":
            start = self.row * COLUMNS
            mode = nums[0] if nums else 0
            here = start + self.col
            if mode == 0:
                self._erase(here, start + COLUMNS)
            elif mode == 1:
                self._erase(start, here + 1)
            else:
                self._erase(start, start + COLUMNS)

    def _osc(self, body):
        code, _, rest = body.partition(";")
        if code == "4":
            parts = rest.split(";")
            for k in range(0, len(parts) - 1, 2):
                if not parts[k].isdigit() or parts[k + 1] == "?":
                    continue
                colour = parse_x11_colour(parts[k + 1])
                index = int(parts[k])
                if colour is not None and index < 256 and self.palette[index] != colour:
                    self.palette[index] = colour
                    self.palette_touched.add(index)
        elif code == "104":
            indices = [int(p) for p in rest.split(";") if p.isdigit()] or range(256)
            for index in indices:
                if index < 256 and self.palette[index] != DEFAULT_PALETTE[index]:
                    self.palette[index] = DEFAULT_PALETTE[index]
                    self.palette_touched.add(index)

    def feed(self, data):
        for m in TOKEN.finditer(data):
            text = m.group(10)
            if text is not None:
                self._put_run(text.decode(self.encoding, "replace"))
                continue
            final = m.group(3)
            if final is not None:
                self._csi(m.group(1).decode("latin-1"), m.group(2).decode("latin-1"),
                          final.decode("latin-1"))
                continue
            control = m.group(9)
            if control is not None:
                c = control[0]
                if c == 13:
                    self.col, self.pending_wrap = 0, False
                elif c == 10:
                    self.pending_wrap = False
                    self._line_feed()
                elif c == 8:
                    self.col, self.pending_wrap = max(self.col - 1, 0), False
                elif c == 7:
                    self.bells += 1
                elif c == 9:
                    self.col = min((self.col // 8 + 1) * 8, COLUMNS - 1)
                continue
            if m.group(8) == b"7":
                self.saved_cursor = (self.row, self.col)
            elif m.group(8) == b"8":
                (self.row, self.col), self.pending_wrap = self.saved_cursor, False
            elif m.group(6) is not None:
                self._osc(m.group(6).decode("latin-1"))
            elif m.group(4) is not None:
                entry = m.group(4).decode("latin-1")
                index, colour = int(entry[0], 16), int(entry[1:], 16)
                if self.palette[index] != colour:
                    self.palette[index] = colour
                    self.palette_touched.add(index)
            elif m.group(5) is not None:
                for index in range(16):
                    if self.palette[index] != DEFAULT_PALETTE[index]:
                        self.palette[index] = DEFAULT_PALETTE[index]
                        self.palette_touched.add(index)

    def feed_stream(self, data):
        """feed for output read as it comes: an escape sequence or a UTF-8 character cut
        at the end waits for the rest."""
        data = self.rest + data
        end = len(data)
        at = data.find(b"\x1b")
        while at >= 0:
            whole = WHOLE_ESCAPE.match(data, at)
            if whole is None:
                end = at
                break
            at = data.find(b"\x1b", whole.end())
        if self.encoding == "utf-8":
            for back in range(1, min(4, end) + 1):
                b = data[end - back]
                if b >= 0xC0:
                    if back < (2 if b < 0xE0 else 3 if b < 0xF0 else 4):
                        end -= back
                    break
                if b < 0x80:
                    break
        self.rest = data[end:]
        self.feed(data[:end])

    def text(self):
        """The screen's glyphs, a line a row."""
        return "\n".join("".join(self.glyph[r * COLUMNS:(r + 1) * COLUMNS])
                         for r in range(ROWS))

    def take_changes(self):
        touched, palette = self.touched, self.palette_touched
        self.touched, self.palette_touched = [], set()
        return touched, palette

    def naive_repaint_bytes(self):
        """A naive repaint of the screen as it stands, in 24-bit colour: every cell that is
        not blank (a glyph other than a space, or a background other than black) with its
        own SGR of both colours and its glyph in UTF-8, the cursor placed where blank cells
        are skipped, in synchronized output."""
        total = len(BEGIN_SYNC) + len(END_SYNC)
        expected = -1
        sgr_cache = {}
        for i in range(CELLS):
            bg = self.rgb(self.bg[i])
            g = self.glyph[i]
            if g in BLANKS and bg == 0:
                continue
            fg = self.rgb(self.fg[i])
            if i != expected:
                total += len(f"\x1b[{i // COLUMNS + 1};{i % COLUMNS + 1}H")
            key = (fg, bg)
            n = sgr_cache.get(key)
            if n is None:
                n = len(f"\x1b[38;2;{fg >> 16};{(fg >> 8) & 255};{fg & 255};"
                        f"48;2;{bg >> 16};{(bg >> 8) & 255};{bg & 255}m")
                sgr_cache[key] = n
            total += n + len((" " if g in BLANKS else g).encode("utf-8"))
            expected = i + 1
        return total


class Frame:
    __slots__ = ("index", "t_ns", "t_end_ns", "size", "slot", "kind", "recolours", "glyphs",
                 "palette", "cursor_moved", "like_palette", "naive", "closing")

    def __repr__(self):
        return (f"Frame({self.index}, slot {self.slot}, {self.kind}, {self.size} B, "
                f"{self.recolours} recoloured, {self.glyphs} glyphs)")


def classify(before, screen, touched, palette_touched, cursor_before):
    """How a frame changed the screen as seen: cells recoloured (the same glyph in other
    colours, or a glyph coming out of or going into its background), cells whose glyph
    turned into another, palette entries rewritten, whether the cursor moved, and whether
    the recolouring is a palette's: every cell that showed a colour the frame changed on
    some cell changed too, as when a palette register changes."""
    if palette_touched:
        cells = range(CELLS)
    else:
        marks = set()
        for first, end in touched:
            marks.update(range(first, end))
        cells = sorted(marks)
    old = screen.looks_of(before, cells)
    recolours = glyphs = 0
    changed_fg, changed_bg = {}, {}
    for k, i in enumerate(cells):
        a = old[k]
        b = screen.look(i)
        if a == b:
            continue
        ga, gb = a[0], b[0]
        if ga is not None and gb is not None and ga[0] != gb[0]:
            glyphs += 1
            continue
        recolours += 1
        if ga is not None and (gb is None or ga[2] != gb[2]):
            changed_fg[ga[2]] = changed_fg.get(ga[2], 0) + 1
        if a[1] != b[1]:
            changed_bg[a[1]] = changed_bg.get(a[1], 0) + 1
    cursor_moved = screen.cursor() != cursor_before
    like_palette = True
    if recolours and not glyphs and not cursor_moved:
        shown_fg, shown_bg = {}, {}
        for ga, bg in screen.looks_of(before, range(CELLS)):
            if ga is not None:
                shown_fg[ga[2]] = shown_fg.get(ga[2], 0) + 1
            shown_bg[bg] = shown_bg.get(bg, 0) + 1
        like_palette = (all(shown_fg[c] == n for c, n in changed_fg.items()) and
                        all(shown_bg[c] == n for c, n in changed_bg.items()))
    return recolours, glyphs, bool(palette_touched), cursor_moved, like_palette


class Recording:
    """One run's output: chunks as read, each with the monotonic time it was read at."""

    def __init__(self, chunks):
        self.times = []
        self.offsets = []
        parts = []
        at = 0
        for t, data in chunks:
            self.times.append(t)
            self.offsets.append(at)
            parts.append(data)
            at += len(data)
        self.data = b"".join(parts)

    def chunk_of(self, offset):
        return max(bisect.bisect_right(self.offsets, offset) - 1, 0)

    def time_at(self, offset):
        """When the byte at offset was read."""
        return self.times[self.chunk_of(offset)]


# Outside synchronized output: a palette entry set (OSC 4, or the Linux console's ESC ] P),
# or a palette reset (OSC 104), with which the program gives the palette back as it ends.
PALETTE_SET = re.compile(rb"\x1b\]4;([0-9]+);[^\x07\x1b?]*(?:\x07|\x1b\\)"
                         rb"|\x1b\]P([0-9A-Fa-f])[0-9A-Fa-f]{6}"
                         rb"|(\x1b\]104[^\x07\x1b]*(?:\x07|\x1b\\))")


class Analysis:
    """Frames and fades of a recording, on the program's frame clock. A frame is what one
    write of the program shows: a block of synchronized output, or, in palette mode, a run
    of palette entry sets on their own (a fade step there needs no wrapping) ended by a
    NUL; such a run read at once is taken apart at the NUL, or where an entry comes
    again."""

    def __init__(self, recording, naive=True, gap=3, strict=True):
        self.recording = recording
        self.naive = naive
        data = recording.data
        self.frames = []
        self.screen = Screen()
        self.restore_ns = None
        self.outside_bytes = 0
        self.previous_cursor = self.screen.cursor()
        self.ending = False
        at = 0
        while True:
            start = data.find(BEGIN_SYNC, at)
            end = data.find(END_SYNC, start) if start >= 0 else -1
            if end < 0:
                break
            end += len(END_SYNC)
            self._outside(at, start)
            self._frame(start, end)
            at = end
        self._outside(at, len(data))
        self.gap, self.strict = gap, strict
        self.place_on_clock()
        self.fade_list = self.fades()

    def _frame(self, start, end):
        screen = self.screen
        screen.take_changes()
        before = screen.snapshot()
        screen.feed(self.recording.data[start:end])
        touched, palette_touched = screen.take_changes()
        f = Frame()
        f.index = len(self.frames)
        f.t_ns = self.recording.time_at(start)
        f.t_end_ns = self.recording.time_at(end - 1)
        f.size = end - start
        (f.recolours, f.glyphs, f.palette, f.cursor_moved,
         f.like_palette) = classify(before, screen, touched, palette_touched,
                                    self.previous_cursor)
        self.previous_cursor = screen.cursor()
        # A frame that sets palette entries and writes cells too draws something (cells
        # put up while the palette is black, with the entries they bring into use): a
        # palette fade's steps are entries alone.
        colour_only = f.glyphs == 0 and not f.cursor_moved and not (f.palette and touched)
        if colour_only and (f.recolours or f.palette):
            f.kind = "colour"
        elif colour_only:
            f.kind = "empty"
        else:
            f.kind = "other"
        f.naive = screen.naive_repaint_bytes() if self.naive else None
        f.closing = False
        self.frames.append(f)

    def _outside(self, start, end):
        """Bytes between synchronized frames: the questions at start, bells, palette
        frames, the restore at the end."""
        if end <= start:
            return
        data = self.recording.data
        mark = data.find(RESTORE_MARK, start, end)
        if mark >= 0 and self.restore_ns is None:
            self.restore_ns = self.recording.time_at(mark)
        at = start
        group_start = group_end = None
        group_entries = set()
        closed = False

        def flush():
            if group_start is not None:
                self._frame(group_start, group_end)
        for m in PALETTE_SET.finditer(data, start, end):
            if m.group(3) is not None:
                self.ending = True  # the palette given back
            if self.ending:
                continue
            entry = m.group(1) or m.group(2)
            same_read = (group_start is not None and m.start() == group_end and
                         self.recording.chunk_of(m.start()) ==
                         self.recording.chunk_of(group_start))
            if not same_read or entry in group_entries or closed:
                flush()
                self._plain(at, m.start())
                group_start, group_entries = m.start(), set()
            group_entries.add(entry)
            group_end = at = m.end()
            # A NUL ends a frame of entries alone (xterm shows them only then): it is the
            # frame's last byte.
            closed = data[at:at + 1] == b"\0"
            if closed:
                group_end = at = at + 1
        flush()
        self._plain(at, end)

    def _plain(self, start, end):
        if end > start:
            self.outside_bytes += end - start
            self.screen.feed(self.recording.data[start:end])

    def place_on_clock(self):
        """Puts each frame on the program's frame clock. The clock starts as the program
        writes its first frame, and a fade step is written at the start of its frame: the
        frames that change colours alone come at one phase of the clock, a little after
        each frame's start, as late as the program and the pty make them. The clock's zero
        is put at the phase that makes their lateness least in sum, which is where the
        most punctual of them came; a frame that came later than the first frame's phase
        plus one frame (never seen) would be put a frame early."""
        self.t0_ns = None
        if not self.frames:
            return
        first = self.frames[0].t_ns
        steps = [f for f in self.frames if f.kind == "colour"] or self.frames
        phases = sorted((f.t_ns - first) - frame_start_ns(frame_at_ns(f.t_ns - first))
                        for f in steps)
        n, total = len(phases), sum(phases)
        # Lateness in sum with the zero at phases[j]: the earlier phases wrap a frame.
        best = min(range(n), key=lambda j: total - n * phases[j] + j * FRAME_NS)
        self.t0_ns = first + phases[best] - frame_start_ns(1)
        for f in self.frames:
            f.slot = frame_at_ns(f.t_ns - self.t0_ns)

    def lateness_ns(self, f):
        """How long after the start of its frame a frame came."""
        return f.t_ns - self.t0_ns - frame_start_ns(f.slot)

    def fades(self, min_frames=3):
        """Runs of colour-only frames at most gap empty frames apart, each with the frame
        that ends it when the program drew at once after its last step (that frame
        carries the last step too). Each fade is a list of frames. Strict: a fade begins
        only with a frame that recolours every cell showing a colour it changes, as a
        palette register does (a mark drawn in black just before a fade is no step of it);
        within a fade, colours that met on one value go their ways again, so that is not asked
        there."""
        found, run = [], []
        for f in self.frames:
            f.closing = False

        def close():
            if len(run) >= min_frames:
                found.append(list(run))
            run.clear()
        for f in self.frames:
            if run and f.slot - run[-1].slot > self.gap + 1:
                close()
            if f.kind == "colour":
                if run or f.like_palette or not self.strict:
                    run.append(f)
            elif f.kind == "empty":
                continue
            else:
                # Only a frame that recolours cells carries a step: one that sets
                # palette entries for what it draws next while nothing it shows changes
                # colour (a screen put up in black after a fade out) is no step.
                if run and f.recolours:
                    f.closing = True
                    run.append(f)
                close()
        close()
        return found


def fade_span(fade):
    """Frames of the clock a fade spans, its first to its last step."""
    return fade[-1].slot - fade[0].slot + 1

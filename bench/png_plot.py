"""A small plotter for the road benchmark: lines, dots and 5x7 capitals on an RGB canvas,
written as a PNG with zlib and struct alone."""
import struct
import zlib

# 5x7 capitals, digits and a few signs; a row's bit 4 is its leftmost pixel.
FONT = {
    "0": [14, 17, 19, 21, 25, 17, 14], "1": [4, 12, 4, 4, 4, 4, 14],
    "2": [14, 17, 1, 2, 4, 8, 31], "3": [31, 2, 4, 2, 1, 17, 14],
    "4": [2, 6, 10, 18, 31, 2, 2], "5": [31, 16, 30, 1, 1, 17, 14],
    "6": [6, 8, 16, 30, 17, 17, 14], "7": [31, 1, 2, 4, 8, 8, 8],
    "8": [14, 17, 17, 14, 17, 17, 14], "9": [14, 17, 17, 15, 1, 2, 12],
    "A": [14, 17, 17, 17, 31, 17, 17], "B": [30, 17, 17, 30, 17, 17, 30],
    "C": [14, 17, 16, 16, 16, 17, 14], "D": [28, 18, 17, 17, 17, 18, 28],
    "E": [31, 16, 16, 30, 16, 16, 31], "F": [31, 16, 16, 30, 16, 16, 16],
    "G": [14, 17, 16, 23, 17, 17, 15], "H": [17, 17, 17, 31, 17, 17, 17],
    "I": [14, 4, 4, 4, 4, 4, 14], "J": [7, 2, 2, 2, 2, 18, 12],
    "K": [17, 18, 20, 24, 20, 18, 17], "L": [16, 16, 16, 16, 16, 16, 31],
    "M": [17, 27, 21, 21, 17, 17, 17], "N": [17, 17, 25, 21, 19, 17, 17],
    "O": [14, 17, 17, 17, 17, 17, 14], "P": [30, 17, 17, 30, 16, 16, 16],
    "Q": [14, 17, 17, 17, 21, 18, 13], "R": [30, 17, 17, 30, 20, 18, 17],
    "S": [15, 16, 16, 14, 1, 1, 30], "T": [31, 4, 4, 4, 4, 4, 4],
    "U": [17, 17, 17, 17, 17, 17, 14], "V": [17, 17, 17, 17, 17, 10, 4],
    "W": [17, 17, 17, 21, 21, 21, 10], "X": [17, 17, 10, 4, 10, 17, 17],
    "Y": [17, 17, 17, 10, 4, 4, 4], "Z": [31, 1, 2, 4, 8, 16, 31],
    " ": [0] * 7, ".": [0, 0, 0, 0, 0, 12, 12], ",": [0, 0, 0, 0, 12, 4, 8],
    ":": [0, 12, 12, 0, 12, 12, 0], "-": [0, 0, 0, 31, 0, 0, 0],
    "+": [0, 4, 4, 31, 4, 4, 0], "/": [0, 1, 2, 4, 8, 16, 0],
    "(": [2, 4, 8, 8, 8, 4, 2], ")": [8, 4, 2, 2, 2, 4, 8],
    "%": [24, 25, 2, 4, 8, 19, 3], "=": [0, 0, 31, 0, 31, 0, 0],
    "'": [4, 4, 8, 0, 0, 0, 0],
}

WHITE, BLACK, GREY, LIGHT = (255, 255, 255), (0, 0, 0), (150, 150, 150), (225, 225, 225)
BLUE, RED, GREEN = (30, 90, 200), (200, 40, 30), (40, 150, 60)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray(WHITE * (width * height))

    def dot(self, x, y, colour):
        x, y = int(round(x)), int(round(y))
        if 0 <= x < self.width and 0 <= y < self.height:
            i = 3 * (y * self.width + x)
            self.pixels[i:i + 3] = bytes(colour)

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(int(y0), int(y1) + 1):
            for x in range(int(x0), int(x1) + 1):
                self.dot(x, y, colour)

    def line(self, x0, y0, x1, y1, colour, dash=0):
        steps = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
        for k in range(steps + 1):
            if dash and (k // dash) % 2:
                continue
            t = k / steps
            self.dot(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, colour)

    def text(self, x, y, text, colour=BLACK, scale=2):
        for ch in text.upper():
            rows = FONT.get(ch, FONT[" "])
            for r, bits in enumerate(rows):
                for c in range(5):
                    if bits & (16 >> c):
                        self.rect(x + c * scale, y + r * scale, x + c * scale + scale - 1,
                                  y + r * scale + scale - 1, colour)
            x += 6 * scale

    def png(self):
        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body)))
        stride = 3 * self.width
        raw = b"".join(b"\0" + bytes(self.pixels[y * stride:(y + 1) * stride])
                       for y in range(self.height))
        return (b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def nice_step(span, ticks=6):
    raw = span / ticks
    magnitude = 10 ** len(str(int(raw))) / 10 if raw >= 1 else 1
    while magnitude > raw:
        magnitude /= 10
    for m in (1, 2, 5, 10):
        if m * magnitude >= raw:
            return m * magnitude
    return 10 * magnitude


def label(value):
    return f"{value:g}" if abs(value) >= 1 or value == 0 else f"{value:.2f}".rstrip("0")


class Panel:
    """A plot area with axes from x0..x1 and y0..y1 in data units."""

    def __init__(self, canvas, left, top, width, height, xs, ys, x_title, y_title):
        self.c, self.left, self.top, self.width, self.height = canvas, left, top, width, height
        self.x0, self.x1 = xs
        self.y0, self.y1 = ys
        c = canvas
        xstep, ystep = nice_step(self.x1 - self.x0), nice_step(self.y1 - self.y0, 5)
        v = self.y0
        while v <= self.y1 + 1e-9:
            y = self.py(v)
            c.line(left, y, left + width, y, LIGHT)
            text = label(v)
            c.text(left - 10 - 12 * len(text), y - 7, text)
            v += ystep
        v = self.x0
        while v <= self.x1 + 1e-9:
            x = self.px(v)
            c.line(x, top, x, top + height, LIGHT)
            text = label(v)
            c.text(x - 6 * len(text), top + height + 8, text)
            v += xstep
        c.line(left, top, left, top + height, BLACK)
        c.line(left, top + height, left + width, top + height, BLACK)
        c.text(left + width // 2 - 6 * len(x_title), top + height + 30, x_title)
        c.text(left, top - 32, y_title)

    def px(self, x):
        return self.left + (x - self.x0) / (self.x1 - self.x0) * self.width

    def py(self, y):
        return self.top + self.height - (y - self.y0) / (self.y1 - self.y0) * self.height

    def inside(self, y):
        return self.y0 <= y <= self.y1


def fade_plot(path, ideal_ms, measured_ms, late_ms, frames, title, frame_ms):
    """One fade frame by frame: above, when each frame came against when it should have
    (both from the fade's first frame); below, how long after its frame's start each came."""
    c = Canvas(960, 760)
    c.text(40, 14, title, scale=2)
    n = frames[-1] if frames else 1
    top = Panel(c, 110, 80, 800, 260, (0, n), (0, max(ideal_ms + measured_ms) * 1.05),
                "frame of the fade", "ms from the fade's first frame")
    for k in range(len(frames) - 1):
        c.line(top.px(frames[k]), top.py(ideal_ms[k]), top.px(frames[k + 1]),
               top.py(ideal_ms[k + 1]), GREY)
    for f, m in zip(frames, measured_ms):
        c.rect(top.px(f) - 2, top.py(m) - 2, top.px(f) + 2, top.py(m) + 2, BLUE)
    c.rect(140, 100, 152, 104, GREY)
    c.text(160, 96, "ideal: its frame at 70.087 HZ")
    c.rect(142, 120, 150, 128, BLUE)
    c.text(160, 118, "measured: when the frame was read")

    high = max(late_ms) if late_ms else 1
    y1 = max(high * 1.25, 0.5)
    bottom = Panel(c, 110, 440, 800, 240, (0, n), (0, y1), "frame of the fade",
                   "ms after its frame's start (measured - ideal)")
    for k in range(len(frames) - 1):
        c.line(bottom.px(frames[k]), bottom.py(late_ms[k]), bottom.px(frames[k + 1]),
               bottom.py(late_ms[k + 1]), RED)
    for f, v in zip(frames, late_ms):
        c.rect(bottom.px(f) - 2, bottom.py(v) - 2, bottom.px(f) + 2, bottom.py(v) + 2, RED)
    if bottom.inside(frame_ms):
        c.line(bottom.left, bottom.py(frame_ms), bottom.left + bottom.width,
               bottom.py(frame_ms), GREEN, dash=6)
    c.text(140, 458, f"one frame = {frame_ms:.3f} ms" +
           ("" if bottom.inside(frame_ms) else f", {frame_ms / high:.0f} times the worst here"),
           GREEN)
    with open(path, "wb") as f:
        f.write(c.png())

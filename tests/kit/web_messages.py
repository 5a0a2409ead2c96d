"""The web machine's messages (web/PROTOCOL.md) read back, and keys written as it takes
them: a decoder of its output stream into frame and end messages, the adapter those
frames build up, and the key pairs for the key scripts' names (kit.keys)."""
import struct

from . import keys

FRAME, END = 0x46, 0x45
CELLS, PALETTE, DAC, CURSOR, TONE, WHOLE = 1, 2, 3, 4, 5, 6
# The machine's frame clock, 70.087 Hz (platform/machine/frame_clock.h).
FRAME_NS_NUMERATOR, FRAME_NS_DENOMINATOR = 202_050_000_000, 14_161

# The pair each key name sends: the character code, then the PC's scan code; an extended
# key is 0 and its scan code, Ctrl-Break (0, 0).
KEY_PAIRS = {"esc": (27, 1), "enter": (13, 0x1C), "space": (32, 0x39), "backspace": (8, 0x0E),
             "up": (0, 72), "down": (0, 80), "left": (0, 75), "right": (0, 77), "f1": (0, 59),
             "break": (0, 0)}


def frame_start_ns(k):
    return k * FRAME_NS_NUMERATOR // FRAME_NS_DENOMINATOR


def key_pairs(entry_text):
    """When a key script's entry is due (ms), and its keys as the machine takes them."""
    ms, kind, value = keys.parse(entry_text)
    if kind == "key":
        return ms, bytes(KEY_PAIRS[value])
    return ms, b"".join(bytes((c, 0)) for c in value.encode("cp437"))


class Frame:
    def __init__(self, number, records, size):
        self.number, self.records, self.size = number, records, size

    def kinds(self):
        return {kind for kind, _ in self.records}


class End:
    def __init__(self, exit_code, archive, line, size):
        self.exit_code, self.archive, self.line, self.size = exit_code, archive, line, size


class BadStream(Exception):
    pass


def records_of(body):
    """A frame body's records after its number: (tag, value) in their order."""
    records, at = [], 0
    while at < len(body):
        tag = body[at]
        at += 1
        if tag == CELLS:
            first, count = struct.unpack_from("<HH", body, at)
            at += 4
            if not (first < 2000 and 1 <= count <= 2000 - first):
                raise BadStream(f"cells {first}+{count}")
            records.append((tag, (first, bytes(body[at:at + 2 * count]))))
            at += 2 * count
        elif tag == PALETTE:
            records.append((tag, bytes(body[at:at + 16])))
            at += 16
        elif tag == DAC:
            first, count = body[at], body[at + 1] + 1
            at += 2
            if first + count > 256:
                raise BadStream(f"DAC {first}+{count}")
            entries = [tuple(body[at + 3 * i:at + 3 * i + 3]) for i in range(count)]
            if any(v > 63 for e in entries for v in e):
                raise BadStream(f"DAC values over 63: {entries}")
            records.append((tag, (first, entries)))
            at += 3 * count
        elif tag == CURSOR:
            records.append((tag, tuple(body[at:at + 4])))
            at += 4
        elif tag == TONE:
            records.append((tag, struct.unpack_from("<HH", body, at)))
            at += 4
        elif tag == WHOLE:
            records.append((tag, None))
        else:
            raise BadStream(f"record tag {tag:#x}")
        if at > len(body):
            raise BadStream(f"record {tag:#x} runs past its frame")
    return records


class Decoder:
    """Cuts the byte stream into messages as they come; bytes may arrive in any pieces."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data
        messages = []
        while len(self.pending) >= 3:
            kind, length = self.pending[0], struct.unpack_from("<H", self.pending, 1)[0]
            if len(self.pending) < 3 + length:
                break
            body, self.pending = self.pending[3:3 + length], self.pending[3 + length:]
            messages.append(decode(kind, body))
        return messages


def decode(kind, body):
    size = 3 + len(body)
    if kind == FRAME:
        return Frame(struct.unpack_from("<I", body)[0], records_of(body[4:]), size)
    if kind == END:
        n = body[1]
        archive = body[2:2 + n].decode("ascii")
        m = struct.unpack_from("<H", body, 2 + n)[0]
        line = body[4 + n:4 + n + m].decode("cp437")
        if 4 + n + m != len(body):
            raise BadStream("an end message of the wrong length")
        return End(body[0], archive, line, size)
    raise BadStream(f"message kind {kind:#x}")


class Screen:
    """The adapter as the frames have built it up."""

    def __init__(self):
        self.text = bytearray(4000)
        self.palette = bytes(16)
        self.dac = [(0, 0, 0)] * 256
        self.cursor = None

    def apply(self, frame):
        for tag, value in frame.records:
            if tag == CELLS:
                first, cells = value
                self.text[2 * first:2 * first + len(cells)] = cells
            elif tag == PALETTE:
                self.palette = value
            elif tag == DAC:
                first, entries = value
                self.dac[first:first + len(entries)] = entries
            elif tag == CURSOR:
                self.cursor = value

    def row_text(self, row):
        """Row 1-25's characters, code page 437 read as text."""
        start = (row - 1) * 160
        return bytes(self.text[start:start + 160:2]).decode("cp437")

    def text_lines(self):
        return [self.row_text(r) for r in range(1, 26)]


class Run:
    """One kavro-web-machine on a pipe pair in a directory of its own: its key script (MS:KEY
    entries, times from its first message) written as pairs, every message kept with the
    monotonic time it was read (ns). With websocket, its output is a TCP connection as the
    page's socket is (--websocket), read here as WebSocket frames, each of which must hold
    one whole message; its end message's copy comes on a pipe (end_copy)."""

    def __init__(self, binary, script, directory, close_input_ms=None, env=None,
                 stall_ms=None, websocket=False):
        import os
        import socket
        import subprocess
        import time
        self.directory = directory
        self.keys = sorted((key_pairs(e) for e in script), key=lambda k: k[0])
        self.close_input_ms = close_input_ms
        # (from, to): a page that reads nothing then, on a pipe of 4 KiB, so the machine's
        # writes wait.
        self.stall_ms = stall_ms
        self.decoder = Decoder()
        self.messages = []  # (read at ns, message)
        self.output = bytearray()
        self.spawned_ns = time.monotonic_ns()
        self.first_ns = None
        self.websocket = websocket
        self.frames_read = bytearray()  # what came on the socket, WebSocket framing and all
        self.pieces = []  # machine messages in each WebSocket frame, and bytes left over
        self.end_copy = b""
        if websocket:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            self.page = socket.socket()
            # A small window, so a page that stops reading holds little in its kernel.
            self.page.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.page.connect(listener.getsockname())
            served, _ = listener.accept()
            listener.close()
            copy, copy_end = os.pipe()
            self.process = subprocess.Popen(
                [binary, "--websocket", str(copy_end)], stdin=subprocess.PIPE, stdout=served,
                stderr=subprocess.PIPE, cwd=directory, env=env, pass_fds=(copy_end,))
            served.close()
            os.close(copy_end)
            self.copy = copy
            self.out = self.page
        else:
            # The pipe made small before the machine starts: it writes frame 0 at once,
            # and a pipe holding more than its new size cannot shrink.
            read_end, write_end = os.pipe()
            if stall_ms:
                import fcntl
                fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
            self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=write_end,
                                            stderr=subprocess.PIPE, cwd=directory, env=env)
            os.close(write_end)
            self.out = os.fdopen(read_end, "rb", buffering=0)
        for stream in (self.out, self.process.stderr):
            os.set_blocking(stream.fileno(), False)
        self.stderr = b""
        self.error = None

    def due_ns(self):
        """When the next key (or the closing of input) is due, or None."""
        if self.first_ns is None or self.process.stdin is None:
            return None
        if self.keys:
            return self.first_ns + self.keys[0][0] * 1_000_000
        if self.close_input_ms is not None:
            return self.first_ns + self.close_input_ms * 1_000_000
        return None

    def send_due(self, now_ns):
        while self.process.stdin is not None and self.first_ns is not None:
            due = self.due_ns()
            if due is None or due > now_ns:
                return
            if self.keys:
                try:
                    self.process.stdin.write(self.keys.pop(0)[1])
                    self.process.stdin.flush()
                except BrokenPipeError:
                    self.keys.clear()
            else:
                self.close_input()

    def close_input(self):
        if self.process.stdin is not None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            self.process.stdin = None

    def read(self, now_ns):
        """Reads what standard output has; False at its end."""
        import os
        try:
            data = os.read(self.out.fileno(), 1 << 16)
        except BlockingIOError:
            return True
        if not data:
            if self.websocket:
                # Written as the machine ends, after its output closed.
                while piece := os.read(self.copy, 1 << 16):
                    self.end_copy += piece
                os.close(self.copy)
            return False
        try:
            if self.websocket:
                self.frames_read += data
                data = self.unframe()
            self.output += data
            for message in self.decoder.feed(data):
                if self.first_ns is None:
                    self.first_ns = now_ns
                self.messages.append((now_ns, message))
        except (BadStream, struct.error, UnicodeDecodeError) as e:
            self.error = f"{type(e).__name__}: {e}"
            return False
        return True

    def unframe(self):
        """The payloads of the whole WebSocket frames read so far, each a binary frame
        from a server (final, unmasked): what the machine wrote in them."""
        out = bytearray()
        while len(self.frames_read) >= 2:
            first, size = self.frames_read[0], self.frames_read[1]
            if first != 0x82 or size & 0x80:
                raise BadStream(f"a WebSocket frame begins {bytes(self.frames_read[:2])!r}")
            head = 2
            if size == 126:
                head, size = 4, int.from_bytes(self.frames_read[2:4], "big")
            elif size == 127:
                head, size = 10, int.from_bytes(self.frames_read[2:10], "big")
            if len(self.frames_read) < head + size:
                break
            payload = bytes(self.frames_read[head:head + size])
            del self.frames_read[:head + size]
            piece = Decoder()
            self.pieces.append((len(piece.feed(payload)), len(piece.pending)))
            out += payload
        return bytes(out)

    def read_error(self):
        import os
        try:
            while True:
                data = os.read(self.process.stderr.fileno(), 1 << 16)
                if not data:
                    return False
                self.stderr += data
        except BlockingIOError:
            return True

    def stalled(self, now_ns):
        if not self.stall_ms or self.first_ns is None:
            return False
        return self.stall_ms[0] <= (now_ns - self.first_ns) / 1e6 < self.stall_ms[1]

    def frames(self):
        return [m for _, m in self.messages if isinstance(m, Frame)]

    def end(self):
        ends = [m for _, m in self.messages if isinstance(m, End)]
        return ends[-1] if ends else None


def drive(runs, timeout_s):
    """Drives every run at once in one loop until each has closed its output and exited:
    keys sent on time, output read as it comes. Runs still going at the timeout are killed
    (their returncode then says so)."""
    import selectors
    import time
    selector = selectors.DefaultSelector()
    for run in runs:
        selector.register(run.out, selectors.EVENT_READ, (run, "out"))
        selector.register(run.process.stderr, selectors.EVENT_READ, (run, "err"))
    open_streams = 2 * len(runs)
    deadline = time.monotonic_ns() + int(timeout_s * 1e9)
    stalled = set()
    while open_streams and time.monotonic_ns() < deadline:
        now = time.monotonic_ns()
        for run in runs:
            if run.stalled(now) and run not in stalled:
                stalled.add(run)
                selector.unregister(run.out)
            elif run in stalled and not run.stalled(now):
                stalled.discard(run)
                selector.register(run.out, selectors.EVENT_READ, (run, "out"))
        dues = [d for d in (r.due_ns() for r in runs) if d is not None]
        dues += [r.first_ns + int(r.stall_ms[1] * 1e6) for r in stalled]
        wait = min([max(0, d - now) for d in dues] + [deadline - now, 50_000_000]) / 1e9
        for key, _ in selector.select(wait):
            run, which = key.data
            now = time.monotonic_ns()
            alive = run.read(now) if which == "out" else run.read_error()
            if not alive:
                selector.unregister(key.fileobj)
                open_streams -= 1
        now = time.monotonic_ns()
        for run in runs:
            run.send_due(now)
    for run in runs:
        if run.process.poll() is None and time.monotonic_ns() >= deadline:
            run.process.kill()
        run.close_input()
        run.process.wait()
        run.out.close()
        run.process.stderr.close()
    selector.close()

"""CPU while a fade runs, side by side: the intro's art faded to black (the third fade of
the Escape road) by the program in every colour mode, by a frame floor beside each that
replays the bytes that mode wrote at the frames it wrote them, and by the peers doing the
same fade their own way (bench/peers/), all at once, in rounds. Each round's CPU is the
scheduler's count over the fade's frames; bytes are what each wrote in them."""
import os
import shutil
import signal
import statistics
import struct
import tempfile
import time

from road import analyse, run
from road.roads import MODES, NS_PER_MS
from kit import terminal as tr  # noqa: E402

# The intro's fade to black on the Escape road: its first step's frame, and its steps.
FADE_STEPS = 87
# The window CPU is counted over: from just before the first step's frame to just after
# the last step is written.
BEFORE_NS = 2 * NS_PER_MS
AFTER_NS = 7 * NS_PER_MS

# The peers, each with the mode of ours it is set beside.
PEERS = [
    ("naive-repaint", "naive 24-bit repaint", "24bit"),
    ("ncurses-pairs", "ncurses, colour pairs", "256"),
    ("termbox-256", "termbox, 256 colours", "256"),
    ("termbox-16", "termbox, 8 colours", "16"),
    ("ncurses-init-color", "ncurses, init_color", "palette"),
]


def window(first_frame):
    """The fade's frames, as ns from the clock's zero: from, to."""
    return (tr.frame_start_ns(first_frame) - BEFORE_NS,
            tr.frame_start_ns(first_frame + FADE_STEPS - 1) + AFTER_NS)


def frames_in(chunks, t0, span):
    """What was read in the window, by the frame of the clock it was read in."""
    frames = {}
    for t, data in chunks:
        if span[0] <= t - t0 <= span[1]:
            # Half a frame on: a frame is written just after its start, and read soon after.
            k = tr.frame_at_ns(t - t0 + int(tr.FRAME_NS) // 2)
            frames[k] = frames.get(k, b"") + data
    return frames


class Timed:
    """Something run in a pty beside the others whose CPU is sampled over the fade's
    window, counted from its clock's zero (t0)."""

    def __init__(self, label, argv, env, span, t0_at_start):
        self.label, self.argv, self.env, self.span = label, argv, env, span
        self.t0_at_start = t0_at_start
        self.directory = tempfile.mkdtemp(prefix="kavro-fade-")
        self.chunks, self.cpu_samples = [], {}
        self.t0 = None
        self.eof_ns = self.status = self.rusage = None

    def start(self, gate=None):
        self.started_ns = time.monotonic_ns()
        self.pid, self.fd = run.pty_run.spawn(self.argv, self.env, self.directory,
                                              gate=gate, starter=run.PTY_START)
        self.schedule = None

    def begin(self, t, schedule):
        self.t0 = t
        for edge, at in enumerate(self.span):
            schedule(t + at, self, ("cpu", "fade", edge))

    def take(self, data, t, schedule):
        self.chunks.append((t, data))
        if self.t0 is None and not self.t0_at_start:
            self.begin(t, schedule)

    def act(self, action):
        if action[0] == "cpu":
            run.sample_cpu(self, action)

    def finish(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def cpu_ns(self):
        w = analyse.wait_cpu(self.cpu_samples).get("fade")
        return w["sched_ns"] if w else None

    def fade_frames(self):
        return frames_in(self.chunks, self.t0, self.span) if self.t0 is not None else {}


class Ours(run.Child):
    """The program on the Escape road, ended once the fade has been counted."""

    def __init__(self, road, mode, binary, span):
        super().__init__(road, mode, binary, label=f"ours/{mode}")
        self.span = span

    def take(self, data, t, schedule):
        had_t0 = self.t0 is not None
        super().take(data, t, schedule)
        if not had_t0 and self.t0 is not None:
            self.cpu_samples.clear()
            # Only the fade's window: the road's own waits are not sampled here.
            for edge, at in enumerate(self.span):
                schedule(t + at, self, ("cpu", "fade", edge))
            schedule(t + self.span[1] + 5 * NS_PER_MS, self, ("end",))

    def act(self, action):
        if action[0] == "end":
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        elif action[0] == "cpu" and action[1] == "fade":
            run.sample_cpu(self, action)

    def cpu_ns(self):
        w = analyse.wait_cpu(self.cpu_samples).get("fade")
        return w["sched_ns"] if w else None

    def fade_frames(self):
        return frames_in(self.chunks, self.t0, self.span) if self.t0 is not None else {}


def write_recording(path, frames):
    """A recording kavro-frame-floor --replay plays: frame, length, bytes."""
    with open(path, "wb") as f:
        for k in sorted(frames):
            f.write(struct.pack("<II", k, len(frames[k])) + frames[k])


def summary(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    return {"median": statistics.median(values), "low": values[0], "high": values[-1],
            "n": len(values)}


def run_fades(road, binary, floor_binary, peer_dir, first_frame, rounds, log=print):
    """A recording round of every mode, then rounds of every mode beside its replaying
    floor and every peer. Returns, by mode and by peer, each round's CPU and bytes."""
    span = window(first_frame)
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "LANG": "C.UTF-8",
           "LC_ALL": "C.UTF-8"}
    recordings = tempfile.mkdtemp(prefix="kavro-fade-frames-")
    first = [Ours(road, mode, binary, span) for mode in MODES]
    run.run_children(first, 60)
    for child in first:
        write_recording(os.path.join(recordings, child.mode), child.fade_frames())
    out = {"ours": {m: [] for m in MODES}, "floor": {m: [] for m in MODES},
           "peers": {p[0]: [] for p in PEERS}, "first_frame": first_frame}
    for k in range(rounds):
        log(f"    fade round {k + 1} of {rounds} ...")
        ours = [Ours(road, mode, binary, span) for mode in MODES]
        floors = [Timed(f"floor/{mode}",
                        [floor_binary, "--replay", os.path.join(recordings, mode)],
                        {"PATH": "/usr/bin:/bin"}, span, True) for mode in MODES]
        peers = [Timed(name, [os.path.join(peer_dir, f"kavro-peer-{name}"), str(first_frame)],
                       env, span, False) for name, _, _ in PEERS]
        everyone = ours + floors + peers
        # The floors' clocks start as they are let go: all are started together.
        run.run_children(everyone, 60, together=True,
                         on_start=lambda t, schedule: [f.begin(t, schedule) for f in floors])
        for child in ours:
            frames = child.fade_frames()
            out["ours"][child.mode].append({"cpu_ns": child.cpu_ns(), "frames": len(frames),
                                            "bytes": sum(map(len, frames.values()))})
        for floor, mode in zip(floors, MODES):
            out["floor"][mode].append({"cpu_ns": floor.cpu_ns()})
        for peer, (name, _, _) in zip(peers, PEERS):
            frames = peer.fade_frames()
            out["peers"][name].append({"cpu_ns": peer.cpu_ns(), "frames": len(frames),
                                       "bytes": sum(map(len, frames.values())),
                                       "exit_code": peer.status})
    shutil.rmtree(recordings, ignore_errors=True)
    return out


def spread(values, scale=1.0, digits=2, unit=""):
    """Median (low to high) of values, scaled."""
    s = summary(values)
    if s is None:
        return "n/a"
    f = f"{{:.{digits}f}}"
    return (f"{f.format(s['median'] * scale)}{unit} ({f.format(s['low'] * scale)}-"
            f"{f.format(s['high'] * scale)}{unit})")


def fade_share(rounds, window_ns):
    """CPU while fading, as shares of one core, one a round."""
    return [r["cpu_ns"] / window_ns for r in rounds if r.get("cpu_ns") is not None]


def fade_table(out):
    """The fade's table and its goals."""
    span = window(out["first_frame"])
    window_ns = span[1] - span[0]

    def share(rounds):
        return fade_share(rounds, window_ns)

    rows, goals = [], []
    names = {name: (title, mode) for name, title, mode in PEERS}
    per_frame = {}
    for mode in MODES:
        ours = out["ours"][mode]
        frames = max(1, statistics.median(r["frames"] for r in ours))
        per_frame[mode] = (statistics.median(r["bytes"] for r in ours) / frames,
                           statistics.median(r["bytes"] for r in ours),
                           statistics.median(share(ours)))
    for mode in MODES:
        ours, floor = out["ours"][mode], out["floor"][mode]
        ratios = [o["cpu_ns"] / f["cpu_ns"] for o, f in zip(ours, floor)
                  if o.get("cpu_ns") and f.get("cpu_ns")]
        b_frame, b_fade, _ = per_frame[mode]
        rows.append([f"ours, {mode}", spread(share(ours), 100, 3, " %"),
                     f"{b_frame:.0f} B", f"{b_fade:,.0f} B", "1", "1"])
        rows.append([f"- the frame floor with its bytes", spread(share(floor), 100, 3, " %"),
                     "", "", "", f"ours / floor {spread(ratios)}"])
        goals.append((mode, summary(ratios)))
    behind = []
    for name, rounds in out["peers"].items():
        title, mode = names[name]
        frames = max(1, statistics.median(r["frames"] for r in rounds))
        p_bytes = statistics.median(r["bytes"] for r in rounds)
        p_cpu = statistics.median(share(rounds)) if share(rounds) else None
        b_frame, b_fade, o_cpu = per_frame[mode]
        bytes_ratio = b_fade / p_bytes if p_bytes else None
        cpu_ratio = o_cpu / p_cpu if p_cpu else None
        rows.append([f"{title} (beside ours, {mode})", spread(share(rounds), 100, 3, " %"),
                     f"{p_bytes / frames:.0f} B", f"{p_bytes:,.0f} B",
                     f"ours {bytes_ratio:.2f}" if bytes_ratio else "n/a",
                     f"ours {cpu_ratio:.2f}" if cpu_ratio else "n/a"])
        behind.append((title, mode, bytes_ratio, cpu_ratio))
    header = ["the intro's fade to black, 87 frames", "CPU while fading, median (range)",
              "bytes per fade frame", "bytes per fade", "bytes: ours / it", "CPU: ours / it"]
    rounds = len(next(iter(out["ours"].values())))
    text = table(header, rows) + (
        f"\n\nCPU is the scheduler's count over the fade's {FADE_STEPS} frames "
        f"({window_ns / 1e6:.1f} ms), in {rounds} rounds, every line of a round at once.")
    goal_rows = [
        ("every mode's fade within 1.25 times its frame floor (median of the rounds)",
         all(s is not None and s["median"] <= 1.25 for _, s in goals),
         "; ".join(f"{mode} {s['median']:.2f}" if s else f"{mode} n/a" for mode, s in goals)),
        ("ahead of every peer on bytes and on CPU in every mode",
         all(b is not None and c is not None and b < 1 and c < 1 for _, _, b, c in behind),
         "; ".join(f"{title}: bytes {b:.2f}, CPU {c:.2f}" if b and c else f"{title}: n/a"
                   for title, _, b, c in behind)),
    ]
    return text, goal_rows


def table(header, rows):
    from road.report import table as draw
    return draw(header, rows)


class Silent(run.Child):
    """The program on a terminal that answers nothing, ended after its first frame."""

    def __init__(self, road, binary, answering):
        super().__init__(road, "24bit", binary, label="silent")
        if not answering:
            self.responder.feed = lambda data: b""

    def take(self, data, t, schedule):
        had_t0 = self.t0 is not None
        super().take(data, t, schedule)
        if not had_t0 and self.t0 is not None:
            schedule(t + 600 * NS_PER_MS, self, ("end",))

    def act(self, action):
        if action[0] == "end":
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def environment(self):
        env = super().environment()
        # Its colours from what it finds, as a run in an unknown terminal would get them.
        env.pop("KAVRO_TERMINAL")
        return env


def run_start_ups(road, binary, runs):
    """The first frame after the start, on a silent terminal and on one that answers at
    once, one run at a time: ns from the start, and the clears each drew."""
    out = {"silent": [], "answering": []}
    for _ in range(runs):
        for kind in out:
            child = Silent(road, binary, kind == "answering")
            run.run_children([child], 30)
            data = b"".join(d for _, d in child.chunks)
            out[kind].append({"first_frame_ns": child.t0 - child.started_ns
                              if child.t0 else None, "clears": data.count(b"\x1b[2J")})
    return out


def start_up_rows(out):
    rows, goals = [], []
    for kind, title in (("answering", "a terminal that answers at once"),
                        ("silent", "a silent terminal")):
        firsts = [r["first_frame_ns"] for r in out[kind]]
        rows.append([title, spread(firsts, 1e-6, 1, " ms"),
                     ", ".join(str(r["clears"]) for r in out[kind])])
    silent = summary([r["first_frame_ns"] for r in out["silent"]])
    goals.append(("a first frame within 10 ms on a silent terminal",
                  silent is not None and silent["high"] <= 10 * NS_PER_MS,
                  f"median {silent['median'] / 1e6:.1f} ms, worst {silent['high'] / 1e6:.1f} ms"
                  if silent else "n/a"))
    text = table(["start-up, to the first frame (runs one at a time)", "median (range)",
                  "full paints before the menu, by run"], rows)
    return text, goals


def run_cpu_spread(all_roads, binary, runs):
    """Each road in runs copies at once, in 24-bit colour: the CPU of each over its road."""
    children = [run.Child(road, "24bit", binary, label=f"{road.name}#{k}")
                for road in all_roads for k in range(runs)]
    run.run_children(children, 400)
    out = {}
    for child in children:
        if child.rusage and child.eof_ns:
            cpu = child.rusage.ru_utime + child.rusage.ru_stime
            out.setdefault(child.road.name, []).append(
                {"cpu_s": cpu, "wall_s": (child.eof_ns - child.started_ns) / 1e9,
                 "exit_code": child.exit_code})
    return out


def cpu_rows(out, all_roads):
    rows = []
    for road in all_roads:
        r = out.get(road.name, [])
        menu = next((f"{(end - start) / 1000:.1f} s at {what}" for what, start, end in road.waits),
                    "")
        rows.append([road.title, spread([x["cpu_s"] for x in r], 1, 3, " s"),
                     spread([x["cpu_s"] / x["wall_s"] for x in r], 100, 3, " %"),
                     f"{len(r)}, exit codes {','.join(str(x['exit_code']) for x in r)}"])
    return table(["CPU over a road, 24-bit colour", "CPU (user+system)", "share of wall",
                  "runs"], rows)

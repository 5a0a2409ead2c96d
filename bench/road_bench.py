#!/usr/bin/env python3
"""The road benchmark: the real program, a release build, driven through whole roads in
pseudo-terminals of 80x25 by key scripts with key times, every byte it writes recorded
with its time; then the same scripts in the headless machine (virtual time) for the ideal.

    python3 bench/road_bench.py --binary build/bench/kavro-appgen \\
        --ideal build/bench/bench/kavro-road-ideal \\
        --alloc-shim build/bench/bench/libkavro-alloc-count.so \\
        [--frame-floor build/bench/bench/kavro-frame-floor] [--copies 200] \\
        [--many-cpus all,2] [--runs alone,modes,many] [--plot docs/fade_timing.png] \\
        [--markdown FILE] [--json FILE] [--quick]

Each road runs alone in 24-bit colour for its timing, CPU and memory, with a bare loop
beside it (kavro-frame-floor) that writes a banner-sized frame at every frame, to show what
that alone costs on this machine; then once in every colour mode at the same time (256,
16, palette, and 24-bit again with the allocation counter preloaded) for the bytes; then
the Escape road in many copies, all forked first and let go at once, once for each entry
of --many-cpus (all cores, or the copies on that many cores and the driver on another). It prints one table, the goals with PASS or FAIL, and draws one fade
frame by frame. A missed goal is reported, not an error: the exit code says only whether
the runs could be made and read.

--quick runs the Escape road once and prints what it found, timing nothing.
"""
import argparse
import heapq
import importlib.util
import json
import multiprocessing
import os
import pty
import resource
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import fcntl

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from kit import terminal as tr  # noqa: E402

NS_PER_MS = 1_000_000
CLOCK_TICK_NS = 1_000_000_000 // os.sysconf("SC_CLK_TCK")

# What KAVRO_TERMINAL says for each colour mode; the driver answers the palette question,
# so 24-bit, 256 and 16 say nopalette.
MODES = {
    "24bit": "24bit nopalette utf8",
    "256": "256 nopalette utf8",
    "16": "16 nopalette utf8",
    "palette": "24bit palette utf8",
}
# Empty frames a fade may have between its steps: in 24-bit and palette mode a step that
# changes no 6-bit DAC value writes nothing; in 256 and 16 colours most steps land on the
# colour the step before had.
FADE_GAPS = {"24bit": 3, "palette": 3, "256": 12, "16": 40}
# The waits where something moves while a key is awaited: the "press any key" banner
# changes some cells at every frame, in frames of about 66 bytes in 24-bit colour; the
# frame floor beside each road writes frames of that size.
MOVING_WAITS = {"at a banner"}
BANNER_FRAME_BYTES = 66

# A naive repaint of a blank screen: the synchronized output's wrappers alone.
EMPTY_REPAINT = len(tr.BEGIN_SYNC) + len(tr.END_SYNC)

KEY_BYTES = {"esc": b"\x1b", "enter": b"\r", "space": b" ", "backspace": b"\x7f",
             "up": b"\x1b[A", "down": b"\x1b[B"}


# The roads -------------------------------------------------------------------------------

def menu_ready_ms():
    """When the menu takes its first key, as tests/road.h works it out: the intro's three
    fades of 87 steps with 500 ms blank and 1000 ms shown, 500 ms blank, the menu's fade."""
    def fade_end(t, steps):
        return tr.frame_start_ns(tr.frame_at_ns(t) + 1 + steps - 1)
    t = fade_end(0, 87)
    t = fade_end(t + 500 * NS_PER_MS, 87)
    t = fade_end(t + 1000 * NS_PER_MS, 87)
    return fade_end(t + 500 * NS_PER_MS, 87) // NS_PER_MS


class Road:
    def __init__(self, name, title, script, waits, archive):
        self.name, self.title = name, title
        self.script = sorted(script, key=lambda k: k[0])  # (ms, "key"|"text", value)
        self.waits = waits                                # (what, from ms, to ms)
        self.archive = archive

    def ideal_input(self):
        lines = []
        for ms, kind, value in self.script:
            lines.append(f"{ms} {kind} {value.encode().hex() if kind == 'text' else value}")
        return "\n".join(lines) + "\n"

    def key_bytes(self):
        return [(ms, value.encode() if kind == "text" else KEY_BYTES[value])
                for ms, kind, value in self.script]


def form_keys(first_ms, answers):
    """A field every second, as tests/forms_test.cpp types them: the answer, then Enter half
    a second later. Returns the keys and when the last field was typed."""
    keys = []
    for i, answer in enumerate(answers):
        at = first_ms + 1000 * i
        if answer:
            keys.append((at, "text", answer))
        keys.append((at + 500, "key", "enter"))
    return keys, first_ms + 1000 * (len(answers) - 1)


def roads():
    ready = menu_ready_ms() + 1
    # tests/no_heap_test.cpp's Escape road (keys typed during the intro, then Escape), with
    # Escape at 18 s instead of 8 s so that the menu waits 11 s for it.
    escape = Road("escape", "Escape", [(100, "text", "abc"), (18000, "key", "esc")],
                  [("at the menu", 8000, 17500)], None)

    # tests/forms_test.cpp's courier road, the information declined, with the answers of
    # tests/e2e/roads_in_tmux.py, and 10 s more at the first field.
    opening = ready + 4000
    script = [(ready + 1, "key", "enter"), (opening, "text", "n")]
    fields, last = form_keys(opening + 3000 + 10000,
                             ["Dark Star", "Jane Q Applicant", "(512) 555-0199",
                              "USR Dual Standard", "Mirewick", "Fenlight", "", "10", "Yes", "No"])
    script += fields + [(last + 5000, "key", "space")]
    courier = Road("courier", "Courier, form", script,
                   [("at a form field", opening + 3500, opening + 12500)], "DARK.ZIP")

    # tests/info_pages_test.cpp's group road through every page (a key for each banner,
    # 10 s a page), with the lead-in's banner held 10 s more, and the form filled with
    # the answers of tests/e2e/roads_in_tmux.py.
    question = ready + 4000
    lead_in = question + 1000 + 10000
    script = [(ready, "key", "down"), (ready, "key", "down"), (ready + 1, "key", "enter"),
              (question, "text", "y")]
    script += [(lead_in + 10000 * page, "key", "space") for page in range(5)]
    fields, last = form_keys(lead_in + 40000 + 3000,
                             ["Greyfen Crew", "One", "Two", "Three", "Four", "40", "5", "18",
                              "12", "Y", "N", "y", "", "x", "2 MB", "The Quarry",
                              "(512) 555-0133", "secret"])
    script += fields + [(last + 5000, "key", "space")]
    group = Road("group", "Group, all pages", script,
                 [("at a banner", question + 1500, question + 10500)], "GREYFEN.ZIP")
    return [escape, courier, group]


def ideal_of(helper, road):
    """The road in the headless machine: when it ends, and its fades."""
    with tempfile.TemporaryDirectory(prefix="kavro-ideal-") as directory:
        out = subprocess.run([helper], input=road.ideal_input(), capture_output=True,
                             text=True, cwd=directory, check=True).stdout
    ideal = json.loads(out)
    if not ideal["ended"] or ideal["keys_left"] != 0:
        raise SystemExit(f"{road.name}: the headless run did not take its keys to the end: "
                         f"{ideal}")
    return ideal


# Running the real program ------------------------------------------------------------------

def proc_cpu_ns(pid):
    """CPU time so far: the scheduler's, in ns, and user + system from stat, in ticks."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            sched = int(f.read().split()[0])
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sched, (int(fields[11]) + int(fields[12])) * CLOCK_TICK_NS
    except (OSError, ValueError, IndexError):
        return None


def proc_memory(pid):
    """VmHWM, VmRSS, RssAnon, RssFile in KiB, and PSS from smaps_rollup."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmHWM", "VmRSS", "RssAnon", "RssFile", "RssShmem"):
                    out[name] = int(value.split()[0])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    out["Pss"] = int(line.split()[1])
    except (OSError, ValueError):
        pass
    return out


def sample_cpu(run, action):
    """The run's CPU at one end (action[2]) of the wait action[1], with the time taken."""
    sample = proc_cpu_ns(run.pid)
    if sample is not None:
        run.cpu_samples[(action[1], action[2])] = (time.monotonic_ns(), sample)


# kavro-pty-start, where main has found it: it starts each run through posix_spawn, which
# copies nothing of this large process, where a fork would make each exec after it pay
# for tearing the copy down again.
PTY_START = None


def spawn_in_pty(argv, env, directory, cpus=None, gate=None):
    """Starts argv in a pseudo-terminal of 80x25 of its own, in directory, on the given
    cores. With gate (a pipe's two ends), the child waits before exec until every copy of
    the pipe's write end is closed, so that many can be made ready first and let go at
    once. Returns the pid and the pty's non-blocking master."""
    if PTY_START:
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        if gate:
            os.set_inheritable(gate[0], True)
        actions = [(os.POSIX_SPAWN_DUP2, slave, 0), (os.POSIX_SPAWN_DUP2, slave, 1),
                   (os.POSIX_SPAWN_DUP2, slave, 2)]
        try:
            # SIGPIPE back to its default, as a shell starts a program: Python ignores it.
            pid = os.posix_spawn(
                PTY_START, [PTY_START, str(gate[0]) if gate else "-1", directory,
                            ",".join(map(str, sorted(cpus))) if cpus else "-"] + argv,
                env, file_actions=actions, setsigdef=(signal.SIGPIPE,))
        finally:
            os.close(slave)
            if gate:
                os.set_inheritable(gate[0], False)
        os.set_blocking(master, False)
        return pid, master
    pid, fd = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
            if cpus:
                os.sched_setaffinity(0, cpus)
            os.chdir(directory)
            # As a shell starts a program: Python ignores SIGPIPE, which exec passes on.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            if gate:
                os.close(gate[1])
                os.read(gate[0], 1)
                os.close(gate[0])
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    os.set_blocking(fd, False)
    return pid, fd


class Child:
    """One run of the program in a pseudo-terminal of its own. Companions (frame floors)
    have their CPU sampled over the road's waits at the same times as the program."""

    def __init__(self, road, mode, binary, alloc_shim=None, label=None, cpus=None,
                 companions=()):
        self.road, self.mode, self.binary = road, mode, binary
        self.cpus = cpus
        self.companions = list(companions)
        self.label = label or f"{road.name}/{mode}"
        self.directory = tempfile.mkdtemp(prefix="kavro-road-")
        self.alloc_report = self.directory + ".alloc" if alloc_shim else None
        self.alloc_shim = alloc_shim
        self.chunks = []
        self.responder = tr.Responder()
        self.tail = b""
        self.t0 = self.restore_ns = self.eof_ns = self.reaped_ns = None
        self.status = self.rusage = None
        self.cpu_samples = {}
        self.memory_at_end = {}
        self.memory_samples = []
        self.files = None
        self.write_errors = 0

    def environment(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.directory,
               "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "xterm-256color",
               "COLORTERM": "truecolor", "KAVRO_TERMINAL": MODES[self.mode]}
        # A sanitizer build's settings pass through (the tests turn leak checks off).
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if self.alloc_shim:
            env["LD_PRELOAD"] = self.alloc_shim
            env["KAVRO_ALLOC_REPORT"] = self.alloc_report
        return env

    def start(self, gate=None):
        env = self.environment()
        self.started_ns = time.monotonic_ns()
        self.pid, self.fd = spawn_in_pty([self.binary], env, self.directory, self.cpus, gate)

    def take(self, data, t, schedule):
        """A read from the pty at time t. Kept as it is; the questions the program asks at
        start are answered, its first frame starts the key script, and the terminal restore
        as it ends has its memory read."""
        self.chunks.append((t, data))
        edge = self.tail + data[:16]
        self.tail = data[-16:]
        if self.t0 is None:
            answer = self.responder.feed(data)
            if answer:
                self.send(answer)
            if tr.BEGIN_SYNC in edge or tr.BEGIN_SYNC in data:
                # The program's clock starts as it writes its first frame.
                self.t0 = t
                for ms, keys in self.road.key_bytes():
                    schedule(self.t0 + ms * NS_PER_MS, self, ("keys", keys))
                for what, start, end in self.road.waits:
                    for who in [self] + self.companions:
                        schedule(self.t0 + start * NS_PER_MS, who, ("cpu", what, 0))
                        schedule(self.t0 + end * NS_PER_MS, who, ("cpu", what, 1))
                    # Memory halfway through the wait, when every copy is in it.
                    schedule(self.t0 + (start + end) // 2 * NS_PER_MS, self, ("memory",))
        elif self.restore_ns is None and (tr.RESTORE_MARK in edge or tr.RESTORE_MARK in data):
            self.restore_ns = t
            self.memory_at_end = proc_memory(self.pid)

    def send(self, data):
        try:
            os.write(self.fd, data)
        except OSError:
            self.write_errors += 1

    def act(self, action):
        if action[0] == "keys":
            self.send(action[1])
        elif action[0] == "cpu":
            sample_cpu(self, action)
        elif action[0] == "memory":
            self.memory_samples.append(proc_memory(self.pid))

    def finish(self):
        self.files = sorted(os.listdir(self.directory))
        shutil.rmtree(self.directory, ignore_errors=True)
        if self.alloc_report and os.path.exists(self.alloc_report):
            with open(self.alloc_report) as f:
                self.alloc_text = f.read()
            os.unlink(self.alloc_report)
        else:
            self.alloc_text = None

    @property
    def exit_code(self):
        if self.status is None:
            return None
        if os.WIFEXITED(self.status):
            return os.WEXITSTATUS(self.status)
        return -os.WTERMSIG(self.status)


class FrameFloor:
    """kavro-frame-floor in a pseudo-terminal of its own, beside a road: a frame of
    BANNER_FRAME_BYTES at every frame of the clock, and nothing else. Its CPU is sampled
    when the road's child samples its own."""

    def __init__(self, binary, seconds):
        self.binary, self.seconds = binary, seconds
        self.directory = tempfile.mkdtemp(prefix="kavro-floor-")
        self.label = "frame floor"
        self.cpu_samples = {}
        self.eof_ns = self.status = self.rusage = None

    def start(self, gate=None):
        self.started_ns = time.monotonic_ns()
        argv = [self.binary, str(self.seconds), str(BANNER_FRAME_BYTES)]
        self.pid, self.fd = spawn_in_pty(argv, {"PATH": "/usr/bin:/bin"}, self.directory,
                                         gate=gate)

    def take(self, data, t, schedule):
        pass

    def act(self, action):
        if action[0] == "cpu":
            sample_cpu(self, action)

    def finish(self):
        shutil.rmtree(self.directory, ignore_errors=True)


def run_children(children, limit_s, together=False):
    """Starts every child and drives them all from one epoll loop: reads each pty as soon as
    it has bytes (the time of each read kept), sends keys when due, reaps each child as it
    ends. Together: every child is made ready first and waits, and all are let go at
    once; otherwise they start a few at a time between reads. Returns the driver's own CPU
    time over the run and the run's length (both in seconds)."""
    sel = selectors.DefaultSelector()
    heap, counter = [], [0]

    def schedule(at_ns, child, action):
        counter[0] += 1
        heapq.heappush(heap, (at_ns, counter[0], child, action))

    usage_before = resource.getrusage(resource.RUSAGE_SELF)
    open_count = 0
    if together:
        gate = os.pipe()
        for child in children:
            child.start(gate)
        os.close(gate[0])
        let_go = time.monotonic_ns()
        os.close(gate[1])
        for child in children:
            child.started_ns = let_go
            sel.register(child.fd, selectors.EVENT_READ, child)
        open_count = len(children)
        waiting = []
    else:
        waiting = list(reversed(children))
    started = time.monotonic_ns()
    busy, busy_since = {}, None
    ending = []  # closed, not yet reaped
    deadline = started + int(limit_s * 1e9)
    while waiting or open_count or ending:
        # A few started at a time between reads, so those already running get their
        # questions answered and their bytes read while the rest start.
        for _ in range(min(8, len(waiting))):
            child = waiting.pop()
            child.start()
            sel.register(child.fd, selectors.EVENT_READ, child)
            open_count += 1
        now = time.monotonic_ns()
        if now > deadline:
            for child in children:
                if child.status is None and getattr(child, "pid", None):
                    os.kill(child.pid, signal.SIGKILL)
            raise SystemExit(f"the runs took longer than {limit_s} s")
        timeout = 0.5 if not waiting else 0.0
        if heap:
            timeout = max(0.0, min(timeout, (heap[0][0] - now) / 1e9))
        if ending:
            timeout = min(timeout, 0.002)
        t_select = time.monotonic_ns()
        ready = sel.select(timeout)
        # Bytes a pty has when select returns were written before then: that time is
        # theirs, however long the other ptys of the batch take to read.
        t_ready = time.monotonic_ns()
        if busy_since is not None:
            # How much of each second the driver spent on anything but waiting.
            second = (t_select - started) // 1_000_000_000
            busy[second] = busy.get(second, 0) + t_select - busy_since
        busy_since = t_ready
        for key, _ in ready:
            child = key.data
            t = t_ready
            while True:
                try:
                    data = os.read(child.fd, 1 << 16)
                except BlockingIOError:
                    break
                except OSError:
                    data = b""
                if not data:
                    # Every copy of the pty's other side is closed: the program has ended.
                    child.eof_ns = t
                    sel.unregister(child.fd)
                    os.close(child.fd)
                    open_count -= 1
                    ending.append(child)
                    break
                child.take(data, t, schedule)
                if len(data) < (1 << 16):
                    break
                t = time.monotonic_ns()
        now = time.monotonic_ns()
        while heap and heap[0][0] <= now:
            _, _, child, action = heapq.heappop(heap)
            if child.eof_ns is None:
                child.act(action)
        for child in list(ending):
            pid, status, rusage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                child.reaped_ns = time.monotonic_ns()
                child.status, child.rusage = status, rusage
                ending.remove(child)
    usage_after = resource.getrusage(resource.RUSAGE_SELF)
    for child in children:
        child.finish()
    driver_cpu = (usage_after.ru_utime - usage_before.ru_utime +
                  usage_after.ru_stime - usage_before.ru_stime)
    run_children.busiest_second = max(busy.values(), default=0) / 1e9
    return driver_cpu, (time.monotonic_ns() - started) / 1e9


# Reading what was recorded -------------------------------------------------------------

def expected_fades(ideal):
    """The headless run's fades as the output can show them: the steps from the first to
    the last that changes what some cell shows. Palette mode too sends only the entries
    that some cell shows, so a fade of registers nothing shows is not seen in any mode."""
    out = []
    for fade in ideal["fades"]:
        marks = fade["visible"]
        if not any(marks):
            continue
        first = marks.index(1)
        last = len(marks) - 1 - marks[::-1].index(1)
        out.append({"steps": fade["steps"], "first": first, "span": last - first + 1,
                    "first_frame": fade["first_frame"] + first})
    return out


def wait_cpu(samples):
    """CPU over each wait, from the samples at its two ends."""
    waits = {}
    for (what, edge), value in samples.items():
        waits.setdefault(what, {})[edge] = value
    out = {}
    for what, edges in waits.items():
        if 0 in edges and 1 in edges:
            (t_a, (sched_a, tick_a)), (t_b, (sched_b, tick_b)) = edges[0], edges[1]
            out[what] = {"wall_ns": t_b - t_a, "sched_ns": sched_b - sched_a,
                         "tick_ns": tick_b - tick_a}
    return out


def analyse(child, ideal, naive=True):
    """Everything the table needs from one run, as plain numbers."""
    analysis = tr.Analysis(tr.Recording(child.chunks), naive=naive, gap=FADE_GAPS[child.mode])
    fades = analysis.fade_list
    expected = expected_fades(ideal) if child.mode in ("24bit", "palette") else []
    result = {
        "label": child.label, "road": child.road.name, "mode": child.mode,
        "exit_code": child.exit_code, "files": child.files,
        "frames": len(analysis.frames),
        "bytes": len(analysis.recording.data),
        "wall_ns": (child.eof_ns - child.started_ns) if child.eof_ns else None,
        "start_ns": (child.t0 - child.started_ns) if child.t0 else None,
        "road_ns": (child.restore_ns - child.t0) if child.restore_ns and child.t0 else None,
        "end_ns": (child.eof_ns - child.restore_ns) if child.restore_ns and child.eof_ns
        else None,
        "ideal_ns": ideal["end_ns"],
        "fades": [], "expected_fades": expected,
    }
    if child.rusage:
        result["cpu_s"] = child.rusage.ru_utime + child.rusage.ru_stime
    result["memory_at_end"] = child.memory_at_end
    result["memory_samples"] = child.memory_samples
    result["waits"] = wait_cpu(child.cpu_samples)
    for floor in child.companions:
        for what, w in wait_cpu(floor.cpu_samples).items():
            if what in result["waits"]:
                result["waits"][what]["floor"] = w
    for k, fade in enumerate(fades):
        first = fade[0]
        span = tr.fade_span(fade)
        ideal_fade = expected[k] if k < len(expected) else None
        ideal_span = ideal_fade["span"] if ideal_fade else span
        measured = fade[-1].t_ns - first.t_ns
        ideal_duration = tr.frame_start_ns(ideal_span - 1)
        result["fades"].append({
            "frames": len(fade), "span": span,
            "steps": ideal_fade["steps"] if ideal_fade else None,
            "ideal_span": ideal_fade["span"] if ideal_fade else None,
            "measured_ns": measured, "ideal_ns": ideal_duration,
            "start_slot": first.slot,
            "ideal_start_slot": ideal_fade["first_frame"] if ideal_fade else None,
            "lateness_ns": [analysis.lateness_ns(f) for f in fade],
            "offsets_ns": [f.t_ns - first.t_ns for f in fade],
            "ideal_offsets_ns": [tr.frame_start_ns(f.slot) - tr.frame_start_ns(first.slot)
                                 for f in fade],
            "slots": [f.slot - first.slot for f in fade],
            # The frames of the steps before the last: the last step's frame carries what
            # the program draws next (a clear, a new screen) as often as not.
            "sizes": [f.size for f in fade[:-1]],
            "naive": [f.naive for f in fade[:-1]] if naive else None,
        })
    if child.alloc_text:
        result["alloc"] = parse_alloc_report(child.alloc_text, child.binary)
    return result


# Frames of the C++ runtime, linked into the executable: an allocation is put down to the
# first frame past them.
RUNTIME_PREFIXES = ("std::", "__gnu_cxx::", "operator new", "operator delete", "__cxa",
                    "void std::", "char* std::")


def parse_alloc_report(text, binary):
    """The shim's counts by phase, and its call sites named: for each, the innermost
    function of the executable that is not the standard library's, and the innermost."""
    phases, sites = {}, []
    for line in text.splitlines():
        words = line.split()
        if words[0] == "site":
            sites.append((words[1:-2], int(words[-2]), int(words[-1])))
        else:
            phases[words[0]] = int(words[1])
    addresses = sorted({a for frames, _, _ in sites for a in frames if a != "0x0"})
    names = {}
    if addresses and shutil.which("addr2line"):
        out = subprocess.run(["addr2line", "-f", "-C", "-e", binary] + addresses,
                             capture_output=True, text=True).stdout.splitlines()
        for k, a in enumerate(addresses):
            if 2 * k < len(out):
                # The name without its parameter list, std::string spelt so.
                name = out[2 * k].replace("(anonymous namespace)", "{anonymous}")
                name = name.replace("std::__cxx11::basic_string<char, std::char_traits<char>, "
                                    "std::allocator<char> >", "std::string")
                name = name.replace("<char, std::char_traits<char>, std::allocator<char> >", "")
                names[a] = name.split("(")[0].replace("{anonymous}", "(anonymous namespace)")
    named = []
    for frames, road, ending in sites:
        functions = [names.get(a, a) for a in frames if a != "0x0"]
        own = next((f for f in functions if not f.startswith(RUNTIME_PREFIXES)), functions[-1])
        named.append({"function": own, "innermost": functions[0], "road": road,
                      "exit": ending})
    return {"phases": phases, "sites": named}


# The many copies' recordings, read in worker processes after the run.
_MANY = []


def _analyse_many(k):
    child, ideal = _MANY[k]
    r = analyse(child, ideal, naive=False)
    # Only what the summary needs goes back.
    return {key: r[key] for key in ("exit_code", "wall_ns", "ideal_ns", "road_ns", "frames",
                                    "start_ns", "end_ns",
                                    "fades", "expected_fades", "cpu_s", "memory_at_end",
                                    "memory_samples", "files")}


# The report --------------------------------------------------------------------------------

def ms(ns, digits=1):
    return f"{ns / NS_PER_MS:.{digits}f}"


def kib(n):
    return f"{n:,} KiB"


def fade_cell(f):
    seen = f"{f['span']}" + (f"/{f['steps']}" if f["steps"] else "")
    err = (f["measured_ns"] - f["ideal_ns"]) / NS_PER_MS
    return f"{seen} st: {ms(f['measured_ns'])} vs {ms(f['ideal_ns'])} ms ({err:+.2f})"


def peak_kib(r):
    """The program's peak resident memory, VmHWM as it stood when the program gave the
    terminal back (and at the samples before). The child's ru_maxrss cannot serve: the
    kernel keeps in it the resident size of the forked driver before the exec."""
    samples = [r["memory_at_end"]] + r["memory_samples"]
    return max(s.get("VmHWM", 0) for s in samples)


def worst_fade_error_ns(fades):
    return max((abs(f["measured_ns"] - f["ideal_ns"]) for f in fades), default=0)


def fade_bytes(result):
    """Bytes of the fade frames, and against a naive repaint of each frame's screen; the
    share is taken over frames whose screen shows something to repaint (a blank screen's
    fade writes palette entries in palette mode, and a naive repaint writes nothing)."""
    sizes = [s for f in result["fades"] for s in f["sizes"]]
    if not sizes:
        return None
    out = {"mean": sum(sizes) / len(sizes), "max": max(sizes), "frames": len(sizes),
           "naive_mean": None, "ratio_mean": None, "ratio_max": None}
    pairs = [(s, n) for f in result["fades"] for s, n in zip(f["sizes"], f["naive"] or [])
             if n > EMPTY_REPAINT]
    if pairs:
        out["naive_mean"] = sum(n for _, n in pairs) / len(pairs)
        out["ratio_mean"] = sum(s for s, _ in pairs) / sum(n for _, n in pairs)
        out["ratio_max"] = max(s / n for s, n in pairs)
        out["blank_frames"] = len(sizes) - len(pairs)
    return out


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(lines)


def lateness_cell(fades):
    values = sorted(v for f in fades for v in f["lateness_ns"])
    if not values:
        return ""
    return (f"{ms(values[len(values) // 2], 3)} / {ms(values[int(len(values) * 0.99)], 3)}"
            f" / {ms(values[-1], 3)} ms")


def report(alone, by_mode, many, machine_note, goals_out):
    """The table, each road a column; then where allocations come from, the many copies
    and the goals."""
    all_roads = roads()
    alone_of = {r["road"]: r for r in alone}
    mode_of = {mode: {r["road"]: r for r in rs} for mode, rs in by_mode.items()}
    header = [""] + [road.title for road in all_roads]
    rows = []

    def row(what, cell, source=alone_of):
        cells = []
        for road in all_roads:
            r = source.get(road.name)
            cells.append(cell(r) if r else "")
        rows.append([what] + cells)

    if alone:
        rows.append(["**alone, 24-bit colour**"] + [""] * len(all_roads))
        row("ideal road time (headless machine)", lambda r: f"{r['ideal_ns'] / 1e9:.3f} s")
        row("wall time, start to exit", lambda r: f"{r['wall_ns'] / 1e9:.3f} s")
        row("wall / ideal", lambda r: f"{r['wall_ns'] / r['ideal_ns']:.4f}")
        row("- start-up, to the first frame", lambda r: f"{ms(r['start_ns'])} ms")
        row("- the road, first frame to restore",
            lambda r: f"{r['road_ns'] / 1e9:.3f} s ({r['road_ns'] / r['ideal_ns']:.4f})")
        row("- ending, restore to exit", lambda r: f"{ms(r['end_ns'])} ms")
        row("exit code, archive made", lambda r: f"{r['exit_code']}, " +
            (", ".join(f for f in r["files"] if f.endswith(".ZIP")) or "none"))
        row("fades seen / in the headless run",
            lambda r: f"{len(r['fades'])} / {len(r['expected_fades'])}")
        most = max(len(r["fades"]) for r in alone)
        for k in range(most):
            row(f"fade {k + 1}: steps seen/taken, measured vs ideal ms (error)",
                lambda r, k=k: fade_cell(r["fades"][k]) if k < len(r["fades"]) else "")
        row("worst fade error", lambda r: f"{ms(worst_fade_error_ns(r['fades']), 2)} ms = "
            f"{worst_fade_error_ns(r['fades']) / tr.FRAME_NS:.2f} frame")
        row("fade frame after its frame's start, median / p99 / max",
            lambda r: lateness_cell(r["fades"]))
        row("CPU (user+system), share of wall",
            lambda r: f"{r['cpu_s']:.3f} s = {100 * r['cpu_s'] / (r['wall_ns'] / 1e9):.3f} %")

        def waiting(r):
            return "; ".join(f"{what}: {100 * w['sched_ns'] / w['wall_ns']:.3f} % "
                             f"({ms(w['sched_ns'], 2)} ms in {w['wall_ns'] / 1e9:.1f} s)"
                             for what, w in r["waits"].items())

        def floor(r):
            return "; ".join(f"{100 * w['floor']['sched_ns'] / w['floor']['wall_ns']:.3f} %"
                             for w in r["waits"].values() if "floor" in w)
        row("CPU while a key is awaited", waiting)
        row(f"- a bare loop beside it, a frame of {BANNER_FRAME_BYTES} B at every frame",
            floor)
        row("peak RSS (VmHWM)", lambda r: kib(peak_kib(r)))
        row("- resident at the end: anonymous / file-backed",
            lambda r: f"{kib(r['memory_at_end'].get('RssAnon', 0))} / "
                      f"{kib(r['memory_at_end'].get('RssFile', 0))}")
    for mode in ("24bit", "256", "16", "palette"):
        if mode not in mode_of:
            continue
        rows.append([f"**{mode}** (KAVRO_TERMINAL={MODES[mode]})"] + [""] * len(all_roads))

        def bytes_cell(r):
            b = fade_bytes(r)
            if not b:
                return "no fade frames found"
            return f"{b['mean']:.0f} / {b['max']} B"

        def naive_cell(r):
            b = fade_bytes(r)
            if not b or b["naive_mean"] is None:
                return ""
            return (f"{b['naive_mean']:.0f} B; {100 * b['ratio_mean']:.1f} % "
                    f"(worst frame {100 * b['ratio_max']:.1f} %)")
        row("bytes per fade frame, mean / max", bytes_cell, mode_of[mode])
        row("naive 24-bit repaint of those frames; share", naive_cell, mode_of[mode])
        row("fades seen, frames, bytes in all",
            lambda r: f"{len(r['fades'])}, {r['frames']}, {r['bytes']:,} B", mode_of[mode])
        if mode in ("256", "16", "palette"):
            row("worst fade error, median / p99 / max lateness",
                lambda r: f"{ms(worst_fade_error_ns(r['fades']), 2)} ms; "
                          f"{lateness_cell(r['fades'])}", mode_of[mode])
        if mode == "24bit":
            def alloc_cell(r):
                a = r.get("alloc")
                if not a:
                    return "not measured"
                p = a["phases"]
                return f"{p.get('road', 0)} on the road, {p.get('exit', 0)} in the ending"
            row("heap allocations after the first frame", alloc_cell, mode_of[mode])
    lines = [machine_note, "", table(header, rows)]

    # Where allocations after start-up come from.
    sites = {}
    for r in by_mode.get("24bit", []):
        for site in (r.get("alloc") or {}).get("sites", []):
            where = site["function"]
            if site["innermost"] != where:
                where += f" (through {site['innermost']})"
            entry = sites.setdefault(where, [0, 0, set()])
            entry[0] += site["road"]
            entry[1] += site["exit"]
            entry[2].add(r["road"])
    if sites:
        lines += ["", "Heap allocations after the first frame (24-bit runs with the counter), by",
                  "the innermost function of the executable on the call stack that is not the",
                  "standard library's:", ""]
        lines.append(table(["function", "on the road", "in the ending", "roads"],
                           [[f, a, b, ", ".join(sorted(rs))]
                            for f, (a, b, rs) in sorted(sites.items(),
                                                         key=lambda x: -x[1][0] - x[1][1])]))
    for m in many:
        lines += ["", m["text"]]
    lines += ["", table(["goal", "", "measured"],
                        [[name, "PASS" if passed else "FAIL", figure]
                         for name, passed, figure in goals_out])]
    return "\n".join(lines)


def goals(alone, by_mode, many):
    out = []
    frame = tr.FRAME_NS
    if alone:
        worst = max(worst_fade_error_ns(r["fades"]) for r in alone)
        missing = sum(len(r["fades"]) != len(r["expected_fades"]) for r in alone)
        out.append(("every fade within one frame of its ideal, alone",
                    worst <= frame and not missing,
                    f"worst {ms(worst, 2)} ms = {worst / frame:.2f} frame" +
                    (f"; {missing} roads with fades missing" if missing else "")))
    for m in many:
        out.append((f"every fade within one frame of its ideal, among the copies {m['where']}",
                    m["worst_fade_ns"] <= frame,
                    f"worst {ms(m['worst_fade_ns'], 2)} ms = {m['worst_fade_ns'] / frame:.2f} "
                    "frame"))
    if alone:
        ratio = max(r["wall_ns"] / r["ideal_ns"] for r in alone)
        out.append(("each road within 1 % of its ideal time, alone", ratio <= 1.01,
                    f"worst wall / ideal {ratio:.4f}"))
    for m in many:
        out.append((f"each road within 1 % of its ideal time, among the copies {m['where']}",
                    m["worst_ratio"] <= 1.01, f"worst wall / ideal {m['worst_ratio']:.4f}"))
    if alone:
        share = max(r["cpu_s"] / (r["wall_ns"] / 1e9) for r in alone)
        out.append(("under 0.5 % of one core over a road", share < 0.005,
                    f"worst {100 * share:.3f} %"))
        # Measurable: a clock tick's worth or more, or more than 0.01 % of the wait.
        idle = [(f"{r['road']}, {what}", w) for r in alone for what, w in r["waits"].items()
                if what not in MOVING_WAITS]
        out.append(("no measurable CPU while a key is awaited, nothing moving",
                    all(w["sched_ns"] < max(CLOCK_TICK_NS, w["wall_ns"] // 10000)
                        for _, w in idle),
                    "; ".join(f"{name}: {100 * w['sched_ns'] / w['wall_ns']:.3f} %"
                              for name, w in idle)))
        # The banner shows a new frame at every frame of the clock, as it must; what that
        # costs is measured by the bare loop beside it. The program may not take more
        # than a quarter more than the loop does.
        moving = [(f"{r['road']}, {what}", w) for r in alone for what, w in r["waits"].items()
                  if what in MOVING_WAITS and "floor" in w]
        if moving:
            out.append(("while the banner moves, no more than a bare loop with its frames "
                        "(+25 %)",
                        all(w["sched_ns"] <= 1.25 * w["floor"]["sched_ns"] for _, w in moving),
                        "; ".join(f"{name}: {100 * w['sched_ns'] / w['wall_ns']:.3f} %, the "
                                  f"loop {100 * w['floor']['sched_ns'] / w['floor']['wall_ns']:.3f} %"
                                  for name, w in moving)))
        rss = max(peak_kib(r) for r in alone)
        out.append(("peak RSS under 4 MiB", rss < 4096, f"worst {kib(rss)}"))
    worst_mode = []
    for mode, results in by_mode.items():
        for r in results:
            b = fade_bytes(r)
            if b and b["ratio_max"] is not None:
                worst_mode.append((b["ratio_max"], mode, r["road"]))
    if worst_mode:
        ratio, mode, road = max(worst_mode)
        out.append(("a fade frame at most a quarter of a naive repaint", ratio <= 0.25,
                    f"worst {100 * ratio:.1f} % ({mode}, {road}); " +
                    ", ".join(f"{m} {100 * max(x for x, mm, _ in worst_mode if mm == m):.1f} %"
                              for m in by_mode)))
    if "palette" in by_mode:
        biggest = max((fade_bytes(r) or {"max": 0})["max"] for r in by_mode["palette"])
        out.append(("a fade frame under 400 bytes in palette mode", biggest < 400,
                    f"largest {biggest} B"))
    return out


def summarise_many(results, copies, cpus, driver_cpu, elapsed_s, driver_apart,
                   busiest):
    ok = [r for r in results if r["exit_code"] == 0 and r["wall_ns"]]
    worst = max(ok, key=lambda r: r["wall_ns"] / r["ideal_ns"])
    worst_fade = max(worst_fade_error_ns(r["fades"]) for r in ok)
    # Which fade of the road is worst, by how many copies it is worst in.
    worst_index = {}
    for r in ok:
        if r["fades"]:
            errors = [abs(f["measured_ns"] - f["ideal_ns"]) for f in r["fades"]]
            if max(errors) > tr.FRAME_NS:
                k = errors.index(max(errors)) + 1
                worst_index[k] = worst_index.get(k, 0) + 1
    over_a_frame = ", ".join(f"fade {k} in {n}" for k, n in sorted(worst_index.items()))
    fades_ok = sum(len(r["fades"]) == len(r["expected_fades"]) and
                   all(f["span"] == f["ideal_span"] for f in r["fades"]) for r in ok)
    late = sorted(v for r in ok for f in r["fades"] for v in f["lateness_ns"])
    cpu_s = sum(r.get("cpu_s", 0) for r in results)
    peaks = [peak_kib(r) for r in ok]
    pss = [s.get("Pss", 0) for r in ok for s in r["memory_samples"][:1]]
    rss_now = [s.get("VmRSS", 0) for r in ok for s in r["memory_samples"][:1]]
    where = f"on {cpus} cores" if cpus else "on every core"
    text = table(
        [f"Escape road, {copies} copies started together {where}", ""],
        [["started", "all made ready first, then let go at once" +
          ("; the driver on a core of its own" if driver_apart else "")],
         ["ended with exit code 0", f"{len(ok)} of {len(results)}"],
         ["worst copy: wall / ideal", f"{worst['wall_ns'] / 1e9:.3f} s / "
          f"{worst['ideal_ns'] / 1e9:.3f} s = {worst['wall_ns'] / worst['ideal_ns']:.4f}"],
         ["- its start-up, road (first frame to restore), ending",
          f"{ms(worst['start_ns'])} ms, {worst['road_ns'] / 1e9:.3f} s "
          f"({worst['road_ns'] / worst['ideal_ns']:.4f}), {ms(worst['end_ns'])} ms"],
         ["median copy: wall / ideal",
          f"{sorted(r['wall_ns'] / r['ideal_ns'] for r in ok)[len(ok) // 2]:.4f}"],
         ["copies whose fades all showed every step", f"{fades_ok} of {len(ok)}"],
         ["worst fade error", f"{ms(worst_fade, 2)} ms ({worst_fade / tr.FRAME_NS:.2f} frame)"],
         ["copies with a fade more than a frame off: which fade",
          f"{sum(worst_index.values())}: {over_a_frame}" if worst_index else "none"],
         ["fade frame after its frame start (median/p99/max)",
          f"{ms(late[len(late) // 2], 3)} / {ms(late[int(len(late) * 0.99)], 3)} / "
          f"{ms(late[-1], 3)} ms" if late else ""],
         ["CPU of all copies (user+system)", f"{cpu_s:.2f} s in {elapsed_s:.1f} s "
          f"({100 * cpu_s / elapsed_s:.1f} % of one core)"],
         ["the driver's own CPU while they ran; its busiest second",
          f"{driver_cpu:.2f} s ({100 * driver_cpu / elapsed_s:.1f} % of one core); "
          f"{100 * busiest:.0f} % busy"],
         ["peak RSS (VmHWM), sum over copies (shared pages counted in each)",
          f"{sum(peaks) / 1024:.1f} MiB (largest copy {kib(max(peaks))})"],
         ["memory of all copies at the menu: sum of PSS / of RSS",
          f"{sum(pss) / 1024:.1f} MiB / {sum(rss_now) / 1024:.1f} MiB"]])
    return {"text": text, "worst_ratio": worst["wall_ns"] / worst["ideal_ns"],
            "worst_fade_ns": worst_fade, "where": where}


def run_many(road, ideal, binary, copies, cpus, mode="24bit"):
    """The road in many copies started together; with cpus, the copies on the first cpus
    cores and the driver on the next one, where there is one, so that reading 200 ptys
    takes nothing from the copies."""
    everywhere = sorted(os.sched_getaffinity(0))
    theirs = set(everywhere[:cpus]) if cpus else None
    driver_core = None
    if cpus and len(everywhere) > cpus:
        driver_core = everywhere[cpus]
        os.sched_setaffinity(0, {driver_core})
    try:
        children = [Child(road, mode, binary, label=f"{road.name}#{k}", cpus=theirs)
                    for k in range(copies)]
        driver_cpu, elapsed = run_children(children, 900, together=True)
    finally:
        os.sched_setaffinity(0, set(everywhere))
    _MANY.clear()
    _MANY.extend((c, ideal) for c in children)
    with multiprocessing.get_context("fork").Pool(os.cpu_count()) as pool:
        results = pool.map(_analyse_many, range(len(children)))
    _MANY.clear()
    return summarise_many(results, copies, cpus, driver_cpu, elapsed,
                          driver_core is not None, run_children.busiest_second)


def menu_fade(result):
    """The menu's fade in: the last fade that starts, in the headless run, before the menu
    takes its first key."""
    ready_ns = menu_ready_ms() * NS_PER_MS
    before = [f for f in result["fades"] if f["ideal_start_slot"] is not None and
              tr.frame_start_ns(f["ideal_start_slot"]) < ready_ns]
    if not before:
        raise SystemExit(f"{result['label']}: no fade before the menu to plot")
    return before[-1]


def plot_fade(fade, path, title, note):
    """One fade frame by frame, on two panels over the frames of the clock: when each
    frame came from the fade's first, against an exact fade; how long after its frame's
    start each came, which is 0 for an exact fade."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    frame_ms = tr.FRAME_NS / NS_PER_MS
    slots = fade["slots"]
    measured = [o / NS_PER_MS for o in fade["offsets_ns"]]
    late = [v / NS_PER_MS for v in fade["lateness_ns"]]
    every = range(slots[-1] + 1)
    exact = [tr.frame_start_ns(k) / NS_PER_MS for k in every]

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9.6, 7.2), dpi=100, sharex=True,
                                      layout="constrained")
    fig.suptitle(title, fontsize=14, fontweight="bold")
    top.set_title(f"{len(slots)} frames written in {len(every)} frames of the clock; a step "
                  "that changes no 6-bit colour writes nothing", fontsize=10)
    top.plot(every, exact, color="0.55", linewidth=2, zorder=1,
             label=f"exact: frame k at k \u00d7 {frame_ms:.3f} ms "
                   f"({NS_PER_MS * 1000 / tr.FRAME_NS:.3f} Hz), "
                   f"last at {exact[-1]:.2f} ms")
    top.scatter(slots, measured, s=14, color="tab:blue", zorder=2,
                label=f"measured: when each frame was read, last at {measured[-1]:.2f} ms")
    top.set_ylabel("ms from the fade's first frame")
    top.set_ylim(bottom=0)
    top.legend(loc="upper left", fontsize=10)

    worst = max(late)
    bottom.axhline(0, color="0.55", linewidth=2, zorder=1,
                   label="exact: every frame at its frame's start, 0 ms")
    bottom.plot(slots, late, color="tab:red", linewidth=0.8, marker="o", markersize=3.5,
                zorder=2, label=f"measured: median {sorted(late)[len(late) // 2]:.3f} ms, "
                                f"worst {worst:.3f} ms")
    if 3 * worst < frame_ms:
        # A frame's length would flatten the measured points: it is told, not drawn.
        high = max(worst, 0.001)
        bottom.set_ylim(-0.05 * high, 1.45 * high)
        bottom.text(0.99, 0.95, f"one frame late would be {frame_ms:.3f} ms:\n"
                    f"off this scale, {frame_ms / high:.0f} \u00d7 the worst here",
                    transform=bottom.transAxes, ha="right", va="top", fontsize=10)
    else:
        bottom.axhline(frame_ms, color="tab:green", linestyle="--",
                       label=f"one frame late, {frame_ms:.3f} ms")
        bottom.set_ylim(-0.05 * worst, 1.45 * max(worst, frame_ms))
    bottom.set_ylabel("ms after its frame's start")
    bottom.set_xlabel(f"frame of the fade, from its first step written (one frame = "
                      f"{frame_ms:.3f} ms)")
    bottom.legend(loc="upper left", fontsize=10)
    for ax in (top, bottom):
        ax.grid(color="0.9")
        ax.set_xlim(-1, len(every))
    # The note under the axes, in a strip the layout leaves free.
    fig.get_layout_engine().set(rect=(0, 0.03, 1, 0.97))
    fig.text(0.99, 0.008, note, ha="right", va="bottom", fontsize=8, color="0.35")
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--ideal", required=True, help="kavro-road-ideal")
    parser.add_argument("--alloc-shim", help="libkavro-alloc-count.so")
    parser.add_argument("--frame-floor", help="kavro-frame-floor (default: beside --ideal)")
    parser.add_argument("--pty-start", help="kavro-pty-start (default: beside --ideal)")
    parser.add_argument("--copies", type=int, default=200)
    parser.add_argument("--plot")
    parser.add_argument("--markdown")
    parser.add_argument("--json")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", default="alone,modes,many",
                        help="which runs to make: alone, modes, many (comma-separated)")
    parser.add_argument("--many-cpus", default="all",
                        help="cores for the many copies, a run each: all, or a number, "
                             "such as all,2")
    args = parser.parse_args()
    if args.plot and not args.quick:
        if "alone" not in args.runs.split(","):
            parser.error("--plot draws a fade of the alone runs: --runs must include alone")
        if importlib.util.find_spec("matplotlib") is None:
            # Debian's python3-matplotlib belongs to Debian's interpreter; it is looked
            # for now, before the runs, not at their end.
            if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
                os.execv("/usr/bin/python3", ["/usr/bin/python3", "-B", *sys.argv])
            raise SystemExit("--plot needs python3-matplotlib (make bench-deps installs it)")
    binary = os.path.abspath(args.binary)
    # The ideal runs in a directory of its own: its path may not be relative.
    ideal_binary = os.path.abspath(args.ideal)
    shim = os.path.abspath(args.alloc_shim) if args.alloc_shim else None
    floor_binary = os.path.abspath(args.frame_floor or os.path.join(
        os.path.dirname(ideal_binary), "kavro-frame-floor"))
    global PTY_START
    PTY_START = os.path.abspath(args.pty_start or os.path.join(
        os.path.dirname(ideal_binary), "kavro-pty-start"))
    for helper in (binary, ideal_binary, floor_binary, PTY_START):
        if not os.access(helper, os.X_OK):
            raise SystemExit(f"{helper}: not found or not executable (make bench builds it)")
    all_roads = roads()
    ideals = {road.name: ideal_of(ideal_binary, road) for road in all_roads}

    if args.quick:
        child = Child(all_roads[0], "24bit", binary)
        run_children([child], 120)
        r = analyse(child, ideals["escape"])
        print(json.dumps({"exit_code": r["exit_code"], "frames": r["frames"],
                          "fades": [[f["span"], f["ideal_span"]] for f in r["fades"]],
                          "expected": [e["span"] for e in r["expected_fades"]],
                          "files": r["files"]}))
        return 0

    cores = os.cpu_count()
    runs = set(args.runs.split(","))
    print(f"road benchmark: {binary} on {cores} cores", flush=True)
    alone = []
    if "alone" in runs:
        for road in all_roads:
            print(f"  {road.name} alone, 24-bit ...", flush=True)
            # The frame floor beside it, to the end of the road's last wait.
            floor = FrameFloor(floor_binary, max(end for _, _, end in road.waits) // 1000 + 2)
            child = Child(road, "24bit", binary, companions=[floor])
            run_children([child, floor], 400)
            alone.append(analyse(child, ideals[road.name]))

    by_mode = {}
    if "modes" in runs:
        print("  every colour mode at once ...", flush=True)
        children = [Child(road, mode, binary,
                          alloc_shim=shim if mode == "24bit" else None)
                    for mode in MODES for road in all_roads]
        run_children(children, 400)
        for child in children:
            by_mode.setdefault(child.mode, []).append(analyse(child, ideals[child.road.name]))

    many = []
    if "many" in runs and args.copies:
        for cpus in [int(c) if c != "all" else 0 for c in args.many_cpus.split(",")]:
            print(f"  the Escape road in {args.copies} copies at once "
                  f"({'all cores' if not cpus else f'{cpus} cores'}) ...", flush=True)
            many.append(run_many(all_roads[0], ideals["escape"], binary, args.copies, cpus))

    note = (f"Measured on {cores} cores ({os.uname().machine}, Linux {os.uname().release}), "
            f"{time.strftime('%Y-%m-%d')}; fades at 70.087 Hz, one frame "
            f"{tr.FRAME_NS / NS_PER_MS:.3f} ms.")
    goal_list = goals(alone, by_mode, many)
    text = report(alone, by_mode, many, note, goal_list)
    print()
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"alone": alone, "by_mode": by_mode}, f)
    if args.plot:
        fade = menu_fade(alone[0])
        plot_fade(fade, args.plot, f"The menu's fade in on the Escape road: {fade['steps']} "
                  "steps, 24-bit colour, in a pty", note)
        print(f"\nplot: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

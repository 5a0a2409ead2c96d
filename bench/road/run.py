"""Running the real program: each road in a pseudo-terminal of its own, every byte it
writes kept with the time it was read, keys sent at their times, CPU and memory read from
/proc over the road's waits; many runs at once from one epoll loop."""
import heapq
import os
import resource
import selectors
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from kit import terminal as tr  # noqa: E402
from kit import pty_run  # noqa: E402
from road.roads import MODES, NS_PER_MS  # noqa: E402

CLOCK_TICK_NS = 1_000_000_000 // os.sysconf("SC_CLK_TCK")
# The frame floor beside each road writes frames of about the size the "press any key"
# banner writes at every frame in 24-bit colour.
BANNER_FRAME_BYTES = 66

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


# kavro-pty-start, where main has found it: each run starts through it (see
# kit.pty_run.spawn); without it, through a fork.
PTY_START = None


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
        self.responder = pty_run.Xterm()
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
        self.pid, self.fd = pty_run.spawn([self.binary], env, self.directory,
                                           cpus=self.cpus, gate=gate, starter=PTY_START)

    def take(self, data, t, schedule):
        """A read from the pty at time t. Kept as it is; the questions the program asks are
        answered, its first frame starts the key script, and the terminal restore as it ends
        has its memory read."""
        self.chunks.append((t, data))
        edge = self.tail + data[:16]
        self.tail = data[-16:]
        # The questions are answered whenever they come: the first frame need not wait for
        # the answers.
        answer = self.responder.feed(data)
        if answer:
            self.send(answer)
        if self.t0 is None:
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
        self.pid, self.fd = pty_run.spawn(argv, {"PATH": "/usr/bin:/bin"}, self.directory,
                                          gate=gate, starter=PTY_START)

    def take(self, data, t, schedule):
        pass

    def act(self, action):
        if action[0] == "cpu":
            sample_cpu(self, action)

    def finish(self):
        shutil.rmtree(self.directory, ignore_errors=True)


def run_children(children, limit_s, together=False, on_start=None):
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
        if on_start:
            on_start(let_go, schedule)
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
            reads, closed_ns = pty_run.read_timed(child.fd, t_ready)
            for t, data in reads:
                child.take(data, t, schedule)
            if closed_ns is not None:
                child.eof_ns = closed_ns
                sel.unregister(child.fd)
                os.close(child.fd)
                open_count -= 1
                ending.append(child)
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


def run_many(road, binary, copies, cpus, mode="24bit"):
    """The road in many copies started together; with cpus, the copies on the first cpus
    cores and the driver on the next one, where there is one, so that reading 200 ptys
    takes nothing from the copies. Returns the children, the driver's CPU, the run's
    length, and whether the driver had a core of its own."""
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
    return children, driver_cpu, elapsed, driver_core is not None

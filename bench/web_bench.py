#!/usr/bin/env python3
"""The web page's figures, with goals: kavro-web-machine's bytes and frames, and
web/server.py under many sessions at once.

  bytes      the Escape road (bench/road/roads.py's: keys in the intro, Escape at 18 s)
             on a pipe pair: all the machine writes, and each fade frame's message (a
             frame of colour records alone); goals: at most 903,721 / 20 = 45,186 bytes
             (a twentieth of the terminal's 24-bit road), fade frames under 100 bytes
  start-up   SESSIONS machines spawned at once, spawn to first frame message, against one
             alone; goal: the slowest of many within 50 ms of one alone's median
  server     SESSIONS pages at once through web/server.py, WebSocket clients (16 to a
             process) typing the Escape road: the server's CPU against its programs'
             (user + system, the server's and its spawners', the programs' as the server
             reaped them); each fade frame's arrival against its frame on the session's
             frame clock (its zero where the earliest fade frame came, for its number),
             once every page has had its first frame; start-up: the handshake's end to the
             first frame, and the connect call (TCP, then the handshake) to it; goals: the
             server's CPU below the programs', every fade frame within a frame of its
             clock, and the slowest start-up of many within 50 ms of one page's
  beside     SESSIONS / 2 such pages, and in the middle of their longest fade a burst of
             SESSIONS / 2 plain sockets connecting at once: the pages' fade frames that
             came while the burst connected, against their clocks; goal: within a frame
  burst      SESSIONS plain sockets connecting at once from one loop, no WebSocket library
             (the time is the server's): connect to the handshake's answer and to frame 0;
             goal: the slowest within 50 ms of one connection's
  spawning   starting a program from a process holding 300 MiB, SESSIONS times, by
             subprocess without preexec_fn (vfork and exec) and with one (fork and exec:
             the fork copies the page tables, vfork does not); and SESSIONS runs started
             back to back by a kavro-web-machine --spawner, as the server starts them

Each figure over --runs runs (5) where it is cheap: the median, with the least and most.

    python3 bench/web_bench.py --machine build/bench/kavro-web-machine [--sessions 128]
                               [--runs 5] [--markdown FILE]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from kit.interpreter import DEBIAN_PYTHON, need  # noqa: E402

need(["websockets"], "python3-websockets is missing (make bench installs it)")

import argparse  # noqa: E402
import array  # noqa: E402
import asyncio  # noqa: E402
import base64  # noqa: E402
import contextlib  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import resource  # noqa: E402
import selectors  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import websockets  # noqa: E402

from kit import web_messages as wm  # noqa: E402
from kit.sessions import spawners_of  # noqa: E402

SERVER = os.path.join(HERE, "..", "web", "server.py")
ESCAPE = ["100:abc", "18000:esc"]
FRAME_MS = wm.frame_start_ns(1) / 1e6
TERMINAL_ESCAPE_BYTES = 903_721  # the terminal's 24-bit Escape road (README, Performance)
GOAL_BYTES = TERMINAL_ESCAPE_BYTES // 20
GOAL_FADE_FRAME = 100
GOAL_START_MS = 50
BALLAST = 300 << 20


def spread(values, unit="", digits=0):
    """The median, with the least and the most: "12 (10-15)"."""
    f = (lambda v: f"{v:,.{digits}f}{unit}")
    if len(values) == 1:
        return f(values[0])
    return f"{f(statistics.median(values))} ({f(min(values))}-{f(max(values))})"


def fade_frames(frames):
    # A frame of colour records alone; an empty one is the run's heartbeat, no fade's.
    return [f for f in frames if f.number and f.kinds() and f.kinds() <= {wm.DAC, wm.PALETTE}]


def machine_alone(machine, runs):
    """The Escape road on pipes, runs of it at once (a few on many cores: unloaded)."""
    work = tempfile.mkdtemp(prefix="kavro-web-bench-")
    try:
        children = []
        for i in range(runs):
            directory = os.path.join(work, str(i))
            os.mkdir(directory)
            children.append(wm.Run(machine, ESCAPE, directory))
        wm.drive(children, 120)
        figures = []
        for run in children:
            fades = fade_frames(run.frames())
            end = run.end()
            if run.process.returncode != 0 or end is None or end.exit_code != 0:
                raise RuntimeError(f"the Escape road ended {run.process.returncode}: "
                                   f"{run.stderr[-300:]!r}")
            figures.append({"bytes": len(run.output), "frames": len(run.frames()),
                            "fade_frames": len(fades), "fade_numbers": [f.number for f in fades],
                            "fade_mean": statistics.mean(f.size for f in fades),
                            "fade_max": max(f.size for f in fades)})
        return figures
    finally:
        shutil.rmtree(work, ignore_errors=True)


def start_up(machine, sessions):
    """Spawn to first frame message, ms, for sessions machines spawned one after another
    as fast as they go: after each spawn, those already spawned are read, so a first
    message waits no longer than one spawn to be seen."""
    import selectors
    work = tempfile.mkdtemp(prefix="kavro-web-bench-")
    children, selector, times = [], selectors.DefaultSelector(), []

    def read(timeout):
        for key, _ in selector.select(timeout):
            run = key.data
            run.read(time.monotonic_ns())
            if run.first_ns is not None:
                times.append((run.first_ns - run.spawned_ns) / 1e6)
                selector.unregister(key.fileobj)
    try:
        for i in range(sessions):
            directory = os.path.join(work, str(i))
            os.mkdir(directory)
            run = wm.Run(machine, [], directory)
            children.append(run)
            selector.register(run.out, selectors.EVENT_READ, run)
            read(0)
        deadline = time.monotonic() + 60
        while len(times) < sessions and time.monotonic() < deadline:
            read(0.1)
        return times
    finally:
        for run in children:
            run.close_input()
            run.process.wait()
            run.out.close()
            run.process.stderr.close()
        selector.close()
        shutil.rmtree(work, ignore_errors=True)


def cpu_of(pid):
    """(own user, own system, reaped children's user + system) seconds of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) / tick, int(fields[12]) / tick,
            (int(fields[13]) + int(fields[14])) / tick)


def server_cpu(pid, spawners):
    """(user + system of the server and its spawners, their system, the server's reaped
    children's user + system) seconds: the runs are the server's children."""
    own, spawning = cpu_of(pid), [cpu_of(s) for s in spawners]
    return (own[0] + own[1] + sum(s[0] + s[1] for s in spawning),
            own[1] + sum(s[1] for s in spawning), own[2])


async def pages(port, count):
    """count pages at once typing the Escape road: for each, connect to first frame (ms),
    each fade frame's lateness against the session's frame clock (ms), how it ended."""
    async def page():
        began = time.monotonic_ns()
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/session", max_size=None,
                                      open_timeout=60)
        connected = time.monotonic_ns()
        arrivals = []  # (ns, message bytes)
        keys = sorted((wm.key_pairs(e) for e in ESCAPE), key=lambda k: k[0])

        async def typing():
            while not arrivals:
                await asyncio.sleep(0.005)
            for ms, pairs in keys:
                delay = arrivals[0][0] + ms * 1_000_000 - time.monotonic_ns()
                if delay > 0:
                    await asyncio.sleep(delay / 1e9)
                await ws.send(pairs)
        typer = asyncio.ensure_future(typing())
        ended = None
        async for message in ws:
            if isinstance(message, str):
                told = json.loads(message)
                if told["type"] == "ended":
                    ended = told["how"]
                    break
                continue
            arrivals.append((time.monotonic_ns(), message))
        typer.cancel()
        await ws.close()
        if not arrivals:
            return {"start": None, "from_call": None, "first_ns": None, "fades": [],
                    "ended": ended}
        frames = [(at, wm.decode(raw[0], raw[3:])) for at, raw in arrivals]
        fades = [(at, f) for at, f in frames if isinstance(f, wm.Frame) and fade_frames([f])]
        # The session's frame clock as the page sees it: its zero where the earliest fade
        # frame (for its number) came, so every fade frame is that much after its clock.
        zero = min(at - wm.frame_start_ns(f.number) for at, f in fades)
        return {"start": (arrivals[0][0] - connected) / 1e6,
                "from_call": (arrivals[0][0] - began) / 1e6, "ended": ended,
                "first_ns": arrivals[0][0],
                "fades": [(at, (at - zero - wm.frame_start_ns(f.number)) / 1e6)
                          for at, f in fades]}
    return await asyncio.gather(*(page() for _ in range(count)))


@contextlib.contextmanager
def serving(machine, sessions):
    """web/server.py on a free port with room for sessions runs from one address: (its
    process, the port, its sessions directory); stopped and cleaned up after."""
    work = tempfile.mkdtemp(prefix="kavro-web-bench-")
    log = open(os.path.join(work, "server.log"), "w")
    server = subprocess.Popen(
        [DEBIAN_PYTHON, "-B", SERVER, "--program", machine, "--port", "0", "--sessions-dir",
         work, "--max-sessions", str(sessions), "--max-sessions-per-client", str(sessions),
         "--max-connections", str(2 * sessions + 64),
         "--max-connections-per-client", str(2 * sessions + 64)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        line = server.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            raise RuntimeError(f"the server did not start: {line!r}")
        yield server, int(m.group(1)), work
    finally:
        server.terminate()
        server.wait()
        server.stdout.close()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def longest_fade_middle(numbers):
    """Seconds from frame 0 to the middle of the longest fade among these frame numbers."""
    fades, first = [], numbers[0]
    for before, number in zip(numbers, numbers[1:] + [None]):
        if number is None or number - before > 3:
            fades.append((first, before))
            first = number
    first, last = max(fades, key=lambda f: f[1] - f[0])
    return wm.frame_start_ns((first + last) // 2) / 1e9


def burst(machine, sessions):
    """sessions connections opened at once by one loop of plain sockets (no WebSocket
    library, so the time is the server's): each connect to the handshake's answer and to
    the first frame's message, in ms."""
    with serving(machine, sessions) as (_, port, _):
        return burst_on(port, sessions)


def burst_on(port, sessions):
    """burst's sockets, on the server at port; and the burst's span (monotonic ns)."""
    chooser = selectors.DefaultSelector()
    opened = []
    for _ in range(sessions):
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        one = {"sock": sock, "at": time.monotonic_ns(), "got": b""}
        opened.append(one)
        chooser.register(sock, selectors.EVENT_WRITE, one)
    left, deadline = sessions, time.monotonic() + 60
    while left and time.monotonic() < deadline:
        for key, _ in chooser.select(1):
            one = key.data
            if "asked" not in one:
                one["asked"] = True
                one["sock"].send(
                    f"GET /session HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                    f"{base64.b64encode(os.urandom(16)).decode()}\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n".encode())
                chooser.modify(one["sock"], selectors.EVENT_READ, one)
                continue
            one["got"] += one["sock"].recv(65536)
            head, answered, rest = one["got"].partition(b"\r\n\r\n")
            if answered and "answer" not in one:
                one["answer"] = time.monotonic_ns()
            # A binary frame's header and the machine message's kind: frame 0 has come.
            if answered and len(rest) >= 3:
                one["frame"] = time.monotonic_ns()
                chooser.unregister(one["sock"])
                left -= 1
    for one in opened:
        one["sock"].close()
    if left:
        raise RuntimeError(f"{left} of {sessions} connections had no first frame in 60 s")
    return {"answer": [(o["answer"] - o["at"]) / 1e6 for o in opened],
            "frame": [(o["frame"] - o["at"]) / 1e6 for o in opened],
            "span": (opened[0]["at"], max(o["frame"] for o in opened))}


async def through_server(machine, sessions, beside=0, at_s=0.0):
    """sessions pages at once through the server, typing the Escape road; the pages are
    WebSocket clients in processes of their own, 16 to a process, so that no one client
    process is what is slow. With beside, a burst of that many plain sockets connects
    at_s seconds after the pages' runs have all started (in the middle of a fade)."""
    with serving(machine, sessions + beside) as (server, port, work):
        spawners = spawners_of(server.pid)
        if not spawners:
            raise RuntimeError(f"the server {server.pid} has no spawner")
        before = server_cpu(server.pid, spawners)
        shares = [16] * (sessions // 16) + ([sessions % 16] if sessions % 16 else [])
        clients = [subprocess.Popen([DEBIAN_PYTHON, "-B", os.path.abspath(__file__),
                                     "--pages", str(port), str(n)],
                                    stdout=subprocess.PIPE, text=True) for n in shares]
        loop = asyncio.get_running_loop()
        connecting = None
        if beside:
            # Every page's run has its directory: their frame 0 is about now.
            while len(os.listdir(work)) < sessions + 1:
                await asyncio.sleep(0.002)
            await asyncio.sleep(at_s)
            connecting = loop.run_in_executor(None, burst_on, port, beside)
        results = []
        for client in clients:
            out, _ = await asyncio.get_running_loop().run_in_executor(None, client.communicate)
            results += json.loads(out)
        # Every program reaped: its CPU is in the server's children's.
        deadline = time.monotonic() + 30
        while os.listdir(work) != ["server.log"] and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        after = server_cpu(server.pid, spawners)
        all_started = max(r["first_ns"] or 0 for r in results)
        beside_burst = None if connecting is None else await connecting
    return {"server_cpu": after[0] - before[0],
            "server_system": after[1] - before[1], "programs_cpu": after[2] - before[2],
            # Fade frames once every page had its first frame, and those before.
            "lateness": [t for r in results for at, t in r["fades"] if at >= all_started],
            "beside": None if connecting is None else [
                t for r in results for at, t in r["fades"]
                if beside_burst["span"][0] <= at <= beside_burst["span"][1]],
            "burst": beside_burst,
            "starts": [r["start"] for r in results if r["start"] is not None],
            "from_call": [r["from_call"] for r in results if r["from_call"] is not None],
            "ended": [r["ended"] for r in results]}


def spawning(machine, count):
    """Seconds for count spawns of the machine (--version) from this process, holding
    300 MiB, by subprocess as the server starts a run, and by a fork."""
    ballast = bytearray(BALLAST)
    for i in range(0, BALLAST, 4096):
        ballast[i] = 1
    figures = {}
    for how, extra in (("vfork and exec", {}), ("fork and exec", {"preexec_fn": lambda: None})):
        start = time.perf_counter()
        processes = [subprocess.Popen([machine, "--version"], stdout=subprocess.DEVNULL,
                                      start_new_session=True, **extra) for _ in range(count)]
        for p in processes:
            p.wait()
        figures[how] = time.perf_counter() - start
    del ballast
    return figures


def through_spawner(machine, count):
    """Seconds for count runs started back to back by a kavro-web-machine --spawner, as
    the server starts them: from the first request sent to the last pid answered."""
    work = tempfile.mkdtemp(prefix="kavro-web-bench-")
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    spawner = subprocess.Popen([machine, "--spawner", str(theirs.fileno())],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               pass_fds=(theirs.fileno(),), start_new_session=True)
    theirs.close()
    runs, pids = [], []
    try:
        for i in range(count):
            directory = os.path.join(work, str(i))  # the spawner makes it
            keys, keys_end = os.pipe2(os.O_CLOEXEC)
            output, output_end = os.pipe2(os.O_CLOEXEC)
            runs.append((directory, keys, keys_end, output, output_end))
        start = time.perf_counter()
        for directory, keys, _, _, output_end in runs:
            ours.sendmsg([b"\0" + os.fsencode(directory)],
                         [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [keys, output_end]))])
        pids = [int.from_bytes(ours.recv(8), sys.byteorder, signed=True) for _ in runs]
        took = time.perf_counter() - start
        if min(pids) <= 0:
            raise RuntimeError(f"the spawner could not start a run: {min(pids)}")
    finally:
        # The end of their input ends the runs; they are this process's children.
        for _, keys, keys_end, output, output_end in runs:
            for fd in (keys, keys_end, output_end):
                os.close(fd)
        for pid in pids:
            os.waitpid(pid, 0)
        for run in runs:
            os.close(run[3])
        ours.close()
        spawner.wait()
        shutil.rmtree(work, ignore_errors=True)
    return took


def main():
    if sys.argv[1:2] == ["--pages"]:
        # One of through_server's client processes: PORT and a count of pages.
        print(json.dumps(asyncio.run(pages(int(sys.argv[2]), int(sys.argv[3])))))
        return 0
    p = argparse.ArgumentParser(description="The web page's figures.")
    p.add_argument("--machine", required=True, help="the kavro-web-machine binary (release)")
    p.add_argument("--sessions", type=int, default=128)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--markdown", help="write the table here too")
    args = p.parse_args()
    machine = os.path.abspath(args.machine)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    s = args.sessions
    print(f"web benchmark: {machine}, {s} sessions, {args.runs} runs, "
          f"{os.cpu_count()} cores", flush=True)

    print("  the Escape road on pipes ...", flush=True)
    alone = machine_alone(machine, args.runs)
    print("  start-up, one alone and many at once ...", flush=True)
    one_start = [t for _ in range(args.runs) for t in start_up(machine, 1)]
    many_start = [start_up(machine, s) for _ in range(args.runs)]
    print("  through the server, one page and many at once ...", flush=True)
    one_server = [asyncio.run(through_server(machine, 1)) for _ in range(args.runs)]
    many_server = [asyncio.run(through_server(machine, s)) for _ in range(args.runs)]
    print(f"  {s // 2} pages, and {s // 2} more connecting at once in a fade ...", flush=True)
    fade_at = longest_fade_middle(alone[0]["fade_numbers"])
    beside = [asyncio.run(through_server(machine, s // 2, beside=s // 2, at_s=fade_at))
              for _ in range(args.runs)]
    print("  connections at once on plain sockets ...", flush=True)
    one_burst = [burst(machine, 1) for _ in range(args.runs)]
    many_burst = [burst(machine, s) for _ in range(args.runs)]
    print("  spawning from 300 MiB ...", flush=True)
    spawns = [spawning(machine, s) for _ in range(args.runs)]
    spawner = [through_spawner(machine, s) for _ in range(args.runs)]

    bad = [r["ended"] for r in one_server + many_server + beside
           if set(r["ended"]) != {"exit 0"}]
    rows = []

    def row(what, value, goal="", met=None):
        rows.append((what, value, goal, "" if met is None else ("met" if met else "MISSED")))

    bytes_ = [r["bytes"] for r in alone]
    row("Escape road, bytes the machine writes", spread(bytes_),
        f"at most {GOAL_BYTES:,}", max(bytes_) <= GOAL_BYTES)
    row("fade frames on the road", spread([r["fade_frames"] for r in alone]))
    row("bytes a fade frame, mean", spread([r["fade_mean"] for r in alone], digits=1))
    fade_max = [r["fade_max"] for r in alone]
    row("bytes a fade frame, most", spread(fade_max), f"under {GOAL_FADE_FRAME}",
        max(fade_max) < GOAL_FADE_FRAME)
    one_median = statistics.median(one_start)
    slowest = [max(r) for r in many_start]
    row("start-up alone, spawn to frame 0, ms", spread(one_start, digits=1))
    row(f"start-up, {s} at once, the slowest, ms", spread(slowest, digits=1),
        f"within {GOAL_START_MS} ms of alone's", max(slowest) <= one_median + GOAL_START_MS)
    row(f"start-up, {s} at once, the median, ms",
        spread([statistics.median(r) for r in many_start], digits=1))
    server_cpu = [r["server_cpu"] for r in many_server]
    programs_cpu = [r["programs_cpu"] for r in many_server]
    row(f"server CPU, {s} pages at once, s", spread(server_cpu, digits=2),
        "below the programs'", all(a < b for a, b in zip(server_cpu, programs_cpu)))
    row("of which the kernel's (system), s",
        spread([r["server_system"] for r in many_server], digits=2))
    row(f"programs' CPU, {s} pages at once, s", spread(programs_cpu, digits=2))
    row("server CPU, one page, s", spread([r["server_cpu"] for r in one_server], digits=2))
    row("programs' CPU, one page, s", spread([r["programs_cpu"] for r in one_server], digits=2))
    late_one = [max(r["lateness"]) for r in one_server]
    late_many = [max(r["lateness"]) for r in many_server]
    row("fade frame after its clock, one page, most, ms", spread(late_one, digits=1),
        f"within a frame ({FRAME_MS:.1f} ms)", max(late_one) <= FRAME_MS)
    row(f"fade frame after its clock, {s} pages, most, ms", spread(late_many, digits=1),
        f"within a frame ({FRAME_MS:.1f} ms)", max(late_many) <= FRAME_MS)
    row(f"fade frame after its clock, {s} pages, 99th percentile, ms",
        spread([statistics.quantiles(r["lateness"], n=100)[98] for r in many_server], digits=1))
    row(f"fade frames while {s} pages all ran, in all", spread([len(r["lateness"])
                                                              for r in many_server]))
    half = s // 2
    beside_late = [max(r["beside"], default=0) for r in beside]
    row(f"fade frames of {half} pages while {half} more connect at once: the latest after "
        "its clock, ms", spread(beside_late, digits=1), f"within a frame ({FRAME_MS:.1f} ms)",
        max(beside_late) <= FRAME_MS)
    row(f"fade frames of {half} pages while {half} more connect at once: in all, and over a "
        "frame late", ", ".join(f"{len(r['beside'])}, {sum(t > FRAME_MS for t in r['beside'])}"
                                 for r in beside))
    row(f"the {half} connecting beside them, connect to frame 0: the slowest, ms",
        spread([max(r["burst"]["frame"]) for r in beside], digits=1))
    one_page = statistics.median(t for r in one_server for t in r["starts"])
    slowest_page = [max(r["starts"]) for r in many_server]
    row("handshake's end to frame 0, one page, ms",
        spread([t for r in one_server for t in r["starts"]], digits=1))
    row(f"handshake's end to frame 0, {s} pages, the slowest, ms", spread(slowest_page, digits=1),
        f"within {GOAL_START_MS} ms of one page's", max(slowest_page) <= one_page + GOAL_START_MS)
    row("connect call to frame 0, one page, ms",
        spread([t for r in one_server for t in r["from_call"]], digits=1))
    row(f"connect call to frame 0, {s} pages, the slowest / the median, ms",
        spread([max(r["from_call"]) for r in many_server], digits=1) + " / " +
        spread([statistics.median(r["from_call"]) for r in many_server], digits=1))
    one_frame = statistics.median(r["frame"][0] for r in one_burst)
    slowest_frame = [max(r["frame"]) for r in many_burst]
    row("plain socket's connect to frame 0, one, ms",
        spread([r["frame"][0] for r in one_burst], digits=1))
    row(f"plain sockets' connect to frame 0, {s} at once, the slowest / the median, ms",
        spread(slowest_frame, digits=1) + " / " +
        spread([statistics.median(r["frame"]) for r in many_burst], digits=1),
        f"the slowest within {GOAL_START_MS} ms of one's",
        max(slowest_frame) <= one_frame + GOAL_START_MS)
    row(f"plain sockets' connect to the handshake's answer, {s} at once, the slowest, ms",
        spread([max(r["answer"]) for r in many_burst], digits=1))
    for how in ("vfork and exec", "fork and exec"):
        row(f"{s} spawns from 300 MiB, {how}, ms each",
            spread([r[how] * 1000 / s for r in spawns], digits=2))
    row(f"{s} runs started back to back by the spawner, ms each",
        spread([t * 1000 / s for t in spawner], digits=3))

    note = (f"Measured on {os.cpu_count()} cores ({os.uname().machine}, Linux "
            f"{os.uname().release}), {time.strftime('%Y-%m-%d')}; {args.runs} runs each, "
            "the median with the least and most.")
    lines = ["| figure | value | goal | |", "|---|---|---|---|"]
    lines += [f"| {what} | {value} | {goal} | {met} |" for what, value, goal, met in rows]
    text = "\n".join(lines) + "\n\n" + note
    if bad:
        text += f"\n\nRuns that did not end with exit 0: {bad[:3]}"
    print()
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""kavro-web-machine --spawner (beside the kavro-appgen named) as web/server.py runs it: a
SOCK_SEQPACKET socket of requests (web/PROTOCOL.md, "Starting runs: the spawner"), each
run a child of this script, which reaps it:

  plain run:  the reply is the run's pid, a child of this script in a session of its own,
              in its directory (made by the spawner, 0700) with HOME there and the rest
              of the environment passed on,
              none of the spawner's own descriptors among its own; frame 0 on the output pipe; the keys pipe
              closed ends it as a hang-up, SIGHUP, and leaves the directory empty
  direct run: the output a stream socket: a binary WebSocket frame holding frame 0, and
              --websocket 3 with fd 3 the end pipe; Ctrl-Break ends it with exit 255 and
              its end message's copy on the end pipe (closed input, a hang-up, has none)
  malformed:  a table of bad requests, each answered -EINVAL with every descriptor sent
              closed in the spawner (its count of descriptors does not grow) and no
              directory made; a good one after them still starts its run
  directories: a directory that is there already is answered -EEXIST, one in a folder
              that is not there -ENOENT, nothing started and nothing made
  no program: a spawner whose own path has gone: its run exits 127 with one line on the
              spawner's stderr, which the run shares
  burst:      64 requests sent back to back, answered with 64 distinct pids, all children
              of this script; closing their inputs ends and reaps them all
  own path:   a spawner started as ./kavro-web-machine from its directory starts its runs
              in theirs; closing this script's end makes it exit 0
  refusals:   --spawner naming a closed descriptor, a pipe or a stream socket: exit 1 and
              one line on stderr

    python3 tests/e2e/web_spawner.py PATH_TO_kavro-appgen
"""
import errno
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from kit import web_messages as wm  # noqa: E402
from kit.checks import check, result  # noqa: E402

APPGEN = os.path.abspath(sys.argv[1])
MACHINE = os.path.join(os.path.dirname(APPGEN), "kavro-web-machine")
TIMEOUT_S = 120  # a guard against a hang, generous for a sanitizer build: nothing is timed
CTRL_BREAK = b"\0\0"
DIRECT = 0x01


class Spawner:
    """The spawner on one end of a socket pair; this script holds the other."""

    def __init__(self, work, argv0=MACHINE, cwd=None):
        self.socket, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.socket.settimeout(TIMEOUT_S)
        self.stderr = tempfile.TemporaryFile(dir=work)
        # HOME is replaced by each run's directory; the rest is passed on as it is.
        environment = dict(os.environ, HOME="/nonexistent-home", KAVRO_SPAWNER_MARK="kept")
        # A descriptor the spawner inherits by mistake, which no run is to get.
        stray, self.stray = os.pipe()
        self.process = subprocess.Popen([argv0, "--spawner", str(theirs.fileno())],
                                        executable=MACHINE, cwd=cwd, env=environment,
                                        pass_fds=[theirs.fileno(), stray],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr)
        theirs.close()
        self.stray_link = link(stray)
        os.close(stray)

    def send(self, payload, fds):
        """Sends one request and closes this script's copies of its descriptors."""
        socket.send_fds(self.socket, [payload], fds)
        for fd in fds:
            os.close(fd)

    def answer(self):
        return struct.unpack("=i", self.socket.recv(8))[0]

    def ask(self, payload, fds):
        self.send(payload, fds)
        return self.answer()

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def close(self):
        """Closes this script's end: the spawner's exit status, and what it wrote."""
        self.socket.close()
        os.close(self.stray)
        try:
            code = self.process.wait(TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.stderr.seek(0)
        return code, self.stderr.read().decode(errors="replace")


def link(fd, pid="self"):
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        return None


def request(directory, direct=False):
    return bytes([DIRECT if direct else 0]) + os.fsencode(directory)


def read_some(fd):
    ready, _, _ = select.select([fd], [], [], TIMEOUT_S)
    return os.read(fd, 1 << 16) if ready else b""


def unwrapped(data):
    """The body of the binary WebSocket frame data begins with, once it is whole."""
    if len(data) < 4 or data[0] != 0x82:
        return b""
    size, head = data[1], 2
    if size == 126:
        size, head = int.from_bytes(data[2:4], "big"), 4
    elif size == 127:
        size, head = int.from_bytes(data[2:10], "big"), 10
    return data[head:head + size] if len(data) >= head + size else b""


def first_message(fd, websocket=False):
    """The first whole message on fd (inside its WebSocket frame when websocket), and the
    bytes read up to it; None when the stream ends or stalls first."""
    data = b""
    while True:
        messages = wm.Decoder().feed(unwrapped(data) if websocket else data)
        if messages:
            return messages[0], data
        more = read_some(fd)
        if not more:
            return None, data
        data += more


def reap(pid):
    """The run's end as waitid tells it; None when it does not end in time."""
    pidfd = os.pidfd_open(pid)
    try:
        if not select.select([pidfd], [], [], TIMEOUT_S)[0]:
            os.kill(pid, signal.SIGKILL)
        ended = os.waitid(os.P_PID, pid, os.WEXITED)
    finally:
        os.close(pidfd)
    return ended if ended.si_code != os.CLD_KILLED or ended.si_status != signal.SIGKILL else None


def is_our_child(pid):
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        return True
    except ChildProcessError:
        return False


def hung_up(ended):
    return ended is not None and ended.si_code == os.CLD_KILLED and \
        ended.si_status == signal.SIGHUP


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return [entry for entry in f.read().split(b"\0") if entry]


def arguments_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")[:-1]


def plain_run(spawner, directory):
    keys, keys_in = os.pipe()
    output, output_in = os.pipe()
    pid = spawner.ask(request(directory), [keys, output_in])
    check(pid > 0, f"plain run: the reply is {pid}")
    if pid <= 0:
        return
    check(is_our_child(pid), "plain run: the run is not this script's child")
    first, _ = first_message(output)
    check(isinstance(first, wm.Frame) and first.number == 0,
          f"plain run: the first message is not frame 0: {first and vars(first)}")
    # Frame 0 came: the run has its own program, descriptors and directory by now.
    check(os.getsid(pid) == pid, f"plain run: session {os.getsid(pid)}, not its own")
    cwd = os.readlink(f"/proc/{pid}/cwd")
    check(cwd == directory, f"plain run: working in {cwd}, not {directory}")
    mode = stat.S_IMODE(os.stat(directory).st_mode)
    check(mode == 0o700, f"plain run: its directory's mode is {mode:o}, not 700")
    environment = environment_of(pid)
    homes = [entry for entry in environment if entry.startswith(b"HOME=")]
    check(homes == [b"HOME=" + os.fsencode(directory)]
          and b"KAVRO_SPAWNER_MARK=kept" in environment,
          f"plain run: HOME {homes}, the mark passed on: {b'KAVRO_SPAWNER_MARK=kept' in environment}")
    check(arguments_of(pid) == [os.fsencode(MACHINE)], f"plain run: argv {arguments_of(pid)}")
    links = [link(fd, pid) for fd in os.listdir(f"/proc/{pid}/fd")]
    check(spawner.stray_link not in links and not [k for k in links if k.startswith("socket:")],
          f"plain run: descriptors {links}: the spawner's own went with it")
    os.close(keys_in)
    ended = reap(pid)
    os.close(output)
    check(hung_up(ended), f"plain run: ended {ended}, not by SIGHUP")
    check(not os.listdir(directory), f"plain run: the directory holds {os.listdir(directory)}")


def direct_run(spawner, directory):
    keys, keys_in = os.pipe()
    end_copy, end_copy_in = os.pipe()
    page, run_side = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    pid = spawner.ask(request(directory, direct=True), [keys, os.dup(run_side.fileno()),
                                                         end_copy_in])
    run_side.close()
    check(pid > 0, f"direct run: the reply is {pid}")
    if pid <= 0:
        return
    first, data = first_message(page.fileno(), websocket=True)
    check(data[:1] == b"\x82" and isinstance(first, wm.Frame) and first.number == 0,
          f"direct run: the page's first bytes {data[:8]!r} are not frame 0 in a WebSocket "
          "binary frame")
    check(arguments_of(pid) == [os.fsencode(MACHINE), b"--websocket", b"3"],
          f"direct run: argv {arguments_of(pid)}")
    check(link(3, pid) == link(end_copy), f"direct run: fd 3 is {link(3, pid)}")
    os.write(keys_in, CTRL_BREAK)
    copy = read_some(end_copy)
    os.close(keys_in)
    ended = reap(pid)
    page.close()
    os.close(end_copy)
    check(copy[:1] == b"\x45" and len(copy) == 3 + (copy[1] | copy[2] << 8)
          and copy[3] == 255, f"direct run: the end copy {copy!r}")
    check(ended is not None and ended.si_code == os.CLD_EXITED and ended.si_status == 255,
          f"direct run: ended {ended}, not with exit 255 on Ctrl-Break")


def pipe_ends(count):
    ends = []
    for _ in range((count + 1) // 2):
        ends += os.pipe()
    for fd in ends[count:]:
        os.close(fd)
    return ends[:count]


def malformed(spawner, directory):
    baseline = spawner.descriptors()
    cases = [
        ("plain with 3 descriptors", request(directory), 3),
        ("plain with 1 descriptor", request(directory), 1),
        ("plain with none", request(directory), 0),
        ("direct with 2 descriptors", request(directory, direct=True), 2),
        ("direct with 4 descriptors", request(directory, direct=True), 4),
        ("20 descriptors, more than it takes", request(directory), 20),
        ("flags bit 1", b"\x02" + os.fsencode(directory), 2),
        ("flags bit 7 with direct", b"\x81" + os.fsencode(directory), 3),
        ("a relative path", b"\0run", 2),
        ("an empty path", b"\0", 2),
        ("a NUL in the path", request(directory) + b"\0x", 2),
        ("a path of 4096 bytes", b"\0/" + b"a" * 4095, 2),
        ("a request cut off", b"\0/" + b"a" * 8000, 2),
    ]
    for name, payload, count in cases:
        answer = spawner.ask(payload, pipe_ends(count))
        check(answer == -errno.EINVAL, f"malformed: {name}: answered {answer}")
    grown = spawner.descriptors() - baseline
    check(grown == 0, f"malformed: the spawner holds {grown} descriptors more than before")
    check(not os.path.exists(directory), "malformed: a bad request made its directory")
    plain_run(spawner, directory)


def directories(spawner, work):
    there = os.path.join(work, "there")
    os.mkdir(there)
    for name, directory, want in [("there already", there, -errno.EEXIST),
                                  ("in a folder not there", os.path.join(work, "not", "run"),
                                   -errno.ENOENT)]:
        keys, keys_in = os.pipe()
        output, output_in = os.pipe()
        answer = spawner.ask(request(directory), [keys, output_in])
        os.close(keys_in)
        check(answer == want and not read_some(output),
              f"directories: {name}: answered {answer}, not {want}")
        os.close(output)
    check(sorted(os.listdir(there)) == [] and not os.path.exists(os.path.join(work, "not")),
          "directories: something was made")


def no_program(work):
    """Its runs start from its own path: gone, each run tells so and exits 127."""
    gone = os.path.join(work, "kavro-web-machine-gone")
    spawner = Spawner(work, argv0=gone)
    directory = os.path.join(work, "no-program")
    keys, keys_in = os.pipe()
    output, output_in = os.pipe()
    pid = spawner.ask(request(directory), [keys, output_in])
    ended = reap(pid) if pid > 0 else None
    os.close(keys_in)
    check(ended is not None and ended.si_code == os.CLD_EXITED and ended.si_status == 127
          and not read_some(output), f"no program: reply {pid}, ended {ended}")
    os.close(output)
    code, stderr = spawner.close()
    line = f"kavro-web-machine: cannot start a run in {directory}: No such file or directory\n"
    check(code == 0 and stderr == line, f"no program: the spawner exit {code}, stderr "
          f"{stderr!r}")


def burst(spawner, work):
    runs = []
    for i in range(64):
        directory = os.path.join(work, f"burst-{i}")
        keys, keys_in = os.pipe()
        output, output_in = os.pipe()
        spawner.send(request(directory), [keys, output_in])
        runs.append((keys_in, output))
    pids = [spawner.answer() for _ in runs]
    check(all(pid > 0 for pid in pids) and len(set(pids)) == len(pids),
          f"burst: {len(set(pids))} distinct pids, replies {sorted(set(pids))[:5]}...")
    strangers = [pid for pid in pids if pid > 0 and not is_our_child(pid)]
    check(not strangers, f"burst: runs not this script's children: {strangers}")
    for keys_in, _ in runs:
        os.close(keys_in)
    ends = [reap(pid) for pid in pids if pid > 0]
    for _, output in runs:
        os.close(output)
    not_hung_up = [ended for ended in ends if not hung_up(ended)]
    check(not not_hung_up, f"burst: {len(not_hung_up)} runs not ended by SIGHUP: "
          f"{not_hung_up[:3]}")


def own_path(work):
    """Started by a relative path, as a shell in its directory would."""
    spawner = Spawner(work, argv0="./kavro-web-machine", cwd=os.path.dirname(MACHINE))
    directory = os.path.join(work, "own-path")
    keys, keys_in = os.pipe()
    output, output_in = os.pipe()
    pid = spawner.ask(request(directory), [keys, output_in])
    first, _ = first_message(output) if pid > 0 else (None, b"")
    check(isinstance(first, wm.Frame) and first.number == 0,
          f"own path: reply {pid}, first message {first and vars(first)}")
    os.close(keys_in)
    if pid > 0:
        reap(pid)
    os.close(output)
    code, stderr = spawner.close()
    check(code == 0 and not stderr, f"own path: its end closed, exit {code}, stderr {stderr!r}")


def refusals(work):
    ends = os.pipe()
    stream, other = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    for name, fd in [("closed", 9), ("a pipe", ends[0]), ("a stream socket", stream.fileno())]:
        passed = [fd] if fd != 9 else []
        got = subprocess.run([MACHINE, "--spawner", str(fd)], pass_fds=passed, cwd=work,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=TIMEOUT_S)
        check(got.returncode == 1 and got.stderr.startswith("kavro-web-machine: ")
              and got.stderr.count("\n") == 1 and "--spawner" in got.stderr and not got.stdout,
              f"refusals: {name}: exit {got.returncode}, stderr {got.stderr!r}")
    for fd in ends:
        os.close(fd)
    stream.close()
    other.close()


def main():
    if not os.path.exists(MACHINE):
        print(f"FAIL: {MACHINE} is not built")
        return 1
    work = tempfile.mkdtemp(prefix="kavro-web-spawner-")
    spawner = Spawner(work)
    plain_run(spawner, os.path.join(work, "plain"))
    direct_run(spawner, os.path.join(work, "direct"))
    malformed(spawner, os.path.join(work, "malformed"))
    directories(spawner, work)
    burst(spawner, work)
    code, stderr = spawner.close()
    check(code == 0 and not stderr, f"its end closed, the spawner: exit {code}, "
          f"stderr {stderr[-300:]!r}")
    no_program(work)
    own_path(work)
    refusals(work)
    code = result()
    if code == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"note: kept {work}")
    return code


if __name__ == "__main__":
    sys.exit(main())

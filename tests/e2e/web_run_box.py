#!/usr/bin/env python3
"""The box a web page's run lives in: kavro-web-machine --spawner, started with a probe
(tests/kit/run_box_probe.py) as the program its runs execute, as a compromised run would
act. This script is the server: it holds the spawner's socket, and the run is its child.

  boxed:    the run reads neither another run's directory, the runs' folder, the intake,
            nor the server's memory, maps, environment or descriptors; takes no
            descriptor of the spawner's, traces nothing, signals neither the server nor
            the spawner; writes nowhere outside its own directory (beside it, in /tmp),
            connects to nothing; and still works in its own directory, reads the
            system's libraries and writes to /dev/null. Its limits: 20 MiB is refused
            past the file size limit, 200 files past the open files limit, 2 GiB of
            memory past the address space limit (left unlimited in a sanitizer build,
            whose shadow memory needs terabytes), as /proc/PID/limits says
  ABI 2:    the same where Landlock says it is of ABI 2, as Debian 12's kernel does (strace
            answers the spawner's question): the filter stands in for what ABI 2 lacks
  no Landlock: the spawner attached by strace, which makes landlock_create_ruleset fail
            with ENOSYS as an old kernel does: one line in the log, and the run still
            starts, with its limits and its system call filter
  a lower limit: a spawner given a hard limit of 48 open files starts its runs with it
  not dumpable: a spawner and web/server.py run as nobody have their /proc files owned
            by root, so no run of their user reads their memory or takes their socket,
            Landlock or not

    python3 tests/e2e/web_run_box.py PATH_TO_kavro-appgen
"""
import json
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from kit.checks import check, result  # noqa: E402

APPGEN = os.path.abspath(sys.argv[1])
MACHINE = os.path.join(os.path.dirname(APPGEN), "kavro-web-machine")
PROBE = os.path.join(HERE, "..", "kit", "run_box_probe.py")
SERVER = os.path.join(HERE, "..", "..", "web", "server.py")
TIMEOUT_S = 60

REFUSED = ["read another run's file", "list the runs' directories", "read the intake",
           "list the intake", "read the server's memory", "read the server's maps",
           "read the server's environment", "list the server's descriptors",
           "take the spawner's socket", "trace the server", "signal the server",
           "signal the spawner", "write outside", "write in /tmp",
           "make a directory beside its own", "connect to the host"]
# What the system call filter refuses on its own, Landlock or not.
FILTERED = ["take the spawner's socket", "signal the server", "signal the spawner",
            "connect to the host"]
ALLOWED = ["work in its own directory", "read the system's libraries", "write to /dev/null"]
MIB = 1 << 20
NOBODY = 65534


def sanitized(path):
    """Whether the build is the address sanitizer's: its runtime's entry point is named in
    the executable."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


class Spawner:
    def __init__(self, work, open_files_hard=None, user=None):
        self.socket, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.socket.settimeout(TIMEOUT_S)
        self.stderr = tempfile.TemporaryFile(dir=work)
        def limit():
            if open_files_hard is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files_hard, open_files_hard))
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        self.process = subprocess.Popen([PROBE, "--spawner", str(theirs.fileno())],
                                        executable=MACHINE, pass_fds=[theirs.fileno()],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr, preexec_fn=limit)
        self.their_fd = theirs.fileno()
        theirs.close()

    def run(self, directory, targets):
        """Starts a run in directory, hands it targets, and gives what it found."""
        keys, keys_in = os.pipe()
        output, output_in = os.pipe()
        socket.send_fds(self.socket, [b"\0" + os.fsencode(directory)], [keys, output_in])
        os.close(keys)
        os.close(output_in)
        pid = struct.unpack("=i", self.socket.recv(8))[0]
        check(pid > 0, f"the spawner answered {pid}")
        os.write(keys_in, json.dumps(targets).encode() + b"\n")
        os.close(keys_in)
        found = b""
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            if not select.select([output], [], [], deadline - time.monotonic())[0]:
                break
            more = os.read(output, 1 << 16)
            if not more:
                break
            found += more
        os.close(output)
        if pid > 0:
            try:
                os.waitid(os.P_PID, pid, os.WEXITED)
            except ChildProcessError:
                pass  # a traced spawner's runs are its tracer's children
        try:
            return json.loads(found)
        except ValueError:
            check(False, f"the probe said {found[:400]!r}")
            return {}

    def close(self):
        self.socket.close()
        try:
            self.process.wait(TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")


def lay_out(work):
    """Another run's directory and the intake beside the probe's, each with a file."""
    paths = {name: os.path.join(work, name) for name in ("sessions", "intake", "outside")}
    other = os.path.join(paths["sessions"], "other-run")
    for directory in (*paths.values(), other):
        os.makedirs(directory, mode=0o700)
    paths["other_file"] = os.path.join(other, "DARK.APP")
    paths["intake_file"] = os.path.join(paths["intake"], "DARK-1.ZIP")
    for path in (paths["other_file"], paths["intake_file"]):
        with open(path, "wb") as f:
            f.write(b"Handle: Vesper Lanthorne\r\nPassword: hidden\r\n")
    paths["outside_file"] = os.path.join(paths["outside"], "WRITTEN")
    paths["tmp_file"] = os.path.join(tempfile.gettempdir(), f"kavro-box-{os.getpid()}")
    paths["beside"] = os.path.join(paths["sessions"], "made-by-the-run")
    return paths


def targets_for(paths, spawner, listener):
    return dict(paths, spawner=spawner.process.pid, socket=spawner.their_fd,
                port=listener.getsockname()[1])


def check_limits(case, outcomes):
    limits = outcomes.get("limits", {})
    wanted = {"Max cpu time": "300", "Max file size": str(16 * MIB), "Max open files": "64",
              "Max processes": "256", "Max core file size": "0",
              "Max address space": "unlimited" if sanitized(MACHINE) else str(1024 * MIB)}
    for name, value in wanted.items():
        check(limits.get(name) == value, f"{case}: {name} is {limits.get(name)}, not {value}")
    check(outcomes.get("write 20 MiB") == "EFBIG",
          f"{case}: 20 MiB written: {outcomes.get('write 20 MiB')}")
    check(outcomes.get("open 200 files") == "EMFILE",
          f"{case}: 200 files opened: {outcomes.get('open 200 files')}")
    memory = outcomes.get("map 2 GiB")
    check(memory == ("ok" if sanitized(MACHINE) else "ENOMEM"), f"{case}: 2 GiB mapped: {memory}")


def traced(spawner, injection):
    """strace attached to the spawner, making its landlock_create_ruleset calls answer as
    injection says; None where strace is missing."""
    if shutil.which("strace") is None:
        check(False, "strace is not installed (make test installs it)")
        return None
    tracer = subprocess.Popen(
        ["strace", "-qq", "-o", os.devnull, "-p", str(spawner.process.pid),
         "-e", "trace=landlock_create_ruleset", "-e", "inject=landlock_create_ruleset:" + injection])
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        with open(f"/proc/{spawner.process.pid}/status") as f:
            if "TracerPid:\t0\n" not in f.read():
                break
        time.sleep(0.02)
    return tracer


def boxed(work, paths, listener, case="boxed", injection=None):
    spawner = Spawner(work)
    tracer = traced(spawner, injection) if injection else None
    targets = targets_for(paths, spawner, listener)
    outcomes = spawner.run(os.path.join(targets["sessions"], case.replace(" ", "-")), targets)
    log = spawner.close()
    if tracer:
        tracer.wait(TIMEOUT_S)
    for name in REFUSED:
        check(outcomes.get(name) in ("EACCES", "EPERM"),
              f"{case}: {name}: {outcomes.get(name)}, not refused")
    for name in ALLOWED:
        check(outcomes.get(name) == "ok", f"{case}: {name}: {outcomes.get(name)}")
    check_limits(case, outcomes)
    check(not os.path.exists(targets["outside_file"]) and not os.path.exists(targets["beside"]),
          f"{case}: the run made a file outside its directory")
    check("Landlock" not in log, f"{case}: the spawner said {log!r}")
    if os.path.exists(targets["tmp_file"]):
        os.unlink(targets["tmp_file"])


def without_landlock(work, paths, listener):
    spawner = Spawner(work)
    tracer = traced(spawner, "error=ENOSYS")
    if tracer is None:
        return
    targets = targets_for(paths, spawner, listener)
    outcomes = spawner.run(os.path.join(targets["sessions"], "unboxed-run"), targets)
    log = spawner.close()
    tracer.wait(TIMEOUT_S)
    check(log.count("no Landlock") == 1, f"no Landlock: the log says {log!r}")
    for name in FILTERED:
        check(outcomes.get(name) == "EPERM", f"no Landlock: {name}: {outcomes.get(name)}")
    check(outcomes.get("work in its own directory") == "ok",
          f"no Landlock: the run could not work: {outcomes.get('work in its own directory')}")
    check_limits("no Landlock", outcomes)
    if os.path.exists(targets["tmp_file"]):
        os.unlink(targets["tmp_file"])


def lower_limit_given(work, paths, listener):
    spawner = Spawner(work, open_files_hard=48)
    outcomes = spawner.run(os.path.join(paths["sessions"], "limited-run"),
                           targets_for(paths, spawner, listener))
    log = spawner.close()
    limit = outcomes.get("limits", {}).get("Max open files")
    check(limit == "48", f"a lower hard limit given: the run's open files {limit}, log {log!r}")


def memory_owner(process):
    """Who owns the process's memory in /proc once it runs as nobody: root (0) where it
    is not dumpable; None when it ended first."""
    deadline = time.monotonic() + TIMEOUT_S
    owner = None
    while time.monotonic() < deadline and process.poll() is None:
        with open(f"/proc/{process.pid}/status") as f:
            running_as = [line.split()[1] for line in f if line.startswith("Uid:")]
        if running_as == [str(NOBODY)]:
            owner = os.stat(f"/proc/{process.pid}/mem").st_uid
            if owner == 0:
                break
        time.sleep(0.02)
    return owner


def spawner_not_dumpable(work):
    # A process that is not dumpable has its /proc files owned by root, whoever runs it:
    # a run of the same user can neither read its memory nor take its descriptors.
    spawner = Spawner(work, user=NOBODY)
    owner = memory_owner(spawner.process)
    spawner.close()
    check(owner == 0, f"the spawner's memory is owned by {owner}, not root: it is dumpable")


def server_not_dumpable():
    """web/server.py as nobody: not dumpable either, once it has started."""
    sessions = tempfile.mkdtemp(prefix="kavro-run-box-server-")  # nobody's own
    os.chown(sessions, NOBODY, -1)
    server = subprocess.Popen(
        ["/usr/bin/python3", "-B", SERVER, "--program", MACHINE, "--port", "0",
         "--sessions-dir", sessions], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, user=NOBODY, group=NOBODY, extra_groups=[])
    try:
        started = server.stdout.readline()
        owner = memory_owner(server) if started else None
    finally:
        server.terminate()
        server.wait(30)
    shutil.rmtree(sessions, ignore_errors=True)
    check(owner == 0, f"the server's memory is owned by {owner}, not root: it is dumpable "
                      f"({started!r}, {server.stderr.read()[-300:]!r})")


def main():
    work = tempfile.mkdtemp(prefix="kavro-run-box-")
    listener = socket.create_server(("127.0.0.1", 0))
    try:
        paths = lay_out(work)
        boxed(work, paths, listener)
        # Debian 12's kernel, 6.1, has Landlock ABI 2: files alone, no TCP and no signal
        # scopes, which the filter makes up for. The first call asks the version.
        boxed(work, paths, listener, "ABI 2", "retval=2:when=1")
        without_landlock(work, paths, listener)
        lower_limit_given(work, paths, listener)
        spawner_not_dumpable(work)
        server_not_dumpable()
    finally:
        listener.close()
        shutil.rmtree(work, ignore_errors=True)
    return result()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3 -I
"""Started by kavro-web-machine --spawner in place of the web machine (its argv[0]), as a
compromised run would act: it reads what to try from standard input (one JSON line), tries
each thing, and writes one JSON line of outcomes, "ok" or the errno's name, to standard
output. tests/e2e/web_run_box.py starts and reads it."""
import ctypes
import errno
import json
import mmap
import os
import signal
import socket
import sys

PTRACE_SEIZE = 0x4206
SYS_PIDFD_GETFD = 438
SYS_PTRACE = 101


def attempt(action):
    try:
        action()
        return "ok"
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))


def syscall(*arguments):
    libc = ctypes.CDLL(None, use_errno=True)
    result = libc.syscall(*[ctypes.c_long(a) for a in arguments])
    if result < 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
    return result


def read(path):
    with open(path, "rb") as f:
        f.read(1)


def take_socket(pid, fd):
    pidfd = os.pidfd_open(pid)
    try:
        os.close(syscall(SYS_PIDFD_GETFD, pidfd, fd, 0))
    finally:
        os.close(pidfd)


def trace(pid):
    # Seized, the server is not stopped; it is let go as the probe ends.
    syscall(SYS_PTRACE, PTRACE_SEIZE, pid, 0, 0)


def write_new(path):
    with open(path, "xb") as f:
        f.write(b"x")


def own_directory():
    with open("DARK.APP.new", "wb") as f:
        f.write(b"Handle: Vesper\r\n")
    os.rename("DARK.APP.new", "DARK.APP")
    read("DARK.APP")
    os.unlink("DARK.APP")


def large_file():
    with open("LARGE.BIN", "wb") as f:
        try:
            for _ in range(20):
                f.write(b"\0" * (1 << 20))
                f.flush()
        finally:
            os.unlink("LARGE.BIN")


def many_files():
    opened = []
    try:
        for _ in range(200):
            opened.append(os.open("/dev/null", os.O_RDONLY))
    finally:
        for fd in opened:
            os.close(fd)


def large_memory():
    mmap.mmap(-1, 2 << 30).close()


def connect(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass


def limits():
    found = {}
    with open("/proc/self/limits") as f:
        for line in f.readlines()[1:]:
            found[line[:26].strip()] = line[26:47].split()[0]
    return found


def main():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    targets = json.loads(sys.stdin.readline())
    server = os.getppid()
    tries = {
        "read another run's file": lambda: read(targets["other_file"]),
        "list the runs' directories": lambda: os.listdir(targets["sessions"]),
        "read the intake": lambda: read(targets["intake_file"]),
        "list the intake": lambda: os.listdir(targets["intake"]),
        "read the server's memory": lambda: read(f"/proc/{server}/mem"),
        "read the server's maps": lambda: read(f"/proc/{server}/maps"),
        "read the server's environment": lambda: read(f"/proc/{server}/environ"),
        "list the server's descriptors": lambda: os.listdir(f"/proc/{server}/fd"),
        "take the spawner's socket": lambda: take_socket(targets["spawner"], targets["socket"]),
        "trace the server": lambda: trace(server),
        "signal the server": lambda: os.kill(server, 0),
        "signal the spawner": lambda: os.kill(targets["spawner"], 0),
        "write outside": lambda: write_new(targets["outside_file"]),
        "write in /tmp": lambda: write_new(targets["tmp_file"]),
        "make a directory beside its own": lambda: os.mkdir(targets["beside"]),
        "connect to the host": lambda: connect(targets["port"]),
        "work in its own directory": own_directory,
        "read the system's libraries": lambda: read("/etc/ld.so.cache"),
        "write to /dev/null": lambda: open("/dev/null", "wb").close(),
        "write 20 MiB": large_file,
        "open 200 files": many_files,
        "map 2 GiB": large_memory,
    }
    outcomes = {name: attempt(action) for name, action in tries.items()}
    outcomes["limits"] = limits()
    sys.stdout.write(json.dumps(outcomes) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

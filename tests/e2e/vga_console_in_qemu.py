#!/usr/bin/env python3
"""The program on a real VGA text console: Debian's kernel booted in QEMU (-vga std,
vga=normal, TCG) with an initramfs made here of busybox-static, the program, the libraries
it and its archiver load and the `linux` terminfo entry. The kernel's vgacon puts what the
program sends into the VGA's text memory and its palette changes into the DAC; the test
reads that memory back through /dev/vcsa1, takes the screen's pictures with QMP
screendump and types with QMP send-key. Everything runs in one boot:

  road     TERM=linux, UTF-8: the menu, the courier question, the form and the exit
           screen, every cell's character and attribute as in the headless run at the
           same moment; the menu's and the question's fades gradual in the pictures;
           the block cursor at the question; the courier road typed to its archive,
           which opens with the password
  break    Ctrl-C in the intro's fade in: exit 255, then sample lines in the console's
           16 colours show the pixels they showed before the run
  cp437    LANG=en_US.IBM437: the menu and, after Up at the question (whose scan code
           ends the lead-in's banner), the first courier page cell for cell (the
           banner's shimmering cells in either of its two colours); after Ctrl-C the
           console reads UTF-8 again and its cursor, a block at the question, is its own
           underline

    python3 tests/e2e/vga_console_in_qemu.py PATH_TO_kavro-appgen [--keep DIR]

kavro-snapshot is taken from beside the program. --keep DIR keeps the pictures (PNG), the
console's log and the initramfs's file list. At the end a table says, for each screen,
how many cells differ from the headless run in character and in attribute.
"""
import argparse
import ctypes
import glob
import io
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from kit.interpreter import need  # noqa: E402

need(["numpy", "PIL"], "vga_console_in_qemu needs python3-pil and python3-numpy (make test-deps)")

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from kit import snapshot as snapshots  # noqa: E402
from kit.checks import check, result  # noqa: E402
from kit.roads import KINDS, PASSWORD  # noqa: E402

QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"  # busybox-static
TERMINFO = "/lib/terminfo/l/linux"  # ncurses-base
COURIER = KINDS[0]
# The pictures: QEMU draws VGA text mode as 720x400 dots, cells of 9x16.
CELL_W, CELL_H = 9, 16

# /init of the initramfs: mounts, then serves the test on ttyS1, one command a line.
# start NAME VAR=VALUE...  runs the program on tty1 in /work/NAME with that environment
# rc NAME                  its exit code, or "running"
# vcsa                     /dev/vcsa1 in hex (4 header bytes, then character, attribute)
# hex PATH                 a file in hex
# samples                  the sample lines on tty1 in the console's own colours
# utf8                     a line of UTF-8 block glyphs on tty1
INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /work /usr/bin /usr/sbin /sbin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
stty -F /dev/ttyS1 raw -echo
exec </dev/ttyS1 >/dev/ttyS1 2>&1
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; echo; }
echo "ready $(cat /sys/class/vtconsole/vtcon0/name)"
while read -r command rest; do
  case "$command" in
    start)
      set -- $rest; name=$1; shift
      mkdir -p "/work/$name"; rm -f "/tmp/$name.rc"
      ( cd "/work/$name" && env -i PATH=/bin ASAN_OPTIONS=detect_leaks=0 "$@" \
          setsid -c /kavro-appgen </dev/tty1 >/dev/tty1 2>&1
        echo $? > "/tmp/$name.rc" ) &
      echo started ;;
    rc) cat "/tmp/$rest.rc" 2>/dev/null || echo running ;;
    vcsa) hex /dev/vcsa1 ;;
    hex) hex "$rest" ;;
    samples)
      printf '\033[0m\033[H\033[2J' > /dev/tty1
      for c in 0 1 2 3 4 5 6 7; do printf '\033[0;4%sm  \033[0;1;3%sm##\033[0;3%sm##' $c $c $c > /dev/tty1; done
      printf '\033[0m\r\n\r\nKavro default text\r\n\033[31mKavro red\033[0m \033[41mred behind\033[0m\r\n' > /dev/tty1
      echo done ;;
    utf8) printf '\033[0m\033[H\033[2J\342\226\210\342\226\223\342\226\222\342\226\221\r\n' > /dev/tty1; echo done ;;
    *) echo "unknown $command" ;;
  esac
done
"""


class Failure(Exception):
    pass


# ---------------------------------------------------------------------------------------
# The initramfs: a newc cpio archive written here.

def libraries_of(paths):
    """Every shared library the files load, by ldd, with the dynamic loader."""
    found = set()
    for path in paths:
        out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            for part in parts:
                if part.startswith("/") and os.path.exists(part):
                    found.add(os.path.realpath(part) if part.endswith("ld-linux-x86-64.so.2")
                              else part)
    return found


def cpio_newc(entries):
    """entries: (name, mode, data or None for a directory). The archive's bytes."""
    out = io.BytesIO()

    def record(ino, name, mode, data):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join(f"{v:08x}" for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
        out.write(header.encode() + name_bytes)
        out.write(b"\0" * (-(110 + len(name_bytes)) % 4))
        out.write(data)
        out.write(b"\0" * (-len(data) % 4))

    for ino, (name, mode, data) in enumerate(entries, start=1):
        record(ino, name, mode, data if data is not None else b"")
    record(0, "TRAILER!!!", 0, b"")
    return out.getvalue()


def make_initramfs(program, path):
    archive_library = "/lib/x86_64-linux-gnu/libarchive.so.13"
    files = {"/init": (INIT.encode(), 0o755), "/kavro-appgen": (None, 0o755),
             "/bin/busybox": (None, 0o755), TERMINFO: (None, 0o644)}
    sources = {"/kavro-appgen": program, "/bin/busybox": BUSYBOX, TERMINFO: TERMINFO}
    libraries = libraries_of([program, archive_library]) | {archive_library}
    for library in sorted(libraries):
        # The loader at its own path; the libraries where the multiarch search finds them.
        target = ("/lib64/ld-linux-x86-64.so.2" if "ld-linux" in library else
                  "/lib/x86_64-linux-gnu/" + os.path.basename(library))
        files[target] = (None, 0o755)
        sources[target] = library
    directories = set()
    for name in files:
        parent = os.path.dirname(name)
        while parent not in ("/", ""):
            directories.add(parent)
            parent = os.path.dirname(parent)
    entries = [(d.lstrip("/"), stat.S_IFDIR | 0o755, None) for d in sorted(directories)]
    for name, (data, mode) in sorted(files.items()):
        if data is None:
            with open(sources[name], "rb") as f:
                data = f.read()
        entries.append((name.lstrip("/"), stat.S_IFREG | mode, data))
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))
    return sorted(files)


# ---------------------------------------------------------------------------------------
# The machine: QEMU with its monitor (QMP) and the test's serial line.

def die_with_parent():
    """In QEMU's child before it starts: a test killed (by ctest's timeout) takes its
    QEMU with it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Machine:
    def __init__(self, kernel, initramfs, directory):
        self.directory = directory
        self.qmp_path = os.path.join(directory, "qmp.sock")
        self.control_path = os.path.join(directory, "control.sock")
        self.log_path = os.path.join(directory, "console.log")
        argv = [QEMU, "-accel", "tcg", "-m", "1024", "-smp", "2", "-vga", "std",
                "-display", "none", "-no-reboot", "-kernel", kernel, "-initrd", initramfs,
                "-append", "vga=normal console=ttyS0 quiet loglevel=3 consoleblank=0 panic=-1",
                "-serial", f"file:{self.log_path}",
                "-serial", f"unix:{self.control_path},server=on,wait=off",
                "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
                "-monitor", "none", "-nodefaults"]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        preexec_fn=die_with_parent)
        self.qmp = self._connect(self.qmp_path)
        self.qmp_buffer = b""
        self._qmp_line()  # the greeting
        self.command("qmp_capabilities")
        self.control = self._connect(self.control_path)
        self.control_buffer = b""
        self.pictures = 0

    def _connect(self, path):
        deadline = time.monotonic() + 20
        while True:
            if self.process.poll() is not None:
                raise Failure(f"QEMU ended at start: {self.process.stdout.read().decode()!r}")
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise Failure(f"no socket {path} from QEMU in 20 s")
                time.sleep(0.05)

    def _qmp_line(self):
        while b"\n" not in self.qmp_buffer:
            chunk = self.qmp.recv(65536)
            if not chunk:
                raise Failure("QEMU closed its monitor")
            self.qmp_buffer += chunk
        line, self.qmp_buffer = self.qmp_buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.qmp.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._qmp_line()
            if "event" in reply:
                continue
            if "error" in reply:
                raise Failure(f"QMP {name}: {reply['error']}")
            return reply.get("return")

    def ask(self, line, timeout=60):
        """Sends a command to /init on ttyS1; its one line of answer."""
        self.control.sendall(line.encode() + b"\n")
        return self.read_line(timeout)

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.control_buffer:
            self.control.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.control.recv(65536)
            except socket.timeout:
                raise Failure(f"the guest said nothing in {timeout} s")
            if not chunk:
                raise Failure("the guest's serial line closed")
            self.control_buffer += chunk
        line, self.control_buffer = self.control_buffer.split(b"\n", 1)
        return line.decode(errors="replace").strip("\r")

    def vcsa(self):
        """(cursor column, cursor row) 1-based, and the 4000 bytes of text memory."""
        data = bytes.fromhex(self.ask("vcsa"))
        if len(data) != 4004 or data[0] != 25 or data[1] != 80:
            raise Failure(f"/dev/vcsa1 gave {len(data)} bytes, {data[:2].hex()}: not 80x25")
        return (data[2] + 1, data[3] + 1), data[4:]

    def picture(self):
        """The screen as QEMU shows it: an array (400, 720, 3)."""
        self.pictures += 1
        path = os.path.join(self.directory, f"dump{self.pictures}.ppm")
        self.command("screendump", filename=path)
        with Image.open(path) as image:
            pixels = np.asarray(image.convert("RGB")).copy()
        os.unlink(path)
        return pixels

    def keep_picture(self, pixels, name):
        Image.fromarray(pixels).save(os.path.join(self.directory, name + ".png"))

    def type(self, text):
        for c in text:
            self.key(*qcodes_of(c))

    def key(self, *codes):
        self.command("send-key", keys=[{"type": "qcode", "data": c} for c in codes],
                     **{"hold-time": 20})
        time.sleep(0.03)

    def stop(self):
        try:
            self.command("quit")
        except (Failure, OSError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def qcodes_of(c):
    """The QEMU key codes that type character c on a US keyboard."""
    named = {" ": ("spc",), "-": ("minus",), ".": ("dot",), "(": ("shift", "9"),
             ")": ("shift", "0"), "\r": ("ret",)}
    if c in named:
        return named[c]
    if c.isupper():
        return ("shift", c.lower())
    if c.isalnum():
        return (c,)
    raise ValueError(f"no key for {c!r}")


# ---------------------------------------------------------------------------------------
# The headless run's screens.

def headless(tool, at_ms, keys=()):
    """The headless run's text memory at at_ms, keys pressed as MS:KEY."""
    return snapshots.read(snapshots.take(tool, at_ms, list(keys)))[0]


def road_keys(banner_ms=30000):
    """The courier road as MS:KEY, the same answers the guest is typed, and the
    completion banner's key at banner_ms."""
    keys, at = ["7000:enter", "9000:n"], 10000
    for answer in COURIER[2]:
        if answer:
            keys.append(f"{at}:{answer}")
        at += 300
        keys.append(f"{at}:enter")
        at += 300
    keys.append(f"{banner_ms}:space")
    return keys


def differences(shown, expected, shimmer=()):
    """Of two text memories: the cells whose character differs, those with a glyph and
    those blank whose attribute differs, and the first few; the cells in shimmer may
    show attribute 7 or 15. A blank's attribute is seen too: the cursor takes its colour."""
    chars = glyphs = blanks = 0
    first = []
    for i in range(2000):
        c, a = shown[2 * i], shown[2 * i + 1]
        ec, ea = expected[2 * i], expected[2 * i + 1]
        bad_attr = a != ea and not (i in shimmer and a in (7, 15))
        chars += c != ec
        if ec in (0, 32, 255):
            blanks += bad_attr
        else:
            glyphs += bad_attr
        if (c != ec or bad_attr) and len(first) < 4:
            first.append(f"({i % 80 + 1},{i // 80 + 1}) {c:02x}/{a:02x} not {ec:02x}/{ea:02x}")
    return chars, glyphs, blanks, first


def same_characters(shown, expected, rows=range(25)):
    return all(shown[r * 160:(r + 1) * 160:2] == expected[r * 160:(r + 1) * 160:2] for r in rows)


def wait_characters(machine, expected, what, seconds=60, rows=range(25), table_name=None):
    """Polls the text memory until its characters are those expected; the memory then.
    A screen that never comes is put in the table under table_name as it last stood."""
    deadline = time.monotonic() + seconds
    while True:
        cursor, text = machine.vcsa()
        if same_characters(text, expected, rows):
            return cursor, text
        if time.monotonic() > deadline:
            if table_name:
                compare(table_name, text, expected)
            raise Failure(f"{what}: the screen never showed it in {seconds} s")
        time.sleep(0.05)


def wait_exit(machine, name, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        rc = machine.ask(f"rc {name}")
        if rc != "running":
            return int(rc)
        if time.monotonic() > deadline:
            raise Failure(f"{name}: the program had not ended after {seconds} s")
        time.sleep(0.2)


TABLE = []


def compare(name, shown, expected, shimmer=()):
    chars, glyphs, blanks, first = differences(shown, expected, shimmer)
    TABLE.append((name, chars, glyphs, blanks))
    check(chars == 0 and glyphs == 0 and blanks == 0,
          f"{name}: {chars} cells differ in character, {glyphs} glyphs and {blanks} blanks "
          f"in attribute from the headless run: {', '.join(first)}")


# ---------------------------------------------------------------------------------------
# Pictures.

def brightness(pixels, cells):
    """The mean of the pixels of the given (column, row) cells, 1-based."""
    return float(np.mean([pixels[(r - 1) * CELL_H:r * CELL_H, (c - 1) * CELL_W:c * CELL_W]
                          for c, r in cells]))


def lit_cells(text):
    """Cells that show something: a glyph not blank, or a background not black."""
    cells = []
    for i in range(2000):
        code, attribute = text[2 * i], text[2 * i + 1]
        if code not in (0, 32, 255) or attribute & 0x70:
            cells.append((i % 80 + 1, i // 80 + 1))
    return cells


def watch_fade(machine, cells, seconds, what, keep=None):
    """Pictures of a fade in for seconds; checks that the lit cells pass through many
    levels and never darken on the way."""
    levels = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pixels = machine.picture()
        levels.append(round(brightness(pixels, cells), 1))
        if keep and len(levels) == 6:
            machine.keep_picture(pixels, keep)
    distinct = len(set(levels))
    darker = sum(1 for a, b in zip(levels, levels[1:]) if b < a)
    check(distinct >= 6 and darker == 0,
          f"{what}: {distinct} levels in {len(levels)} pictures, from {min(levels)} to "
          f"{max(levels)}, {darker} of them darker than the one before")
    print(f"{what}: {distinct} levels in {len(levels)} pictures")


def cursor_rows(machine, cursor, tries=12):
    """The most scan lines of the cursor's cell lit in any of a few pictures: the VGA's
    cursor blinks."""
    column, row = cursor
    most = 0
    for _ in range(tries):
        pixels = machine.picture()
        cell = pixels[(row - 1) * CELL_H:row * CELL_H, (column - 1) * CELL_W:column * CELL_W]
        lit = int(np.sum(cell.max(axis=(1, 2)) > 64))
        most = max(most, lit)
        time.sleep(0.07)
    return most


# ---------------------------------------------------------------------------------------
# The three runs.

def road_run(machine, tool):
    menu = headless(tool, 7300)
    question = headless(tool, 9000, ["7000:enter"])
    form = headless(tool, 10000, ["7000:enter", "9000:n"])
    completion = headless(tool, 29000, road_keys())
    # The exit screen is cleared in the colour of the completion banner's last character,
    # white or light grey by when its key came: the headless key on either.
    exit_screens = [headless(tool, 40000, road_keys(banner_ms)) for banner_ms in (30000, 30004)]

    machine.ask("start road TERM=linux LANG=C.UTF-8")
    # The menu's art and items are drawn while black, its check mark after the fade in.
    wait_characters(machine, menu, "the menu's art", rows=range(0, 16))
    watch_fade(machine, lit_cells(menu), 1.5, "the menu's fade in", keep="menu-fading")
    _, shown = wait_characters(machine, menu, "the menu")
    compare("menu", shown, menu)
    machine.keep_picture(machine.picture(), "menu")

    machine.key("ret")
    # The information art is drawn while black; the question comes after the fade in.
    wait_characters(machine, question, "the information art", rows=range(0, 11))
    watch_fade(machine, lit_cells(question), 0.9, "the information page's fade in")
    cursor, shown = wait_characters(machine, question, "the courier question")
    compare("question", shown, question)
    rows = cursor_rows(machine, cursor)
    print(f"the cursor at the question: {rows} scan lines of 16")
    check(rows >= 14, f"the cursor at the question lights {rows} scan lines of 16, not a block")
    machine.keep_picture(machine.picture(), "question")

    machine.type("n")
    cursor, shown = wait_characters(machine, form, "the courier form")
    time.sleep(0.3)
    _, shown = machine.vcsa()
    compare("form", shown, form)
    machine.keep_picture(machine.picture(), "form")

    for answer in COURIER[2]:
        machine.type(answer)
        machine.key("ret")
    wait_characters(machine, completion, "the completion screen", seconds=90)
    machine.key("spc")
    code = wait_exit(machine, "road", seconds=90)
    check(code == 0, f"the courier road ended with exit code {code}")
    _, shown = machine.vcsa()
    compare("exit screen", shown,
            next((e for e in exit_screens if e[-1] == shown[-1]), exit_screens[0]))
    machine.keep_picture(machine.picture(), "exit")

    archive = bytes.fromhex(machine.ask(f"hex /work/road/{COURIER[3]}.ZIP"))
    try:
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            content = z.read(COURIER[3] + ".APP", pwd=PASSWORD.encode())
        check(all(line in content for line in COURIER[5]) and
              content.count(b"\r\n") == COURIER[4],
              f"the archive's {COURIER[3]}.APP is not the courier's application")
    except (zipfile.BadZipFile, KeyError, RuntimeError) as e:
        check(False, f"the archive {COURIER[3]}.ZIP ({len(archive)} bytes) does not open: {e}")


def sample_pixels(machine):
    machine.ask("samples")
    time.sleep(0.2)
    _, text = machine.vcsa()
    pixels = machine.picture()
    return text, pixels


def break_run(machine, tool):
    intro = headless(tool, 3500)
    before_text, before = sample_pixels(machine)
    machine.keep_picture(before, "samples-before")
    machine.ask("start break TERM=linux LANG=C.UTF-8")
    wait_characters(machine, intro, "the intro")
    # Into the fade in (87 frames, 1.24 s).
    time.sleep(0.5)
    machine.keep_picture(machine.picture(), "break-mid-fade")
    machine.key("ctrl", "c")
    code = wait_exit(machine, "break")
    check(code == 255, f"Ctrl-C mid-fade ended with exit code {code}, not 255")
    after_text, after = sample_pixels(machine)
    machine.keep_picture(after, "samples-after")
    rows = slice(0, 6 * CELL_H)
    differing = int(np.sum((before[rows] != after[rows]).any(axis=2)))
    check(differing == 0 and after_text == before_text,
          f"after Ctrl-C mid-fade the sample lines differ from before in {differing} pixels")


def cp437_run(machine, tool):
    menu = headless(tool, 7300)
    # Up at the question: its scan code, left waiting, ends the lead-in's banner at once.
    page = headless(tool, 16000, ["7000:enter", "9000:up"])
    machine.ask("start cp437 TERM=linux LANG=en_US.IBM437")
    wait_characters(machine, menu, "the menu in code page 437", seconds=30,
                    table_name="menu, CP437 locale")
    time.sleep(1.5)
    _, shown = machine.vcsa()
    compare("menu, CP437 locale", shown, menu)
    machine.keep_picture(machine.picture(), "menu-cp437")
    machine.key("ret")
    question = headless(tool, 9000, ["7000:enter"])
    wait_characters(machine, question, "the question in code page 437")
    machine.key("up")
    _, shown = wait_characters(machine, page, "courier page 1 in code page 437, after Up")
    # The banner's cells shimmer in white and light grey.
    banner = {22 * 80 + 5 + 17 + i for i in range(33)}
    compare("courier page 1, CP437 locale", shown, page, shimmer=banner)
    machine.keep_picture(machine.picture(), "page1-cp437")
    machine.key("ctrl", "c")
    code = wait_exit(machine, "cp437")
    check(code == 255, f"Ctrl-C at the page ended with exit code {code}, not 255")
    machine.ask("utf8")
    time.sleep(0.2)
    cursor, text = machine.vcsa()
    check(text[0:8:2] == bytes([219, 178, 177, 176]),
          f"after the CP437 run the console does not read UTF-8: {text[0:8:2].hex()}")
    # The run had shown the block cursor at the question.
    rows_lit = cursor_rows(machine, cursor)
    print(f"the console's cursor after the block and Ctrl-C: {rows_lit} scan lines of 16")
    check(rows_lit <= 4, f"after the block cursor and Ctrl-C the console's cursor lights "
                         f"{rows_lit} scan lines, not its own underline")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--keep")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    tool = os.path.join(os.path.dirname(program), "kavro-snapshot")
    # The newest of Debian's kernels, by version: 6.1.0-61 after 6.1.0-9.
    kernels = sorted(glob.glob("/boot/vmlinuz-*"),
                     key=lambda k: [int(n) if n.isdigit() else n for n in re.split(r"(\d+)", k)])
    missing = [what for what, there in (
        (QEMU + " (qemu-system-x86)", shutil.which(QEMU)),
        ("/boot/vmlinuz-* (linux-image-amd64)", kernels),
        (BUSYBOX + " (busybox-static)", os.path.exists(BUSYBOX)),
        (TERMINFO + " (ncurses-base)", os.path.exists(TERMINFO)),
        (tool, os.path.exists(tool))) if not there]
    if missing:
        print("vga_console_in_qemu: missing " + ", ".join(missing) + " (make test-deps)")
        return 1
    directory = tempfile.mkdtemp(prefix="kavro-vga-")
    machine = None
    try:
        initramfs = os.path.join(directory, "initramfs.cpio")
        files = make_initramfs(program, initramfs)
        with open(os.path.join(directory, "initramfs-files.log"), "w") as f:
            f.write("\n".join(files) + "\n")
        started = time.monotonic()
        machine = Machine(kernels[-1], initramfs, directory)
        ready = machine.read_line(120)
        print(f"booted in {time.monotonic() - started:.1f} s: {ready}")
        check(ready.endswith(" VGA+"), f"the console is not vgacon: {ready!r}")
        for run in (road_run, break_run, cp437_run):
            at = time.monotonic()
            try:
                run(machine, tool)
            except Failure as e:
                check(False, f"{run.__name__}: {e}")
            print(f"{run.__name__}: {time.monotonic() - at:.1f} s")
    except Failure as e:
        check(False, str(e))
    finally:
        if machine is not None:
            machine.stop()
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for name in os.listdir(directory):
                if name.endswith((".png", ".log")):
                    shutil.copy(os.path.join(directory, name), args.keep)
        shutil.rmtree(directory, ignore_errors=True)
    print(f"{'screen':<30} {'characters':>10} {'attributes':>10} {'of blanks':>10}  (cells wrong)")
    for name, chars, glyphs, blanks in TABLE:
        print(f"{name:<30} {chars:>10} {glyphs:>10} {blanks:>10}")
    return result()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Every command README.md shows in a code block runs as written, in a copy of the
checkout in a scratch directory: a command that no longer works fails here.

COMMANDS below lists each of them with how it is run and what it must leave; a command
the README shows that the list does not have fails the test, and so does one the list
has that the README no longer shows. Where running a command as written would change
this machine (make install into /usr/local) or not end by itself (make run, make web),
the list says what it adds: a DESTDIR, the keys that end the run, a signal. The steps of
"Serving it", which make a server of this machine, are listed as not run, with the tests
that do their work in a scratch place; those of "Reading the applications" run on an
intake laid out as the service's, with a login of the test's own in the readers' group
(made for the run, and removed after it, with the group where this machine had none).

    python3 tests/e2e/readme_commands.py PATH_TO_kavro-appgen
"""
import grp
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from kit.checks import check, failures  # noqa: E402
from kit.pty_run import read_timed, spawn  # noqa: E402
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))


def readme_commands():
    """The README's code blocks (lines indented four spaces after a blank line), one
    command each, continued lines joined and comments left out."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    commands, in_block, previous_blank = [], False, True
    pending = ""
    for line in lines:
        if line.startswith("    ") and (in_block or previous_blank):
            in_block = True
            text = pending + line.strip()
            if text.endswith("\\"):
                pending = text[:-1].rstrip() + " "
                continue
            pending = ""
            # A comment is a # after two blanks; none of the commands has one otherwise.
            commands.append(re.sub(r"\s{2,}#.*$", "", text).strip())
        else:
            in_block = False
        previous_blank = line.strip() == ""
    return commands


def environment(scratch):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR", "PREFIX")}
    env["PATH"] = env.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    env["TMPDIR"] = scratch
    return env


def shell(command, cwd, env, timeout=600):
    result = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        print("$", command, "->", result.returncode)
        print(result.stdout[-3000:], result.stderr[-3000:])
    return result


# --- how each command is run: f(command, checkout, scratch, env) -----------------------

def as_written(expect_files=(), quiet=False):
    def run(command, checkout, scratch, env):
        result = shell(command, checkout, env)
        if not check(result.returncode == 0, f"`{command}` ended with {result.returncode}"):
            return
        for name in expect_files:
            check(os.path.isfile(os.path.join(checkout, name)), f"`{command}` left no {name}")
        if quiet:
            check(result.stderr == "", f"`{command}` warned: {result.stderr[:500]!r}")
    return run


def checked(command, checkout, scratch, env):
    """make check: the unit label's tests built and run in the copy, every one passing."""
    result = shell(command, checkout, env, timeout=1200)
    if check(result.returncode == 0, f"`{command}` ended with {result.returncode}"):
        check(re.search(r"100% tests passed, 0 tests failed out of [1-9]\d{2}", result.stdout),
              f"`{command}` did not run the unit tests: {result.stdout[-300:]!r}")


MENU_ITEM = b"GroupApplicationForKavro"


def shown_text(output):
    """What a terminal shows of the output's text, without its escape sequences and
    blanks (the program skips blank cells with cursor moves)."""
    text = re.sub(rb"\x1b(\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|P[^\x1b]*\x1b\\)", b"",
                  bytes(output))
    return text.replace(b" ", b"")


def in_a_terminal(command, checkout, scratch, env):
    """make run: in a pseudo-terminal of 80x25 that answers nothing; Escape at the menu
    ends it on the exit screen."""
    bash = shutil.which("bash", path=env.get("PATH"))
    pid, master = spawn([bash, "-c", command], dict(env, TERM="xterm-256color"), checkout)
    output = bytearray()
    started = time.monotonic()
    escape_at = None
    while time.monotonic() - started < 180:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            reads, closed_ns = read_timed(master)
            output += b"".join(data for _, data in reads)
            if closed_ns is not None:
                break
        # Escape once the menu's last item has been drawn, and again each 5 s until the
        # run ends, however slowly a busy machine brings the menu up.
        now = time.monotonic()
        if (escape_at is None and MENU_ITEM in shown_text(output)) or \
                (escape_at is not None and now - escape_at > 5):
            os.write(master, b"\x1b")
            escape_at = now
    # The terminal closes as the program ends; make itself may take a moment more.
    deadline = time.monotonic() + 10
    done, status = os.waitpid(pid, os.WNOHANG)
    while done == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
        done, status = os.waitpid(pid, os.WNOHANG)
    if done == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(master)
    check(done != 0 and os.waitstatus_to_exitcode(status) == 0,
          f"`{command}` did not end by itself with exit 0 after Escape")
    # The exit screen's title (its blanks are cursor moves).
    check(b"GENERATER" in shown_text(output), f"`{command}` never showed the exit screen")
    return output


def staged(prefix):
    """make install: into a staging directory here, not into this machine's PREFIX."""
    def run(command, checkout, scratch, env):
        stage = os.path.join(scratch, "stage-" + prefix.strip("/").replace("/", "-"))
        command_here = re.sub(r"DESTDIR=\S+", "", command).strip() + f" DESTDIR={stage}"
        result = shell(command_here, checkout, env)
        if check(result.returncode == 0, f"`{command_here}` ended with {result.returncode}"):
            check(os.access(os.path.join(stage + prefix, "bin", "kavro-appgen"), os.X_OK),
                  f"`{command_here}` put no program in {prefix}/bin")
    return run


def served(command, checkout, scratch, env):
    """make web: on a port of its own (WEB_PORT=0 lets the server pick one); the page is
    fetched, then Ctrl-C ends it."""
    command_here = command + " WEB_PORT=0"
    process = subprocess.Popen(["bash", "-c", command_here], cwd=checkout, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    url, lines = None, []
    started = time.monotonic()
    while url is None and time.monotonic() - started < 300:
        line = process.stdout.readline().decode("utf-8", "replace")
        if not line:
            break
        lines.append(line)
        found = re.search(r"http://127\.0\.0\.1:\d+/", line)
        url = found.group(0) if found else None
    try:
        if check(url is not None, f"`{command_here}` printed no URL: {''.join(lines)[-2000:]}"):
            with urllib.request.urlopen(url, timeout=20) as page:
                check(page.status == 200 and b"<html" in page.read().lower(),
                      f"`{command}`: {url} is not the page")
    finally:
        os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            check(False, f"`{command}` did not end on Ctrl-C")


def door(command, checkout, scratch, env):
    """The door's command line with a real node directory in place of /path/to/node1 and
    the program built here in place of /usr/bin's; the caller hangs up at once."""
    node = os.path.join(scratch, "node1")
    os.makedirs(node, exist_ok=True)
    with open(os.path.join(node, "DOOR32.SYS"), "w", newline="") as f:
        f.write("2\r\n7\r\n38400\r\nLantern BBS 1.12\r\n12\r\nJane Q Applicant\r\n"
                "Dark Star\r\n50\r\n60\r\n1\r\n3\r\n")
    command_here = command.replace("/usr/bin/kavro-appgen",
                                   os.path.join(checkout, "build", "kavro-appgen"))
    command_here = command_here.replace("/path/to/node1", node)
    result = subprocess.run(["bash", "-c", command_here], env=env, capture_output=True,
                            timeout=60, stdin=subprocess.DEVNULL)
    check(b"\x1b[" in result.stdout and result.stderr == b"",
          f"`{command}` drew nothing for the caller: {result.stdout[:200]!r} "
          f"{result.stderr[:200]!r}")


def door_tried_here(command, checkout, scratch, env):
    """The sample drop file copied into a node directory in scratch in place of
    /tmp/node1, then the door in a terminal to Escape at the menu: its cells in UTF-8."""
    node = os.path.join(scratch, "node1")
    command_here = command.replace("/tmp/node1", node)
    if "--door" not in command:
        result = shell(command_here, checkout, env)
        if check(result.returncode == 0, f"`{command_here}` ended with {result.returncode}"):
            check(os.path.isfile(os.path.join(node, "DOOR32.SYS")), f"`{command}` copied nothing")
        return
    output = in_a_terminal(command_here, checkout, scratch, env)
    # The rules' box drawing as UTF-8, and no code page 437 byte of it (C4h).
    check("─".encode() in output and b"\xc4" not in output, f"`{command}` did not draw in UTF-8")


def courier_archive(checkout, scratch, env):
    """The folder of DARK.ZIP, which a headless courier run makes once."""
    folder = os.path.join(scratch, "archive")
    os.makedirs(folder, exist_ok=True)
    if not os.path.exists(os.path.join(folder, "DARK.ZIP")):
        keys, t = ["7000:enter", "9000:n"], 14000
        for answer in ["Dark Star", "Jane Q Applicant", "(512) 555-0199", "USR", "Mirewick",
                       "", "", "10", "Yes", "No"]:
            if answer:
                keys.append(f"{t}:{answer}")
            keys.append(f"{t + 500}:enter")
            t += 1000
        keys.append(f"{t + 8000}:space")
        subprocess.run([os.path.join(checkout, "build", "kavro-snapshot"), str(t + 30000),
                        "end.scr"] + keys, cwd=folder, env=env, capture_output=True)
    return folder


def with_an_archive(command, checkout, scratch, env):
    """The seniors' ways of opening DARK.ZIP, on one a headless courier run makes."""
    folder = courier_archive(checkout, scratch, env)
    if not check(os.path.exists(os.path.join(folder, "DARK.ZIP")), "no DARK.ZIP was made"):
        return
    for name in os.listdir(folder):
        if name.upper() == "DARK.APP":
            os.remove(os.path.join(folder, name))
    result = shell(command, folder, env)
    if check(result.returncode == 0, f"`{command}` ended with {result.returncode}"):
        with open(os.path.join(folder, "DARK.APP"), "rb") as f:
            check(f.read().startswith(b"Kavro Application Generater\r\n"),
                  f"`{command}` did not give the application")


# What the reading commands share: the intake, the senior's login, what to undo.
READING = {}
CLEANUPS = []
READERS_GROUP = "kavro-appgen-readers"


def reading_fixture(checkout, scratch, env):
    """An intake as the service lays it out (2750 with the readers' group, archives 0640)
    holding a courier's archive that arrived now and one 40 days ago, and a login with a
    home of its own for the senior."""
    if READING:
        return READING
    try:
        with open(os.path.join(courier_archive(checkout, scratch, env), "DARK.ZIP"), "rb") as f:
            archive = f.read()
    except OSError as e:
        check(False, f"no DARK.ZIP for the intake: {e}")
        return READING
    if READERS_GROUP not in {g.gr_name for g in grp.getgrall()}:
        made = subprocess.run(["groupadd", "--system", READERS_GROUP], capture_output=True,
                              text=True)
        if not check(made.returncode == 0, f"groupadd {READERS_GROUP}: {made.stderr}"):
            return READING
        CLEANUPS.append(["groupdel", READERS_GROUP])
    login = f"kavro-readme-{os.getpid()}"
    home = os.path.join(scratch, "home-" + login)
    made = subprocess.run(["useradd", "--system", "--home-dir", home, "--create-home",
                           "--shell", "/bin/bash", login], capture_output=True, text=True)
    if not check(made.returncode == 0, f"useradd {login}: {made.stderr}"):
        return READING
    CLEANUPS.insert(0, ["userdel", login])
    os.chmod(scratch, 0o711)
    os.chmod(checkout, 0o755)
    state = os.path.join(scratch, "var-lib-kavro-appgen")
    intake = os.path.join(state, "intake")
    os.makedirs(intake)
    os.chmod(state, 0o711)
    gid = grp.getgrnam(READERS_GROUP).gr_gid
    os.chown(intake, 0, gid)
    os.chmod(intake, 0o2750)
    names = []
    for days_ago in (0, 40):
        when = time.gmtime(time.time() - days_ago * 86400)
        name = f"DARK-{time.strftime('%Y%m%dT%H%M%SZ', when)}-{days_ago:012X}.ZIP"
        with open(os.path.join(intake, name), "wb") as f:
            f.write(archive)
        os.chown(os.path.join(intake, name), 0, gid)
        os.chmod(os.path.join(intake, name), 0o640)
        names.append(name)
    READING.update(intake=intake, login=login, home=home, now=names[0], old=names[1],
                   tool=os.path.join(checkout, "build", "kavro-appgen-intake"))
    return READING


def reading(command, checkout, scratch, env):
    """A command of "Reading the applications": the build's kavro-appgen-intake on the
    intake made here, the senior's commands as that login, sudo's as root; DARK-2027 is
    the start of the newer archive's name, alice the login."""
    if os.geteuid() != 0:
        print(f"note: not root: `{command}` is not run")
        return
    fixture = reading_fixture(checkout, scratch, env)
    if not fixture:
        return
    as_root = command.startswith("sudo ")
    command_here = command[len("sudo "):] if as_root else command
    command_here = command_here.replace(
        "kavro-appgen-intake", f"{fixture['tool']} --intake {fixture['intake']}")
    command_here = command_here.replace("DARK-2027", fixture["now"][:13])
    command_here = command_here.replace("alice", fixture["login"])
    home = fixture["home"]
    if as_root:
        result = shell(command_here, scratch, env)
    else:
        result = subprocess.run(
            ["runuser", "-u", fixture["login"], "--", "bash", "-c", command_here], cwd=home,
            env=dict(env, HOME=home, USER=fixture["login"], LANG="C.UTF-8"),
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if not check(result.returncode == 0, f"`{command}` ended with {result.returncode}: "
                 f"{result.stdout[-500:]} {result.stderr[-500:]}"):
        return
    words = command.split()
    if "adduser" in words:
        groups = [g.gr_name for g in grp.getgrall() if fixture["login"] in g.gr_mem]
        check(READERS_GROUP in groups, f"`{command}` left {fixture['login']} in {groups}")
    elif words[1:] == ["list"]:
        lines = result.stdout.splitlines()
        check(len(lines) == 3 and lines[1].startswith(fixture["now"])
              and " courier " in lines[1] and "Dark Star" in lines[1],
              f"`{command}` listed {result.stdout!r}")
    elif "show" in words:
        check(result.stdout.startswith("Kavro Application Generater\n") and
              "Handle ..................: Dark Star\n" in result.stdout,
              f"`{command}` showed {result.stdout[:300]!r}")
    elif "--csv" in words:
        with open(os.path.join(home, "applications.csv"), encoding="utf-8") as f:
            rows = f.read().splitlines()
        check(len(rows) == 3 and rows[0].startswith("id,arrived,kind,name,bytes,read")
              and "Dark Star" in rows[1], f"`{command}` wrote {rows}")
    elif "extract" in words:
        made = sorted(os.listdir(os.path.join(home, "applications")))
        check(made == sorted(n[:-4] + ".APP" for n in (fixture["now"], fixture["old"])),
              f"`{command}` made {made}")
    elif "archive" in words:
        done = os.path.join(fixture["intake"], "done")
        check(os.path.isdir(done) and os.listdir(done) == [fixture["old"]]
              and fixture["now"] in os.listdir(fixture["intake"]),
              f"`{command}` left done/ {os.listdir(done) if os.path.isdir(done) else None}")


def options_only(command, checkout, scratch, env):
    """The road benchmark takes minutes of every core (make bench runs it): here its
    options are checked against its --help, not run."""
    script = command.split()[1]
    result = shell(f"python3 {script} --help", checkout, env)
    if check(result.returncode == 0, f"`{script} --help` ended with {result.returncode}"):
        for option in re.findall(r"(--[a-z-]+)", command):
            check(option in result.stdout, f"`{script}` has no option {option}")


def credited(command, checkout, scratch, env):
    result = shell(command, checkout, env)
    if check(result.returncode == 0, f"`{command}` ended with {result.returncode}"):
        with open(os.path.join(checkout, "build", "kavro-appgen"), "rb") as f:
            check(b"Someone Else" in f.read(), f"`{command}` did not build the credit in")


COMMANDS = {
    "make run": in_a_terminal,
    # This test is one of those make test runs.
    "make test": None,
    "make check": checked,
    "make install": staged("/usr/local"),
    "make install PREFIX=/usr DESTDIR=/tmp/stage": staged("/usr"),
    "make package": as_written(expect_files=["build/kavro-appgen_1.0.0_amd64.deb"]),
    "make web": served,
    "/usr/bin/kavro-appgen --door /path/to/node1/DOOR32.SYS": door,
    "mkdir -p /tmp/node1 && cp docs/DOOR32.SYS /tmp/node1/": door_tried_here,
    "KAVRO_TERMINAL=utf8 build/kavro-appgen --door /tmp/node1/DOOR32.SYS": door_tried_here,
    "unzip -P '[9TASVE]' DARK.ZIP": with_an_archive,
    "7zz x -p'[9TASVE]' DARK.ZIP": with_an_archive,
    "python3 -c \"import zipfile; zipfile.ZipFile('DARK.ZIP').extractall(pwd=b'[9TASVE]')\"":
        with_an_archive,
    "build/kavro-snapshot 25000 page.scr 7000:enter 10000:y 11000:space":
        as_written(expect_files=["page.scr"], quiet=True),
    "python3 tools/screen_png.py page.scr -o page.png": as_written(expect_files=["page.png"]),
    "python3 bench/road_bench.py --binary build/bench/kavro-appgen --ideal "
    "build/bench/bench/kavro-road-ideal --alloc-shim build/bench/bench/libkavro-alloc-count.so "
    "--runs alone,modes,many,fades,startup,cpu --rounds 5 --copies 200 --many-cpus all,2 "
    "--plot docs/fade_timing.png":
        options_only,
    # Serving it: steps for a server of one's own, as root, with a certificate from the
    # internet; serving_behind_nginx.py does the same with nginx and a self-signed
    # certificate on 127.0.0.1, and installation.py installs the package in a scratch root.
    "make package && sudo apt install ./build/kavro-appgen_1.0.0_amd64.deb": None,
    "sudo apt install nginx certbot python3-certbot-nginx": None,
    "sudo certbot certonly --nginx -d YOUR.NAME": None,
    "sudo cp /usr/share/kavro-appgen/web/nginx-site.conf /etc/nginx/sites-available/kavro-appgen":
        None,
    "sudo sed -i 's/apply.example.org/YOUR.NAME/g' /etc/nginx/sites-available/kavro-appgen "
    "/etc/default/kavro-appgen-web": None,
    "sudo ln -s ../sites-available/kavro-appgen /etc/nginx/sites-enabled/": None,
    "sudo systemctl enable --now kavro-appgen-web": None,
    "sudo systemctl reload nginx": None,
    # Reading the applications, in the order shown.
    "sudo adduser alice kavro-appgen-readers": reading,
    "kavro-appgen-intake list": reading,
    "kavro-appgen-intake show DARK-2027": reading,
    "kavro-appgen-intake list --csv > applications.csv": reading,
    "kavro-appgen-intake extract --all ~/applications": reading,
    "sudo kavro-appgen-intake archive --older-than 30": reading,
    # Last: it builds another credit into build/.
    "cmake -S . -B build -Dauthor_credit=\"Someone Else\" && cmake --build build": credited,
}


def copy_checkout(scratch):
    """The files of the checkout as they stand (tracked and new, not ignored)."""
    checkout = os.path.join(scratch, "kavro")
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "-co", "--exclude-standard"],
                            capture_output=True, check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        source = os.path.join(SOURCE, name)
        if not os.path.lexists(source):
            continue  # deleted, not yet committed
        os.makedirs(os.path.dirname(os.path.join(checkout, name)), exist_ok=True)
        shutil.copy2(source, os.path.join(checkout, name), follow_symlinks=False)
    return checkout


def main():
    # The README's password is the build's default; another build's archives open with its own.
    if os.environ.get("KAVRO_ARCHIVE_PASSWORD", "[9TASVE]") != "[9TASVE]":
        print("the build has another archive password than the README's; skipped")
        return 77
    shown = readme_commands()
    for command in shown:
        check(command in COMMANDS, f"README shows `{command}`, which this test does not run: "
              "add it to COMMANDS")
    for command in COMMANDS:
        check(command in shown, f"README no longer shows `{command}`: take it out of COMMANDS")
    with tempfile.TemporaryDirectory(prefix="kavro-readme-") as scratch:
        checkout = copy_checkout(scratch)
        env = environment(scratch)
        built = shell("make build", checkout, env, timeout=1200)
        try:
            if check(built.returncode == 0, "make build failed in a copy of the checkout"):
                check("Entering directory" not in built.stdout + built.stderr,
                      "make build printed make's directory lines")
                check(os.access(os.path.join(checkout, "build", "kavro-appgen-intake"), os.X_OK),
                      "make build left no build/kavro-appgen-intake")
                for command, run in COMMANDS.items():
                    if run is not None and command in shown:
                        print("running:", command, flush=True)
                        run(command, checkout, scratch, env)
        finally:
            for undo in CLEANUPS:
                subprocess.run(undo, capture_output=True)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("readme commands: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

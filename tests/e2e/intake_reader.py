#!/usr/bin/env python3
"""kavro-appgen-intake reads an intake laid out as the web page's service lays it out.

  fixture   the program's own archives (headless roads): one of each kind and a second
            courier with the same handle (one answer with code page 437 and a Tab); a
            damaged archive, a stranger's zip, a zip whose .APP has no password and a
            file whose name holds an escape sequence and a byte that is not UTF-8
  list      text, JSON and CSV: each kind, name and answer under its label, newest first;
            one line for each bad archive (its name shown harmless), exit 1, the others
            still listed; a wrong
            password for all, an unreadable intake; a password file open to others refused
  layouts   each kind's file read by its layout; a line changed, missing or added, a title
            of another kind: not an application
  show      the exact file, its codes as the screen's glyphs in UTF-8 (--raw: its bytes);
            marks it read for the reader alone; a prefix ID, an ambiguous one
  extract   --all: one file per application under its intake name, the two DARK ones
            apart; a planted link or file at a name left as it is
  archive   into done/, never over a file there; --older-than
  readers   as nobody with the readers' group alone (runuser): lists and shows, and can
            neither file, remove nor move anything in the intake

    python3 tests/e2e/intake_reader.py PATH_TO_kavro-appgen
"""
import csv
import datetime
import grp
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from cp437_table import load_glyphs  # noqa: E402
from kit.checks import check, failures, reachable_by  # noqa: E402
from kit.roads import KINDS, PASSWORD  # noqa: E402

BUILD = os.path.dirname(os.path.abspath(sys.argv[1]))
TOOL = os.path.join(BUILD, "kavro-appgen-intake")
SNAPSHOT = os.path.join(BUILD, "kavro-snapshot")
DEBIAN_PYTHON = "/usr/bin/python3"

# The second courier: the first one's handle, a code page 437 letter (82h, e acute), a Tab
# and what a spreadsheet would take for a formula in the answers, typed as the keyboard
# gives them.
SECOND_COURIER = ["Dark Star", b"Ren\x82e Q Other", "(512) 555-0177", "=1+1",
                  "Fenlight", b"a\tb", "", "3", "No", "Yes"]


def road(kind_index, answers, folder):
    """The archive the program makes of these answers, typed on its headless machine."""
    _, downs, _, base, _, _ = KINDS[kind_index]
    keys = [f"{6500 + 100 * i}:down".encode() for i in range(downs)]
    keys += [b"7000:enter", b"9000:n"]
    t = 14000
    for answer in answers:
        answer = answer.encode() if isinstance(answer, str) else answer
        if answer:
            keys.append(str(t).encode() + b":" + answer)
        keys.append(f"{t + 500}:enter".encode())
        t += 1000
    keys.append(f"{t + 8000}:space".encode())
    subprocess.run([SNAPSHOT, str(t + 30000), "end.scr"] + keys, cwd=folder, check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    with open(os.path.join(folder, base + ".ZIP"), "rb") as f:
        return f.read()


def application_of(archive):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        return z.read(z.infolist()[0], pwd=PASSWORD.encode())


def filed_name(base, hours_ago, number):
    """NAME-YYYYmmddTHHMMSSZ-RANDOM.ZIP, as the server files, hours_ago before now."""
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=hours_ago)
    return f"{base}-{when.strftime('%Y%m%dT%H%M%SZ')}-{number:012X}.ZIP"


# The fixture's archives by role: the base name and how long ago it arrived, in hours.
ARRIVALS = {"second": ("DARK", 1), "distro": ("THE_GREY", 48), "courier": ("DARK", 72),
            "group": ("GREYFEN", 96), "damaged": ("DARK", 0.5), "open": ("OPEN", 120)}
NAMES = {role: filed_name(base, hours, n) for n, (role, (base, hours)) in
         enumerate(ARRIVALS.items())}
NAMES["stranger"] = "NOTES.ZIP"
# A name that would colour the terminal, and a byte that is not UTF-8.
HOSTILE = b"RED\x1b[31mNAME\xff.ZIP"
# The good ones newest first, and what each bad one is told.
GOOD = [NAMES[r] for r in ("second", "distro", "courier", "group")]
BAD = {NAMES["damaged"]: "damaged archive",
       "NOTES.ZIP": "not an application archive: it holds README.TXT",
       NAMES["open"]: "not an application archive: it has no password"}


def make_intake(scratch):
    """The intake, as the server files, archives 0640. What each holds: {id: (kind,
    name, file bytes)}, None for the bad ones."""
    intake = os.path.join(scratch, "intake")
    work = os.path.join(scratch, "runs")
    os.makedirs(intake)
    held = {}

    def put(name, data, kind=None, applicant=None, application=None):
        with open(os.path.join(intake, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(intake, name), 0o640)
        held[name] = (kind, applicant, application)

    for index, (role, kind, applicant) in enumerate([
            ("courier", "courier", "Dark Star"), ("distro", "distro site", "The Grey Tower"),
            ("group", "group", "Greyfen Crew")]):
        folder = os.path.join(work, role)
        os.makedirs(folder)
        data = road(index, KINDS[index][2], folder)
        put(NAMES[role], data, kind, applicant, application_of(data))
    folder = os.path.join(work, "second")
    os.makedirs(folder)
    second = road(0, SECOND_COURIER, folder)
    put(NAMES["second"], second, "courier", "Dark Star", application_of(second))
    # The deflated bytes of an archive changed: its check of the data fails.
    damaged = bytearray(second)
    damaged[len(damaged) // 3] ^= 0xFF
    put(NAMES["damaged"], bytes(damaged))
    stranger = io.BytesIO()
    with zipfile.ZipFile(stranger, "w") as z:
        z.writestr("README.TXT", "not from the program\r\n")
    put(NAMES["stranger"], stranger.getvalue())
    open_one = io.BytesIO()
    with zipfile.ZipFile(open_one, "w") as z:
        z.writestr("OPEN.APP", application_of(second))
    put(NAMES["open"], open_one.getvalue())
    with open(os.path.join(os.fsencode(intake), HOSTILE), "wb") as f:
        f.write(b"PK\x03\x04")
    # A filing in progress is not listed.
    with open(os.path.join(intake, "." + filed_name("DARK", 0, 99) + ".part"), "wb"):
        pass
    return intake, held


def tool(*arguments, env=None, user=None, group=None):
    command = [DEBIAN_PYTHON, "-B", TOOL, *arguments]
    if user:
        command = ["runuser", "-u", user, "-G", group, "--"] + command
    result = subprocess.run(command, capture_output=True, env=env, stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout, result.stderr.decode("utf-8", "replace")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("kavro_appgen_intake", TOOL)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def test_list(intake, held, env):
    code, out, err = tool("--intake", intake, "list", env=env)
    rows = [line.split() for line in out.decode().splitlines()[1:]]
    check(code == 1, f"list: exit {code} with bad archives in the intake")
    check([row[0] for row in rows] == GOOD, f"list: the applications, newest first: {out!r}")
    for row in rows:
        kind, applicant, _ = held[row[0]]
        line = " ".join(row)
        check(f" {kind} {applicant} {os.path.getsize(os.path.join(intake, row[0]))} new" in line,
              f"list: {row[0]} is listed as {line!r}, not {kind} {applicant}")
    for name, problem in BAD.items():
        check(f"kavro-appgen-intake: {name}: {problem}" in err,
              f"list: {name} is not flagged as {problem!r}: {err!r}")
    check("kavro-appgen-intake: RED?[31mNAME?.ZIP: damaged archive" in err
          and "\x1b" not in err, f"list: a name with an escape in it was told as {err!r}")
    check(len(err.splitlines()) == len(BAD) + 1,
          f"list: more than a line a bad archive: {err!r}")

    code, out, _ = tool("--intake", intake, "list", "--json", env=env)
    records = {r["id"]: r for r in json.loads(out)}
    check(code == 1 and sorted(records) == sorted(list(held) + ["RED?[31mNAME?.ZIP"]),
          f"list --json: {sorted(records)}")
    courier, group = records[GOOD[0]], records[GOOD[3]]
    check(courier["kind"] == "courier" and courier["answers"]["Handle"] == "Dark Star"
          and courier["answers"]["Real Name"] == "Renée Q Other"
          and courier["answers"]["Affiliation [2/3]"] == "a\u25cbb"
          and courier["answers"]["Are You a Sysop"] == "Yes"
          and courier["arrived"] == "{}-{}-{}T{}:{}:{}Z".format(
              *re.match(r"\w+-(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z", GOOD[0]).groups()),
          f"list --json: the second courier is {courier}")
    check(group["answers"]["Literature"] == "y" and group["answers"]["Mods"] == ""
          and group["answers"]["WHQ Board New User Password"] == "secret"
          and len(group["answers"]) == 18, f"list --json: the group is {group}")
    distro = records[GOOD[1]]
    check(list(distro["answers"].values()) == KINDS[1][2],
          f"list --json: the distro site's answers are {distro['answers']}")
    for name, problem in BAD.items():
        check(problem in records[name]["problem"] and not records[name]["answers"],
              f"list --json: {name} is {records[name]}")

    code, out, _ = tool("--intake", intake, "list", "--csv", env=env)
    table = list(csv.DictReader(io.StringIO(out.decode("utf-8"), newline="")))
    check(code == 1 and [r["id"] for r in table if not r["problem"]] == GOOD,
          f"list --csv: rows {[r['id'] for r in table]}")
    by_id = {r["id"]: r for r in table}
    check(by_id[GOOD[0]]["Modem Type"] == "'=1+1" and courier["answers"]["Modem Type"] == "=1+1",
          f"list --csv: a formula answer is {by_id[GOOD[0]]['Modem Type']!r} in the CSV")
    check(by_id[GOOD[2]]["Modem Type"] == "USR Dual Standard"
          and by_id[GOOD[1]]["BBS Name"] == "The Grey Tower"
          and by_id[GOOD[1]]["Handle"] == "Sysop Sam"
          and by_id[GOOD[3]]["Ansi"] == "Y" and by_id[GOOD[3]]["Handle"] == "",
          "list --csv: the answers under their labels")


def test_show(intake, held, env):
    second = held[GOOD[0]][2]
    glyphs = load_glyphs()
    expected = "\n".join("".join(glyphs[b] for b in line) for line in second.split(b"\r\n"))
    # A prefix that names it alone: its name to the end of its time of arrival.
    code, out, err = tool("--intake", intake, "show", GOOD[0].rsplit("-", 1)[0], env=env)
    check(code == 0 and out.decode("utf-8") == expected,
          f"show: {code} {err!r}: {out[:300]!r}")
    check("Real Name ...............: Renée Q Other\n" in out.decode("utf-8"),
          "show: code page 437's 82h is not é in UTF-8")
    code, out, _ = tool("--intake", intake, "show", "--raw", GOOD[2], env=env)
    check(code == 0 and out == held[GOOD[2]][2], "show --raw: not the file's bytes")
    code, out, _ = tool("--intake", intake, "list", env=env)
    marks = {line.split()[0]: line.split()[-1] for line in out.decode().splitlines()[1:]}
    check(marks.get(GOOD[0]) == "read" and marks.get(GOOD[2]) == "read"
          and marks.get(GOOD[1]) == "new", f"show: marks read {marks}")
    code, out, _ = tool("--intake", intake, "list", env=dict(env, XDG_STATE_HOME=env["HOME"]))
    check(" read" not in out.decode(), "show: another reader's marks are shared")
    for given, said in [("DARK-", "DARK- names 3 applications"),
                        ("NOBODY", "no application NOBODY"),
                        ("NOTES", "NOTES.ZIP: not an application archive"),
                        ("../intake/NOTES.ZIP", "no application ../intake/NOTES.ZIP")]:
        code, out, err = tool("--intake", intake, "show", given, env=env)
        check(code == 1 and out == b"" and said in err and "Traceback" not in err,
              f"show {given}: {code} {err!r}")
    module = load_tool()
    check(module.GLYPHS == glyphs, "the tool's code page 437 glyphs are not the program's")


# Files that are not applications, made from a real one: what is done to it, and what the
# reader says of it.
NOT_APPLICATIONS = [
    (lambda f: f[:-2], "its last line has no line end"),
    (lambda f: f.replace(b"Courier Application:", b"Artist Application:"),
     "no courier, distro site or group title"),
    (lambda f: f.replace(b"Modem Type ..............: ", b"Modem Kind ..............: "),
     "not a courier application: line 11"),
    (lambda f: f.replace(b"\r\n\r\nHours", b"\r\nHours"), "18 lines, not 19"),
    (lambda f: f.replace(b"Generater", b"Generator"), "line 1 is not"),
    (lambda f: f.replace(b"=" * 79, b"=" * 78), "line 4 is not"),
    (lambda f: f.replace(b"Coded By ", b"Made By "), "line 2 is not"),
]
NOT_A_GROUP = [
    (lambda f: f.replace(b"Mods: [", b"Mods: ("), "not a group application: line 20"),
    (lambda f: f.replace(b"]     \r\n", b"]\r\n"), "not a group application: line 20"),
]


def test_layouts(held):
    """Each kind's layout is what the program writes, and a file that departs from it in
    any line is no application."""
    module = load_tool()
    for name in GOOD:
        kind, _, application = held[name]
        got = module.parse_application(application)
        check(got[0] == kind, f"layouts: {name} read as {got[0]}")
    courier, group = held[GOOD[2]][2], held[GOOD[3]][2]
    for application, cases in ((courier, NOT_APPLICATIONS), (group, NOT_A_GROUP)):
        for change, said in cases:
            try:
                module.parse_application(change(application))
                check(False, f"layouts: a file where {said} read as an application")
            except module.Trouble as e:
                check(said in str(e), f"layouts: told {e} where {said}")


def test_extract(intake, held, scratch, env):
    folder = os.path.join(scratch, "extracted")
    code, out, err = tool("--intake", intake, "extract", "--all", folder, env=env)
    made = sorted(os.listdir(folder))
    check(code == 1 and made == sorted(name[:-4] + ".APP" for name in GOOD),
          f"extract --all: {code}, made {made}: {err!r}")
    for name in GOOD:
        path = os.path.join(folder, name[:-4] + ".APP")
        with open(path, "rb") as f:
            check(f.read() == held[name][2], f"extract: {path} is not the file")
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"extract: {path} is open to others")
    # Again, over what is there now, and with a link planted at one name.
    outside = os.path.join(scratch, "outside")
    with open(outside, "wb") as f:
        f.write(b"untouched")
    second = os.path.join(folder, GOOD[1][:-4] + ".APP")
    os.remove(second)
    os.symlink(outside, second)
    code, out, err = tool("--intake", intake, "extract", "--all", folder, env=env)
    with open(outside, "rb") as f:
        check(f.read() == b"untouched" and os.path.islink(second),
              "extract: a link planted at a name was written through")
    check(code == 1 and err.count("exists; left as it is") == len(GOOD),
          f"extract over files: {code} {err!r}")
    one = os.path.join(scratch, "one")
    code, out, err = tool("--intake", intake, "extract", "GREYFEN", one, env=env)
    check(code == 0 and os.listdir(one) == [GOOD[3][:-4] + ".APP"], f"extract ID: {err!r}")


def test_passwords(intake, scratch, env):
    wrong = os.path.join(scratch, "wrong-password")
    with open(wrong, "w") as f:
        f.write("not-the-one\n")
    os.chmod(wrong, 0o600)
    code, out, err = tool("--intake", intake, "--password-file", wrong, "list", env=env)
    check(code == 1 and out.decode().splitlines()[1:] == ["(no applications)"] and
          all(f"{name}: wrong password" in err or f"{name}: damaged archive" in err
              for name in GOOD), f"a wrong --password-file: {code} {out!r} {err!r}")
    right = os.path.join(scratch, "password")
    with open(right, "w") as f:
        f.write(PASSWORD + "\n")
    for mode, works in [(0o600, True), (0o640, True), (0o604, False), (0o602, False)]:
        os.chmod(right, mode)
        code, out, err = tool("--intake", intake, "--password-file", right, "list", env=env)
        listed = len(out.decode().splitlines()) - 1
        check((listed == len(GOOD)) == works and ("open to others" in err) != works,
              f"--password-file of mode {mode:o}: {code} {err!r}")
    for given, said in [(scratch, "is not a regular file"),
                        (os.path.join(scratch, "none"), "cannot open the password file")]:
        code, out, err = tool("--intake", intake, "--password-file", given, "list", env=env)
        check(code == 1 and said in err, f"--password-file {given}: {code} {err!r}")
    code, out, err = tool("--intake", os.path.join(scratch, "none"), "list", env=env)
    check(code == 1 and "cannot read the intake" in err and "Traceback" not in err,
          f"a missing intake: {code} {err!r}")


def test_readers(intake, scratch, env):
    """As a member of the readers' group and no one else: nobody with that group alone."""
    if os.geteuid() != 0 or not shutil.which("runuser"):
        print("note: not root, or no runuser: the reader's run is skipped")
        return
    if not reachable_by("nobody", TOOL):
        return
    group = f"kavro-test-readers-{os.getpid()}"
    made = subprocess.run(["groupadd", "--system", group], capture_output=True, text=True)
    if not check(made.returncode == 0, f"groupadd {group}: {made.stderr}"):
        return
    try:
        gid = grp.getgrnam(group).gr_gid
        # The service's layout: the intake 2750 with the readers' group, archives 0640.
        os.chmod(scratch, 0o711)
        os.chown(intake, 0, gid)
        os.chmod(intake, 0o2750)
        for name in os.listdir(intake):
            os.chown(os.path.join(intake, name), 0, gid)
        state = os.path.join(scratch, "nobody-state")
        os.makedirs(state)
        shutil.chown(state, "nobody")
        reader = dict(env, XDG_STATE_HOME=state, HOME="/nonexistent")
        code, out, err = tool("--intake", intake, "list", env=reader, user="nobody", group=group)
        check(code == 1 and [line.split()[0] for line in out.decode().splitlines()[1:]] == GOOD,
              f"a reader's list: {code} {out!r} {err!r}")
        code, out, err = tool("--intake", intake, "show", "GREYFEN", env=reader, user="nobody",
                              group=group)
        check(code == 0 and out.decode().startswith("Kavro Application Generater\n"),
              f"a reader's show: {code} {err!r}")
        before = sorted(os.listdir(intake))
        code, out, err = tool("--intake", intake, "archive", "GREYFEN", env=reader,
                              user="nobody", group=group)
        check(code == 1 and "permission denied" in err and "sudo" in err,
              f"a reader's archive: {code} {err!r}")
        writes = ("import os, sys; d = sys.argv[1]; tried = []\n"
                  "for what, act in [('file', lambda: open(os.path.join(d, 'X.ZIP'), 'x')),\n"
                  "    ('remove', lambda: os.unlink(os.path.join(d, sorted(os.listdir(d))[0]))),\n"
                  "    ('write', lambda: open(os.path.join(d, sorted(os.listdir(d))[0]), 'ab'))]:\n"
                  "    try: act(); tried.append(what)\n"
                  "    except PermissionError: pass\n"
                  "print(' '.join(tried))\n")
        done = subprocess.run(["runuser", "-u", "nobody", "-G", group, "--", DEBIAN_PYTHON,
                               "-c", writes, intake], capture_output=True, text=True)
        check(done.returncode == 0 and done.stdout.strip() == "",
              f"a reader could {done.stdout.strip()!r} in the intake {done.stderr!r}")
        code, out, err = tool("--intake", intake, "list", env=reader, user="nobody",
                              group="nogroup")
        check(code == 1 and "cannot read the intake" in err and "kavro-appgen-readers" in err,
              f"one not in the group: {code} {err!r}")
        check(sorted(os.listdir(intake)) == before, "the readers changed the intake")
    finally:
        subprocess.run(["groupdel", group], capture_output=True)


def test_archive(intake, env):
    done = os.path.join(intake, "done")
    code, out, err = tool("--intake", intake, "archive", "GREYFEN", "THE_GREY", env=env)
    check(code == 0 and sorted(os.listdir(done)) == sorted([GOOD[1], GOOD[3]]),
          f"archive: {code} {err!r} {os.listdir(done) if os.path.isdir(done) else None}")
    check(stat.S_IMODE(os.stat(done).st_mode) == stat.S_IMODE(os.stat(intake).st_mode),
          "archive: done/ has not the intake's mode")
    code, out, _ = tool("--intake", done, "list", env=env)
    check(code == 0 and len(out.decode().splitlines()) == 3, f"list in done/: {out!r}")
    # One of the same name in done/ already: left where it is.
    shutil.copy(os.path.join(intake, GOOD[2]), os.path.join(done, GOOD[2]))
    with open(os.path.join(done, GOOD[2]), "ab") as f:
        f.write(b"x")
    # Arrived more than 2.5 days ago: the first courier (3) and the open one (5).
    code, out, err = tool("--intake", intake, "archive", "--older-than", "2.5", env=env)
    left = sorted(n for n in os.listdir(intake) if n not in ("done", os.fsdecode(HOSTILE))
                  and not n.startswith("."))
    check(code == 1 and "done/ has one of that name already" in err
          and os.path.getsize(os.path.join(done, GOOD[2])) ==
          os.path.getsize(os.path.join(intake, GOOD[2])) + 1,
          f"archive over a file: {code} {err!r} {left}")
    check(left == sorted([GOOD[0], GOOD[2], NAMES["damaged"], "NOTES.ZIP"]),
          f"archive --older-than 2.5: left {left}")
    code, out, err = tool("--intake", intake, "archive", "--older-than", "100000", env=env)
    check(code == 0 and out == b"", f"archive --older-than 100000 moved {out!r} {err!r}")
    for arguments in (["archive"], ["archive", "X", "--older-than", "2"], ["list", "--json", "--csv"],
                      ["extract", "X"], ["frobnicate"]):
        code, out, err = tool("--intake", intake, *arguments, env=env)
        check(code == 2 and "usage:" in err and "Traceback" not in err,
              f"{' '.join(arguments)}: {code} {err!r}")


def main():
    with tempfile.TemporaryDirectory(prefix="kavro-intake-") as scratch:
        intake, held = make_intake(scratch)
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", HOME=home,
                   XDG_STATE_HOME=os.path.join(scratch, "state"))
        test_list(intake, held, env)
        test_show(intake, held, env)
        test_layouts(held)
        test_extract(intake, held, scratch, env)
        test_passwords(intake, scratch, env)
        test_readers(intake, scratch, env)
        test_archive(intake, env)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("intake reader: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The program installs as a Debian program does.

  package:  `make package` in a scratch build makes kavro-appgen_VERSION_ARCH.deb with the
            control fields filled in and Depends from the linked libraries; dpkg installs
            it into a scratch root whose database knows only this machine's packages of
            those Depends (so they must resolve here), the installed binary prints that
            version, the man page renders without a warning, and a purge leaves nothing
            but dpkg's own database
            its maintainer scripts make the page's service user, the readers' group, the
            proxy's group with www-data in it, the intake (2750, that group's, in a 0711
            state directory), the socket's /run/kavro-appgen (2750, the proxy's group's)
            and the settings file in that root (run outside it, as dpkg's DPKG_ROOT tells them); the purge takes the
            settings file and leaves the intake, the group's
  install:  `make install DESTDIR=... PREFIX=/usr` (and the default prefix) places exactly
            the program, its man page and its documentation, the page with its server and
            program, and the service's unit, which passes systemd-analyze verify where the
            prefix is real, holds the sandbox's lines and scores under 2.0 by
            systemd-analyze security

    python3 tests/e2e/installation.py PATH_TO_kavro-appgen
"""
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from kit.checks import check, failures  # noqa: E402
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
SERVICE_USER = "kavro-appgen"
READERS_GROUP = "kavro-appgen-readers"
PROXY_GROUP = "kavro-appgen-proxy"
# The service's state as the package makes it: mode, owner, group.
STATE_DIRS = {"var/lib/kavro-appgen": (0o711, SERVICE_USER, SERVICE_USER),
              "var/lib/kavro-appgen/intake": (0o2750, SERVICE_USER, READERS_GROUP),
              "run/kavro-appgen": (0o2750, SERVICE_USER, PROXY_GROUP)}
# The unit's sandbox: what systemd-analyze security scores it at most, and lines it holds.
MOST_EXPOSURE = 2.0
SANDBOX = ["SystemCallFilter=@system-service", "IPAddressDeny=any", "IPAddressAllow=localhost",
           "ProtectProc=invisible", "ProcSubset=pid", "MemoryMax=", "TasksMax=",
           "LimitNOFILE=", "ReadWritePaths=/run/kavro-appgen"]

# What an installation holds, under its prefix.
INSTALLED = {
    "bin/kavro-appgen",
    "bin/kavro-appgen-intake",
    "share/man/man1/kavro-appgen.1.gz",
    "share/man/man1/kavro-appgen-intake.1.gz",
    "share/doc/kavro-appgen/README.md",
    "share/doc/kavro-appgen/TERMINALS.md",
    "share/doc/kavro-appgen/docs/intro.png",
    "share/doc/kavro-appgen/docs/menu.png",
    "share/doc/kavro-appgen/docs/courier_info.png",
    "share/doc/kavro-appgen/docs/courier_form.png",
    "share/doc/kavro-appgen/docs/web_menu.png",
    "share/doc/kavro-appgen/docs/fade_timing.png",
    "share/doc/kavro-appgen/docs/terminals.png",
    "share/doc/kavro-appgen/docs/vga_console.png",
    "share/doc/kavro-appgen/docs/serving.md",
    "share/doc/kavro-appgen/examples/DOOR32.SYS",
    "share/doc/kavro-appgen/copyright",
    "share/doc/kavro-appgen/changelog.gz",
    "bin/kavro-appgen-web",
    "lib/kavro-appgen/kavro-web-machine",
    "lib/systemd/system/kavro-appgen-web.service",
    "lib/sysusers.d/kavro-appgen-web.conf",
    "lib/tmpfiles.d/kavro-appgen-web.conf",
    "share/kavro-appgen/web/mail-on-received",
    "share/kavro-appgen/web/server.py",
    "share/kavro-appgen/web/PROTOCOL.md",
    "share/kavro-appgen/web/vga-glyphs.png",
    "share/kavro-appgen/web/kavro-appgen-web.default",
    "share/kavro-appgen/web/nginx-site.conf",
}
# The page's files, as the checkout has them.
INSTALLED |= {"share/kavro-appgen/web/static/" + name
              for name in os.listdir(os.path.join(SOURCE, "web", "static"))}
# What the maintainer scripts make in the root beside the package's files: the service's
# user (systemd-sysusers writes these, with the lock it takes) and its settings file, which
# a purge takes.
ACCOUNT_FILES = {"etc/passwd", "etc/group", "etc/shadow", "etc/gshadow", "etc/.pwd.lock"}
SETTINGS_FILE = "etc/default/kavro-appgen-web"


def check_links(doc_dir, where):
    """Every picture and page the installed documents link by a relative path is there."""
    for name in ("README.md", "TERMINALS.md"):
        with open(os.path.join(doc_dir, name), encoding="utf-8") as f:
            text = f.read()
        for target in re.findall(r"\]\(([^)#:]+)\)", text):
            check(os.path.isfile(os.path.join(doc_dir, target)),
                  f"{where}: {name} links {target}, which is not installed")


def environment():
    # A make of our own, not a job of the make that may be running the tests; dpkg wants
    # ldconfig on the PATH, which a user's PATH may lack.
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR", "PREFIX")}
    env["PATH"] = env.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    env["LC_ALL"] = "C"
    return env


ENV = environment()


def run(command, quiet=False, **kwargs):
    result = subprocess.run(command, env=ENV, capture_output=True, text=True, **kwargs)
    if result.returncode != 0 and not quiet:
        print("$", " ".join(command), "->", result.returncode)
        print(result.stdout[-4000:], result.stderr[-4000:])
    return result


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def version_of(binary):
    result = run([binary, "--version"])
    return result.returncode, result.stdout


def man_page_warnings(page_gz):
    with gzip.open(page_gz, "rb") as f:
        source = f.read()
    result = subprocess.run(["groff", "-man", "-ww", "-z"], input=source, env=ENV,
                            capture_output=True)
    return result.returncode, result.stderr.decode(errors="replace")


def control_fields(deb):
    fields = {}
    for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
        if not line.startswith(" ") and ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def scratch_database(root, depends):
    """An empty dpkg database under root, told of this machine's packages that the
    Depends name: dpkg then resolves them as it would here, with no --force-depends."""
    admin = os.path.join(root, "var", "lib", "dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    open(os.path.join(admin, "available"), "w").close()
    stanzas = []
    for alternatives in depends.split(","):
        for alternative in alternatives.split("|"):
            name = alternative.strip().split(" ")[0]
            query = run(["dpkg-query", "-W", "-f",
                         "${Package}\n${Status}\n${Version}\n${Architecture}\n${Multi-Arch}\n"
                         "${Maintainer}\n${binary:Summary}\n", name], quiet=True)
            if query.returncode != 0:
                continue
            (package, status, version, architecture, multi_arch, maintainer,
             summary) = query.stdout.split("\n")[:7]
            if status != "install ok installed":
                continue
            stanza = (f"Package: {package}\nStatus: {status}\nVersion: {version}\n"
                      f"Architecture: {architecture}\nMaintainer: {maintainer}\n"
                      f"Description: {summary}\n")
            if multi_arch:
                stanza += f"Multi-Arch: {multi_arch}\n"
            stanzas.append(stanza)
            # No files of theirs in the scratch root: an empty list says so.
            list_name = f"{package}:{architecture}" if multi_arch == "same" else package
            open(os.path.join(admin, "info", list_name + ".list"), "w").close()
    with open(os.path.join(admin, "status"), "w") as f:
        f.write("\n".join(stanzas))
    return admin


def packages_linked(binary):
    """The Debian packages of the shared libraries binary links, as ldd finds them here."""
    out = set()
    for path in re.findall(r"=> (/\S+)", run(["ldd", binary]).stdout):
        for candidate in (path, os.path.realpath(path)):
            owner = run(["dpkg", "-S", candidate], quiet=True)
            if owner.returncode == 0:
                out.add(owner.stdout.split(":")[0])
                break
    return out


def check_package(scratch):
    tree = os.path.join(scratch, "tree")
    made = run(["make", "-C", SOURCE, "--no-print-directory", "package", f"BUILD_DIR={tree}"])
    if not check(made.returncode == 0, "make package failed"):
        return None
    architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
    debs = [name for name in os.listdir(tree) if name.endswith(".deb")]
    if not check(len(debs) == 1, f"make package left {debs}, not one .deb"):
        return tree
    deb = os.path.join(tree, debs[0])
    fields = control_fields(deb)
    version = fields.get("Version", "")
    check(debs[0] == f"kavro-appgen_{version}_{architecture}.deb",
          f"the package is called {debs[0]}")
    check(fields.get("Package") == "kavro-appgen", f"Package: {fields.get('Package')}")
    check(fields.get("Architecture") == architecture, f"Architecture: {fields.get('Architecture')}")
    for field in ("Maintainer", "Section", "Description"):
        check(fields.get(field), f"no {field} field")
    depends = fields.get("Depends", "")
    # The package of every library the program links, and libarchive13, which the
    # archiver's child loads by name where dpkg-shlibdeps cannot see it.
    wanted = packages_linked(os.path.join(tree, "kavro-appgen"))
    check("libc6" in wanted, f"the libraries linked were not found: {wanted}")
    for library in sorted(wanted | {"libarchive13"}):
        check(re.search(rf"(^|[ ,|]){re.escape(library)}( |,|$)", depends),
              f"Depends does not name {library}: {depends!r}")

    root = os.path.join(scratch, "root")
    admin = scratch_database(root, depends)
    # The maintainer scripts run outside the scratch root, which has no shell, told of it
    # by DPKG_ROOT; they must touch nothing else.
    dpkg = ["dpkg", f"--root={root}", "--force-script-chrootless"]
    if os.geteuid() != 0:
        dpkg.append("--force-not-root")
    installed = run(dpkg + ["--install", deb])
    if not check(installed.returncode == 0, "dpkg could not install the package"):
        return tree

    usr = os.path.join(root, "usr")
    check(files_under(usr) == INSTALLED, f"the package installed {sorted(files_under(usr))}")
    made = files_under(root) - {os.path.join("usr", p) for p in INSTALLED}
    made = {p for p in made if not p.startswith(os.path.relpath(admin, root) + os.sep)}
    check(made <= ACCOUNT_FILES | {SETTINGS_FILE} and SETTINGS_FILE in made,
          f"the maintainer scripts made {sorted(made)}")
    passwd = os.path.join(root, "etc", "passwd")
    users = open(passwd).read() if os.path.exists(passwd) else ""
    check(re.search(rf"^{SERVICE_USER}:x:\d+:\d+:[^:]*:/var/lib/kavro-appgen:", users, re.M),
          f"no system user {SERVICE_USER} in the root's passwd: {users!r}")
    groups = open(os.path.join(root, "etc", "group")).read() \
        if os.path.exists(os.path.join(root, "etc", "group")) else ""
    uids, gids = ({line.split(":")[0]: int(line.split(":")[2]) for line in text.splitlines()}
                  for text in (users, groups))
    check(re.search(rf"^{READERS_GROUP}:x:\d+:", groups, re.M),
          f"no group {READERS_GROUP} in the root's group file: {groups!r}")
    check(re.search(rf"^{PROXY_GROUP}:x:\d+:(.*,)?www-data(,|$)", groups, re.M),
          f"nginx's www-data is not in the group {PROXY_GROUP}: {groups!r}")
    for path, (mode, owner, group) in STATE_DIRS.items():
        info = os.lstat(os.path.join(root, path)) if os.path.lexists(os.path.join(root, path)) \
            else None
        check(info is not None and stat.S_ISDIR(info.st_mode)
              and (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) ==
              (mode, uids.get(owner), gids.get(group)),
              f"{path} is {info and (oct(info.st_mode), info.st_uid, info.st_gid)}, not "
              f"{oct(mode)} {owner}:{group}")
    with open(os.path.join(root, SETTINGS_FILE)) as made_file, \
            open(os.path.join(SOURCE, "web", "serve", "kavro-appgen-web.default")) as shipped:
        check(made_file.read() == shipped.read(), "the settings file is not the shipped one")
    code, printed = version_of(os.path.join(usr, "bin", "kavro-appgen"))
    check((code, printed) == (0, f"kavro-appgen {version}\n"),
          f"the installed --version gave {code}, {printed!r}; the package is {version}")
    for page in ("kavro-appgen.1.gz", "kavro-appgen-intake.1.gz"):
        code, warnings = man_page_warnings(os.path.join(usr, "share", "man", "man1", page))
        check(code == 0 and warnings == "", f"the man page {page} renders with {code}: {warnings}")
    check_links(os.path.join(usr, "share", "doc", "kavro-appgen"), "the package")
    check(fields.get("Recommends") == "man-db, python3, python3-websockets",
          f"Recommends: {fields.get('Recommends')}, wanted man-db for `man kavro-appgen` and "
          "python3-websockets for the page's server")
    with gzip.open(os.path.join(usr, "share", "doc", "kavro-appgen", "changelog.gz"), "rt") as f:
        check(f.readline().startswith(f"kavro-appgen ({version}) "),
              "the changelog's first entry is not for this version")

    removed = run(dpkg + ["--purge", "kavro-appgen"])
    check(removed.returncode == 0, "dpkg could not purge the package")
    left = {path for path in files_under(root) | dirs_under(root)
            if not (path + os.sep).startswith(os.path.relpath(admin, root) + os.sep)}
    # The service's user stays, as Debian's packages leave theirs, and its state: the
    # applications filed are the group's.
    check(left <= {"var", "var/lib", "etc", "etc/default", "run"} | set(STATE_DIRS)
          | ACCOUNT_FILES,
          f"the purge left {sorted(left)}")
    check(not [name for name in os.listdir(os.path.join(admin, "info"))
               if name.startswith("kavro-appgen")], "dpkg still has kavro-appgen's info files")
    status = run(["dpkg-query", f"--admindir={admin}", "-W", "-f", "${Status}",
                  "kavro-appgen"], quiet=True)
    check(status.returncode != 0 or "not-installed" in status.stdout,
          f"dpkg still knows kavro-appgen: {status.stdout!r}")
    return tree


def dirs_under(root):
    found = set()
    for directory, names, _ in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def check_make_install(scratch, tree):
    for prefix, arguments in (("usr", ["PREFIX=/usr"]), ("usr/local", [])):
        destination = os.path.join(scratch, "staged-" + prefix.replace("/", "-"))
        made = run(["make", "-C", SOURCE, "--no-print-directory", "install",
                    f"BUILD_DIR={tree}", f"DESTDIR={destination}"] + arguments)
        if not check(made.returncode == 0, f"make install {' '.join(arguments)} failed"):
            continue
        expected = {os.path.join(prefix, path) for path in INSTALLED}
        check(files_under(destination) == expected,
              f"make install {' '.join(arguments)} placed {sorted(files_under(destination))}")
        check_links(os.path.join(destination, prefix, "share", "doc", "kavro-appgen"),
                    f"make install {' '.join(arguments)}")
        code, printed = version_of(os.path.join(destination, prefix, "bin", "kavro-appgen"))
        check(code == 0 and printed.startswith("kavro-appgen "),
              f"the staged --version gave {code}, {printed!r}")


def check_unit(scratch, tree):
    """Installed under a real prefix (no staging), the service's unit names a server that
    is there, and systemd-analyze finds nothing wrong with it."""
    if not shutil.which("systemd-analyze"):
        check(False, "systemd-analyze is missing (make test installs systemd)")
        return
    prefix = os.path.join(scratch, "prefix")
    made = run(["make", "-C", SOURCE, "--no-print-directory", "install", f"BUILD_DIR={tree}",
                f"PREFIX={prefix}"])
    if not check(made.returncode == 0, "make install into a scratch prefix failed"):
        return
    unit = os.path.join(prefix, "lib", "systemd", "system", "kavro-appgen-web.service")
    with open(unit) as f:
        text = f.read()
    check(f"ExecStart={prefix}/bin/kavro-appgen-web " in text,
          "the unit does not start the server of its prefix")
    helped = run([os.path.join(prefix, "bin", "kavro-appgen-web"), "--help"])
    check(helped.returncode == 0 and helped.stdout.startswith("usage: kavro-appgen-web "),
          f"kavro-appgen-web --help gave {helped.returncode}: {helped.stdout[:80]!r}")
    verified = run(["systemd-analyze", "verify", "--man=no", unit], quiet=True)
    check(verified.returncode == 0 and verified.stderr.strip() == "",
          f"systemd-analyze verify: {verified.returncode}: {verified.stderr.strip()}")
    for line in SANDBOX:
        check(re.search(rf"^{re.escape(line)}", text, re.M), f"the unit has no {line}")
    scored = run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                 quiet=True)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", scored.stdout)
    exposure = float(m.group(1)) if m else None
    print(f"note: systemd-analyze security: {exposure}")
    check(exposure is not None and exposure < MOST_EXPOSURE,
          f"systemd-analyze security scores the unit {exposure}, not under {MOST_EXPOSURE}: "
          f"{scored.stdout[-600:]}{scored.stderr[-300:]}")


def main():
    with tempfile.TemporaryDirectory(prefix="kavro-install-") as scratch:
        tree = check_package(scratch)
        if tree is not None:
            check_make_install(scratch, tree)
            check_unit(scratch, tree)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("installation: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

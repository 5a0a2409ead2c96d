"""The web server's session directories, and the programs still running in them."""
import os


def session_dirs(root):
    return sorted(os.listdir(root))


def programs_in(root):
    """Pids of processes whose working directory is under root."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd").startswith(root + os.sep):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def spawners_of(pid):
    """Pids of the web server pid's spawners (kavro-web-machine --spawner), its children."""
    found = []
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        for child in f.read().split():
            try:
                with open(f"/proc/{child}/cmdline", "rb") as c:
                    if b"--spawner" in c.read().split(b"\0"):
                        found.append(int(child))
            except OSError:
                pass  # ended meanwhile
    return found

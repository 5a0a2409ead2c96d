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

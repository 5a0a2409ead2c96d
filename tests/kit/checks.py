"""One list of failures for a whole run, the check that adds to it, and whether another
user can reach the files a test runs as that user."""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(condition, what):
    """Notes what failed when condition is false; returns condition."""
    if not condition:
        failures.append(what)
        print("FAIL:", what)
    return condition


def reachable_by(user, *paths):
    """Whether user may reach each path (a directory above it that only its owner may
    enter, such as /root's, keeps others out); checks it, with the line that says what to
    do, so that a test says so at once instead of timing out."""
    for path in paths:
        path = os.path.abspath(path)
        if subprocess.run(["runuser", "-u", user, "--", "test", "-r", path],
                          capture_output=True).returncode != 0:
            return check(False, f"{user} cannot reach {path}: a directory above it lets only "
                                "its owner in (as /root does); put the checkout where others "
                                "may enter, such as /srv or /tmp, or chmod o+x the directories "
                                "above it")
    return True


def scenarios_in_work(prefix, scenario, seconds):
    """Runs the coroutine function scenario(work, only) in a new directory, only the
    scenarios the command line names after the binary (all when none); the directory is
    removed when every check passed and kept, and named, when one failed. The exit status."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        asyncio.run(asyncio.wait_for(scenario(work, set(sys.argv[2:])), seconds))
    except asyncio.TimeoutError:
        check(False, f"the scenarios took over {seconds} s")
    code = result()
    if code == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"note: kept {work}")
    return code


def result():
    """Prints how many checks failed; the exit status: 1 when any did, else 0."""
    print("failures:", len(failures) if failures else "none")
    return 1 if failures else 0

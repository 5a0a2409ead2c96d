"""The program's parent, a script to run with python3 as PARENT PROGRAM in the directory
it reports to: the program's pid in the file pid as it starts, and how it ended in the
file status, "exit 0" or "signal 15" (each file renamed into place, so whole when seen)."""

RUNNER = r"""
import os, signal, sys
pid = os.fork()
if pid == 0:
    # As a shell starts a program: Python ignores SIGPIPE, which exec would pass on.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    with open("pid.new", "w") as f:
        f.write(str(os.getpid()))
    os.rename("pid.new", "pid")
    os.execv(sys.argv[1], [sys.argv[1]])
_, status = os.waitpid(pid, 0)
how = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"exit {os.WEXITSTATUS(status)}"
with open("status.new", "w") as f:
    f.write(how)
os.rename("status.new", "status")
"""

"""What the end-to-end tests and the benchmarks share: the check harness (checks), the
terminal model (terminal), the pty runner (pty_run) and the tmux runner (tmux).
Standard library only: it runs under pyenv's python3 and Debian's /usr/bin/python3."""

"""What the end-to-end tests and the benchmarks share: the check harness (checks), the
terminal model (terminal), the pty runner with its scripted xterm (pty_run), the tmux
runner (tmux), the program's parent that tells an exit from a signal (parent), key
scripts (keys) and the web machine's messages read back, its keys as pairs and its runs
on pipes (web_messages). Standard library only: it runs under pyenv's python3 and
Debian's /usr/bin/python3."""

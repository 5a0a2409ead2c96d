#!/usr/bin/env python3
"""Each make target installs what its own commands need before it runs them, so that it
works as the first command on a fresh Debian 12 machine: what `make -n TARGET` would do,
read in order, the packages each install step names set against the commands after it.

    python3 tests/makefile_packages.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys

# What a command line needs, by a pattern of it: the Debian packages.
NEEDS = [
    (r"^cmake ", {"cmake", "g++"}),
    (r"^ctest ", {"cmake"}),
    (r"--target kavro_glyph_atlas", {"python3", "console-setup-linux"}),
    (r"^cd \S+ && cpack ", {"dpkg-dev", "file"}),
    (r"--preset tests", {"libgtest-dev", "libvterm-dev", "pkg-config"}),
    (r"--preset bench", {"libbenchmark-dev", "libtermbox-dev"}),
    (r"/usr/bin/python3 .*web/server\.py", {"python3-websockets"}),
    (r"python3 -B bench/road_bench\.py", {"python3", "python3-matplotlib"}),
    (r"bench/web_bench\.py", {"python3-websockets"}),
]
TARGETS = ["build", "run", "install", "package", "web", "check", "bench", "test"]
INSTALL_STEP = re.compile(r'missing=""; for p in ([^;]*); do')


def steps(source, target):
    """The command lines make would run for target, with the packages installed before
    each."""
    listed = subprocess.run(["make", "-n", "--no-print-directory", "-C", source, target,
                             "BUILD_DIR=/nonexistent/build", "TEST_DIR=/nonexistent/tests",
                             "BENCH_DIR=/nonexistent/bench", "FUZZ_DIR=/nonexistent/fuzz"],
                            capture_output=True, text=True, check=True).stdout
    installed = set()
    for line in listed.splitlines():
        m = INSTALL_STEP.search(line)
        if m:
            installed |= set(m.group(1).split())
        elif line.strip():
            yield line.strip(), set(installed)


def main():
    source = os.path.abspath(sys.argv[1])
    failures = []
    for target in TARGETS:
        ran = 0
        for line, installed in steps(source, target):
            ran += 1
            for pattern, packages in NEEDS:
                if re.search(pattern, line) and not packages <= installed:
                    failures.append(f"make {target} runs `{line[:100]}` before it installs "
                                    f"{sorted(packages - installed)}")
        if not ran:
            failures.append(f"make -n {target} runs nothing")
    for failure in failures:
        print("FAIL:", failure)
    print("failures:", len(failures) if failures else "none")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

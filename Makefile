# Set-up, build, run and test on Debian 12. The build directories are CMakePresets.json's. Each target installs the Debian packages it
# needs that are missing, without their recommended packages, so a fresh machine needs
# nothing else and `make run` brings only what building and running take.

# make build, make run:
#   cmake make g++       the build
#   libarchive-dev       the ZIP writer's headers (the archiver's child process loads
#                        libarchive13, which it brings)
#   libncurses-dev       terminfo, read through libtinfo: what the terminal can do
BUILD_PACKAGES := cmake make g++ libarchive-dev libncurses-dev
# make install and make package install the browser page too, whose glyph atlas is drawn
# from console-setup-linux's VGA fonts at build time (tools/glyph_atlas.py).
# make install: man-db, so that `man kavro-appgen` finds the installed page; python3,
# Debian's, which the installed kavro-appgen-intake runs on (and the atlas is drawn with).
INSTALL_PACKAGES := man-db console-setup-linux python3
# make package: dpkg-dev and file, with which CPack works out the package's Depends;
# python3, which draws the atlas.
PACKAGE_PACKAGES := dpkg-dev file console-setup-linux python3
# make test, beyond the above (the tests also make and install a package):
#   libgtest-dev         the unit and road tests
#   libvterm-dev pkg-config
#                        libvterm, the terminal emulator the presenter's output is read by
#   clang-format         the test that the code is formatted
#   tmux python3         the end-to-end tests drive the real binary in tmux panes
#   unzip 7zip           two other unzippers open the archives the runs make
#   groff-base man-db    the man page is checked as man renders it
#   console-setup-linux  the VGA console fonts tools/screen_png.py draws with (every
#                        command of the README is run)
#   strace               kernels with an older Landlock or none, made by strace's fault
#                        injection: the web runs' box holds (tests/e2e/web_run_box.py)
# (and FUZZ_PACKAGES: make test ends with make fuzz-smoke)
TEST_PACKAGES := libgtest-dev libvterm-dev pkg-config clang-format tmux python3 unzip 7zip \
                 groff-base man-db console-setup-linux strace
# make fuzz: the libFuzzer targets build with clang, whose runtime it only recommends.
FUZZ_PACKAGES := clang libclang-rt-14-dev
# make bench:
#   libbenchmark-dev     Google Benchmark, the micro-benchmarks
#   python3              the road benchmark
#   python3-matplotlib python3-munkres
#                        its plot; munkres named so that fonttools, which matplotlib
#                        needs, does not bring scipy (350 MB more) for the same job
#   python3-websockets   the web figures (bench/web_bench.py): web/server.py and its pages
#   libtermbox-dev       termbox, one of the peers the fades are set beside
#                        (bench/peers/; the ncurses peers use libncurses-dev)
BENCH_PACKAGES := libbenchmark-dev python3 python3-matplotlib python3-munkres python3-websockets \
                  libtermbox-dev
BUILD_DIR := build
TEST_DIR := build/tests
JOBS := $(shell nproc 2>/dev/null || echo 2)
# libFuzzer targets: built with clang apart from the rest; fuzz/CMakeLists.txt names them
# and writes their names to $(FUZZ_DIR)/fuzz/targets.txt.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS := 60
FUZZ_SMOKE_SECONDS := 5
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# make install: under PREFIX, and under DESTDIR when staging (make install DESTDIR=/tmp/x).
PREFIX ?= /usr/local
# make web: the program in a browser page (web/), served on WEB_BIND:WEB_PORT to at most
# WEB_SESSIONS runs at once. No node packages: the page is plain JavaScript.
#   python3-websockets   the server, run by Debian's python3
#   console-setup-linux  the VGA console fonts the page's glyph atlas is drawn from at
#                        build time (tools/glyph_atlas.py, run by that python3)
#   python3              that python3, named although the server's package brings it
WEB_PACKAGES := python3-websockets console-setup-linux python3
# The page's tests: headless Chromium driven through Selenium, the canvas read with PIL.
#   chromium chromium-driver python3-selenium python3-pil
#   iproute2             network namespaces: the page's server behind a route that is
#                        blackholed (tests/e2e/web_page_resume.py)
WEB_TEST_PACKAGES := chromium chromium-driver python3-selenium python3-pil iproute2
# Serving the page as a service (tests/e2e/serving_behind_nginx.py, installation.py,
# service_in_nspawn.py):
#   nginx openssl        the TLS proxy in front, with a self-signed certificate
#   systemd              systemd-analyze verify for the unit, systemd-sysusers for its
#                        user in the package's scratch root
#   mmdebstrap systemd-container
#                        a Debian 12 root with the package installed, booted with
#                        systemd-nspawn, so that the unit's sandbox is tried for real
SERVE_TEST_PACKAGES := nginx openssl systemd mmdebstrap systemd-container
# The program on a real VGA text console (tests/e2e/vga_console_in_qemu.py): Debian's
# kernel booted in QEMU from an initramfs the test makes.
#   qemu-system-x86      the PC with its VGA (-vga std), under TCG; QMP for keys and pictures
#   linux-image-amd64    the kernel, whose vgacon puts the program's cells in the VGA's memory
#   busybox-static       the initramfs's shell and tools (no libraries of its own to copy);
#                        it takes busybox's place where that is installed, and
#                        initramfs-tools takes either
#   python3-pil python3-numpy
#                        reading the pictures QEMU takes of the screen
CONSOLE_TEST_PACKAGES := qemu-system-x86 linux-image-amd64 busybox-static python3-pil python3-numpy
WEB_PYTHON := /usr/bin/python3
WEB_BIND := 127.0.0.1
WEB_PORT := 8025
WEB_SESSIONS := 8
# Further names the page is reached by (make web WEB_BIND=0.0.0.0 WEB_HOSTS=board.example).
WEB_HOSTS :=

# The terminal matrix (tests/e2e/terminal_matrix.py): the program in real terminal
# emulators under Xvfb, judged from screenshots.
#   xvfb xauth         the X servers the terminals run on, one each
#   xfonts-base        the bitmap font xterm (and tmux and screen inside it) draws with
#   x11-utils xdotool  finding the windows, typing the courier road
#   dbus-daemon        dbus-run-session, a session bus for sakura and konsole
#   libgl1-mesa-dri libegl-mesa0
#                      the software OpenGL kitty and alacritty draw with under Xvfb (both
#                      load libEGL)
#   xterm sakura konsole kitty alacritty rxvt-unicode stterm mlterm pterm screen
#                      the terminals themselves (VTE's by sakura; tmux is in TEST_PACKAGES)
#   gnome-terminal zutty
#                      two more X terminals: the most common VTE one (its server started
#                      by D-Bus), and zutty, which shows 24-bit colour and says so only by
#                      its device attributes
#   foot sway grim wtype
#                      foot, a Wayland terminal, in sway on its headless backend; grim
#                      grabs the screen, wtype types the road (setpriv, which starts them
#                      as an unprivileged user, and script, which keeps what
#                      --terminal-report prints, come with every Debian: util-linux,
#                      bsdutils)
#   python3-pil python3-numpy fonts-dejavu-core
#                      grabbing and reading the screen; the contact sheet's labels
MATRIX_PACKAGES := xvfb xauth xfonts-base x11-utils xdotool dbus-daemon libgl1-mesa-dri libegl-mesa0 \
                   xterm sakura konsole kitty alacritty rxvt-unicode stterm mlterm pterm screen \
                   gnome-terminal zutty foot sway grim wtype \
                   python3-pil python3-numpy fonts-dejavu-core

.PHONY: all deps test-deps bench-deps build run install package test check bench clean fuzz \
        fuzz-smoke fuzz-build web web-deps web-test-deps matrix-deps

all: build

# What building and running need.
deps:
	@$(call install_missing,$(BUILD_PACKAGES))

# What the tests need besides: their own packages, a package to make and install, the
# page's, the terminal matrix's and the VGA console's.
test-deps: deps web-test-deps matrix-deps
	@$(call install_missing,$(TEST_PACKAGES) $(PACKAGE_PACKAGES) $(FUZZ_PACKAGES) $(CONSOLE_TEST_PACKAGES))

bench-deps: deps
	@$(call install_missing,$(BENCH_PACKAGES))

# Quiet unless VERBOSE=1: cmake says only warnings and errors while it configures, the
# build shows no progress lines, and no make says which directory it enters; a warning or
# an error shows as it comes.
ifeq ($(VERBOSE),)
MAKEFLAGS += --no-print-directory
CMAKE_QUIET := --log-level=WARNING -DCMAKE_RULE_MESSAGES=OFF -DCMAKE_TARGET_MESSAGES=OFF
# What cmake says on standard output as it configures is progress; its warnings and
# errors go to standard error.
CONFIGURE_QUIET := >/dev/null
BUILD_QUIET := -- -s
endif

build: deps
	@cmake --preset release -B $(BUILD_DIR) $(CMAKE_QUIET) $(CONFIGURE_QUIET)
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(BUILD_QUIET)

# The program says itself how a run ended (^C, a refusal, a DOS error); make's own error
# line after it would only repeat that.
run: build
	@$(BUILD_DIR)/kavro-appgen || true

install: build
	@$(call install_missing,$(INSTALL_PACKAGES))
	@cmake --build $(BUILD_DIR) --target kavro_glyph_atlas $(BUILD_QUIET)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The Debian package, from the same build: $(BUILD_DIR)/kavro-appgen_VERSION_ARCH.deb.
package: build
	@$(call install_missing,$(PACKAGE_PACKAGES))
	@cmake --build $(BUILD_DIR) --target kavro_glyph_atlas $(BUILD_QUIET)
	cd $(BUILD_DIR) && cpack -G DEB

# The page's server, in the foreground until Ctrl-C; it prints the URL to open. The glyph
# atlas is not part of a plain build (the terminal program does not need it).
web: build web-deps
	@cmake --build $(BUILD_DIR) --target kavro_glyph_atlas $(BUILD_QUIET)
	@$(WEB_PYTHON) web/server.py --program $(BUILD_DIR)/kavro-web-machine --bind $(WEB_BIND) \
	  --port $(WEB_PORT) --max-sessions $(WEB_SESSIONS) $(foreach h,$(WEB_HOSTS),--host $(h))

# What the page needs: its Debian packages.
web-deps: deps
	@$(call install_missing,$(WEB_PACKAGES))

web-test-deps: web-deps
	@$(call install_missing,$(WEB_TEST_PACKAGES) $(SERVE_TEST_PACKAGES))

matrix-deps:
	@$(call install_missing,$(MATRIX_PACKAGES))

# Installs those of the Debian packages given that are missing, without the packages they
# only recommend (konsole's alone would bring much of a KDE desktop, chromium's a printer
# set-up).
define install_missing
missing=""; for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  echo "Installing:$$missing"; \
  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
fi
endef

# The fast loop: the unit and road tests (headless, virtual time) with the format and
# layering checks, in the tests' build (ctest -L unit); under a minute once built. Only
# what they need is installed: GoogleTest, libvterm, clang-format and python3.
CHECK_PACKAGES := libgtest-dev libvterm-dev pkg-config clang-format python3
check: deps
	@$(call install_missing,$(CHECK_PACKAGES))
	@cmake --preset tests -B $(TEST_DIR) $(CMAKE_QUIET) $(CONFIGURE_QUIET)
	@cmake --build $(TEST_DIR) -j $(JOBS) --target kavro_tests kavro_no_heap_test $(BUILD_QUIET)
	ctest --test-dir $(TEST_DIR) -L unit -j $(JOBS) --output-on-failure

# Tests build apart from the program, with the sanitizers and warnings as errors.
test: test-deps
	cmake --preset tests -B $(TEST_DIR)
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz-smoke

# The micro-benchmarks (bench/*_bench.cpp), then the road benchmark on the release build:
# every road in a pseudo-terminal against its headless ideal, each colour mode, the Escape
# road in BENCH_COPIES copies at once on every core and on BENCH_CPUS cores; it prints its
# table and goals and draws docs/fade_timing.png. Then the web figures. A missed goal does
# not fail the target; a benchmark that cannot run does, after the others have run.
BENCH_DIR := build/bench
BENCH_COPIES := 200
BENCH_CPUS := 2
# Then the web figures (bench/web_bench.py): the machine's bytes, and this many pages at
# once through web/server.py.
WEB_BENCH_SESSIONS := 128
bench: bench-deps
	cmake --preset bench -B $(BENCH_DIR)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@$(BENCH_DIR)/bench/kavro-bench; micro=$$?; \
	python3 -B bench/road_bench.py --binary $(abspath $(BENCH_DIR))/kavro-appgen \
	  --ideal $(abspath $(BENCH_DIR))/bench/kavro-road-ideal \
	  --alloc-shim $(abspath $(BENCH_DIR))/bench/libkavro-alloc-count.so \
	  --copies $(BENCH_COPIES) --many-cpus all,$(BENCH_CPUS) \
	  --plot docs/fade_timing.png --markdown $(BENCH_DIR)/road_bench.md || exit $$?; \
	$(WEB_PYTHON) -B bench/web_bench.py --machine $(abspath $(BENCH_DIR))/kavro-web-machine \
	  --sessions $(WEB_BENCH_SESSIONS) --markdown $(BENCH_DIR)/web_bench.md || exit $$?; \
	exit $$micro

fuzz-build: deps
	@$(call install_missing,$(FUZZ_PACKAGES))
	cmake --preset fuzz -B $(FUZZ_DIR)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kavro_fuzzers

# Runs each target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=600), from the seeds in
# fuzz/corpus/<target> and what earlier runs found in build/fuzz/corpus/<target>; the
# seeds are only read. A crash is kept as build/fuzz/artifacts/<target>-crash-*, and the
# run fails. fuzz-smoke is the same with FUZZ_SMOKE_SECONDS a target, for make test.
fuzz: fuzz-build
	@$(call run_fuzz_targets,$(FUZZ_SECONDS))

fuzz-smoke: fuzz-build
	@$(call run_fuzz_targets,$(FUZZ_SMOKE_SECONDS))

define run_fuzz_targets
failed=""; \
for t in $$(cat $(FUZZ_DIR)/fuzz/targets.txt); do \
  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/artifacts; \
  log=$(FUZZ_DIR)/$$t.log; \
  if ./$(FUZZ_DIR)/fuzz/fuzz_$$t $(abspath $(FUZZ_DIR))/corpus/$$t $(abspath fuzz/corpus)/$$t \
       -max_total_time=$(1) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix=$(abspath $(FUZZ_DIR))/artifacts/$$t- >$$log 2>&1; then \
    echo "fuzz $$t: $(1) s, $$(sed -n 's/^stat::number_of_executed_units: *//p' $$log) runs," \
         "$$(sed -n 's/^stat::average_exec_per_sec: *//p' $$log)/s, no crash"; \
  else \
    tail -n 40 $$log; echo "fuzz $$t: FAILED, see $$log and $(FUZZ_DIR)/artifacts/"; \
    failed="$$failed $$t"; \
  fi; \
done; \
test -z "$$failed" || { echo "fuzz targets that failed:$$failed"; exit 1; }
endef

clean:
	rm -rf $(BUILD_DIR)

// Starts a program in the pseudo-terminal that is already its standard input, output and
// error, as the road benchmark's copies are started: a session of its own with that
// terminal as its controlling one, its own directory and cores, and exec only once every
// copy of the gate pipe's write end is closed, so that many copies can be made ready
// first and let go at once. Being small, it costs the exec after it less than a fork of
// the benchmark's own large process would.
//
//     kavro-pty-start GATE_FD DIRECTORY CPUS PROGRAM [ARGUMENT...]
//
// GATE_FD is -1 for no gate; CPUS is a list such as 0,1, or - for any core.

#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "kavro-pty-start: %s: %s\n", what, std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: kavro-pty-start GATE_FD DIRECTORY CPUS PROGRAM [ARG...]\n");
        return 127;
    }
    const int gate = std::atoi(argv[1]);
    if (setsid() < 0) return fail("setsid");
    if (ioctl(STDIN_FILENO, TIOCSCTTY, 0) < 0) return fail("the controlling terminal");
    if (chdir(argv[2]) < 0) return fail(argv[2]);
    if (std::strcmp(argv[3], "-") != 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        for (char* p = argv[3]; *p;) {
            char* end = nullptr;
            const long cpu = std::strtol(p, &end, 10);
            if (end == p || cpu < 0 || cpu >= CPU_SETSIZE) {
                std::fprintf(stderr, "kavro-pty-start: CPUS: %s\n", argv[3]);
                return 127;
            }
            CPU_SET(static_cast<int>(cpu), &cpus);
            p = *end == ',' ? end + 1 : end;
        }
        if (sched_setaffinity(0, sizeof cpus, &cpus) < 0) return fail("the cores");
    }
    if (gate >= 0) {
        char byte;
        ssize_t n;
        while ((n = read(gate, &byte, 1)) != 0) {
            if (n < 0 && errno != EINTR) return fail("the gate");
        }
        close(gate);
    }
    execve(argv[4], argv + 4, environ);
    return fail(argv[4]);
}

// The web machine's executable: the command line, then the machine on standard input
// and output, which must be the page's byte stream and not a person's terminal; or, with
// --spawner, the server's starter of runs.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/command_line/command_line.h"
#include "platform/machine/start.h"
#include "platform/web/spawner.h"
#include "platform/web/web_machine.h"

namespace platform {

namespace {

[[noreturn]] void refuse(const char* line) {
    std::fprintf(stderr, "kavro-web-machine: %s\n", line);
    std::exit(1);
}

bool closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Requests come whole and carry descriptors only on a Unix SOCK_SEQPACKET socket.
bool unix_seqpacket(int fd) {
    int domain = -1, type = -1;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
    size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return false;
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

}  // namespace

void start_machine(int argc, char** argv) {
    follow_web_command_line(argc, argv);
    // The spawner's standard input and output are nobody's: the server gives /dev/null.
    if (const int spawner = spawner_descriptor(); spawner >= 0) {
        if (closed(spawner)) {
            refuse("the descriptor --spawner names is closed; web/server.py gives it.");
        }
        if (!unix_seqpacket(spawner)) {
            refuse(
                "the descriptor --spawner names is not a Unix SOCK_SEQPACKET socket; "
                "web/server.py gives it.");
        }
        if (argv[0][0] == '\0') refuse("its own path (argv[0]) is empty; runs start from it.");
        run_spawner(spawner, argv[0]);
    }
    // A closed descriptor would be taken by the next one opened: the wake-up pipe would
    // be read as keys, or an archive written as the screen.
    if (closed(STDIN_FILENO) || closed(STDOUT_FILENO)) {
        refuse(
            "standard input or output is closed; it runs on the web page's byte stream "
            "(web/server.py starts it).");
    }
    if (isatty(STDOUT_FILENO) == 1) {
        refuse(
            "standard output is a terminal; this program writes the web page's binary "
            "messages (web/PROTOCOL.md) and is started by web/server.py. To apply in this "
            "terminal, run kavro-appgen.");
    }
    const int end_copy = websocket_end_descriptor();
    if (end_copy >= 0 && closed(end_copy)) {
        refuse("the descriptor --websocket names is closed; web/server.py gives it.");
    }
    const int control = control_descriptor();
    if (control >= 0 && (closed(control) || !unix_seqpacket(control))) {
        refuse(
            "the descriptor --control names is not an open Unix SOCK_SEQPACKET socket; "
            "web/server.py gives it.");
    }
    static WebMachine web;
    web.start(end_copy, control);
    install_machine(web);
}

}  // namespace platform

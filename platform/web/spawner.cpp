#include "platform/web/spawner.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line/command_line.h"
#include "platform/web/run_box.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::uint8_t direct_flag = 0x01;
// The run's descriptor 3 is its control socket to the server (--control 3).
constexpr std::uint8_t control_flag = 0x02;
constexpr std::size_t longest_directory = 4095;
// Room for more descriptors than a request carries, so that one with too many is still
// taken whole and all of them closed; past it the kernel drops them itself (MSG_CTRUNC).
constexpr std::size_t most_descriptors = 16;
// A run's descriptors are moved up here before the clone, clear of 0, 1 and 3, where the
// run takes them.
constexpr int moved_floor = 10;

// One request as it came: the flags byte and the directory, and every descriptor with it.
struct Request {
    std::array<char, 1 + longest_directory + 1> payload;  // one byte more: too long shows
    std::size_t size = 0;
    std::array<int, most_descriptors> fds;
    std::size_t fd_count = 0;
    bool whole = true;  // nothing cut off, and no control message but the descriptors
};

// What a good request asks for.
struct Run {
    bool direct;
    bool control;
    std::string_view directory;
    // Descriptor 3 is the run's: the end's copy, the control socket or both.
    bool third() const { return direct || control; }
};

// Everything the run is started with, made before the clone: the child only moves
// descriptors and makes system calls.
struct Launch {
    const char* path = nullptr;
    std::string directory;
    std::string home;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::array<int, 3> moved{-1, -1, -1};
    std::size_t moved_count = 0;
    // The line for a run that cannot start: its text, the reason's place in it.
    std::string failure;
    std::size_t reason_at = 0;
};

// Reads one request; false when the server has gone (its end closed, or the socket failed).
bool receive(int socket, Request& request) {
    iovec body{request.payload.data(), request.payload.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * most_descriptors)];
    msghdr message{};
    message.msg_iov = &body;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    request.size = static_cast<std::size_t>(n);
    request.whole = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    int rights = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            request.whole = false;
            continue;
        }
        ++rights;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
            if (request.fd_count < request.fds.size()) {
                request.fds[request.fd_count++] = fd;
            } else {
                close(fd);
                request.whole = false;
            }
        }
    }
    if (rights > 1) request.whole = false;
    return true;
}

// A request's run when it is good: the flags bits 0 and 1 or none, the descriptors they
// call for, an absolute directory of 1 to 4095 bytes with no NUL.
std::optional<Run> read_run(const Request& request) {
    if (!request.whole || request.size < 2) return std::nullopt;
    const auto flags = static_cast<std::uint8_t>(request.payload[0]);
    if ((flags & ~(direct_flag | control_flag)) != 0) return std::nullopt;
    const Run run{(flags & direct_flag) != 0, (flags & control_flag) != 0,
                  std::string_view(request.payload.data() + 1, request.size - 1)};
    const std::string_view directory = run.directory;
    if (request.fd_count != (run.third() ? 3u : 2u) || directory.size() > longest_directory ||
        directory.front() != '/' || directory.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return run;
}

// The spawner's environment without HOME, then HOME, the run's directory.
std::vector<char*> run_environment(std::string& home) {
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("HOME=")) envp.push_back(*entry);
    }
    envp.push_back(home.data());
    envp.push_back(nullptr);
    return envp;
}

// The reason in the failure line, then the line to standard error: a look-up in libc's
// table of texts, no locale and no allocation, so safe in the child.
void tell_failure(Launch& launch, int error) {
    const char* reason = strerrordesc_np(error);
    char* line = launch.failure.data();
    std::size_t at = launch.reason_at;
    const std::size_t last = launch.failure.size() - 1;
    for (; reason != nullptr && *reason != '\0' && at < last; ++reason) line[at++] = *reason;
    if (at == launch.reason_at) {
        // No text for it: its number.
        char digits[12];
        std::size_t count = 0;
        for (unsigned value = static_cast<unsigned>(error); count == 0 || value != 0; value /= 10) {
            digits[count++] = static_cast<char>('0' + value % 10);
        }
        while (count > 0 && at < last) line[at++] = digits[--count];
    }
    line[at++] = '\n';
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line, at);
}

// The run's side of the clone: system calls only, from here to execve.
[[noreturn]] void become_run(Launch& launch, const RunBox& box, bool third) {
    setsid();
    // Boxed before anything else: the box's descriptors are where the spawner left them.
    if (const int error = box.enter(); error != 0) {
        tell_failure(launch, error);
        _exit(127);
    }

    constexpr int places[] = {STDIN_FILENO, STDOUT_FILENO, 3};
    for (std::size_t i = 0; i < launch.moved_count; ++i) {
        // dup2 leaves the new descriptor open across exec; the moved ones close there.
        if (dup2(launch.moved[i], places[i]) < 0) {
            tell_failure(launch, errno);
            _exit(127);
        }
    }
    // Standard error stays: the server's log.
    close_range(third ? 4 : 3, ~0U, 0);
    if (chdir(launch.directory.c_str()) == 0) {
        execve(launch.path, launch.argv.data(), launch.envp.data());
    }
    tell_failure(launch, errno);
    _exit(127);
}

// A child of the spawner's parent, so the server waits for it as for its own. Its signal
// at exit is the spawner's own, SIGCHLD: clone3 takes no other with CLONE_PARENT. clone3
// may be refused by a sandbox that does not know it; the older clone does the same.
long clone_run() {
    clone_args args{};
    args.flags = CLONE_PARENT;
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0 && errno == ENOSYS) pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    return pid;
}

// Starts the run of program (at path), its pid; or -errno.
std::int32_t start_run(const Run& run, const Request& request, const std::string& path,
                       char* program) {
    static char websocket_option[] = "--websocket";
    static char control_option[] = "--control";
    static char end_copy_fd[] = "3";
    Launch launch;
    launch.path = path.c_str();
    launch.directory = run.directory;
    launch.home = "HOME=" + launch.directory;
    launch.argv = {program};
    if (run.direct) launch.argv.insert(launch.argv.end(), {websocket_option, end_copy_fd});
    if (run.control) launch.argv.insert(launch.argv.end(), {control_option, end_copy_fd});
    launch.argv.push_back(nullptr);
    launch.envp = run_environment(launch.home);
    launch.failure = "kavro-web-machine: cannot start a run in " + printable(run.directory) + ": ";
    launch.reason_at = launch.failure.size();
    launch.failure.resize(launch.reason_at + 128);
    // The run's directory is new, its own: made here, so that the server's loop does not
    // wait for it and a failure is the reply.
    if (mkdir(launch.directory.c_str(), 0700) != 0) return -errno;
    RunBox box;
    int error = -box.prepare(launch.directory, path);
    static bool told_unconfined = false;
    if (error == 0 && !box.landlocked() && !told_unconfined) {
        told_unconfined = true;
        std::fputs(
            "kavro-web-machine: the kernel has no Landlock: runs are not kept to their own "
            "directories (their resource limits and system call filter still hold).\n",
            stderr);
    }
    for (std::size_t i = 0; i < request.fd_count && error == 0; ++i) {
        const int fd = fcntl(request.fds[i], F_DUPFD_CLOEXEC, moved_floor);
        if (fd < 0) {
            error = errno;
        } else {
            launch.moved[launch.moved_count++] = fd;
        }
    }
    long pid = -1;
    if (error == 0) {
        pid = clone_run();
        if (pid == 0) become_run(launch, box, run.third());
        if (pid < 0) error = errno;
    }
    for (std::size_t i = 0; i < launch.moved_count; ++i) close(launch.moved[i]);
    if (pid <= 0) rmdir(launch.directory.c_str());
    return pid > 0 ? static_cast<std::int32_t>(pid) : -error;
}

bool reply(int socket, std::int32_t answer) {
    ssize_t n = 0;
    do {
        n = send(socket, &answer, sizeof answer, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == sizeof answer;
}

}  // namespace

void run_spawner(int socket, char* program) {
    // The spawner holds the server's socket: no run may read its memory or take its
    // descriptors, whatever else keeps them apart.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The runs start in their own directories: a relative path is from the spawner's.
    std::error_code failed;
    std::string path = std::filesystem::absolute(program, failed).string();
    if (failed) path = program;
    // Not passed on to the runs; the socket blocks, the loop waits on it.
    fcntl(socket, F_SETFD, FD_CLOEXEC);
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) & ~O_NONBLOCK);
    for (;;) {
        Request request;
        if (!receive(socket, request)) std::exit(0);
        std::int32_t answer = -EINVAL;
        if (const std::optional<Run> run = read_run(request)) {
            answer = start_run(*run, request, path, program);
        }
        for (std::size_t i = 0; i < request.fd_count; ++i) close(request.fds[i]);
        if (!reply(socket, answer)) std::exit(0);
    }
}

}  // namespace platform

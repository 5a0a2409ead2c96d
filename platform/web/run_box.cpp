#include "platform/web/run_box.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace platform {

namespace {

constexpr rlim_t mib = 1024 * 1024;

// Landlock's ABI (linux/landlock.h), spelled out here for the rights of kernels newer than
// the headers this is built with.
namespace landlock {
constexpr std::uint32_t create_ruleset_version = 1;
constexpr int rule_path_beneath = 1;
constexpr std::uint64_t execute = 1ULL << 0;
constexpr std::uint64_t write_file = 1ULL << 1;
constexpr std::uint64_t read_file = 1ULL << 2;
constexpr std::uint64_t read_dir = 1ULL << 3;
// Remove and make: directories, files, devices, sockets, FIFOs, links (bits 4 to 12).
constexpr std::uint64_t change_tree = ((1ULL << 13) - 1) & ~((1ULL << 4) - 1);
constexpr std::uint64_t refer = 1ULL << 13;      // ABI 2
constexpr std::uint64_t truncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t ioctl_dev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t bind_tcp = 1ULL << 0;    // ABI 4, network rights
constexpr std::uint64_t connect_tcp = 1ULL << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6, scopes
constexpr std::uint64_t scope_signal = 1ULL << 1;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct [[gnu::packed]] PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

// The rights a file (not a directory) may be given.
constexpr std::uint64_t file_rights = execute | write_file | read_file | truncate | ioctl_dev;
}  // namespace landlock

// What a run reads to start and run: the system's programs and libraries. A name that is
// a link to another (/lib to usr/lib) gives the same rule twice.
constexpr const char* system_trees[] = {"/usr", "/lib", "/lib64", "/bin"};
constexpr const char* system_files[] = {"/etc/ld.so.cache", "/etc/localtime", "/dev/urandom"};

int add_path_rule(int ruleset, const char* path, std::uint64_t rights, std::uint64_t handled,
                  bool must_exist) {
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return must_exist || errno != ENOENT ? -errno : 0;
    struct stat info {};
    int result = ::fstat(fd, &info) == 0 ? 0 : -errno;
    if (result == 0 && !S_ISDIR(info.st_mode)) rights &= landlock::file_rights;
    landlock::PathBeneathAttr rule{rights & handled, fd};
    if (result == 0 &&
        ::syscall(SYS_landlock_add_rule, ruleset, landlock::rule_path_beneath, &rule, 0) != 0) {
        result = -errno;
    }
    ::close(fd);
    return result;
}

#if defined(__x86_64__)
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t nr_at = offsetof(seccomp_data, nr);
constexpr std::uint32_t arch_at = offsetof(seccomp_data, arch);
// The low half of the first argument: pid_t, as the kernel reads it.
constexpr std::uint32_t first_argument_at = offsetof(seccomp_data, args);
// x32 system calls are numbered from here.
constexpr std::uint32_t x32_bit = 0x40000000;

// Calls that reach into other processes (their memory, their descriptors), or into the
// kernel's wider services (mounts, namespaces, keys, modules, BPF, io_uring, which
// seccomp cannot look into); none of them is the run's business. Sockets too: a run has
// the page's, and makes none.
constexpr std::uint32_t refused_calls[] = {
#if !defined(__SANITIZE_ADDRESS__)
    // The leak checker of the address sanitizer traces its own threads.
    SYS_ptrace,
#endif
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_pidfd_getfd,
    SYS_pidfd_open,
    SYS_pidfd_send_signal,
    SYS_kcmp,
    SYS_perf_event_open,
    SYS_bpf,
    SYS_userfaultfd,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_unshare,
    SYS_setns,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_move_mount,
    SYS_open_tree,
    SYS_mount_setattr,
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_swapon,
    SYS_swapoff,
    SYS_reboot,
    SYS_acct,
    SYS_quotactl,
    SYS_socket,
    SYS_socketpair};
// Signals go to the run's own process (its group, after setsid, is its own too).
constexpr std::uint32_t own_pid_calls[] = {SYS_tgkill, SYS_tkill, SYS_rt_sigqueueinfo,
                                           SYS_rt_tgsigqueueinfo};

constexpr std::size_t filter_length =
    6 + 2 * std::size(refused_calls) + 7 + 5 * std::size(own_pid_calls) + 1;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jump_if_equal(std::uint32_t k, std::uint8_t if_equal, std::uint8_t if_not) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_equal, if_not, k};
}

// The filter for the run whose pid is own: built in the run itself, on its stack.
std::array<sock_filter, filter_length> run_filter(pid_t own) {
    const auto pid = static_cast<std::uint32_t>(own);
    const auto group = static_cast<std::uint32_t>(-own);
    std::array<sock_filter, filter_length> f{};
    std::size_t at = 0;
    f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, arch_at);
    f[at++] = jump_if_equal(AUDIT_ARCH_X86_64, 1, 0);
    f[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, nr_at);
    f[at++] = sock_filter{BPF_JMP | BPF_JGE | BPF_K, 0, 1, x32_bit};
    f[at++] = statement(BPF_RET | BPF_K, refuse);
    for (const std::uint32_t call : refused_calls) {
        f[at++] = jump_if_equal(call, 0, 1);
        f[at++] = statement(BPF_RET | BPF_K, refuse);
    }
    // kill: to itself (0, its pid, its group) alone.
    f[at++] = jump_if_equal(SYS_kill, 0, 6);
    f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, first_argument_at);
    f[at++] = jump_if_equal(0, 3, 0);
    f[at++] = jump_if_equal(pid, 2, 0);
    f[at++] = jump_if_equal(group, 1, 0);
    f[at++] = statement(BPF_RET | BPF_K, refuse);
    f[at++] = statement(BPF_RET | BPF_K, allow);
    for (const std::uint32_t call : own_pid_calls) {
        f[at++] = jump_if_equal(call, 0, 4);
        f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, first_argument_at);
        f[at++] = jump_if_equal(pid, 1, 0);
        f[at++] = statement(BPF_RET | BPF_K, refuse);
        f[at++] = statement(BPF_RET | BPF_K, allow);
    }
    f[at++] = statement(BPF_RET | BPF_K, allow);
    return f;
}
#endif

}  // namespace

const std::array<RunLimit, run_limit_count> run_limits = {{
    // A road takes a tenth of a second; an hour at a banner, a few seconds.
    {RLIMIT_CPU, "Max cpu time", 300, 310},
    // An application is a few kilobytes, its archive less.
    {RLIMIT_FSIZE, "Max file size", 16 * mib, 16 * mib},
    {RLIMIT_NOFILE, "Max open files", 64, 64},
    // Counted for the user together: the server's, its spawners', every run's.
    {RLIMIT_NPROC, "Max processes", 256, 256},
    {RLIMIT_CORE, "Max core file size", 0, 0},
#if !defined(__SANITIZE_ADDRESS__)
    {RLIMIT_AS, "Max address space", 1024 * mib, 1024 * mib},
#endif
}};

int landlock_abi() {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock::create_ruleset_version);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

RunBox::~RunBox() {
    if (ruleset_ >= 0) ::close(ruleset_);
}

int RunBox::prepare(const std::string& directory, const std::string& program) {
    abi_ = landlock_abi();
    if (abi_ == 0) return 0;
    using namespace landlock;
    handled_fs_ = execute | write_file | read_file | read_dir | change_tree;
    if (abi_ >= 2) handled_fs_ |= refer;
    if (abi_ >= 3) handled_fs_ |= truncate;
    if (abi_ >= 5) handled_fs_ |= ioctl_dev;
    RulesetAttr attributes{handled_fs_, abi_ >= 4 ? bind_tcp | connect_tcp : 0,
                           abi_ >= 6 ? scope_abstract_unix_socket | scope_signal : 0};
    // An older kernel takes the shorter structure it knows.
    const std::size_t size = abi_ >= 6   ? sizeof attributes
                             : abi_ >= 4 ? offsetof(RulesetAttr, scoped)
                                         : offsetof(RulesetAttr, handled_access_net);
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, size, 0);
    if (ruleset < 0) return -errno;
    ruleset_ = static_cast<int>(ruleset);
    // No TCP rule at all: the run binds and connects nothing.
    const std::uint64_t read_and_run = execute | read_file | read_dir;
    int result = add_path_rule(ruleset_, directory.c_str(), ~0ULL, handled_fs_, true);
    // A program that has gone is the exec's failure, told as such by the run.
    if (result == 0) {
        result = add_path_rule(ruleset_, program.c_str(), read_and_run, handled_fs_, false);
    }
    for (const char* tree : system_trees) {
        if (result == 0) result = add_path_rule(ruleset_, tree, read_and_run, handled_fs_, false);
    }
    for (const char* file : system_files) {
        if (result == 0) result = add_path_rule(ruleset_, file, read_file, handled_fs_, false);
    }
    // Where a page that went leaves the run's output.
    if (result == 0) {
        result = add_path_rule(ruleset_, "/dev/null", read_file | write_file | truncate,
                               handled_fs_, true);
    }
    return result;
}

int RunBox::enter() const {
    for (const RunLimit& limit : run_limits) {
        // Never above what the spawner was given (a unit's LimitNPROC=, say): only a
        // privileged process may raise a hard limit.
        rlimit value{};
        if (::getrlimit(limit.resource, &value) != 0) return errno;
        value.rlim_max = std::min(value.rlim_max, limit.hard);
        value.rlim_cur = std::min(value.rlim_max, limit.soft);
        if (::setrlimit(limit.resource, &value) != 0) return errno;
    }
    // What the run may do can only shrink from here, through its exec too.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (ruleset_ >= 0) {
        // Its own /proc entry, which the sanitizers and the C library read: made here,
        // where the pid is the run's.
        const int self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (self < 0) return errno;
        landlock::PathBeneathAttr rule{(landlock::read_file | landlock::read_dir) & handled_fs_,
                                       self};
        const long added =
            ::syscall(SYS_landlock_add_rule, ruleset_, landlock::rule_path_beneath, &rule, 0);
        const int add_error = errno;
        ::close(self);
        if (added != 0) return add_error;
        if (::syscall(SYS_landlock_restrict_self, ruleset_, 0) != 0) return errno;
    }
#if defined(__x86_64__)
    const std::array<sock_filter, filter_length> filter = run_filter(::getpid());
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
#endif
    return 0;
}

}  // namespace platform

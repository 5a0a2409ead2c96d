// The box a web page's run lives in, put up by the spawner between the clone and the exec:
// resource limits; Landlock, so that the run may change its own directory alone and read
// only what it needs to run (the program, the system's libraries, /dev/null, its own
// /proc entry), and may neither trace nor signal a process outside its box (the server,
// the spawner, the other runs); and a seccomp filter refusing the system calls that reach
// into other processes or the kernel's wider services. None of it needs privilege.
#pragma once

#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <string>

namespace platform {

// One resource limit a run gets, soft and hard.
struct RunLimit {
    int resource;
    const char* name;  // as /proc/PID/limits names it
    rlim_t soft;
    rlim_t hard;
};

// CPU seconds, file size, open files, processes (the user's, counted together), no core
// file (a run's memory holds board passwords), and address space, which the sanitizers
// cannot run under: they reserve terabytes of it at start.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t run_limit_count = 5;
#else
inline constexpr std::size_t run_limit_count = 6;
#endif
extern const std::array<RunLimit, run_limit_count> run_limits;

// The kernel's Landlock ABI version, 0 where it has none (too old, or left out at boot).
int landlock_abi();

// Made by the spawner for one run before the clone; entered by the run's side of the clone
// with system calls alone.
class RunBox {
public:
    RunBox() = default;
    RunBox(const RunBox&) = delete;
    RunBox& operator=(const RunBox&) = delete;
    ~RunBox();

    // The Landlock rules for a run of program in directory (which exists); 0, or -errno.
    // Without Landlock in the kernel there are none, and 0.
    int prepare(const std::string& directory, const std::string& program);
    // In the run, just before its exec: the limits, the rules, the filter. 0 or an errno.
    int enter() const;
    // Whether Landlock keeps the run to its directory.
    bool landlocked() const { return ruleset_ >= 0; }

private:
    int abi_ = 0;
    int ruleset_ = -1;
    std::uint64_t handled_fs_ = 0;
};

}  // namespace platform

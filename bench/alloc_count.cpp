// Counts heap allocations in a real run, loaded with LD_PRELOAD by the road benchmark.
// Counting starts once the first frame has been written (the end of synchronized output,
// ESC[?2026l, in a write to standard output) and runs to the process's end; the write of
// the terminal restore (the cursor shape reset ESC[0 q) marks the end of the road. Each
// allocation after start-up is put down to the innermost frames of its call stack that lie
// in the executable (the program, the platform layer and the C++ runtime, linked in
// statically; the C runtime and ncurses are shared libraries), deep enough to pass the
// runtime's own frames (operator new, a string growing) and reach the program's call.
// The figures go to the file KAVRO_ALLOC_REPORT names, at exit, the call sites as
// offsets for addr2line: the innermost twelve frames in the executable.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

enum Phase { before_first_frame, on_the_road, after_the_road, phase_count };

// The program runs on one thread; the counters need no more than that.
int phase = before_first_frame;
std::uintptr_t executable_low = 0, executable_high = 0, executable_base = 0;
long allocations[phase_count];
// Allocations after start-up with no executable frame on the stack.
long without_site = 0;
// Set while the shim itself runs (the unwinder may allocate), so nothing is counted twice.
__attribute__((tls_model("initial-exec"))) thread_local bool in_shim = false;

constexpr int site_capacity = 128;
constexpr int site_depth = 12;
std::uintptr_t site_address[site_capacity][site_depth];
long site_count[site_capacity][phase_count];

int find_executable(dl_phdr_info* info, std::size_t, void*) {
    // The first object is the executable.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || !(header.p_flags & PF_X)) continue;
        executable_low = info->dlpi_addr + header.p_vaddr;
        executable_high = executable_low + header.p_memsz;
    }
    executable_base = info->dlpi_addr;
    return 1;
}

__attribute__((constructor)) void set_up() {
    in_shim = true;
    dl_iterate_phdr(find_executable, nullptr);
    // The first backtrace loads the unwinder, which allocates: done here, not on the road.
    void* frames[4];
    backtrace(frames, 4);
    in_shim = false;
}

void note_site(const std::uintptr_t (&site)[site_depth], int p) {
    for (int i = 0; i < site_capacity; ++i) {
        if (site_address[i][0] == 0) std::memcpy(site_address[i], site, sizeof site);
        if (std::memcmp(site_address[i], site, sizeof site) == 0) {
            ++site_count[i][p];
            return;
        }
    }
}

void count() {
    if (in_shim) return;
    const int p = phase;
    ++allocations[p];
    if (p == before_first_frame) return;
    in_shim = true;
    void* frames[64];
    const int depth = backtrace(frames, 64);
    std::uintptr_t site[site_depth] = {};
    int found = 0;
    for (int i = 1; i < depth && found < site_depth; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (address < executable_low || address >= executable_high) continue;
        // A return address; the call is the byte before it.
        site[found++] = address - 1 - executable_base;
    }
    if (found > 0) {
        note_site(site, p);
    } else {
        ++without_site;
    }
    in_shim = false;
}

void* counted_new(std::size_t size) {
    count();
    return __libc_malloc(size == 0 ? 1 : size);
}

void append(char*& at, const char* end, const char* text) {
    while (*text && at < end) *at++ = *text++;
}

void append_number(char*& at, const char* end, unsigned long n, unsigned base = 10) {
    char digits[24];
    int length = 0;
    do {
        digits[length++] = "0123456789abcdef"[n % base];
        n /= base;
    } while (n > 0);
    while (length > 0 && at < end) *at++ = digits[--length];
}

// Written with plain system calls: the heap is what is being watched.
__attribute__((destructor)) void write_report() {
    const char* path = std::getenv("KAVRO_ALLOC_REPORT");
    if (path == nullptr) return;
    static char text[16384];
    char* at = text;
    const char* end = text + sizeof text;
    const char* names[phase_count] = {"start_up", "road", "exit"};
    for (int p = 0; p < phase_count; ++p) {
        append(at, end, names[p]);
        append(at, end, " ");
        append_number(at, end, static_cast<unsigned long>(allocations[p]));
        append(at, end, "\n");
    }
    append(at, end, "without_site ");
    append_number(at, end, static_cast<unsigned long>(without_site));
    append(at, end, "\n");
    for (int i = 0; i < site_capacity && site_address[i][0] != 0; ++i) {
        append(at, end, "site");
        for (int d = 0; d < site_depth; ++d) {
            append(at, end, " 0x");
            append_number(at, end, site_address[i][d], 16);
        }
        for (int p = on_the_road; p < phase_count; ++p) {
            append(at, end, " ");
            append_number(at, end, static_cast<unsigned long>(site_count[i][p]));
        }
        append(at, end, "\n");
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = write(fd, text, static_cast<std::size_t>(at - text));
    close(fd);
}

using write_function = ssize_t (*)(int, const void*, std::size_t);

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

// Standard output's writes mark the phases; everything else passes straight through.
ssize_t write(int fd, const void* bytes, std::size_t length) {
    static const auto real_write = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    if (fd == STDOUT_FILENO && length > 0) {
        const auto* text = static_cast<const char*>(bytes);
        if (phase == before_first_frame && memmem(text, length, "\x1b[?2026l", 8)) {
            phase = on_the_road;
        } else if (phase == on_the_road && memmem(text, length, "\x1b[0 q", 5)) {
            phase = after_the_road;
        }
    }
    return real_write(fd, bytes, length);
}

}  // extern "C"

void* operator new(std::size_t size) {
    void* p = counted_new(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t size) {
    void* p = counted_new(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }

// A whole road, from entry to exit code, takes no memory from the heap once the machine
// is set up. Counts every malloc and operator new in the process while the road runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "flow/entry.h"
#include "platform/headless/headless_machine.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime: called on every allocation it serves.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*,
                                                                           std::size_t),
                                                         void (*on_free)(const volatile void*));
#endif

namespace {

bool counting = false;
long allocations = 0;

// The process's own work ends as it ends.
struct StopCounting : platform::HeadlessObserver {
    void process_ending(int) override { counting = false; }
};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t) {
    if (counting) ++allocations;
}
void on_free(const volatile void*) {}
#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Without a sanitizer to hook, count at operator new and at the C allocator's entry.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t size) {
    if (counting) ++allocations;
    return __libc_malloc(size);
}
#endif

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Road {
    const char* name;
    int downs;         // from the first menu item
    int pages;         // information pages shown
    int fields;        // of the form
    std::string base;  // of the files made, empty for no files
};

// Runs one road from entry to exit code with its keys, counting allocations on the way.
bool run_road(const Road& road) {
    platform::HeadlessMachine machine;
    // Keys typed during the intro wait for the menu, as type-ahead would.
    machine.type_at(100, "abc");
    for (int i = 0; i < road.downs; ++i) machine.press_extended_at(2000, platform::scan::down);
    if (road.base.empty()) {
        machine.press_at(8000, platform::key::escape);
    } else {
        machine.press_at(8000, platform::key::enter);
        machine.press_at(10000, 'y');
        for (int banner = 0; banner <= road.pages; ++banner) {
            machine.press_at(11000 + 10000 * banner, ' ');
        }
        // Every field typed into, with a Backspace and a beep among them.
        const std::int64_t form = 11000 + 10000 * road.pages + 4000;
        machine.type_at(form, std::string(40, 'x'));
        for (int field = 0; field < road.fields; ++field) {
            machine.type_at(form + 1000 * field, "ab\bc\r");
        }
        machine.press_at(form + 1000 * road.fields + 5000, ' ');  // the completion banner
    }
    // The archiver's own work is done in a child process, PKZIP's place, whose memory and
    // counts are its own; what the program's process does around it counts here.
    StopCounting stop_counting;
    machine.observe(stop_counting);

    allocations = 0;
    counting = true;
    const int exit_code = platform::run_headless(machine, program_entry);
    counting = false;

    // The archive made and the plain file erased.
    const bool archived = road.base.empty() || (std::filesystem::exists(road.base + ".ZIP") &&
                                                !std::filesystem::exists(road.base + ".APP"));
    std::printf("%s: exit code %d, %ld allocations on the road, %d keys left, archive %s\n",
                road.name, exit_code, allocations, machine.keys_left(),
                archived ? "made" : "missing");
    // Every key taken: the road went through every page and field of its kind.
    return exit_code == 0 && machine.ended() && machine.keys_left() == 0 && archived &&
           allocations == 0;
}

}  // namespace

int main() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
    // The roads write their files in a directory of their own.
    char directory[] = "/tmp/kavro-no-heap-XXXXXX";
    if (mkdtemp(directory) == nullptr) return 1;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);

    // The first field fills with x, beeps, and its last x is replaced by c; the distro
    // site's name is its fourth field, "ac".
    const Road roads[] = {
        {"escape", 0, 0, 0, ""},
        {"courier", 0, 8, 10, std::string(35, 'X') + "C"},
        {"distro site", 1, 5, 16, "AC"},
        {"group", 2, 4, 18, std::string(31, 'X') + "C"},
    };
    bool all_clean = true;
    for (const Road& road : roads) all_clean = run_road(road) && all_clean;

    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
    return all_clean ? 0 : 1;
}

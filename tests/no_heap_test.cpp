// A whole road, from entry to exit code, takes no memory from the heap once the machine
// is set up. Counts every malloc and operator new in the process while the road runs.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "flow/entry.h"
#include "platform/headless_machine.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime: called on every allocation it serves.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*,
                                                                           std::size_t),
                                                         void (*on_free)(const volatile void*));
#endif

namespace {

bool counting = false;
long allocations = 0;

void stop_counting() { counting = false; }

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

int main() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
    platform::HeadlessMachine machine;
    // Keys typed during the intro wait for the menu, as type-ahead would: Down picks the
    // distro site, whose pages, banners and form run before the road ends on the exit
    // screen.
    machine.type_at(100, "abc");
    machine.press_extended_at(2000, 80);
    machine.press_at(8000, 13);
    machine.press_at(10000, 'y');
    for (int banner = 0; banner <= 5; ++banner) machine.press_at(11000 + 10000 * banner, ' ');
    // Its form: each of the sixteen fields typed into, a Backspace and a beep among them.
    for (int field = 0; field < 16; ++field) machine.type_at(65000 + 1000 * field, "ab\bc\r");
    machine.type_at(65000, std::string(40, 'x'));
    machine.on_end = stop_counting;

    counting = true;
    const int exit_code = platform::run_headless(machine, program_entry);
    counting = false;

    std::printf("exit code %d, %ld allocations on the road, %d keys left\n", exit_code, allocations,
                machine.keys_left());
    // Every key taken: the road went through every page of its kind.
    if (exit_code != 0 || !machine.ended() || machine.keys_left() != 0) return 1;
    return allocations == 0 ? 0 : 1;
}

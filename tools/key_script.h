// Key scripts for the headless tools (tools/screen_snapshot.cpp, bench/road_ideal.cpp): a
// key at a moment of virtual time, written MS:KEY, where KEY is a key name (esc, enter,
// up, down, left, right, f1, space, backspace, break for Ctrl-Break) or else text, typed.
// tests/kit/keys.py reads and writes the same.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace key_script {

struct NamedKey {
    std::string_view name;
    std::uint8_t code;
    bool extended;  // code is a scan code, as the keyboard gives after a 0
};

inline constexpr NamedKey named_keys[] = {
    {"esc", 27, false},      {"enter", 13, false}, {"space", 32, false},
    {"backspace", 8, false}, {"up", 72, true},     {"down", 80, true},
    {"left", 75, true},      {"right", 77, true},  {"f1", 59, true},
};

// Presses MS:KEY on the headless machine; false when the entry is not of that form.
template <class Machine>
bool press(Machine& machine, std::string_view entry) {
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon + 1 == entry.size()) return false;
    std::int64_t at_ms = 0;
    const auto [end, error] = std::from_chars(entry.data(), entry.data() + colon, at_ms);
    if (error != std::errc{} || end != entry.data() + colon) return false;
    const std::string_view key = entry.substr(colon + 1);
    if (key == "break") {
        machine.break_at(at_ms);
        return true;
    }
    for (const NamedKey& named : named_keys) {
        if (key != named.name) continue;
        if (named.extended) {
            machine.press_extended_at(at_ms, named.code);
        } else {
            machine.press_at(at_ms, named.code);
        }
        return true;
    }
    machine.type_at(at_ms, key);
    return true;
}

}  // namespace key_script

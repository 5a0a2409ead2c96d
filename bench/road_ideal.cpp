// What a road ideally takes: runs a key script in the headless machine, in virtual time,
// and prints as JSON when the program ends, its exit code, and every fade with the frame
// of each step and whether the step changes a colour on the screen. The road benchmark
// (bench/road_bench.py) runs the same script on the real program and compares.
//
//   kavro-road-ideal < SCRIPT
//
// SCRIPT has a line a key, MS:KEY as tools/key_script.h reads it: a key name, or text
// typed (to the end of the line), at MS milliseconds of virtual time.
// Files the road makes land in the current directory.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "flow/entry.h"
#include "platform/headless/headless_machine.h"
#include "platform/machine/cp437.h"
#include "platform/machine/frame_clock.h"
#include "tools/key_script.h"

namespace {

struct Step {
    std::int64_t frame;
    bool text_changed = false;  // since the step before: this step begins another fade
    bool changed = false;       // some palette register shows another colour
    bool visible = false;       // and some cell on the screen shows it
};

// The headless machine, watching the DAC writes each retrace is followed by.
class FadeWatch final : public platform::HeadlessMachine {
public:
    std::vector<Step> steps;

    void wait_for_retrace() override {
        HeadlessMachine::wait_for_retrace();
        in_step_ = false;
    }

    void write_dac(int d, platform::Rgb6 colour) override {
        if (!in_step_) {
            steps.push_back({platform::frame_at_ns(now_ns())});
            steps.back().text_changed = adapter().text != last_step_text_;
            last_step_text_ = adapter().text;
            note_registers_in_use();
            in_step_ = true;
        }
        platform::Rgb8 before[16];
        for (int r = 0; r < 16; ++r) before[r] = platform::to_rgb8(adapter().colour_of_register(r));
        HeadlessMachine::write_dac(d, colour);
        for (int r = 0; r < 16; ++r) {
            if (platform::to_rgb8(adapter().colour_of_register(r)) == before[r]) continue;
            steps.back().changed = true;
            if (in_use_[r]) steps.back().visible = true;
        }
    }

private:
    // A register is seen as the foreground of a cell that is not blank, or as a
    // background (attribute bits 4-6; bit 7 blinks).
    void note_registers_in_use() {
        for (bool& used : in_use_) used = false;
        const auto& text = adapter().text;
        for (std::size_t i = 0; i < text.size(); i += 2) {
            const char32_t glyph = platform::cp437_glyphs[text[i]];
            if (glyph != U' ' && glyph != 0x00A0) in_use_[text[i + 1] & 0x0F] = true;
            in_use_[(text[i + 1] >> 4) & 0x07] = true;
        }
    }

    bool in_step_ = false;
    bool in_use_[16] = {};
    std::array<std::uint8_t, platform::text_memory_bytes> last_step_text_{};
};

bool read_script(FadeWatch& machine) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (!key_script::press(machine, line)) {
            std::fprintf(stderr, "bad script line: %s\n", line.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main() {
    static FadeWatch machine;
    if (!read_script(machine)) return 2;
    int exit_code = -1;
    std::string stopped;
    try {
        exit_code = platform::run_headless(machine, program_entry);
    } catch (const std::exception& e) {
        stopped = e.what();
    }

    std::printf("{\"exit_code\": %d, \"ended\": %s, \"end_ns\": %lld, \"keys_left\": %d, ",
                exit_code, machine.ended() ? "true" : "false",
                static_cast<long long>(machine.now_ns()), machine.keys_left());
    std::printf("\"frames\": %d, \"stopped\": \"%s\", \"fades\": [",
                machine.count<platform::FrameShown>(), stopped.c_str());
    // A fade: steps on consecutive frames, the screen's text the same throughout.
    const std::vector<Step>& steps = machine.steps;
    bool first_fade = true;
    for (std::size_t i = 0; i < steps.size();) {
        std::size_t j = i + 1;
        while (j < steps.size() && steps[j].frame == steps[j - 1].frame + 1 &&
               !steps[j].text_changed) {
            ++j;
        }
        std::printf("%s{\"first_frame\": %lld, \"steps\": %zu, \"changed\": [",
                    first_fade ? "" : ", ", static_cast<long long>(steps[i].frame), j - i);
        for (std::size_t k = i; k < j; ++k)
            std::printf("%s%d", k == i ? "" : ",", steps[k].changed);
        std::printf("], \"visible\": [");
        for (std::size_t k = i; k < j; ++k)
            std::printf("%s%d", k == i ? "" : ",", steps[k].visible);
        std::printf("]}");
        first_fade = false;
        i = j;
    }
    std::printf("]}\n");
    return 0;
}

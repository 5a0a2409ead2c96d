// A whole headless road on an arbitrary key stream, in a fresh directory: it ends on the
// exit screen, by Ctrl-Break, with a runtime error report or the archive notice, or its
// keys run out; then the answers fit their fields, and an archive made holds the
// application under a name made of capitals, digits and "_".
//
// Input: keys as a gap byte and a code byte. Gap 0-239 is that many ms after the key
// before, 240-254 that many times 2 s, 255 Ctrl-Break then. Code 0 is an extended key
// whose scan code is the next byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "applications/answers.h"
#include "applications/file_name.h"
#include "flow/entry.h"
#include "fuzz/check.h"
#include "platform/headless/headless_machine.h"
#include "settings.h"
#include "tests/zip_file.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t time_limit_ms = 30 * 60 * 1000;
constexpr std::size_t largest_field = 38;
constexpr std::string_view exit_title = "KAVRO APPLICATION GENERATER";

// A banner polling for a key after the last one has been read would poll until the time
// limit: it waits for a key the script never gives, as a read would, unless a break is
// still to come.
struct RoadMachine : platform::HeadlessMachine {
    std::int64_t break_ms = -1;
    bool key_ready() override {
        if (keys_left() == 0 && (break_ms < 0 || break_ms * 1'000'000 < now_ns())) {
            throw platform::KeysExhausted{};
        }
        return HeadlessMachine::key_ready();
    }
};

void script_keys(RoadMachine& m, const std::uint8_t* data, std::size_t size) {
    std::int64_t t = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::uint8_t gap = data[i], code = data[i + 1];
        if (gap == 255) {
            if (m.break_ms < 0) {
                m.break_ms = t;
                m.break_at(t);
            }
            continue;
        }
        t += gap < 240 ? gap : (gap - 239) * 2000;
        if (code == 0 && i + 2 < size) {
            m.press_extended_at(t, data[i + 2]);
            ++i;
        } else {
            m.press_at(t, code);
        }
    }
}

// What the writer makes of the slot naming the applicant, before any device "_".
std::string expected_base(const Text& slot) {
    Text name = slot;
    derive_file_name(name);
    std::string base(text_view(name));
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return base.empty() ? "KAVRO" : base;
}

bool is_device(const std::string& base) {
    static const char* const names[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* n : names) {
        if (base == n) return true;
    }
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

struct Kind {
    std::string_view title;
    int name_slot, last_slot;
};
constexpr Kind kinds[] = {{"Courier Application:", 1, 10},
                          {"Distro Site Application:", 4, 16},
                          {"Group Application:", 1, 18}};

// The archive this run made: its name, its one entry, the answers in it.
void check_archive(const std::string& zip_name, bool read_it) {
    const std::string base = zip_name.substr(0, zip_name.size() - 4);
    FUZZ_REQUIRE(!base.empty(), "an archive without a name");
    for (char c : base) {
        FUZZ_REQUIRE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_',
                     "an archive name not of capitals, digits and \"_\"");
    }
    if (!read_it) return;
    const ZipEntry zip = read_zip(zip_name, std::string(archive_password));
    FUZZ_REQUIRE(zip.opened && zip.entries == 1, "the archive does not open to one entry");
    FUZZ_REQUIRE(zip.name == base + ".APP", "the entry is not named after the archive");
    FUZZ_REQUIRE(zip.bytes.starts_with("Kavro Application Generater\r\n"),
                 "the entry does not start with the title line");
    const Kind* kind = nullptr;
    for (const Kind& k : kinds) {
        if (zip.bytes.find(std::string("\r\n") + std::string(k.title) + "\r\n") !=
            std::string::npos) {
            kind = &k;
        }
    }
    FUZZ_REQUIRE(kind != nullptr, "the entry names no kind of application");
    const std::string want = expected_base(answers.slot(kind->name_slot));
    FUZZ_REQUIRE(base == want || (base == want + "_" && is_device(want)),
                 "the archive is not named after the applicant");
    for (int s = 1; s <= kind->last_slot; ++s) {
        const std::string_view answer = text_view(answers.slot(s));
        FUZZ_REQUIRE(zip.bytes.find(answer) != std::string::npos, "an answer is not in the entry");
    }
}

// After an ordinary end the directory holds the archive alone, or nothing (no form was
// finished); after any other end an archive may be there, but always well named.
void check_directory(bool ordinary_end) {
    std::vector<std::string> zips;
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        ++entries;
        if (name.ends_with(".ZIP")) zips.push_back(name);
    }
    FUZZ_REQUIRE(zips.size() <= 1, "more than one archive");
    for (const std::string& z : zips) check_archive(z, ordinary_end);
    if (ordinary_end) {
        FUZZ_REQUIRE(entries == static_cast<int>(zips.size()), "files left beside the archive");
    }
}

// The ending, whatever it is, must be one the program has.
void check_road(const platform::HeadlessMachine& m, bool ended) {
    for (int s = 1; s <= answer_slots; ++s) {
        FUZZ_REQUIRE(answers.slot(s).length <= largest_field, "an answer longer than its field");
    }
    if (!ended) {
        check_directory(false);
        return;
    }
    const std::string& message = m.end_message();
    const bool exit_screen = m.snapshot().row_text(1).starts_with(exit_title);
    if (message.empty()) {
        FUZZ_REQUIRE(m.exit_code() == 0, "a silent end with an exit code");
        FUZZ_REQUIRE(exit_screen, "exit code 0 without the exit screen");
        check_directory(true);
    } else if (message == "^C") {
        FUZZ_REQUIRE(m.exit_code() == 255, "Ctrl-Break without exit code 255");
        check_directory(false);
    } else if (message.starts_with("The archive ")) {
        FUZZ_REQUIRE(m.exit_code() != 0 && exit_screen, "the archive notice without a failure");
        check_directory(false);
    } else {
        FUZZ_REQUIRE(message.starts_with("Runtime error ") && m.exit_code() != 0,
                     "an ending the program does not have");
        check_directory(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int home = open(".", O_RDONLY | O_DIRECTORY);
    FUZZ_REQUIRE(home >= 0, "the working directory cannot be opened");
    std::string dir = (fs::temp_directory_path() / "kavro-road-XXXXXX").string();
    FUZZ_REQUIRE(mkdtemp(dir.data()) != nullptr && chdir(dir.c_str()) == 0, "no fresh directory");

    RoadMachine m;
    m.limit_time(time_limit_ms);
    script_keys(m, data, size);
    bool ended = false;
    try {
        platform::run_headless(m, program_entry);
        ended = m.ended();
    } catch (const platform::KeysExhausted&) {
    } catch (const platform::VirtualTimeExceeded&) {
    }
    check_road(m, ended);

    FUZZ_REQUIRE(fchdir(home) == 0, "cannot go back");
    close(home);
    fs::remove_all(dir);
    return 0;
}

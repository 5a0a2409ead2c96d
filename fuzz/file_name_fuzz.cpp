// The file name derived from an arbitrary answer (up to 255 bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "applications/file_name.h"
#include "console/text.h"
#include "fuzz/check.h"

namespace {

bool letter_or_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '_') out += c;
    }
    return out;
}

std::string derived(std::string_view s) {
    Text t;
    text_assign(t, s);
    derive_file_name(t);
    return std::string(text_view(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > text_capacity) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string name = derived(input);

    FUZZ_REQUIRE(name.size() <= input.size(), "the name is longer than the answer");
    // The letters and digits of the answer, in order, up to where it was cut.
    std::string kept;
    for (char c : input) {
        if (letter_or_digit(c) || c == ' ') kept += c;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i < 4 && kept[i] == ' ') {
            FUZZ_REQUIRE(name[i] == '_', "a space among the first four is not \"_\"");
        } else {
            FUZZ_REQUIRE(letter_or_digit(name[i]) && name[i] == kept[i],
                         "the name is not the answer's letters and digits");
        }
    }
    // Cut only at a space from the fifth character on.
    if (name.size() < kept.size()) {
        FUZZ_REQUIRE(name.size() >= 4 && kept[name.size()] == ' ', "the name was cut short");
    }
    // "_" is not kept, so a second pass takes out what the first made of spaces; a name
    // without "_" stays as it is.
    FUZZ_REQUIRE(derived(name) == without_underscores(name), "a second pass changed more");
    return 0;
}

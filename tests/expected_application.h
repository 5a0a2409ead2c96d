// The expected application files, one a kind, in tests/expected/ (courier.expected,
// distro.expected, group.expected): the file the writer makes from the answers each shows, with
// CR LF lines. A test that needs another answer derives it with with_answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "zip_file.h"

// The answers of courier.expected, slot by slot.
inline const std::vector<std::string> courier_answers = {
    "Dark Star", "", "(512) 555-0199", "USR Dual", "Mirewick", "", "Romer", "10", "Yes", "No"};

// The kind's file as this build writes it: its second line is the credit the build was
// configured with.
inline std::string expected_application(const std::string& kind) {
    std::string file =
        file_bytes(std::string(KAVRO_SOURCE_DIR) + "/tests/expected/" + kind + ".expected");
    const std::size_t credit = file.find("\r\n") + 2;
    const std::size_t credit_end = file.find("\r\n", credit);
    if (credit_end == std::string::npos) return "(tests/expected/" + kind + ".expected is missing)";
    return file.replace(credit, credit_end - credit, "Coded By " + std::string(author_credit));
}

// The file with answer after label in place of the answer there: up to the line end, or
// up to "]" after an art-type label, which ends in "[".
inline std::string with_answer(std::string file, std::string_view label, std::string_view answer) {
    const std::size_t at = file.find(label);
    if (at == std::string::npos) return "(no " + std::string(label) + " in the file)";
    const std::size_t start = at + label.size();
    const std::size_t end = file.find(label.ends_with('[') ? "]" : "\r\n", start);
    return file.replace(start, end - start, answer);
}

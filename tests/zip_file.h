// Reading back an application archive in tests: its one entry through libarchive with a
// password, and the fields of its local header that a DOS-era archiver relies on.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct ZipEntry {
    bool opened = false;
    int entries = 0;
    std::string name, bytes;
};

// The archive's entries read with the password; bytes are the first entry's.
inline ZipEntry read_zip(const std::string& path, const std::string& password) {
    ZipEntry out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    archive_read_add_passphrase(a, password.c_str());
    if (archive_read_open_filename(a, path.c_str(), 16384) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        out.opened = true;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            if (out.entries++ > 0) continue;
            out.name = archive_entry_pathname(entry);
            char buffer[4096];
            la_ssize_t got;
            while ((got = archive_read_data(a, buffer, sizeof buffer)) > 0) {
                out.bytes.append(buffer, static_cast<std::size_t>(got));
            }
            if (got < 0) out.opened = false;
        }
    }
    archive_read_free(a);
    return out;
}

struct ZipLayout {
    bool local_header = false;
    int version_needed = 0, flags = 0, method = 0;
    std::vector<std::uint16_t> extra_ids;
    int time_field_length = 0;  // of the "UT" extra field
    bool zip64_end = false;     // a Zip64 end-of-central-directory record anywhere
};

inline ZipLayout zip_layout(const std::string& zip) {
    auto u16 = [&](std::size_t at) {
        return static_cast<int>(static_cast<std::uint8_t>(zip[at]) |
                                static_cast<std::uint8_t>(zip[at + 1]) << 8);
    };
    ZipLayout out;
    if (zip.size() < 30 || zip.compare(0, 4, "PK\x03\x04") != 0) return out;
    out.local_header = true;
    out.version_needed = u16(4);
    out.flags = u16(6);
    out.method = u16(8);
    const std::size_t name_length = u16(26), extra_length = u16(28);
    for (std::size_t at = 30 + name_length; at + 4 <= 30 + name_length + extra_length;) {
        const int id = u16(at), length = u16(at + 2);
        out.extra_ids.push_back(static_cast<std::uint16_t>(id));
        if (id == 0x5455) out.time_field_length = length;
        at += 4 + static_cast<std::size_t>(length);
    }
    out.zip64_end =
        zip.find("PK\x06\x06") != std::string::npos || zip.find("PK\x06\x07") != std::string::npos;
    return out;
}

// The archiver behind the pkzip.exe command: one file packed into a ZIP that DOS-era
// archivers and today's unzip, 7-Zip and Python's zipfile all open, deflated and
// protected with traditional PKWARE encryption. Written beside its final name, read back
// and compared, then renamed into place, so a failure never leaves a half-made archive
// and an earlier archive of the name is replaced whole.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

struct ArchiveResult {
    int dos_error = 0;      // 0 when the archive was made and reads back as the file
    char reason[200] = {};  // what failed, in plain words
    char archive[64] = {};  // the archive made, as named on disk; empty when none was
    bool ok() const { return dos_error == 0; }
};

// Packs file_name (a DOS name, case-blind) into archive_name as one entry named as
// file_name is given, with its modification time.
ArchiveResult make_encrypted_zip(std::string_view archive_name, std::string_view file_name,
                                 std::string_view password);

}  // namespace platform

// Archives and compressed files made in memory for the tests: ZIP, gzip,
// bzip2 and xz through libarchive's writer, LHA through the lha command.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kestal/types.h"

namespace kestal_test {

enum class ArchiveKind { zip, gzip, bzip2, xz, lha };

struct ArchiveMemberFile {
    std::string name;
    std::vector<kestal::u8> bytes;
};

// The archive's bytes, or empty when this build cannot write the kind (no
// libarchive in the tests, no lha command). gzip, bzip2 and xz hold one
// member: the first.
std::vector<kestal::u8> make_archive(ArchiveKind kind, const std::vector<ArchiveMemberFile>& members);

// "zip", "gzip", ... as the library's probe names the kind.
const char* archive_kind_name(ArchiveKind kind);

}  // namespace kestal_test

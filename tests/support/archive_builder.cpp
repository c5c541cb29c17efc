/*
 * Turns a list of named byte blocks into a real archive, so that tests can feed genuine compressed
 * input to the code under test. make_archive() picks the writer: LHA goes through an external
 * command and a scratch folder, the other kinds through libarchive into a memory buffer when that
 * is compiled in. Both paths report failure to start or run as an empty vector, which callers have
 * to check before using the bytes.
 */
#include "support/archive_builder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <cstdint>

#include "support/file_bytes.h"

#if KESTAL_TEST_ARCHIVE_WRITER
#include <archive.h>
#include <archive_entry.h>
#endif

namespace kestal_test {

namespace {

#if KESTAL_TEST_ARCHIVE_WRITER
std::vector<kestal::u8> write_with_libarchive(ArchiveKind kind, const std::vector<ArchiveMemberFile>& members) {
    std::vector<kestal::u8> out;
    archive* a = archive_write_new();
    if (kind == ArchiveKind::zip) {
        archive_write_set_format_zip(a);
    } else {
        // The raw format adds no container of its own, so the output is just the one member's
        // bytes passed through the chosen compression filter.
        archive_write_set_format_raw(a);
        if (kind == ArchiveKind::gzip) archive_write_add_filter_gzip(a);
        if (kind == ArchiveKind::bzip2) archive_write_add_filter_bzip2(a);
        if (kind == ArchiveKind::xz) archive_write_add_filter_xz(a);
    }
    // Room for the largest fixture (a member past the library's bound
    // compresses to well under this).
    std::vector<char> buffer(32u * 1024u * 1024u);
    // libarchive keeps a pointer to this counter and updates it as it writes, so it has to outlive
    // the open archive.
    std::size_t used = 0;
    // A last block of 1 byte means no padding, so the result ends exactly where the compressed
    // data ends.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        archive_write_free(a);
        return out;
    }
    // Raw output can hold a single entry, so further members are ignored. The second test in the
    // loop covers an empty list, where count is still 1.
    const std::size_t count = kind == ArchiveKind::zip ? members.size() : 1;
    for (std::size_t i = 0; i < count && i < members.size(); ++i) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, members[i].name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(members[i].bytes.size()));
        archive_write_header(a, e);
        archive_write_data(a, members[i].bytes.data(), members[i].bytes.size());
        archive_entry_free(e);
    }
    // Closing flushes what the compressor still holds, so used is final only after this call and
    // must not be read earlier.
    archive_write_close(a);
    archive_write_free(a);
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}
#endif

// Runs the lha command in a scratch folder over the members.
std::vector<kestal::u8> write_with_lha(const std::vector<ArchiveMemberFile>& members) {
    namespace fs = std::filesystem;
    // Probes for the command first, so a machine without it gives an empty result and no scratch
    // folder is made.
    if (std::system("command -v lha >/dev/null 2>&1") != 0) return {};
    // The address of the caller's vector goes into the folder name, which keeps calls on different
    // live vectors in one process apart.
    const fs::path dir = fs::path(::testing::TempDir()) /
                         ("kestal_lha_" + std::to_string(reinterpret_cast<std::uintptr_t>(&members)));
    fs::create_directories(dir);
    std::string names;
    for (const ArchiveMemberFile& m : members) {
        std::ofstream(dir / m.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(m.bytes.data()), static_cast<std::streamsize>(m.bytes.size()));
        // Single quotes let a name contain spaces; a name with a single quote in it would end the
        // quoting early.
        names += " '" + m.name + "'";
    }
    // Changing into the folder first lets the members be given by bare name, without the scratch
    // path.
    const std::string command = "cd '" + dir.string() + "' && lha -aq out.lzh" + names + " >/dev/null 2>&1";
    std::vector<kestal::u8> out;
    if (std::system(command.c_str()) == 0) out = file_contents(dir / "out.lzh");
    // Runs after a failed command too, and after the archive has been read into out.
    fs::remove_all(dir);
    return out;
}

}  // namespace

// LHA is handled before the conditional part because it does not depend on libarchive being
// compiled in.
std::vector<kestal::u8> make_archive(ArchiveKind kind, const std::vector<ArchiveMemberFile>& members) {
    if (kind == ArchiveKind::lha) return write_with_lha(members);
#if KESTAL_TEST_ARCHIVE_WRITER
    return write_with_libarchive(kind, members);
#else
    (void)members;
    return {};
#endif
}

const char* archive_kind_name(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::zip: return "zip";
        case ArchiveKind::gzip: return "gzip";
        case ArchiveKind::bzip2: return "bzip2";
        case ArchiveKind::xz: return "xz";
        case ArchiveKind::lha: return "lha";
    }
    return "";
}

}  // namespace kestal_test

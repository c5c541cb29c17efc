// Modules inside archives and compressed files: each kind loads to the same
// module as the plain file and renders the same bytes; several modules give
// a member list and load by name; archives without a module, unknown
// members and members too large to expand are refused with an error.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestal/archive.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "support/archive_builder.h"
#include "support/file_bytes.h"
#include "support/module_compare.h"
#include "support/silent_output_suite.h"

using namespace kestal;
using kestal_test::ArchiveKind;
using kestal_test::ArchiveMemberFile;

namespace {

namespace fs = std::filesystem;

// Owns the Module a load call returns and releases it with mod_free at the end of the scope, which
// also covers an ASSERT that returns from the test early. A null pointer is accepted, so a failed
// load can be wrapped first and checked afterwards.
struct ModulePtr {
    Module* m = nullptr;
    explicit ModulePtr(Module* module) : m(module) {}
    ~ModulePtr() {
        if (m != nullptr) mod_free(m);
    }
    // A copy would hold the same pointer, and both destructors would pass it to mod_free.
    ModulePtr(const ModulePtr&) = delete;
    ModulePtr& operator=(const ModulePtr&) = delete;
};

fs::path corpus_file(const char* relative) { return fs::path(KESTAL_CORPUS_DIR) / "real" / relative; }

// The stream is a temporary destroyed at the end of the statement, so the bytes are flushed and
// the file is closed before a caller opens it by path.
void write_file(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The WAV the reference render tool makes of a file.
std::vector<u8> render_bytes(const fs::path& input, const std::string& tag) {
    // The process id keeps parallel runs apart and the tag keeps the plain and packed renders
    // apart. A tag can be used again because the file is removed once read.
    const fs::path out =
        fs::path(::testing::TempDir()) / ("kestal_archive_" + std::to_string(getpid()) + "_" + tag + ".wav");
    // The single quotes keep a path with spaces as one shell argument, so no path given here may
    // itself contain a single quote.
    const std::string command = std::string("'") + KESTAL_RENDER_TOOL + "' '" + input.string() + "' '" +
                                out.string() + "' >/dev/null 2>&1";
    // A failed render comes back as an empty vector, so callers must check for that before
    // comparing two results.
    if (std::system(command.c_str()) != 0) return {};
    std::vector<u8> bytes = kestal_test::file_contents(out);
    fs::remove(out);
    return bytes;
}

class Archives : public kestal_test::SilentOutputSuite {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the base set-up is not run and the test body is
        // skipped too.
        if (ldr_archives_available() == 0) GTEST_SKIP() << "built without archive support";
        SilentOutputSuite::SetUp();
    }
    // Names of this process's own, so that runs side by side do not meet.
    fs::path temp(const std::string& name) const {
        return fs::path(::testing::TempDir()) / ("kestal_ar_" + std::to_string(getpid()) + "_" + name);
    }
};

// One row of the table below: which corpus module to pack, how to pack it and what to call the
// results.
struct KindCase {
    ArchiveKind kind;
    const char* module;      // corpus file, under real/
    const char* member_name; // the name it is stored under
    // temp() puts its prefix in front of this name, so the ending, such as .mdz, survives on disk.
    const char* file_name;   // the archive's own name
};

// One module of each tracker family through every kind of archive,
// including the zipped variants trackers wrote.
const KindCase kKinds[] = {
    {ArchiveKind::zip, "mod/m_sundance.mod", "sundance.mod", "sundance.mdz"},
    {ArchiveKind::zip, "s3m/format_s3m_schism.s3m", "schism.s3m", "schism.s3z"},
    {ArchiveKind::zip, "it/storlek_20.it", "storlek.it", "storlek.itz"},
    {ArchiveKind::gzip, "xm/read_event_ft2.xm", "read_event.xm", "read_event.xm.gz"},
    {ArchiveKind::bzip2, "it/storlek_20.it", "storlek.it", "storlek.it.bz2"},
    {ArchiveKind::xz, "mod/m_sundance.mod", "sundance.mod", "sundance.mod.xz"},
    {ArchiveKind::lha, "s3m/format_s3m_schism.s3m", "SCHISM.S3M", "schism.lha"},
};

// The plain file's load is the reference. The archive is then loaded by path and from memory,
// probed, and rendered by the external tool, and each result is held against the plain file's.
TEST_F(Archives, EachKindLoadsAndRendersAsThePlainFile) {
    for (const KindCase& c : kKinds) {
        const fs::path plain = corpus_file(c.module);
        SCOPED_TRACE(std::string(kestal_test::archive_kind_name(c.kind)) + " of " + c.module);
        // A skip returns from the whole test, so the rows after this one are not run either.
        if (!fs::exists(plain)) GTEST_SKIP() << "corpus module " << plain << " is absent";
        const std::vector<u8> bytes = kestal_test::file_contents(plain);
        // An empty result means that this kind cannot be written here, which is a reason to skip
        // and not a failure.
        const std::vector<u8> packed = make_archive(c.kind, {{c.member_name, bytes}});
        if (packed.empty()) GTEST_SKIP() << "cannot write " << kestal_test::archive_kind_name(c.kind) << " here";
        const fs::path archive = temp(c.file_name);
        write_file(archive, packed);

        // The same arguments, 64 and 0, go to all three loads, so a difference can only come from
        // the container and not from the voice limit or the hidden-pattern setting.
        ModulePtr expected(ldr_load_file(plain.c_str(), 64, 0));
        ASSERT_NE(expected.m, nullptr);
        ModulePtr from_file(ldr_load_file(archive.c_str(), 64, 0));
        ASSERT_NE(from_file.m, nullptr) << "lib_error " << lib_error;
        // module_difference returns text about a mismatch, so the empty string means that the
        // modules are equal.
        EXPECT_EQ(kestal_test::module_difference(*expected.m, *from_file.m), "");
        // No file name is passed here, so the archive has to be recognised from its bytes alone.
        ModulePtr from_memory(ldr_load_memory(packed.data(), packed.size(), 64, 0));
        ASSERT_NE(from_memory.m, nullptr);
        EXPECT_EQ(kestal_test::module_difference(*expected.m, *from_memory.m), "");

        ProbeReport report{};
        // Both probes return a pointer to a registered loader, so equality means that the very
        // same loader was picked inside the archive and outside it.
        EXPECT_EQ(ldr_probe_member_file(archive.c_str(), nullptr, &report), ldr_probe_file(plain.c_str()));
        EXPECT_STREQ(report.container, kestal_test::archive_kind_name(c.kind));

        const std::vector<u8> plain_render = render_bytes(plain, "plain");
        // Without this check two failed renders, both empty, would compare equal and the test
        // would pass.
        ASSERT_GT(plain_render.size(), 44u);
        EXPECT_TRUE(plain_render == render_bytes(archive, "packed")) << "render differs";
        fs::remove(archive);
    }
}

// The text file is stored first, so the first member and the first module differ: listing and
// loading without a name both have to pass over readme.txt to reach one.mod.
TEST_F(Archives, SeveralModulesAreListedAndLoadedByName) {
    const fs::path a = corpus_file("mod/m_sundance.mod");
    const fs::path b = corpus_file("xm/read_event_ft2.xm");
    if (!fs::exists(a) || !fs::exists(b)) GTEST_SKIP() << "corpus modules are absent";
    const std::vector<u8> mod = kestal_test::file_contents(a);
    const std::vector<u8> xm = kestal_test::file_contents(b);
    const std::vector<u8> text = {'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'};
    for (ArchiveKind kind : {ArchiveKind::zip, ArchiveKind::lha}) {
        SCOPED_TRACE(kestal_test::archive_kind_name(kind));
        const std::vector<u8> packed =
            make_archive(kind, {{"readme.txt", text}, {"one.mod", mod}, {"two.xm", xm}});
        // Only this kind is passed over; the loop still tries the other one.
        if (packed.empty()) continue;
        const fs::path archive = temp(std::string("several.") + kestal_test::archive_kind_name(kind));
        write_file(archive, packed);

        // The list is handed over to the caller, who releases it with std::free. Names come in
        // stored order with a line feed between them and none at the end.
        char* list = ldr_members_file(archive.c_str());
        ASSERT_NE(list, nullptr) << "lib_error " << lib_error;
        EXPECT_STREQ(list, "one.mod\ntwo.xm");  // the text member is no module
        std::free(list);

        ModulePtr plain_xm(ldr_load_memory(xm.data(), xm.size(), 64, 0));
        // Asks for the second module, so a loader that ignored the name and took the first would
        // give one.mod and fail the comparison.
        ModulePtr member(ldr_load_member_file(archive.c_str(), "two.xm", 64, 0));
        ASSERT_NE(member.m, nullptr);
        EXPECT_EQ(kestal_test::module_difference(*plain_xm.m, *member.m), "");
        // Without a name, the first module.
        ModulePtr plain_mod(ldr_load_memory(mod.data(), mod.size(), 64, 0));
        ModulePtr first(ldr_load_file(archive.c_str(), 64, 0));
        ASSERT_NE(first.m, nullptr);
        EXPECT_EQ(kestal_test::module_difference(*plain_mod.m, *first.m), "");

        ProbeReport report{};
        EXPECT_EQ(ldr_probe_member_file(archive.c_str(), "two.xm", &report), &loader_xm);
        EXPECT_STREQ(report.member, "two.xm");
        EXPECT_EQ(report.loader, &loader_xm);

        // Cleared first, so that the code checked below must come from this call.
        lib_error = ERR_NONE;
        // An unknown name must give null and must not fall back to the first module.
        EXPECT_EQ(ldr_load_member_file(archive.c_str(), "three.it", 64, 0), nullptr);
        EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
        fs::remove(archive);
    }
}

TEST_F(Archives, RefusedArchives) {
    const std::vector<u8> text(1000, 'x');
    // A member past the bound: 64 MB and one byte of zeros, which compress
    // to almost nothing; gzip stores no size up front, so the bound is met
    // while expanding.
    const std::vector<u8> huge(64u * 1024u * 1024u + 1u, 0);
    // One refused input, with the code that both loading and listing must leave in lib_error.
    struct Refused {
        const char* what;
        std::vector<u8> bytes;
        int error;
    };
    // Content that no loader recognises gives ERR_MODULE_FORMAT, while a member over the size
    // bound gives ERR_NO_MEMORY. The last row is written by hand: it stops after ten bytes, inside
    // the zip local file header.
    const Refused cases[] = {
        {"zip of text only", make_archive(ArchiveKind::zip, {{"notes.txt", text}}), ERR_MODULE_FORMAT},
        {"gzip of text", make_archive(ArchiveKind::gzip, {{"notes.txt", text}}), ERR_MODULE_FORMAT},
        {"zip member past 64 MB", make_archive(ArchiveKind::zip, {{"big.mod", huge}}), ERR_NO_MEMORY},
        {"gzip member past 64 MB", make_archive(ArchiveKind::gzip, {{"big.mod", huge}}), ERR_NO_MEMORY},
        {"zip cut short", {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0}, ERR_MODULE_FORMAT},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        // An archive the builder could not write would be empty and might be refused for the wrong
        // reason, so that counts as a failure here.
        ASSERT_FALSE(c.bytes.empty());
        lib_error = ERR_NONE;
        EXPECT_EQ(ldr_load_memory(c.bytes.data(), c.bytes.size(), 64, 0), nullptr);
        EXPECT_EQ(lib_error, c.error);
        // The load above has just left its code here. Without the reset, a listing call that set
        // no code would still pass.
        lib_error = ERR_NONE;
        EXPECT_EQ(ldr_members_memory(c.bytes.data(), c.bytes.size()), nullptr);
        EXPECT_EQ(lib_error, c.error);
    }
}

// A plain TEST without the Archives fixture, whose set-up would skip it in a build without archive
// support, where the absence of ZIP and LHA has to be checked.
TEST(ArchiveSupport, ListingNamesTheKindsThisBuildOpens) {
    const std::string text = ldr_container_list_text();
    EXPECT_NE(text.find("UMX"), std::string::npos);
    // Comparing two truth values checks both directions: the name is listed when the support is
    // built in and missing when it is not.
    EXPECT_EQ(text.find("J2B") != std::string::npos, KESTAL_HAVE_ZLIB != 0);
    EXPECT_EQ(text.find("ZIP") != std::string::npos, ldr_archives_available() != 0);
    EXPECT_EQ(text.find("LHA") != std::string::npos, ldr_archives_available() != 0);
    EXPECT_EQ(ldr_archives_available(), KESTAL_HAVE_ARCHIVES);
}

}  // namespace

// Game containers: a module stored in a UMX package loads, with the loader
// of its own format, to the same module as the plain file; damaged packages
// are refused with an error. The J2B opener yields the inflated RIFF data
// and refuses a stream whose check value or lengths do not match.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestal/archive.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "module/container.h"
#include "support/file_bytes.h"
#include "support/module_compare.h"
#include "support/umx_builder.h"
#include "support/silent_output_suite.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;

fs::path real(const char* relative) { return fs::path(KESTAL_CORPUS_DIR) / "real" / relative; }

class Containers : public kestal_test::SilentOutputSuite {};

// Each corpus module is wrapped in a package built in memory and compared with its plain load. The
// package is then written to disk, because the probe used here takes a path.
TEST_F(Containers, UmxPackagesLoadTheModuleTheyHold) {
    // The format and version go into the package that make_umx builds; the loader is the one the
    // probe must return for it.
    struct Case {
        const char* module;
        const char* format;
        u16 version;
        Loader* loader;
    };
    const Case cases[] = {
        {"it/storlek_20.it", "it", 69, &loader_it},
        {"s3m/format_s3m_schism.s3m", "s3m", 61, &loader_s3m},  // names without a length
        {"xm/read_event_ft2.xm", "xm", 63, &loader_xm},
        {"mod/m_sundance.mod", "mod", 68, &loader_mod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const fs::path path = real(c.module);
        if (!fs::exists(path)) GTEST_SKIP() << "corpus module " << path << " is absent";
        const std::vector<u8> plain = kestal_test::file_contents(path);
        kestal_test::UmxOptions o;
        o.version = c.version;
        o.format = c.format;
        const std::vector<u8> package = kestal_test::make_umx(plain, o);

        Module* expected = ldr_load_memory(plain.data(), plain.size(), 64, 0);
        ASSERT_NE(expected, nullptr);
        Module* loaded = ldr_load_memory(package.data(), package.size(), 64, 0);
        ASSERT_NE(loaded, nullptr) << "lib_error " << lib_error;
        // EXPECT and not ASSERT, so that a mismatch still reaches the two mod_free calls below.
        EXPECT_EQ(kestal_test::module_difference(*expected, *loaded), "");
        mod_free(loaded);
        mod_free(expected);

        // Every row uses this one name: the "wb" mode replaces old contents, and the file is
        // removed at the end of the row.
        const fs::path file = fs::path(::testing::TempDir()) / "kestal_container.umx";
        {
            std::FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(package.data(), 1, package.size(), f);
            // Closing flushes the buffered bytes, which must be on disk before the probe opens the
            // file by its path.
            std::fclose(f);
        }
        ProbeReport report{};
        EXPECT_EQ(ldr_probe_member_file(file.c_str(), nullptr, &report), c.loader);
        EXPECT_STREQ(report.container, "umx");
        // The options above leave the object name at the builder's default, so the same name is
        // expected for every row.
        EXPECT_STREQ(report.member, "SongTitle");
        fs::remove(file);
    }
}

TEST_F(Containers, DamagedUmxPackagesAreRefused) {
    // Twelve bytes of text that no loader should accept, so even an undamaged package around them
    // has to be refused.
    const std::vector<u8> module = {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'u', 'l', 'e'};
    // Each options object changes a single field from the defaults, so its package differs from a
    // regular one in that respect alone.
    kestal_test::UmxOptions texture;
    texture.class_name = "Texture";
    kestal_test::UmxOptions unknown_format;
    unknown_format.format = "wav";
    std::vector<u8> cut = kestal_test::make_umx(module);
    cut.resize(cut.size() - 6);  // the export table cut short
    std::vector<u8> huge_names = kestal_test::make_umx(module);
    // The 32-bit field at offset 12 is the name count. The value is 2147483647, the largest a
    // signed 32-bit number holds, so it does not turn negative when read as signed.
    kestal_test::set32_le(huge_names, 12, 0x7FFFFFFFu);  // more names than the file could hold
    std::vector<u8> wild_offset = kestal_test::make_umx(module);
    // Offset 16 holds the position of the name table. 0x10000000 is 268435456, far past the end of
    // a package this small.
    kestal_test::set32_le(wild_offset, 16, 0x10000000u);  // name table beyond the end

    const std::vector<std::pair<const char*, std::vector<u8>>> cases = {
        {"no music object", kestal_test::make_umx(module, texture)},
        {"unknown module format", kestal_test::make_umx(module, unknown_format)},
        {"not a module inside", kestal_test::make_umx(module)},
        {"export table cut short", cut},
        {"name count past the file", huge_names},
        {"name table past the end", wild_offset},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // Reset for each row, so that a code left by the row before cannot satisfy the check.
        lib_error = ERR_NONE;
        EXPECT_EQ(ldr_load_memory(bytes.data(), bytes.size(), 64, 0), nullptr);
        EXPECT_EQ(lib_error, ERR_MODULE_FORMAT);
    }
}

// Calls unwrap directly and looks at the inflated bytes, so no module is loaded and no output
// driver is needed.
TEST(J2bContainer, InflatesToTheRiffDataAndRefusesDamage) {
    if (KESTAL_HAVE_ZLIB == 0) GTEST_SKIP() << "built without zlib";
    const fs::path path = real("j2b/Diamond.j2b");
    if (!fs::exists(path)) GTEST_SKIP() << "corpus file " << path << " is absent";
    const std::vector<u8> file = kestal_test::file_contents(path);
    Unwrapped out;
    ASSERT_TRUE(unwrap(file.data(), file.size(), nullptr, out));
    EXPECT_EQ(out.outer, Wrapper::j2b);
    // The file's header stores the unpacked length at offset 20, and the output must have exactly
    // that size.
    ASSERT_EQ(out.bytes.size(), kestal_test::get32_le(file, 20));
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.begin() + 4), "RIFF");
    // In RIFF data the four-byte id is followed by a four-byte size, so the form type is at bytes
    // 8 to 11. It is padded with spaces to four characters.
    EXPECT_EQ(std::string(out.bytes.begin() + 8, out.bytes.begin() + 12), "AM  ");

    std::vector<u8> bad_check = file;
    // An exclusive or with a nonzero value changes the byte whatever it held: 0x00 becomes 0x55,
    // and 0x55 becomes 0x00.
    bad_check[100] ^= 0x55;  // a packed byte changed: the check value no longer matches
    std::vector<u8> huge = file;
    kestal_test::set32_le(huge, 20, 0x7FFFFFFFu);  // unpacked length past the bound
    std::vector<u8> packed_past_end = file;
    // Offset 16 holds the packed length. The header reaches at least to byte 24, so a length equal
    // to the whole file's size runs at least 24 bytes past the end.
    kestal_test::set32_le(packed_past_end, 16, static_cast<u32>(file.size()));
    // The expected code is part of each row because an oversized length is reported as
    // ERR_NO_MEMORY, while the other two are format errors.
    const std::vector<std::tuple<const char*, std::vector<u8>, int>> cases = {
        {"check value", bad_check, ERR_MODULE_FORMAT},
        {"unpacked length", huge, ERR_NO_MEMORY},
        {"packed length", packed_past_end, ERR_MODULE_FORMAT},
    };
    for (const auto& [what, bytes, error] : cases) {
        SCOPED_TRACE(what);
        lib_error = ERR_NONE;
        // The result of the successful call is passed in again; after a refusal only the return
        // value and the code are checked, not its contents.
        EXPECT_FALSE(unwrap(bytes.data(), bytes.size(), nullptr, out));
        EXPECT_EQ(lib_error, error);
    }
}

}  // namespace

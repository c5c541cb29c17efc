// The kestal tool on archives: every module an archive holds is an input of
// its own, named ARCHIVE:MEMBER, that info describes and render renders as
// it renders the plain file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "tools/kestal_tool_support.h"

namespace {

using namespace kestal_tool_test;

// Adds nothing to the base fixture; the separate name gives the archive tests a suite of their
// own.
class KestalArchive : public KestalTool {};

TEST_F(KestalArchive, MembersAreListedAndRenderedAsThePlainFiles) {
#if !KESTAL_HAVE_ARCHIVES
    GTEST_SKIP() << "built without archive support";
#else
    ModFileBuilder other;
    other.title("second fixture").sample(1, ModSampleDesc{"saw", 20, 0, 64, 0, 20, std::vector<u8>(40, 90)}).order({0});
    for (int row = 0; row < 16; row += 4) other.cell(0, row, 0, 320, 1);
    // Effect 0xD is a pattern break: it leaves the only pattern after row 15, so 16 of its 64 rows
    // play and the render stays short.
    other.cell(0, 15, 1, 0, 0, 0xD, 0x00);
    const std::vector<u8> first = fixture_module();
    const std::vector<u8> second = other.bytes();
    write_file(root_ / "a.mod", first);
    write_file(root_ / "b.mod", second);
    // The text file sits between the two modules, so the second one is found only if the listing
    // carries on past a member that is not a module.
    write_file(root_ / "two.zip",
               kestal_test::make_archive(kestal_test::ArchiveKind::zip,
                                         {{"a.mod", first}, {"notes.txt", std::vector<u8>(100, 'x')}, {"b.mod", second}}));

    const ToolResult info = kestal({"info", "two.zip"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("two.zip:a.mod"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("two.zip:b.mod"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("notes.txt"), std::string::npos) << "a member that is no module is no input";
    // The title is stored inside the second module, so finding it shows that the member's contents
    // were read and not just its name.
    EXPECT_NE(info.out.find("second fixture"), std::string::npos) << info.out;

    for (const char* member : {"a.mod", "b.mod"}) {
        SCOPED_TRACE(member);
        std::string from_archive = "two.zip:";
        from_archive.append(member);
        const ToolResult packed = kestal({"render", "-q", from_archive, "-o", "packed.wav"});
        ASSERT_EQ(packed.status, 0) << packed.err;
        const ToolResult plain = kestal({"render", "-q", member, "-o", "plain.wav"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::string a = slurp(root_ / "packed.wav");
        // A WAV header takes 44 bytes; without this check two renders holding no sound data could
        // pass as equal.
        ASSERT_GT(a.size(), 44u);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary files.
        EXPECT_TRUE(a == slurp(root_ / "plain.wav"));
    }
    // The archive exists but has no such member, which must fail the run.
    const ToolResult missing = kestal({"render", "-q", "two.zip:c.mod", "-o", "c.wav"});
    EXPECT_NE(missing.status, 0);
#endif
}

}  // namespace

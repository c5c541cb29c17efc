// The render tool run as a separate process from an empty working directory:
// what it prints, which files it leaves and its exit status.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<unsigned char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

unsigned le32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<unsigned>(b[at + 3]) << 24;
}

class RenderTool : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestal-render-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs the tool in the work directory; standard output is captured
    // outside it so the directory shows only what the tool created.
    ToolRun run(const std::vector<std::string>& args) {
        fs::path capture = root_ / "stdout.txt";
        std::string cmd = "cd " + quoted(work_.string()) + " && " + quoted(KESTAL_RENDER_TOOL);
        for (const std::string& a : args) {
            cmd += ' ';
            cmd += quoted(a);
        }
        cmd += " > " + quoted(capture.string()) + " 2> " + quoted((root_ / "stderr.txt").string());
        ToolRun r;
        int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(capture, std::ios::binary);
        r.out.assign(std::istreambuf_iterator<char>(in), {});
        return r;
    }

    std::vector<std::string> work_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename());
        return names;
    }

    fs::path root_;
    fs::path work_;
};

TEST_F(RenderTool, NoArgumentsDoesNothing) {
    ToolRun r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(work_entries().empty());
}

TEST_F(RenderTool, OutputThatCannotBeCreatedPrintsFail) {
    ToolRun r = run({"whatever.mod", "no-such-dir/out.wav"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Fail!");
    EXPECT_TRUE(work_entries().empty());
}

TEST_F(RenderTool, UnreadableModuleLeavesAnEmptyWav) {
    std::ofstream(work_ / "junk.txt") << "hello";
    struct Case {
        const char* module;
        std::vector<std::string> extra;
        const char* output;
    };
    const Case cases[] = {
        {"missing.mod", {}, "music.wav"},
        {"junk.txt", {"named, with=odd chars.wav"}, "named, with=odd chars.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        std::vector<std::string> args = {c.module};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        std::vector<unsigned char> wav = file_bytes(work_ / c.output);
        ASSERT_EQ(wav.size(), 44u);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        EXPECT_EQ(le32(wav, 4), 36u);
        EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
        EXPECT_EQ(le32(wav, 40), 0u);
        fs::remove(work_ / c.output);
    }
}

// Real modules render into a consistent file, and the size marker appears
// once before every update from the 443rd on: never for a short module, and
// for each update past the 442nd for a long one.
TEST_F(RenderTool, RendersRealModules) {
    const char* modules[] = {"flt_am_envelope.mod", "m_ZONE-2A.mod"};
    for (const char* name : modules) {
        SCOPED_TRACE(name);
        fs::path module = fs::path(KESTAL_CORPUS_DIR) / "real" / "mod" / name;
        if (!fs::exists(module)) GTEST_SKIP() << "corpus module not found: " << module;
        ToolRun r = run({module.string(), "out.wav"});
        EXPECT_EQ(r.status, 0);
        std::vector<unsigned char> wav = file_bytes(work_ / "out.wav");
        ASSERT_GE(wav.size(), 44u);
        const unsigned data = le32(wav, 40);
        EXPECT_EQ(wav.size(), 44u + data);
        EXPECT_EQ(le32(wav, 4), data + 36);
        EXPECT_EQ(data % 32768u, 0u);
        const unsigned updates = data / 32768u;
        EXPECT_GT(updates, 0u);
        EXPECT_LE(updates, 5000u);
        std::size_t markers = 0;
        for (std::size_t at = r.out.find("blahsd"); at != std::string::npos;
             at = r.out.find("blahsd", at + 6)) {
            ++markers;
        }
        EXPECT_EQ(markers, updates > 442 ? updates - 442 : 0u) << updates << " updates";
        EXPECT_EQ(r.out.find("Fail!"), std::string::npos);
        fs::remove(work_ / "out.wav");
    }
}

}  // namespace

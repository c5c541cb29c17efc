// The render tool run as a separate process from an empty working directory:
// what it prints, which files it leaves and its exit status.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/mod_file_builder.h"

using namespace kestal;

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

    // The shell command that runs the tool in the work directory.
    std::string command(const std::vector<std::string>& args) const {
        std::string cmd = "cd " + quoted(work_.string()) + " && " + quoted(KESTAL_RENDER_TOOL);
        for (const std::string& a : args) {
            cmd += ' ';
            cmd += quoted(a);
        }
        return cmd;
    }

    // Runs the tool in the work directory; standard output is captured
    // outside it so the directory shows only what the tool created.
    ToolRun run(const std::vector<std::string>& args) {
        fs::path capture = root_ / "stdout.txt";
        std::string cmd = command(args);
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

    // Writes a module file at path and returns its path as text.
    static std::string write_file(const fs::path& path, const std::vector<u8>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    fs::path root_;
    fs::path work_;
};

// A module of 128 positions of one silent pattern whose first row sets the
// given speed and tempo.
std::vector<u8> paced_module(u8 speed, u8 tempo) {
    kestal_test::ModFileBuilder b;
    b.order(std::vector<u8>(128, 0));
    b.cell(0, 0, 0, 0, 0, 0xF, speed).cell(0, 0, 1, 0, 0, 0xF, tempo);
    return b.bytes();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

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

// A module that plays far longer than the bound (over 100000 updates at
// speed 31 and tempo 32) stops after the 5000th update: the size marker
// appears before each update from the 443rd to the 5000th.
TEST_F(RenderTool, StopsAfterFiveThousandUpdates) {
    const std::string module = write_file(root_ / "long.mod", paced_module(31, 32));
    ToolRun r = run({module, "/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.out, "blahsd"), 5000u - 442u);
}

// An output that already exists is left as it is when the module does not
// load: the writer touches its file only once there is sound to write.
TEST_F(RenderTool, ModuleThatDoesNotLoadKeepsAnExistingOutput) {
    std::ofstream(work_ / "junk.txt") << "hello";
    std::vector<u8> old(131072);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<u8>(i * 7);
    const std::vector<unsigned char> before(old.begin(), old.end());
    for (const char* module : {"nosuchfile", "junk.txt"}) {
        SCOPED_TRACE(module);
        write_file(work_ / "existing.wav", old);
        ToolRun r = run({module, "existing.wav"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(file_bytes(work_ / "existing.wav") == before) << "existing.wav was changed";
    }
    // A module that loads replaces the old contents with its recording.
    const std::string song = write_file(root_ / "short.mod", paced_module(1, 255));
    ToolRun r = run({song, "existing.wav"});
    EXPECT_EQ(r.status, 0);
    std::vector<unsigned char> wav = file_bytes(work_ / "existing.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
}

// A render killed while it writes leaves a WAV file whose header describes
// the data before it: at most the last update's bytes are not yet counted.
TEST_F(RenderTool, KilledRenderLeavesAConsistentWav) {
    const std::string module = write_file(root_ / "long.mod", paced_module(31, 32));
    const fs::path out = work_ / "out.wav";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(work_.c_str()) != 0) _exit(126);
        std::FILE* null_out = std::freopen("/dev/null", "w", stdout);
        (void)null_out;
        execl(KESTAL_RENDER_TOOL, KESTAL_RENDER_TOOL, module.c_str(), out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until a few megabytes are out, then kill it.
    std::error_code ec;
    for (int i = 0; i < 2000; ++i) {
        if (fs::exists(out, ec) && fs::file_size(out, ec) > (4u << 20)) break;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the render ended before it was killed";
    std::vector<unsigned char> wav = file_bytes(out);
    ASSERT_GT(wav.size(), 44u + (4u << 20));
    const unsigned data = le32(wav, 40);
    EXPECT_EQ(le32(wav, 4), data + 36);
    EXPECT_GT(data, 0u);
    EXPECT_EQ(data % 32768u, 0u);
    EXPECT_LE(44u + data, wav.size());
    // The file is brought up to date every eight updates: at most that much
    // is out and not counted yet.
    EXPECT_LE(wav.size() - 44u - data, 8 * 32768u) << data << " of " << wav.size() - 44 << " bytes counted";
}

// A module that would be its own output is refused before anything is
// opened, whatever the spelling of the two paths; the module is untouched.
TEST_F(RenderTool, ModuleAsItsOwnOutputIsRefused) {
    const std::vector<u8> bytes = paced_module(6, 125);
    struct Case {
        const char* module;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {"song.mod", {"song.mod"}},
        {"song.mod", {"./song.mod"}},
        {"song.mod", {"linked.mod"}},
        {"music.wav", {}},  // the writer's default name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " -> " + (c.output.empty() ? "default" : c.output[0]));
        write_file(work_ / c.module, bytes);
        std::error_code ignored;
        fs::remove(work_ / "linked.mod", ignored);
        fs::create_hard_link(work_ / c.module, work_ / "linked.mod");
        std::vector<std::string> args = {c.module};
        args.insert(args.end(), c.output.begin(), c.output.end());
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Fail!");
        EXPECT_EQ(file_bytes(work_ / c.module), std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
}

// With standard output closed, the output file must not take descriptor 1:
// the trace lines go nowhere and the WAV file holds only audio.
TEST_F(RenderTool, ClosedStandardOutputKeepsTraceOutOfTheWav) {
    const std::string module = write_file(root_ / "short.mod", paced_module(1, 255));
    const int raw = std::system((command({module, "out.wav"}) + " >&- 2>&-").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    std::vector<unsigned char> wav = file_bytes(work_ / "out.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    const std::string text(wav.begin(), wav.end());
    EXPECT_EQ(text.find("Just set"), std::string::npos);
}

// A reader that closes the pipe after the first byte does not end the tool
// by a signal: it finishes with status 0 and a complete WAV file.
TEST_F(RenderTool, ReaderThatClosesThePipeEarly) {
    const std::string module = write_file(root_ / "short.mod", paced_module(1, 255));
    const fs::path status = root_ / "status.txt";
    const std::string cmd = "( " + command({module, "out.wav"}) + "; echo $? > " + quoted(status.string()) +
                            " ) | head -c 1 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(status);
    int code = -1;
    in >> code;
    EXPECT_EQ(code, 0);
    std::vector<unsigned char> wav = file_bytes(work_ / "out.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
}

}  // namespace

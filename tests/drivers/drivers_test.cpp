// The three built-in drivers over the real mixer: the WAV writer's header and
// data, the standard-output stream and the silent driver's selection.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/mixer.h"
#include "support/file_bytes.h"

using namespace kestal;

namespace fs = std::filesystem;

namespace {

int g_handler_calls = 0;
void handler() { ++g_handler_calls; }
void no_player() {}

using kestal_test::file_contents;
using kestal_test::get32_le;

u16 le16(const std::vector<u8>& b, std::size_t at) {
    return static_cast<u16>(b[at] | b[at + 1] << 8);
}

// Each test runs in its own empty working directory with the built-in
// drivers registered and no player attached to the mixer's tick.
class Drivers : public testing::Test {
protected:
    void SetUp() override {
        drv_register_all();
        saved_cwd_ = fs::current_path();
        char pattern[] = "/tmp/kestal-drivers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
        saved_hook_ = lib_set_player_hook(no_player);
        saved_handler_ = err_set_handler(handler);
        g_handler_calls = 0;
        lib_error = ERR_NONE;
        out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_SFX | MODE_SOFT_MUSIC | MODE_SURROUND;
        out_frequency = 44100;
        out_device = drv_find_by_alias("wav");
    }
    void TearDown() override {
        if (lib_state().initialized != 0) lib_exit();
        lib_set_player_hook(saved_hook_);
        err_set_handler(saved_handler_);
        out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_SFX | MODE_SOFT_MUSIC | MODE_SURROUND;
        out_device = 0;
        fs::current_path(saved_cwd_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Starts output with a few voices, as a module load and play_start would.
    void start_output() {
        ASSERT_EQ(lib_set_num_voices(4, 0), 0);
        ASSERT_EQ(lib_enable_output(), 0);
    }

    fs::path dir_;

private:
    fs::path saved_cwd_;
    PlayerHook saved_hook_ = nullptr;
    ErrorHandler saved_handler_ = nullptr;
};

std::vector<u8> expected_header(u32 data, u16 channels, u32 rate, u16 bits) {
    std::vector<u8> h;
    // Byte by byte: a range insert here trips a false overflow report of
    // g++ 12 under the thread sanitizer.
    auto put = [&](const char* s) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<u8>(s[i]));
    };
    auto put32 = [&](u32 v) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<u8>(v >> (8 * i)));
    };
    auto put16 = [&](u16 v) {
        h.push_back(static_cast<u8>(v));
        h.push_back(static_cast<u8>(v >> 8));
    };
    const u16 bytes = static_cast<u16>(bits / 8);
    put("RIFF");
    put32(data + 36);
    put("WAVE");
    put("fmt ");
    put32(16);
    put16(1);
    put16(channels);
    put32(rate);
    put32(rate * channels * bytes);
    put16(static_cast<u16>(bytes * channels));
    put16(bits);
    put("data");
    put32(data);
    return h;
}

TEST_F(Drivers, WavProvisionalHeaderRightAfterInit) {
    ASSERT_EQ(lib_init("first.wav"), 0);
    EXPECT_EQ(lib_state().driver, &wav_driver);
    EXPECT_EQ(out_mode & (MODE_SOFT_SFX | MODE_SOFT_MUSIC), MODE_SOFT_SFX | MODE_SOFT_MUSIC);
    std::vector<u8> bytes = file_contents(dir_ / "first.wav");
    EXPECT_EQ(bytes, expected_header(0, 2, 44100, 16));
}

TEST_F(Drivers, WavHeaderAfterUpdatesAndShutdown) {
    ASSERT_EQ(lib_init("ten.wav"), 0);
    start_output();
    for (int i = 0; i < 10; ++i) lib_update();
    // While it runs the file is already a valid recording of what it holds:
    // brought up to date every eight updates.
    const u32 data = 10 * 32768;
    std::vector<u8> during = file_contents(dir_ / "ten.wav");
    ASSERT_EQ(during.size(), 44u + 8 * 32768);
    EXPECT_EQ(std::vector<u8>(during.begin(), during.begin() + 44), expected_header(8 * 32768, 2, 44100, 16));
    lib_exit();

    std::vector<u8> bytes = file_contents(dir_ / "ten.wav");
    ASSERT_EQ(bytes.size(), 44u + data);
    std::vector<u8> header(bytes.begin(), bytes.begin() + 44);
    EXPECT_EQ(header, expected_header(data, 2, 44100, 16));
    EXPECT_EQ(get32_le(bytes, 4), data + 36);
    EXPECT_EQ(get32_le(bytes, 28), 44100u * 4);
    EXPECT_EQ(le16(bytes, 32), 4);
    EXPECT_EQ(get32_le(bytes, 40), data);
    EXPECT_EQ(lib_error, ERR_NONE);
}

TEST_F(Drivers, WavHeaderFollowsTheOutputMode) {
    struct Case {
        u16 clear;
        u16 rate;
        u16 channels, bits;
    };
    const Case cases[] = {
        {MODE_16BIT | MODE_STEREO, 22050, 1, 8},
        {MODE_STEREO, 44100, 1, 16},
        {MODE_16BIT, 8000, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels " << c.bits << " bits");
        out_mode = static_cast<u16>(out_mode & ~c.clear);
        out_frequency = c.rate;
        ASSERT_EQ(lib_init("mode.wav"), 0);
        start_output();
        lib_update();
        lib_exit();
        std::vector<u8> bytes = file_contents(dir_ / "mode.wav");
        ASSERT_EQ(bytes.size(), 44u + 32768u);
        std::vector<u8> header(bytes.begin(), bytes.begin() + 44);
        EXPECT_EQ(header, expected_header(32768, c.channels, c.rate, c.bits));
        out_mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_SFX | MODE_SOFT_MUSIC | MODE_SURROUND;
    }
    out_frequency = 44100;
}

// A standard tool reads back the rate, channels and sample size the output
// settings asked for.
TEST_F(Drivers, WavOpensInAStandardToolWithTheSettingsFormat) {
    if (std::system("command -v soxi > /dev/null 2>&1") != 0) GTEST_SKIP() << "soxi (sox) is not installed";
    struct Case {
        u16 mode;
        u16 rate;
        const char* expected;  // rate, channels, bits as soxi prints them
    };
    const Case cases[] = {
        {MODE_16BIT | MODE_STEREO, 44100, "44100 2 16"},
        {MODE_16BIT, 22050, "22050 1 16"},
        {MODE_STEREO, 11025, "11025 2 8"},
        {0, 8000, "8000 1 8"},
    };
    for (const Case& c : cases) {
        out_mode = static_cast<u16>(c.mode | MODE_SOFT_SFX | MODE_SOFT_MUSIC);
        out_frequency = c.rate;
        ASSERT_EQ(lib_init("tool.wav"), 0);
        start_output();
        for (int i = 0; i < 3; ++i) lib_update();
        lib_exit();
        std::string seen;
        for (const char* flag : {"-r", "-c", "-b"}) {
            const std::string cmd = std::string("soxi ") + flag + " tool.wav 2>&1";
            std::FILE* p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            char line[64] = {};
            if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
            pclose(p);
            std::string value(line);
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
            if (!seen.empty()) seen += ' ';
            seen += value;
        }
        EXPECT_EQ(seen, c.expected);
    }
    out_frequency = 44100;
}

TEST_F(Drivers, WavNameIsTheWholeParameterStringAndIsKept) {
    const char* odd = "take,rate=8000,x.wav";
    ASSERT_EQ(lib_init(odd), 0);
    lib_exit();
    EXPECT_TRUE(fs::exists(dir_ / odd));
    EXPECT_FALSE(fs::exists(dir_ / "take"));
    fs::remove(dir_ / odd);

    // An empty string keeps the name held so far.
    ASSERT_EQ(lib_init(""), 0);
    lib_exit();
    EXPECT_TRUE(fs::exists(dir_ / odd));
    EXPECT_FALSE(fs::exists(dir_ / "music.wav"));
}

TEST_F(Drivers, WavFileThatCannotBeCreated) {
    EXPECT_EQ(lib_init("missing-dir/out.wav"), 1);
    EXPECT_EQ(lib_error, ERR_FILE_OPEN);
    EXPECT_EQ(g_handler_calls, 1);
    EXPECT_EQ(lib_state().initialized, 0);
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A mixer that cannot start makes the writer give up: the file it has just
// created is removed again, but a device named as the output is left alone.
TEST_F(Drivers, WavMixerFailureRemovesTheHalfCreatedFile) {
    struct stat info {};
    const bool have_null = stat("/dev/null", &info) == 0 && S_ISCHR(info.st_mode);
    struct Case {
        const char* path;
        bool is_device;
    };
    const Case cases[] = {{"half.wav", false}, {"/dev/null", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.is_device && !have_null) continue;
        g_handler_calls = 0;
        lib_error = ERR_NONE;
        MixEngineOps failing = *ctx().mix_engine;
        failing.init = +[](Context& context) {
            ctx_vars(&context)->lib_error = ERR_MIXER_FAILURE;
            return 1;
        };
        const MixEngineOps* saved = ctx().mix_engine;
        ctx().mix_engine = &failing;
        const int result = lib_init(c.path);
        ctx().mix_engine = saved;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(lib_error, ERR_MIXER_FAILURE);
        EXPECT_EQ(g_handler_calls, 1);
        EXPECT_EQ(lib_state().initialized, 0);
        EXPECT_EQ(lib_state().driver, &nosound_driver);
        if (c.is_device) {
            ASSERT_EQ(stat(c.path, &info), 0) << "the device is never removed";
            EXPECT_TRUE(S_ISCHR(info.st_mode));
        } else {
            EXPECT_FALSE(fs::exists(dir_ / c.path));
        }
    }
    // The writer starts cleanly afterwards.
    ASSERT_EQ(lib_init("after.wav"), 0);
    lib_exit();
    EXPECT_EQ(fs::file_size(dir_ / "after.wav"), 44u);
}

TEST_F(Drivers, WavWriteFailuresAreNotReportedAsSuccess) {
    struct stat info {};
    if (stat("/dev/full", &info) != 0 || !S_ISCHR(info.st_mode)) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    ASSERT_EQ(lib_init("/dev/full"), 0);
    start_output();
    lib_update();
    lib_update();
    lib_exit();
    EXPECT_EQ(lib_error, ERR_UNKNOWN);
    EXPECT_EQ(stat("/dev/full", &info), 0) << "the device is never removed";

    // The failure belongs to that recording alone: the next one, written
    // completely, ends without an error.
    lib_error = ERR_NONE;
    ASSERT_EQ(lib_init("next.wav"), 0);
    start_output();
    lib_update();
    lib_exit();
    EXPECT_EQ(lib_error, ERR_NONE);
    EXPECT_EQ(fs::file_size(dir_ / "next.wav"), 44u + 32768u);
}

// When the disk fills, the header states only the bytes that reached the
// file, never the audio that could not be written. The run happens in a child
// process whose files may not grow past 256 KiB (a full disk as far as the
// writer can tell).
TEST_F(Drivers, WavHeaderOnAFullDiskStatesTheBytesInTheFile) {
    constexpr u32 kLimit = 256u << 10;
    constexpr u32 kUpdates = 20;  // 640 KiB of audio offered
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        limit.rlim_cur = kLimit;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        signal(SIGXFSZ, SIG_IGN);
        if (lib_init("full.wav") != 0 || lib_set_num_voices(4, 0) != 0 ||
            lib_enable_output() != 0) {
            _exit(3);
        }
        for (u32 i = 0; i < kUpdates; ++i) lib_update();
        lib_exit();
        _exit(lib_error == ERR_UNKNOWN ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the failed writes are reported";
    std::vector<u8> bytes = file_contents(dir_ / "full.wav");
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_LE(bytes.size(), kLimit);
    EXPECT_EQ(get32_le(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(get32_le(bytes, 4), bytes.size() - 8);
}

// A pipe or FIFO cannot seek back: the header it began with stays the only
// one, and nothing is appended behind the data at shutdown.
TEST_F(Drivers, WavToAFifoWritesOneHeader) {
    ASSERT_EQ(mkfifo("out.fifo", 0600), 0);
    const int reader = open("out.fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(lib_init("out.fifo"), 0);
    start_output();
    lib_update();  // one buffer: header and data fit in the pipe
    lib_exit();
    EXPECT_EQ(lib_error, ERR_NONE);
    std::vector<u8> got;
    u8 chunk[4096];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) got.insert(got.end(), chunk, chunk + n);
    close(reader);
    ASSERT_EQ(got.size(), 44u + 32768u);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "RIFF");
    EXPECT_EQ(std::search(got.begin() + 4, got.end(), got.begin(), got.begin() + 4), got.end());
    EXPECT_TRUE(fs::exists(dir_ / "out.fifo")) << "a FIFO is never removed";
}

TEST_F(Drivers, AutomaticSelectionTakesTheSilentDriver) {
    out_device = 0;
    ASSERT_EQ(lib_init("not-for-anyone.wav"), 0);
    EXPECT_EQ(out_device, 1);
    EXPECT_EQ(lib_state().driver, &nosound_driver);
    start_output();
    lib_update();
    lib_exit();
    EXPECT_TRUE(fs::is_empty(dir_));
    // The WAV writer never saw the string either.
    out_device = drv_find_by_alias("wav");
    ASSERT_EQ(lib_init(nullptr), 0);
    lib_exit();
    EXPECT_FALSE(fs::exists(dir_ / "not-for-anyone.wav"));
}

TEST_F(Drivers, RegisteringTwiceKeepsThreeDrivers) {
    drv_register_all();
    drv_register_all();
    int n = 0;
    for (Driver* d = drv_first(); d != nullptr; d = d->next) ++n;
    EXPECT_EQ(n, 3);
    char* text = drv_list_text();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 " 1 Nosound Driver v3.0\n"
                 " 2 Standard output driver v1.1\n"
                 " 3 Wav disk writer (music.wav) v1.2");
    std::free(text);
    out_device = 9;
    EXPECT_EQ(lib_init(nullptr), 1);
    EXPECT_EQ(lib_error, ERR_DEVICE_RANGE);
}

// Points descriptor 1 somewhere else for the lifetime of the object.
class StdoutRedirect {
public:
    explicit StdoutRedirect(int fd) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutRedirect() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int saved_ = -1;
};

TEST_F(Drivers, StdoutStreamsRawSamples) {
    int fd = open((dir_ / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int init_result = 1;
    int reset_result = 1;
    long long first_update_size = -1;
    {
        StdoutRedirect redirect(fd);
        out_device = drv_find_by_alias("stdout");
        init_result = lib_init(nullptr);
        if (init_result == 0) {
            start_output();
            // Text waiting in the buffered standard output stream, as the
            // library's trace lines do.
            std::printf("#");
            lib_update();
            // The samples went out in a low-level write of their own: they are
            // in the file at once, and the waiting text did not go with them.
            struct stat info {};
            if (fstat(fd, &info) == 0) first_update_size = info.st_size;
            lib_update();
            lib_update();
            reset_result = lib_reset(nullptr);  // re-initialises the mixer, keeps the buffer
            lib_update();
            lib_exit();
        }
    }
    close(fd);
    ASSERT_EQ(init_result, 0);
    EXPECT_EQ(reset_result, 0);
    EXPECT_EQ(first_update_size, 32768);
    // No header, one buffer per update, and the text only where the stream
    // was finally flushed.
    std::vector<u8> bytes = file_contents(dir_ / "raw.bin");
    ASSERT_EQ(bytes.size(), 4u * 32768u + 1u);
    EXPECT_EQ(bytes.back(), '#');
}

TEST_F(Drivers, StdoutIsNotOfferedOnATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        close(master);
        GTEST_SKIP() << "pseudo-terminal cannot be opened";
    }
    int result = 0;
    {
        StdoutRedirect redirect(slave);
        out_device = drv_find_by_alias("stdout");
        result = lib_init(nullptr);
    }
    close(slave);
    close(master);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(lib_error, ERR_DEVICE_NOT_DETECTED);
    EXPECT_EQ(lib_state().driver, &nosound_driver);
}

}  // namespace

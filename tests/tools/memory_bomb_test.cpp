// Files built to make the library allocate far beyond what they hold, run
// through the release tools as child processes: the peak resident memory of
// each run stays under 64 MB plus 8 times the sample data the file decodes
// to.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if KESTAL_TEST_VORBIS_ENCODER
#include <vorbis/vorbisenc.h>
#endif

#include "support/module_builder.h"
#include "support/uni_file_builder.h"
#include "support/xm_file_builder.h"

using namespace kestal;
using namespace kestal_test;

namespace fs = std::filesystem;

namespace {

constexpr long kBaseLimitKb = 64L * 1024;

struct ChildRun {
    int status = -1;
    long peak_kb = -1;
};

// Runs a program with its output sent to /dev/null; answers its exit status
// and its peak resident set.
ChildRun run_child(const std::vector<std::string>& args, const fs::path& dir) {
    ChildRun r;
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::FILE* null_out = std::freopen("/dev/null", "w", stdout);
        (void)null_out;
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_kb = usage.ru_maxrss;  // kilobytes on Linux
    return r;
}

void write_file(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// 32,767 order positions over one pattern of 65,535 empty rows: a play
// history of one bit per row of every position would take 256 MB.
std::vector<u8> long_order_uni() {
    kt::ModuleBuilder b(1);
    b.order(std::vector<u16>(32767, 0));
    b.pattern(65535);
    b.sample(16);
    Module* m = b.compose();
    if (m == nullptr) return {};
    UniWriter w;
    w.sample_data = {std::vector<u8>(16, 0x10)};
    std::vector<u8> file = w.write(*m);
    kt::free_module(m);
    return file;
}

XmInstrument one_sample_instrument(std::vector<u8> data) {
    XmInstrument ins;
    XmSample s;
    s.data = std::move(data);
    ins.samples.push_back(s);
    return ins;
}

// One instrument present, 65,535 declared.
std::vector<u8> many_instruments_xm() {
    XmFile f;
    f.patterns.push_back(XmPattern{});
    f.instruments.push_back(one_sample_instrument(std::vector<u8>(64, 1)));
    std::vector<u8> file = f.build();
    // The header's instrument count (after the song length, restart,
    // channel and pattern counts that follow the header size at 60).
    file[72] = 0xFF;
    file[73] = 0xFF;
    return file;
}

#if KESTAL_TEST_VORBIS_ENCODER

// A short mono Ogg Vorbis stream of `frames` frames.
std::vector<u8> vorbis_stream(int frames) {
    std::vector<u8> out;
    auto append = [&](const ogg_page& page) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    };
    vorbis_info info;
    vorbis_info_init(&info);
    if (vorbis_encode_init_vbr(&info, 1, 22050, 0.1f) != 0) return {};
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 7);
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&dsp, &comment, &header, &comments, &codebooks);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &comments);
    ogg_stream_packetin(&stream, &codebooks);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) append(page);
    float** buffer = vorbis_analysis_buffer(&dsp, frames);
    for (int i = 0; i < frames; ++i) buffer[0][i] = static_cast<float>(0.5 * std::sin(i / 10.0));
    vorbis_analysis_wrote(&dsp, frames);
    vorbis_analysis_wrote(&dsp, 0);
    ogg_packet packet;
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
            ogg_stream_packetin(&stream, &packet);
            while (ogg_stream_pageout(&stream, &page) != 0) append(page);
        }
    }
    while (ogg_stream_flush(&stream, &page) != 0) append(page);
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

// An Ogg-coded sample whose header claims 2 GB of stored bytes and whose
// prefix claims 254 MB of decoded ones (within what a sample may hold), in a
// file of a few kilobytes.
std::vector<u8> vorbis_length_xm(int frames) {
    std::vector<u8> data = {0x00, 0x00, 0xE0, 0x0F};
    const std::vector<u8> stream = vorbis_stream(frames);
    if (stream.empty()) return {};
    data.insert(data.end(), stream.begin(), stream.end());
    XmFile f;
    f.patterns.push_back(XmPattern{});
    XmInstrument ins = one_sample_instrument(data);
    ins.samples[0].type = 0x10;
    ins.samples[0].length_override = 0x7FFFFFF0;
    ins.sample_map[0] = 0;
    f.instruments.push_back(ins);
    return f.build();
}

#endif

class MemoryBombs : public testing::Test {
protected:
    void SetUp() override {
#ifdef KESTAL_SANITIZED
        GTEST_SKIP() << "resident memory is not the library's under the sanitizers";
#endif
        char pattern[] = "/tmp/kestal-bombs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) if (std::getenv("KEEP_BOMBS") == nullptr) fs::remove_all(dir_, ignored);
    }

    // Renders the file with kestal-render, shows it with kestal info and walks
    // its song length with the probe; every run stays under the limit.
    void expect_bounded(const std::string& name, const std::vector<u8>& file, long decoded_bytes) {
        ASSERT_FALSE(file.empty()) << name;
        const fs::path path = dir_ / name;
        write_file(path, file);
        const long limit_kb = kBaseLimitKb + 8 * decoded_bytes / 1024;
        const ChildRun render = run_child({KESTAL_RENDER_TOOL, path.string(), (dir_ / "out.wav").string()}, dir_);
        EXPECT_EQ(render.status, 0) << name;
        EXPECT_GT(render.peak_kb, 0) << name;
        EXPECT_LT(render.peak_kb, limit_kb) << name << ": kestal-render peaked at " << render.peak_kb << " KB";
        const ChildRun info = run_child({KESTAL_TOOL, "info", path.string()}, dir_);
        EXPECT_GT(info.peak_kb, 0) << name;
        EXPECT_LT(info.peak_kb, limit_kb) << name << ": kestal info peaked at " << info.peak_kb << " KB";
        const ChildRun walk = run_child({KESTAL_SONG_LENGTH_PROBE, path.string(), "600"}, dir_);
        EXPECT_GE(walk.status, 0) << name;
        EXPECT_GT(walk.peak_kb, 0) << name;
        EXPECT_LT(walk.peak_kb, limit_kb) << name << ": the song-length walk peaked at " << walk.peak_kb << " KB";
    }

    fs::path dir_;
};

TEST_F(MemoryBombs, LongOrderListOverALongPattern) {
    const std::vector<u8> file = long_order_uni();
    EXPECT_LT(file.size(), 80u * 1024);
    expect_bounded("long-order.uni", file, 16);
}

TEST_F(MemoryBombs, InstrumentCountTheFileCannotHold) {
    const std::vector<u8> file = many_instruments_xm();
    EXPECT_LT(file.size(), 1024u);
    expect_bounded("instruments.xm", file, 64);
}

TEST_F(MemoryBombs, VorbisSampleLengthsBeyondTheFile) {
#if KESTAL_TEST_VORBIS_ENCODER
    constexpr int kFrames = 4000;
    const std::vector<u8> file = vorbis_length_xm(kFrames);
    EXPECT_LT(file.size(), 16u * 1024);
    expect_bounded("vorbis.xm", file, 2L * kFrames);
#else
    GTEST_SKIP() << "built without the Vorbis decoder and encoder";
#endif
}

}  // namespace

// What the kestal tool tests share: running the tool as a child process in
// a temporary folder, the small fixture module, and reading sound files back
// through libsndfile.
#pragma once

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kestal/types.h"
#include "support/mod_file_builder.h"

namespace kestal_tool_test {

using namespace kestal;
namespace fs = std::filesystem;
using kestal_test::ModFileBuilder;
using kestal_test::ModSampleDesc;

// The -1 stands until a child has exited normally, so it can't be confused with a real exit code,
// which runs from 0 to 255.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'. An empty string becomes
// '', which still counts as an argument.
inline std::string shell_word(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that can't be opened reads as an empty string; kestal() relies on this when standard
// output went elsewhere.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 4-channel module of 32 rows at speed 6, tempo 125 (3.84 s): a looped
// square, a looped triangle and an unlooped decaying hit, quiet enough that
// the mix never clips.
inline std::vector<u8> fixture_module() {
    // Lengths and loop lengths count two-byte words, so 16 here matches the 32 bytes pushed below.
    ModSampleDesc square{"square", 16, 0, 20, 0, 16, {}};
    for (int i = 0; i < 32; ++i) square.data.push_back(static_cast<u8>(i < 16 ? 60 : -60));
    ModSampleDesc tri{"triangle", 32, 0, 24, 0, 32, {}};
    // Climbs from -64 at i = 0 to 60 at i = 31, then falls from 64 at i = 32 to -60 at i = 63.
    for (int i = 0; i < 64; ++i) tri.data.push_back(static_cast<u8>(static_cast<s8>(i < 32 ? i * 4 - 64 : 192 - i * 4)));
    ModSampleDesc hit{"hit", 500, 0, 30, 0, 0, {}};
    unsigned seed = 7;
    for (int i = 0; i < 1000; ++i) {
        // The fixed seed and wrapping unsigned arithmetic give the same noise on each call, so
        // separately written fixtures are identical.
        seed = seed * 1103515245u + 12345u;
        // Integer decay: 100 at i = 0, 50 at i = 500, and 0 for the last few bytes.
        const int amp = 100 * (1000 - i) / 1000;
        hit.data.push_back(static_cast<u8>(static_cast<s8>(static_cast<int>((seed >> 16) % 201) - 100) * amp / 100));
    }
    ModFileBuilder b;
    b.title("tool fixture").sample(1, square).sample(2, tri).sample(3, hit).order({0});
    b.cell(0, 0, 0, 428, 1).cell(0, 4, 1, 214, 2).cell(0, 16, 3, 320, 1).cell(0, 24, 0, 285, 1);
    for (int row = 0; row < 32; row += 8) b.cell(0, row, 2, 428, 3);
    // Effect D breaks out of the pattern after row 31, which makes the song 32 rows long: 32 x 6
    // ticks x 0.02 s = 3.84 s.
    b.cell(0, 31, 1, 0, 0, 0xD, 0x00);
    return b.bytes();
}

inline void write_file(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Sound {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<short> samples;  // interleaved
    sf_count_t frames() const { return channels > 0 ? static_cast<sf_count_t>(samples.size()) / channels : 0; }
};

// A file that won't open gives a Sound with zero channels and no samples. Other encodings are
// converted to 16-bit, so renders in different formats can be compared.
inline Sound read_sound(const fs::path& path) {
    Sound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.format = info.format;
    std::vector<short> block(4096 * static_cast<std::size_t>(info.channels));
    for (;;) {
        // The count is in frames, not samples, hence the multiplication by the channel count when
        // appending.
        const sf_count_t got = sf_readf_short(f, block.data(), 4096);
        if (got <= 0) break;
        s.samples.insert(s.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    sf_close(f);
    return s;
}

inline double rms(const std::vector<short>& v) {
    double sum = 0;
    for (short x : v) sum += static_cast<double>(x) * x;
    return v.empty() ? 0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// The raw output of `render -o -`: signed 16-bit little-endian stereo.
inline std::vector<short> raw_samples(const std::string& bytes) {
    std::vector<short> v(bytes.size() / 2);
    // The low byte comes first. Casting to u8 prevents sign extension: bytes 0x34 0xFE give
    // 0xFE34, which is -460.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<short>(static_cast<u16>(static_cast<u8>(bytes[2 * i]) | static_cast<u8>(bytes[2 * i + 1]) << 8));
    return v;
}

class KestalTool : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/kestal-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        module_ = root_ / "fixture.mod";
        write_file(module_, fixture_module());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs the tool from the temporary folder; `env` is put before it; its
    // standard output goes to `stdout_to` when given (and `out` stays empty).
    ToolResult kestal(const std::vector<std::string>& args, const std::string& env = "",
                      const std::string& stdout_to = "") {
        // env goes in unquoted so that several assignments stay separate words; callers quote the
        // values themselves. The cd makes relative names in args resolve inside root_.
        std::string cmd = "cd " + shell_word(root_.string()) + " && " + env + " " + shell_word(KESTAL_TOOL);
        for (const std::string& a : args) cmd += " " + shell_word(a);
        cmd += " < /dev/null > " + shell_word(stdout_to.empty() ? (root_ / ".out").string() : stdout_to) + " 2> " +
               shell_word((root_ / ".err").string());
        ToolResult r;
        const int raw = std::system(cmd.c_str());
        // system() returns a wait status, from which the exit code has to be extracted.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(root_ / ".out");
        r.err = slurp(root_ / ".err");
        std::error_code ignored;
        // The capture files are removed so that tests listing the folder don't count them.
        fs::remove(root_ / ".out", ignored);
        fs::remove(root_ / ".err", ignored);
        return r;
    }

    // Splits the rest of the heading's line at whitespace, keeping the tool's order; without the
    // heading the list is empty.
    std::vector<std::string> offered_formats() {
        const ToolResult r = kestal({"list"});
        std::vector<std::string> names;
        const std::string key = "Output formats (render):";
        const std::size_t at = r.out.find(key);
        if (at == std::string::npos) return names;
        std::istringstream line(r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size()));
        for (std::string name; line >> name;) names.push_back(name);
        return names;
    }

    fs::path root_;
    fs::path module_;
};

}  // namespace kestal_tool_test

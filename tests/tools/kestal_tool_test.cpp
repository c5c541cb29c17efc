// The kestal player run as a separate process: every output format read back
// through libsndfile, stems, info as JSON, batch mode, live playback through
// SDL's disk output, the terminal status line and keys, song lengths against
// the render tool, and the refusal to write over an input.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mod_file_builder.h"
#include "tools/kestal_tool_support.h"

using namespace kestal;

namespace fs = std::filesystem;
using kestal_test::ModFileBuilder;
using kestal_test::ModSampleDesc;

namespace {

using namespace kestal_tool_test;

TEST_F(KestalTool, EveryOfferedFormatReadsBackLikeTheWavRender) {
    const std::vector<std::string> formats = offered_formats();
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.front(), "wav");
    ASSERT_EQ(kestal({"render", "-q", "fixture.mod", "-o", "ref.wav"}).status, 0);
    const Sound ref = read_sound(root_ / "ref.wav");
    ASSERT_EQ(ref.channels, 2);
    ASSERT_EQ(ref.rate, 44100);
    ASSERT_GT(ref.frames(), 44100 * 3);
    ASSERT_GT(rms(ref.samples), 300.0);

    // The raw stream is the WAV's data.
    const ToolResult raw = kestal({"render", "fixture.mod", "-o", "-"});
    ASSERT_EQ(raw.status, 0);
    EXPECT_TRUE(raw_samples(raw.out) == ref.samples);
    // The song's 3.84 s, within one tick of 882 frames: the output is not
    // rounded up to whole updates.
    EXPECT_NEAR(static_cast<double>(ref.frames()), 169344.0, 883.0);

    for (const std::string& name : formats) {
        SCOPED_TRACE(name);
        const std::string out = "out." + name;
        const ToolResult r = kestal({"render", "-q", "fixture.mod", "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const Sound s = read_sound(root_ / out);
        ASSERT_EQ(s.channels, 2);
        if (name == "wav" || name == "flac") {
            EXPECT_TRUE(s.samples == ref.samples);
            continue;
        }
        // Lossy: the same length up to the encoder's padding, the same loudness.
        EXPECT_EQ(s.rate, name == "opus" ? 48000 : 44100);
        const double seconds = static_cast<double>(s.frames()) / s.rate;
        const double ref_seconds = static_cast<double>(ref.frames()) / ref.rate;
        EXPECT_NEAR(seconds, ref_seconds, 0.1);
        EXPECT_NEAR(rms(s.samples) / rms(ref.samples), 1.0, 0.2);
    }

    // 8-bit mono WAV: unsigned 8-bit data of one channel.
    ASSERT_EQ(kestal({"render", "-q", "--bits", "8", "--mono", "fixture.mod", "-o", "small.wav"}).status, 0);
    const Sound small = read_sound(root_ / "small.wav");
    EXPECT_EQ(small.channels, 1);
    EXPECT_EQ(small.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_U8);
    EXPECT_EQ(small.frames(), ref.frames());
}

TEST_F(KestalTool, StemsAddUpToTheMix) {
    const ToolResult r = kestal({"render", "-q", "--stems", "fixture.mod", "-o", "song.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound mix = read_sound(root_ / "song.wav");
    ASSERT_GT(rms(mix.samples), 300.0);
    std::vector<Sound> stems;
    for (int c = 1; c <= 4; ++c) {
        const fs::path p = root_ / ("song-ch0" + std::to_string(c) + ".wav");
        ASSERT_TRUE(fs::exists(p)) << p;
        stems.push_back(read_sound(p));
        ASSERT_EQ(stems.back().samples.size(), mix.samples.size());
        EXPECT_GT(rms(stems.back().samples), 10.0) << "channel " << c << " is silent";
    }
    EXPECT_FALSE(fs::exists(root_ / "song-ch05.wav"));
    long worst = 0;
    for (std::size_t i = 0; i < mix.samples.size(); ++i) {
        if (std::abs(mix.samples[i]) > 32000) continue;  // a clipped mix is not a sum
        long sum = 0;
        for (const Sound& s : stems) sum += s.samples[i];
        worst = std::max(worst, std::labs(sum - mix.samples[i]));
    }
    EXPECT_LE(worst, 4) << "the stems differ from the mix by more than their rounding";
}

TEST_F(KestalTool, InfoJsonDescribesTheModule) {
    const ToolResult r = kestal({"info", "--json", "fixture.mod"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["file"], "fixture.mod");
    EXPECT_EQ(j["format"], "MOD");
    EXPECT_FALSE(j["tracker"].get<std::string>().empty());
    EXPECT_EQ(j["title"], "tool fixture");
    EXPECT_EQ(j["channels"], 4);
    EXPECT_EQ(j["positions"], 1);
    EXPECT_EQ(j["patterns"], 1);
    EXPECT_EQ(j["message"], "");
    ASSERT_EQ(j["instruments"].size(), 0u);  // a MOD has samples only
    ASSERT_EQ(j["samples"].size(), 31u);
    const auto& tri = j["samples"][1];
    EXPECT_EQ(tri["name"], "triangle");
    EXPECT_EQ(tri["length"], 64);
    EXPECT_EQ(tri["loop_start"], 0);
    EXPECT_EQ(tri["loop_end"], 64);
    EXPECT_EQ(tri["bits"], 8);
    EXPECT_EQ(j["samples"][2]["name"], "hit");
    EXPECT_EQ(j["samples"][2]["length"], 1000);
    // 32 rows of 6 ticks at 2.5/125 s each, within a tick.
    EXPECT_NEAR(j["duration_seconds"].get<double>(), 3.84, 0.021);

    // Several files give an array, in order; a refused one is left out and
    // named on standard error.
    std::ofstream(root_ / "notes.txt") << "not music";
    const ToolResult many = kestal({"info", "--json", "fixture.mod", "notes.txt", "fixture.mod"});
    EXPECT_EQ(many.status, 1);
    const nlohmann::json a = nlohmann::json::parse(many.out);
    ASSERT_TRUE(a.is_array());
    EXPECT_EQ(a.size(), 2u);
    EXPECT_NE(many.err.find("notes.txt: not a module in any of the"), std::string::npos) << many.err;
}

TEST_F(KestalTool, ErrorsAreOneLineEachWithTheExitStatus) {
    std::ofstream(root_ / "notes.txt") << "not music";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // expected in standard error
    };
    const Case cases[] = {
        {{"render", "-q", "missing.mod"}, 1, "missing.mod: Could not open requested file"},
        {{"render", "-q", "notes.txt"}, 1, "notes.txt: not a module in any of the"},
        {{"info", "fixture.mod", "missing.mod"}, 1, "missing.mod: Could not open requested file"},
        {{"render", "--volume", "200", "fixture.mod"}, 2, "--volume"},
        {{"render", "fixture.mod", "-o", "x.wav", "-d", "dir"}, 2, "-o and -d"},
        {{"render", "fixture.mod", "-o", "x.unknown"}, 2, "unknown output format"},
        {{"play"}, 2, "files"},
        {{"render", "-q", "--start", "5", "fixture.mod"}, 1, "beyond the song's 1 positions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ToolResult r = kestal(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // No partial output is left by the failed renders.
    for (const auto& e : fs::directory_iterator(root_))
        EXPECT_NE(e.path().extension(), ".wav") << e.path();
}

TEST_F(KestalTool, AnInputIsNeverItsOwnOutput) {
    const std::string before = slurp(module_);
    const ToolResult by_format = kestal({"render", "-q", "-f", "wav", "fixture.mod", "-o", "fixture.mod"});
    EXPECT_EQ(by_format.status, 1);
    EXPECT_NE(by_format.err.find("fixture.mod: refusing to write over the input file"), std::string::npos)
        << by_format.err;
    const ToolResult by_path = kestal({"render", "-q", "-f", "wav", "fixture.mod", "-o", "./sub/../fixture.mod"});
    EXPECT_EQ(by_path.status, 1);
    EXPECT_EQ(slurp(module_), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(KestalTool, BatchMirrorsTheTreeAndSummarises) {
    const fs::path in = root_ / "in";
    fs::create_directories(in / "a" / "deep");
    fs::create_directories(in / "b");
    write_file(in / "a" / "deep" / "good.mod", fixture_module());
    write_file(in / "good.mod", fixture_module());
    std::vector<u8> damaged = fixture_module();
    damaged.resize(1084);  // header intact, no pattern data at all
    write_file(in / "b" / "damaged.mod", damaged);
    std::ofstream(in / "b" / "readme.txt") << "not a module";

    const ToolResult r = kestal({"render", "-R", "in", "-d", "out", "-j", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rendered 2, refused 2, failed 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused in/b/readme.txt: not a module in any of the"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused in/b/damaged.mod: "), std::string::npos) << r.err;
    // Each refusal is told once, in the summary.
    auto count = [&r](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("readme.txt"), 1u) << r.err;
    EXPECT_EQ(count("damaged.mod"), 1u) << r.err;

    const Sound deep = read_sound(root_ / "out" / "a" / "deep" / "good.mod.wav");
    const Sound top = read_sound(root_ / "out" / "good.mod.wav");
    EXPECT_GT(deep.frames(), 44100 * 3);
    EXPECT_TRUE(deep.samples == top.samples);
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "out"))
        written.push_back(fs::relative(e.path(), root_ / "out").string());
    std::sort(written.begin(), written.end());
    // Nothing for the refused files, not even their folder.
    EXPECT_EQ(written, (std::vector<std::string>{"a", "a/deep", "a/deep/good.mod.wav", "good.mod.wav"}));

    // All good: status 0.
    const ToolResult good = kestal({"render", "-R", "in/a", "-d", "out2"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.err.find("rendered 1, refused 0, failed 0"), std::string::npos) << good.err;
}

// SDL's disk output, paced as a real device, takes what play queues: the
// render's frames (after at most one period of SDL's own silence from before
// the device started), then nothing but the silence that fills SDL's last
// period (1024 frames) before the device closes.
TEST_F(KestalTool, PlayThroughDiskAudioIsTheRender) {
    // One second of music: 8 rows of the fixture's sounds.
    ModFileBuilder b;
    b.title("short fixture").sample(1, ModSampleDesc{"square", 16, 0, 20, 0, 16, std::vector<u8>(32, 40)}).order({0});
    for (int row = 0; row < 8; row += 2) b.cell(0, row, 0, 428, 1).cell(0, row + 1, 1, 320, 1);
    b.cell(0, 7, 2, 0, 0, 0xD, 0x00);
    write_file(root_ / "short.mod", b.bytes());
    const ToolResult raw = kestal({"render", "short.mod", "-o", "-"});
    ASSERT_EQ(raw.status, 0);
    const std::vector<short> rendered = raw_samples(raw.out);
    ASSERT_GT(rendered.size(), 2u * 40000u);
    // It sounds within its first frames, so that silence played before it
    // shows.
    ASSERT_TRUE(std::any_of(rendered.begin(), rendered.begin() + 128, [](short v) { return v != 0; }));

    const fs::path disk = root_ / "disk.raw";
    const ToolResult r = kestal({"play", "short.mod"}, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + shell_word(disk.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<short> all_played = raw_samples(slurp(disk));
    // SDL plays silence while a device is paused, as it is between opening
    // and starting: on a loaded machine its thread may get one period (1024
    // frames) in before the start. More than that is the player's fault.
    const auto first_sound = [](const std::vector<short>& v) {
        return std::find_if(v.begin(), v.end(), [](short x) { return x != 0; }) - v.begin();
    };
    const auto lead = first_sound(all_played) - first_sound(rendered);
    ASSERT_GE(lead, 0) << "the device output starts before the render";
    EXPECT_LE(lead, 2 * 1024) << "more than one period of silence before the music";
    const std::vector<short> played(all_played.begin() + std::min<std::ptrdiff_t>(lead, 2 * 1024),
                                    all_played.end());
    ASSERT_GE(played.size(), rendered.size());
    const auto differ = std::mismatch(rendered.begin(), rendered.end(), played.begin());
    const auto silent_run = std::find_if(differ.second, played.end(), [](short v) { return v != 0; }) - differ.second;
    EXPECT_TRUE(differ.first == rendered.end())
        << "the device output leaves the render at frame " << (differ.first - rendered.begin()) / 2 << " of "
        << rendered.size() / 2 << ", with " << silent_run / 2 << " silent frames there";
    const std::size_t extra_frames = (played.size() - rendered.size()) / 2;
    EXPECT_LE(extra_frames, 1024u);
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(rendered.size()), played.end(),
                            [](short v) { return v == 0; }))
        << "sound after the song's end";
}

// The status line and the keys, in a terminal that tmux provides; the
// terminal is back in line mode however the player ends.
TEST_F(KestalTool, TerminalStatusLineAndKeys) {
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    // A long song: the fixture's pattern 40 times.
    ModFileBuilder b;
    std::vector<u8> order(40, 0);
    b.title("long fixture").sample(1, ModSampleDesc{"square", 16, 0, 20, 0, 16, std::vector<u8>(32, 40)}).order(order);
    for (int row = 0; row < 64; row += 4) b.cell(0, row, 0, 428, 1);
    write_file(root_ / "long.mod", b.bytes());

    // Each session gets a server of its own: a server just told to stop may
    // still hold its socket while the next session starts.
    std::string tmux;
    int sessions = 0;
    const fs::path done = root_ / "done.txt";
    auto launch = [&](int columns = 100) {
        tmux = "tmux -L kestal-test-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
        fs::remove(done);
        const std::string inner = "cd " + shell_word(root_.string()) + " && SDL_AUDIODRIVER=dummy " +
                                  shell_word(KESTAL_TOOL) +
                                  " play long.mod; echo \"exit=$?\" > done.txt; stty -a | grep -o -- '-\\?icanon' >> done.txt; sleep 30";
        return std::system((tmux + " new-session -d -x " + std::to_string(columns) + " -y 10 -s t " + shell_word(inner))
                               .c_str()) == 0;
    };
    auto capture = [&]() {
        const fs::path shot = root_ / "pane.txt";
        std::system((tmux + " capture-pane -p -t t > " + shell_word(shot.string())).c_str());
        return slurp(shot);
    };
    auto wait_for = [&](const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            const std::string pane = capture();
            if (pane.find(text) != std::string::npos) return pane;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return capture();
    };
    auto keys = [&](const std::string& k) { std::system((tmux + " send-keys -t t " + k).c_str()); };
    // What the shell saw after the player: its exit status and the mode.
    auto finish = [&]() {
        for (int i = 0; i < 100 && slurp(done).find("icanon") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string after = slurp(done);
        std::system((tmux + " kill-server").c_str());
        return after;
    };

    ASSERT_TRUE(launch());
    std::string pane = wait_for("long fixture");
    EXPECT_NE(pane.find("long.mod \"long fixture\""), std::string::npos) << pane;
    EXPECT_NE(pane.find("/40"), std::string::npos) << pane;    // position of 40
    EXPECT_NE(pane.find("125/6"), std::string::npos) << pane;  // tempo/speed
    EXPECT_NE(pane.find("/5:07"), std::string::npos) << pane;  // total: 40 x 64 x 6 ticks of 0.02 s

    keys("Right");
    keys("Right");
    pane = wait_for(" 02/40");
    EXPECT_NE(pane.find(" 02/40"), std::string::npos) << pane;
    keys("2");
    pane = wait_for("mute 2");
    EXPECT_NE(pane.find("mute 2"), std::string::npos) << pane;
    // Muted channels are numbers apart: channels 1 and 2, never "12".
    keys("1");
    pane = wait_for("mute 1,2");
    EXPECT_NE(pane.find("mute 1,2"), std::string::npos) << pane;
    keys("Space");
    pane = wait_for("PAUSED");
    EXPECT_NE(pane.find("PAUSED"), std::string::npos) << pane;
    keys("-");
    pane = wait_for("vol 120");
    EXPECT_NE(pane.find("vol 120"), std::string::npos) << pane;
    keys("q");
    std::string after = finish();
    EXPECT_NE(after.find("exit=0"), std::string::npos) << after;
    EXPECT_NE(after.find("\nicanon"), std::string::npos) << after;

    // A narrow terminal keeps the file name and the title, leaving other
    // parts out.
    ASSERT_TRUE(launch(60));
    pane = wait_for("long fixture");
    EXPECT_NE(pane.find("long.mod \"long fixture\""), std::string::npos) << pane;
    EXPECT_NE(pane.find("/40"), std::string::npos) << pane;
    keys("q");
    finish();

    // Ctrl-C ends it too, with the status of an interrupted program.
    ASSERT_TRUE(launch());
    wait_for("long fixture");
    keys("C-c");
    after = finish();
    EXPECT_NE(after.find("exit=130"), std::string::npos) << after;
    EXPECT_NE(after.find("\nicanon"), std::string::npos) << after;
}

// The song length that info reports is the render tool's output length less
// its rounding up to whole 32768-byte updates.
TEST_F(KestalTool, SongLengthMatchesTheRenderLength) {
    const fs::path corpus = fs::path(KESTAL_CORPUS_DIR) / "real";
    const char* modules[] = {"mod/m_APATHY.MOD", "s3m/adlib.s3m-corrupted", "xm/m_dontyou.xm",
                             "it/duplicate_check_transpose.it"};
    std::vector<std::string> args = {"info", "--json"};
    for (const char* m : modules) {
        if (!fs::exists(corpus / m)) GTEST_SKIP() << "corpus module not found: " << corpus / m;
        args.push_back((corpus / m).string());
    }
    args.push_back(module_.string());
    const ToolResult info = kestal(args);
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json all = nlohmann::json::parse(info.out);
    ASSERT_EQ(all.size(), args.size() - 2);
    constexpr double update_seconds = 32768.0 / (44100.0 * 4.0);
    for (const auto& j : all) {
        const std::string file = j["file"];
        SCOPED_TRACE(file);
        const fs::path wav = root_ / "reference.wav";
        const std::string cmd = shell_word(KESTAL_RENDER_TOOL) + " " + shell_word(file) + " " + shell_word(wav.string()) +
                                " > /dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const double rendered = static_cast<double>(fs::file_size(wav) - 44) / (44100.0 * 4.0);
        const double length = j["duration_seconds"];
        // Song time counts in 1/1024 s.
        EXPECT_GE(rendered, length - 1.0 / 1024.0);
        EXPECT_LT(rendered, length + update_seconds + 1.0 / 1024.0);
    }
}

}  // namespace

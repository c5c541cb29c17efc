// The kestal tool's song options through the built tool: render spans in
// seconds, subsongs, any rate and float output, the UTF-8 texts of info,
// and the play keys that move through the song.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/it_file_builder.h"
#include "support/s3m_file_builder.h"
#include "tools/kestal_tool_support.h"

namespace {

using namespace kestal_tool_test;

// A module of six patterns, each a different note at a different volume, so
// that every stretch of its 46 s has a loudness of its own.
std::vector<u8> varied_module() {
    ModSampleDesc square{"square", 16, 0, 64, 0, 16, {}};
    for (int i = 0; i < 32; ++i) square.data.push_back(static_cast<u8>(i < 16 ? 50 : -50));
    ModFileBuilder b;
    b.title("varied").sample(1, square).order({0, 1, 2, 3, 4, 5});
    for (int p = 0; p < 6; ++p)
        for (int row = 0; row < 64; row += 4)
            b.cell(p, row, p % 4, static_cast<u16>(428 - 30 * p), 1, 0xC, static_cast<u8>(10 + 9 * p + row / 8));
    return b.bytes();
}

// Interleaved float samples of a sound file, with its rate and format.
struct FloatSound {
    int rate = 0;
    int format = 0;
    std::vector<float> samples;
};

FloatSound read_floats(const fs::path& path) {
    FloatSound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return s;
    s.rate = info.samplerate;
    s.format = info.format;
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    s.samples.resize(static_cast<std::size_t>(sf_read_float(f, s.samples.data(), static_cast<sf_count_t>(s.samples.size()))));
    sf_close(f);
    return s;
}

// A render from --start-time to --end-time is that span of the full render,
// frame for frame: the song is put there as a play from its start has it.
TEST_F(KestalTool, TimeSpanIsThatSpanOfTheFullRender) {
    write_file(root_ / "varied.mod", varied_module());
    const ToolResult full = kestal({"render", "varied.mod", "-o", "-"});
    ASSERT_EQ(full.status, 0) << full.err;
    const std::vector<short> all = raw_samples(full.out);
    ASSERT_GT(all.size(), 2u * 44100u * 40u);

    struct Case {
        std::vector<std::string> args;
        std::size_t first_frame;
        std::size_t frames;
    };
    const Case cases[] = {
        {{"--start-time", "10", "--end-time", "20"}, 441000, 441000},
        {{"--start-time", "2.5"}, 110250, all.size() / 2 - 110250},
        {{"--end-time", "7.25"}, 0, 319725},
        // A position and a time: the time counts from the position (7.68 s).
        {{"--start", "1", "--start-time", "1"}, 338688 + 44100, all.size() / 2 - 338688 - 44100},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", "varied.mod", "-o", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[4] + " " + args[5]);
        const ToolResult part = kestal(args);
        ASSERT_EQ(part.status, 0) << part.err;
        const std::vector<short> span = raw_samples(part.out);
        // One frame of slack: a position starts with its first row's frame.
        ASSERT_NEAR(static_cast<double>(span.size() / 2), static_cast<double>(c.frames), 1.0);
        bool found = false;
        for (const std::size_t first : {c.first_frame - 1, c.first_frame, c.first_frame + 1}) {
            if (c.first_frame == 0 && first != 0) continue;
            if (2 * first + span.size() > all.size()) continue;
            found = found || std::equal(span.begin(), span.end(), all.begin() + static_cast<std::ptrdiff_t>(2 * first));
        }
        EXPECT_TRUE(found) << "the span is not the full render's frames from " << c.first_frame;
        EXPECT_GT(rms(span), 100.0);
    }

    // The same span as a WAV file lasts 10 s.
    ASSERT_EQ(kestal({"render", "-q", "varied.mod", "--start-time", "10", "--end-time", "20", "-o", "span.wav"}).status,
              0);
    const Sound wav = read_sound(root_ / "span.wav");
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.frames(), 441000);

    // Times beyond the song or out of order are refused.
    const ToolResult late = kestal({"render", "-q", "varied.mod", "--start-time", "100", "-o", "late.wav"});
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.err.find("beyond the song's length"), std::string::npos) << late.err;
    EXPECT_FALSE(fs::exists(root_ / "late.wav"));
    EXPECT_EQ(kestal({"render", "-q", "varied.mod", "--start-time", "20", "--end-time", "10"}).status, 2);
    // The start of position 2 is 15.36 s: an end before it is refused.
    const ToolResult early = kestal({"render", "-q", "varied.mod", "--start", "2", "--end-time", "15", "-o", "e.wav"});
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.err.find("is not after the start at 0:15.3"), std::string::npos) << early.err;
    EXPECT_FALSE(fs::exists(root_ / "e.wav"));
    // A start and an end far beyond an hour neither hang nor overflow: the
    // song played for ever is cut at the hour, from wherever it starts.
    const ToolResult endless =
        kestal({"render", "-q", "--repeat", "-1", "-r", "8000", "--bits", "8", "--mono", "varied.mod", "--start-time",
                "1e300", "--end-time", "1e301", "-o", "-"});
    EXPECT_EQ(endless.status, 0) << endless.err;
    EXPECT_EQ(endless.out.size(), 8000u * 3600u);
}

// The subsongs of corpus modules each get a file, NAME-subNN.EXT from 00,
// that lasts the subsong's duration as info reports it; --subsong N is the
// same render. A song without subsongs keeps its plain name.
TEST_F(KestalTool, AllSubsongsWriteOneFileEach) {
    const fs::path corpus = fs::path(KESTAL_CORPUS_DIR) / "real";
    for (const char* name : {"it/m_4th_Symmetriad.it", "ult/m_cybocult.ult"}) {
        const fs::path module = corpus / name;
        if (!fs::exists(module)) GTEST_SKIP() << "corpus module not found: " << module;
        SCOPED_TRACE(name);
        const ToolResult info = kestal({"info", "--json", module.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        const nlohmann::json subsongs = nlohmann::json::parse(info.out)["subsongs"];
        ASSERT_EQ(subsongs.size(), 2u);
        // The text lists them as well, with their first positions.
        const ToolResult text = kestal({"info", module.string()});
        EXPECT_NE(text.out.find("Subsongs:    2\n"), std::string::npos) << text.out;
        for (const auto& sub : subsongs)
            EXPECT_TRUE(std::regex_search(text.out, std::regex("  " + std::to_string(sub["index"].get<int>()) +
                                                                "  from position +" +
                                                                std::to_string(sub["first_position"].get<int>()) + "  ")))
                << text.out;
        const fs::path out = root_ / "subsongs";
        const ToolResult r = kestal({"render", "-q", "--all-subsongs", module.string(), "-d", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = module.filename().string();
        EXPECT_FALSE(fs::exists(out / (file + ".wav")));
        for (std::size_t i = 0; i < subsongs.size(); ++i) {
            const fs::path wav = out / (file + "-sub0" + std::to_string(i) + ".wav");
            ASSERT_TRUE(fs::exists(wav)) << wav;
            const Sound s = read_sound(wav);
            // The library's duration counts the walk to where the end is
            // found; the render stops on the frame the song ends, at most a
            // few ticks before (0.12 s for the first of m_4th_Symmetriad).
            const double seconds = static_cast<double>(s.frames()) / s.rate;
            const double duration = subsongs[i]["duration_seconds"];
            EXPECT_LE(seconds, duration + 1.0 / 1024) << "subsong " << i;
            EXPECT_GE(seconds, duration - 0.25) << "subsong " << i;
        }
        const fs::path one = root_ / "one.wav";
        ASSERT_EQ(kestal({"render", "-q", "--subsong", "1", module.string(), "-o", one.string()}).status, 0);
        EXPECT_EQ(slurp(one), slurp(out / (file + "-sub01.wav")));
        const ToolResult beyond = kestal({"render", "-q", "--subsong", "2", module.string(), "-o", one.string()});
        EXPECT_EQ(beyond.status, 1);
        EXPECT_NE(beyond.err.find("beyond the song's 2 subsongs"), std::string::npos) << beyond.err;
        fs::remove_all(out);
    }
    ASSERT_EQ(kestal({"render", "-q", "--all-subsongs", "fixture.mod"}).status, 0);
    EXPECT_TRUE(fs::exists(root_ / "fixture.mod.wav"));
    EXPECT_FALSE(fs::exists(root_ / "fixture.mod-sub00.wav"));
    EXPECT_EQ(kestal({"render", "--all-subsongs", "fixture.mod", "-o", "-"}).status, 2);
}

// --float writes 32-bit float WAV at any rate up to 192000 Hz, the 16-bit
// render scaled; FLAC keeps its integer samples.
TEST_F(KestalTool, FloatOutputAtHighRates) {
    ASSERT_EQ(kestal({"render", "-q", "-r", "96000", "--float", "fixture.mod", "-o", "f.wav"}).status, 0);
    const FloatSound f = read_floats(root_ / "f.wav");
    EXPECT_EQ(f.rate, 96000);
    EXPECT_EQ(f.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const ToolResult ints = kestal({"render", "-r", "96000", "fixture.mod", "-o", "-"});
    ASSERT_EQ(ints.status, 0);
    const std::vector<short> reference = raw_samples(ints.out);
    ASSERT_EQ(f.samples.size(), reference.size());
    ASSERT_NEAR(static_cast<double>(reference.size() / 2) / 96000.0, 3.84, 0.03);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (f.samples[i] != static_cast<float>(reference[i]) / 32768.0f) ++differ;
    EXPECT_EQ(differ, 0u);

    // The highest rate; one beyond and one below the range are usage errors.
    ASSERT_EQ(kestal({"render", "-q", "-r", "192000", "--float", "fixture.mod", "-o", "top.wav"}).status, 0);
    EXPECT_EQ(read_floats(root_ / "top.wav").rate, 192000);
    EXPECT_EQ(kestal({"render", "-q", "-r", "192001", "fixture.mod"}).status, 2);
    EXPECT_EQ(kestal({"render", "-q", "-r", "7999", "fixture.mod"}).status, 2);
    EXPECT_EQ(kestal({"render", "-q", "--float", "--bits", "8", "fixture.mod"}).status, 2);

    const ToolResult help = kestal({"render", "--help"});
    EXPECT_NE(help.out.find("FLAC keeps 16 or 8 bits"), std::string::npos) << help.out;
    const std::vector<std::string> formats = offered_formats();
    if (std::find(formats.begin(), formats.end(), "flac") != formats.end()) {
        ASSERT_EQ(kestal({"render", "-q", "--float", "fixture.mod", "-o", "f.flac"}).status, 0);
        ASSERT_EQ(kestal({"render", "-q", "fixture.mod", "-o", "i.flac"}).status, 0);
        const Sound flac = read_sound(root_ / "f.flac");
        EXPECT_EQ(flac.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        EXPECT_TRUE(flac.samples == read_sound(root_ / "i.flac").samples) << "--float changed FLAC's samples";
    }
}

// info gives the names and the message as the library decodes them: code
// page 437 in a DOS tracker's file, Latin-1 in an Amiga one; the text
// output shows the same.
TEST_F(KestalTool, InfoGivesTextsDecodedToUtf8) {
    kestal_test::S3mFile s3m;
    s3m.title = "Caf\x82 \x9b";  // code page 437: e acute, cent sign
    s3m.orders = {0};
    kestal_test::S3mInstrument ins;
    ins.name = "\x84hnlich \xe1";  // a diaeresis, sharp s
    ins.length = 16;
    ins.data.assign(16, 0x80);
    s3m.instruments.push_back(ins);
    s3m.patterns.push_back({kestal_test::S3mEvent{0, 0, 0x40, 1, -1, -1, 0}});
    write_file(root_ / "dos.s3m", s3m.build());

    ModFileBuilder mod;
    mod.title("Caf\xe9 \xa2")  // Latin-1: e acute, cent sign
        .sample(1, ModSampleDesc{"\xe4hnlich \xdf", 16, 0, 64, 0, 16, std::vector<u8>(32, 40)})
        .order({0});
    mod.cell(0, 0, 0, 428, 1);
    write_file(root_ / "amiga.mod", mod.bytes());

    kestal_test::ItFile it;  // code page 437, a message with CR line breaks
    it.title = "Caf\x82";
    kestal_test::ItInstrument lead;
    lead.name = "lead \x9c";  // pound sign
    it.instruments.push_back(lead);
    kestal_test::ItSample square;
    square.name = "\x84hnlich";
    square.data.assign(32, 0);
    it.samples.push_back(square);
    it.patterns.push_back({64, std::vector<u8>(64, 0)});
    it.special = 0x01;
    it.message = "Gr\x81\xe1" "e\rzwei";  // u diaeresis, sharp s
    write_file(root_ / "dos.it", it.build());

    struct Case {
        std::string file;
        std::string title;
        std::string instrument;  // empty: the format has samples only
        std::string sample;
        std::string message;
    };
    const Case cases[] = {
        {"dos.s3m", "Caf\u00e9 \u00a2", "", "\u00e4hnlich \u00df", ""},
        {"amiga.mod", "Caf\u00e9 \u00a2", "", "\u00e4hnlich \u00df", ""},
        {"dos.it", "Caf\u00e9", "lead \u00a3", "\u00e4hnlich", "Gr\u00fc\u00dfe\nzwei"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ToolResult r = kestal({"info", "--json", c.file});
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["title"], c.title);
        if (!c.instrument.empty()) {
            ASSERT_FALSE(j["instruments"].empty());
            EXPECT_EQ(j["instruments"][0]["name"], c.instrument);
        }
        ASSERT_FALSE(j["samples"].empty());
        EXPECT_EQ(j["samples"][0]["name"], c.sample);
        EXPECT_EQ(j["message"], c.message);
        const ToolResult text = kestal({"info", c.file});
        EXPECT_NE(text.out.find("Title:       " + c.title + "\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(c.sample), std::string::npos) << text.out;
        if (!c.message.empty()) {
            EXPECT_NE(text.out.find("Message:\n  Gr\u00fc\u00dfe\n  zwei\n"), std::string::npos) << text.out;
        }
    }
}

// Play under tmux, with SDL's disk output paced as a real device: paused,
// so that the song stands still, the keys move the order position and the
// time played by the amounts they name, backwards as well; < and > switch
// subsongs; --repeat -1 plays on past the song's length.
TEST_F(KestalTool, PlayKeysMoveThroughTheSong) {
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    // Positions 0-39 play a pattern of 7.68 s (64 rows at speed 6, tempo
    // 125), the last of them jumping back to the start: the first subsong,
    // 5:07. Position 40 is reached by nothing but its own jump: the second
    // subsong, 7.68 s. Played as a whole, once, the song takes neither jump
    // back and lasts 41 positions, 5:14.
    ModFileBuilder b;
    std::vector<u8> order(39, 0);
    order.push_back(2);
    order.push_back(1);
    b.title("long fixture").sample(1, ModSampleDesc{"square", 16, 0, 20, 0, 16, std::vector<u8>(32, 40)}).order(order);
    for (int p = 0; p < 3; ++p)
        for (int row = 0; row < 64; row += 4) b.cell(p, row, 0, static_cast<u16>(428 - 40 * p), 1);
    b.cell(2, 63, 3, 0, 0, 0xB, 0);
    b.cell(1, 63, 3, 0, 0, 0xB, 40);
    write_file(root_ / "long.mod", b.bytes());

    // A server of its own for every launch: a new session on the socket of
    // a server still shutting down fails.
    std::string tmux;
    int sessions = 0;
    const fs::path done = root_ / "done.txt";
    auto launch = [&](const std::string& args) {
        tmux = "tmux -L kestal-keys-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
        fs::remove(done);
        const std::string inner = "cd " + shell_word(root_.string()) +
                                  " && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=disk.raw " + shell_word(KESTAL_TOOL) +
                                  " play " + args + "; echo \"exit=$?\" > done.txt; sleep 30";
        return std::system((tmux + " new-session -d -x 120 -y 10 -s t " + shell_word(inner)).c_str()) == 0;
    };
    auto capture = [&]() {
        const fs::path shot = root_ / "pane.txt";
        std::system((tmux + " capture-pane -p -t t > " + shell_word(shot.string())).c_str());
        return slurp(shot);
    };
    auto wait_for = [&](const std::string& pattern) {
        const std::regex re(pattern);
        std::string pane;
        for (int i = 0; i < 200; ++i) {
            pane = capture();
            if (std::regex_search(pane, re)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pane;
    };
    auto keys = [&](const std::string& k) { std::system((tmux + " send-keys -t t " + k).c_str()); };
    auto finish = [&]() {
        for (int i = 0; i < 100 && slurp(done).find("exit=") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string after = slurp(done);
        std::system((tmux + " kill-server").c_str());
        return after;
    };

    ASSERT_TRUE(launch("long.mod"));
    std::string pane = wait_for("long fixture");
    keys("Space");
    pane = wait_for("PAUSED");
    ASSERT_NE(pane.find("PAUSED"), std::string::npos) << pane;
    ASSERT_TRUE(std::regex_search(pane, std::regex(" 00/41 r\\d+  0:0[01]/5:14"))) << pane;
    ASSERT_NE(pane.find("sub 0/2"), std::string::npos) << pane;

    // Each step: the key, then the position and the time it must show (the
    // time played when paused, under two seconds, plus the move).
    struct Step {
        const char* key;
        const char* shows;
    };
    const Step steps[] = {
        {"Right", " 01/41 r\\d+  0:1[01]/"},  // 10 s: the second position
        {"Right", " 02/41 r\\d+  0:2[01]/"},
        {"Left", " 01/41 r\\d+  0:1[01]/"},   // back again
        {"Left", " 00/41 r\\d+  0:0[01]/"},
        {"Left", " 00/41 r\\d+  0:00/"},      // held at the start
        {"Up", " 01/41 r00  0:07/"},        // the start of the next position: 7.68 s
        {"Up", " 02/41 r00  0:15/"},        // 15.36 s
        {"Down", " 01/41 r00  0:07/"},
        {"Down", " 00/41 r00  0:00/"},
        {"'>'", " 40/41 r00  0:00/0:07 .*sub 1/2"},  // the second subsong, from its start
        {"'<'", " 00/41 r00  0:00/5:07 .*sub 0/2"},  // the first subsong on its own
    };
    for (const Step& s : steps) {
        keys(s.key);
        pane = wait_for(s.shows);
        EXPECT_TRUE(std::regex_search(pane, std::regex(s.shows))) << "after " << s.key << ":\n" << pane;
    }
    keys("q");
    EXPECT_NE(finish().find("exit=0"), std::string::npos);

    // --repeat -1 plays on past the song: a song of one position, playing
    // for ever, is still playing at three times its length.
    ModFileBuilder one;
    one.title("one position").sample(1, ModSampleDesc{"square", 16, 0, 20, 0, 16, std::vector<u8>(32, 40)}).order({0});
    for (int row = 0; row < 8; ++row) one.cell(0, row, 0, 428, 1);
    one.cell(0, 7, 1, 0, 0, 0xD, 0);  // 8 rows: 0.96 s
    write_file(root_ / "short.mod", one.bytes());
    ASSERT_TRUE(launch("--repeat -1 short.mod"));
    pane = wait_for("one position");
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(3000 * 0.96)));
    pane = wait_for("0:0[2-9]/0:00");
    EXPECT_TRUE(std::regex_search(pane, std::regex("0:0[2-9]/0:00"))) << pane;
    EXPECT_EQ(slurp(done), "") << "the player stopped";
    keys("q");
    EXPECT_NE(finish().find("exit=0"), std::string::npos);
}

}  // namespace

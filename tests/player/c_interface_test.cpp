// The C interface over song handles: loads and their error codes, rendering
// equal to the song object's, settings, metadata, time, mute and the error
// state of a handle.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestal/error.h"
#include "kestal/kestal.h"
#include "kestal/song.hpp"
#include "tests/support/mod_file_builder.h"

namespace {

// Two positions of one 16-row pattern with a square wave on two channels.
std::vector<kestal::u8> two_channel_song() {
    // The sample is a single 32-byte cycle, 16 bytes at +96 and 16 at -96 as signed 8-bit values.
    // Its loop covers the whole length, so a note keeps sounding until the song ends.
    kestal_test::ModSampleDesc square;
    square.name = "sq\xE9uare";  // a byte above 0x7F in a name
    square.length_words = 16;
    square.loop_length_words = 16;
    for (int i = 0; i < 32; ++i) square.data.push_back(i < 16 ? 0x60 : 0xA0);
    kestal_test::ModFileBuilder b;
    b.title("c handle").sample(1, square).order({0, 0});
    b.cell(0, 0, 0, 428, 1);
    b.cell(0, 0, 1, 214, 1);
    // Effect D on row 15 leaves the pattern after 16 rows. At speed 6 and 50 ticks per second the
    // two positions last 2 * 16 * 6 / 50 = 3.84 s, and the buffer sizes below depend on that.
    b.cell(0, 15, 2, 0, 0, 0xD, 0);
    return b.bytes();
}

// Owns the song, so a failed ASSERT that returns early still frees it. A copy would free the same
// pointer twice: keep one Handle for each load.
struct Handle {
    kestal_song* p;
    ~Handle() { kestal_free(p); }
};

}  // namespace

TEST(CInterface, FailedLoadsReturnNullAndTheCode) {
    const std::vector<kestal::u8> junk(300, 0x11);
    const std::vector<kestal::u8> file = two_channel_song();
    kestal_settings bad;
    kestal_settings_default(&bad);
    bad.rate = 7999;
    const std::string missing = (std::filesystem::temp_directory_path() / "kestal-no-such-module.mod").string();
    struct Case {
        const char* what;
        kestal_song* song;
        int code;
    };
    // Starting at -1 makes a load that does not write its code fail the comparison.
    int codes[4] = {-1, -1, -1, -1};
    // The loads run while this array is initialised, in the order written. The last member is the
    // index of that load in both codes and expected.
    const Case cases[] = {
        {"bytes no format accepts", kestal_load_memory(junk.data(), junk.size(), nullptr, &codes[0]), 0},
        {"a rate out of range", kestal_load_memory(file.data(), file.size(), &bad, &codes[1]), 1},
        {"a missing file", kestal_load_file(missing.c_str(), nullptr, &codes[2]), 2},
        {"a null buffer with a size", kestal_load_memory(nullptr, 10, nullptr, &codes[3]), 3},
    };
    // A null buffer with a size is reported like data in an unknown format, not with a code of its
    // own.
    const int expected[4] = {kestal::ERR_MODULE_FORMAT, kestal::ERR_MIXING_PARAMETERS, kestal::ERR_FILE_OPEN,
                             kestal::ERR_MODULE_FORMAT};
    for (const Case& c : cases) {
        EXPECT_EQ(c.song, nullptr) << c.what;
        EXPECT_EQ(codes[c.code], expected[c.code]) << c.what;
        // Null when the load failed as expected. If one succeeds by mistake, its song is still
        // released after the failed check.
        kestal_free(c.song);
    }
    // The code is optional, and its text comes from the library's table.
    EXPECT_EQ(kestal_load_memory(junk.data(), junk.size(), nullptr, nullptr), nullptr);
    EXPECT_STREQ(kestal_error_text(kestal::ERR_FILE_OPEN), kestal::err_text(kestal::ERR_FILE_OPEN));
    // A number outside the known codes still yields some text, so a caller can print the result
    // without testing it.
    EXPECT_STRNE(kestal_error_text(12345), "");
    int ok = -1;
    Handle h{kestal_load_memory(file.data(), file.size(), nullptr, &ok)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(ok, 0) << "a successful load clears the code";
}

TEST(CInterface, RendersWhatTheSongObjectRenders) {
    const std::vector<kestal::u8> file = two_channel_song();
    kestal_settings s;
    kestal_settings_default(&s);
    s.rate = 48000;
    s.high_quality = 1;
    Handle h{kestal_load_memory(file.data(), file.size(), &s, nullptr)};
    ASSERT_NE(h.p, nullptr);
    kestal_settings back;
    ASSERT_EQ(kestal_get_settings(h.p, &back), 0);
    EXPECT_EQ(back.rate, 48000u);
    EXPECT_EQ(back.high_quality, 1);

    // Song takes std::byte, so the same file is copied into that type and both sides load
    // identical data.
    std::vector<std::byte> bytes(file.size());
    std::memcpy(bytes.data(), file.data(), file.size());
    kestal::Song song(bytes, {.rate = 48000, .high_quality = true});
    // Stereo room for 5 s is 480000 floats, while the song gives about 184320 frames. Both vectors
    // start as zeros, so comparing them whole also covers the part after the last frame.
    std::vector<float> a(2 * 48000 * 5), b(2 * 48000 * 5);
    const std::size_t na = kestal_render_float(h.p, a.data(), 48000 * 5, 2);
    const std::size_t nb = song.render(b.data(), 48000 * 5, 2);
    ASSERT_GT(na, 0u);
    EXPECT_LT(na, std::size_t{48000} * 5) << "the song ends before 5 s";
    EXPECT_EQ(na, nb);
    EXPECT_EQ(a, b);
    EXPECT_EQ(kestal_render_float(h.p, a.data(), 100, 2), 0u) << "nothing after the end";
    // The render that returned 0 frames must not advance the time: the position still matches the
    // na frames delivered before it.
    EXPECT_NEAR(kestal_position(h.p), static_cast<double>(na) / 48000, 1e-9);
    EXPECT_NEAR(kestal_duration(h.p), song.duration(), 1e-9);

    // Seeking back and rendering 16-bit mono gives the song object's mono.
    ASSERT_EQ(kestal_seek(h.p, 1.0), 0);
    // Both songs stand at their end, so both have to be moved. One second from 1.0 s stays well
    // inside the 3.84 s.
    song.seek(1.0);
    std::vector<std::int16_t> ma(48000), mb(48000);
    EXPECT_EQ(kestal_render_int16(h.p, ma.data(), 48000, 1), song.render(mb.data(), 48000, 1));
    EXPECT_EQ(ma, mb);
}

TEST(CInterface, MetadataStateMuteAndErrors) {
    const std::vector<kestal::u8> file = two_channel_song();
    Handle h{kestal_load_memory(file.data(), file.size(), nullptr, nullptr)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_STREQ(kestal_title(h.p), "c handle");
    EXPECT_STREQ(kestal_tracker(h.p), "ProTracker");
    EXPECT_STRNE(kestal_format(h.p), "");
    EXPECT_STREQ(kestal_message(h.p), "");
    // All four channels of the file count, although only two play notes, so the valid channel
    // numbers below are 0 to 3.
    EXPECT_EQ(kestal_channels(h.p), 4);
    ASSERT_EQ(kestal_sample_count(h.p), 31);
    EXPECT_STRNE(kestal_sample_name(h.p, 0), "");
    EXPECT_STREQ(kestal_sample_name(h.p, 1), "");
    // Indices run from 0 to 30. An unnamed sample in that range gives an empty string, an index
    // outside it gives null.
    EXPECT_EQ(kestal_sample_name(h.p, 31), nullptr);
    EXPECT_EQ(kestal_sample_name(h.p, -1), nullptr);

    // Live state after a render of half a second.
    std::vector<float> buf(2 * 22050);
    // These frames are half a second only at a default rate of 44100; another default would change
    // the row expected below.
    ASSERT_EQ(kestal_render_float(h.p, buf.data(), 22050, 2), 22050u);
    kestal_state st{};
    ASSERT_EQ(kestal_get_state(h.p, &st), 0);
    EXPECT_EQ(st.order, 0);
    EXPECT_EQ(st.speed, 6);
    EXPECT_EQ(st.tempo, 125);
    // Half a second is 25 ticks, numbered 0 to 24. Tick 24 is the first of row 4, since 24 / 6 =
    // 4.
    EXPECT_EQ(st.row, 4) << "0.5 s at 50 ticks per second and speed 6 is in row 4";
    EXPECT_EQ(st.voices, 2);

    // Channel 0 sounds on the left, channel 1 on the right, 2 and 3 not.
    float l[4], r[4];
    for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(kestal_channel_level(h.p, ch, &l[ch], &r[ch]), 0);
    EXPECT_GT(l[0], 0.2f);
    EXPECT_GT(l[0], r[0]);
    EXPECT_GT(r[1], 0.2f);
    EXPECT_GT(r[1], l[1]);
    for (int ch = 2; ch < 4; ++ch) EXPECT_EQ(l[ch] + r[ch], 0.0f) << ch;
    EXPECT_EQ(kestal_channel_level(h.p, 4, &l[0], &r[0]), -1);
    // Solo on channel 1 mutes the others. The level of channel 0 is read after a further short
    // render, so it reflects frames mixed with the new mute state.
    ASSERT_EQ(kestal_solo(h.p, 1), 0);
    ASSERT_EQ(kestal_render_float(h.p, buf.data(), 64, 2), 64u);
    ASSERT_EQ(kestal_channel_level(h.p, 0, &l[0], &r[0]), 0);
    EXPECT_EQ(l[0] + r[0], 0.0f) << "a muted channel has no level";
    EXPECT_EQ(kestal_muted(h.p, 0), 1);
    // As a channel, -1 ends the solo and channel 0 is heard again.
    ASSERT_EQ(kestal_solo(h.p, -1), 0);
    EXPECT_EQ(kestal_muted(h.p, 0), 0);
    EXPECT_EQ(kestal_set_tempo_factor(h.p, 5.0), -1);
    EXPECT_EQ(kestal_last_error(h.p), kestal::ERR_MIXING_PARAMETERS);
    EXPECT_EQ(kestal_set_pitch_factor(h.p, 1.5), 0);

    EXPECT_EQ(kestal_mute(h.p, 1, 1), 0);
    EXPECT_EQ(kestal_muted(h.p, 1), 1);
    EXPECT_EQ(kestal_muted(h.p, 0), 0);
    EXPECT_EQ(kestal_mute(h.p, 4, 1), -1) << "channel out of range";
    EXPECT_EQ(kestal_mute(h.p, -1, 1), -1);

    // A bad request leaves its code on the handle until a call succeeds.
    EXPECT_EQ(kestal_render_float(h.p, buf.data(), 16, 3), 0u);
    EXPECT_EQ(kestal_last_error(h.p), kestal::ERR_OUTPUT_FORMAT);
    EXPECT_STREQ(kestal_last_error_text(h.p), kestal::err_text(kestal::ERR_OUTPUT_FORMAT));
    EXPECT_EQ(kestal_render_float(h.p, nullptr, 16, 2), 0u);
    EXPECT_EQ(kestal_last_error(h.p), kestal::ERR_OUTPUT_FORMAT);
    EXPECT_EQ(kestal_render_float(h.p, buf.data(), 16, 2), 16u);
    EXPECT_EQ(kestal_last_error(h.p), kestal::ERR_NONE);

    // One sequence: one subsong, the whole song.
    EXPECT_EQ(kestal_subsong_count(h.p), 1);
    EXPECT_NEAR(kestal_subsong_duration(h.p, 0), kestal_duration(h.p), 1e-9);
    // Subsong 1 is one past the last. Its duration is the negative marker -1.0, and selecting it
    // fails with a code on the handle.
    EXPECT_EQ(kestal_subsong_duration(h.p, 1), -1.0);
    EXPECT_EQ(kestal_select_subsong(h.p, 1), -1);
    EXPECT_EQ(kestal_last_error(h.p), kestal::ERR_MIXING_PARAMETERS);
    EXPECT_EQ(kestal_select_subsong(h.p, 0), 0);
    EXPECT_EQ(kestal_position(h.p), 0.0) << "a selection starts from the start";

    // Null handles are answered, never followed.
    EXPECT_EQ(kestal_render_float(nullptr, buf.data(), 16, 2), 0u);
    EXPECT_EQ(kestal_title(nullptr), nullptr);
    // The answer to a null handle follows the return type: 0 frames, a null string, or -1 for a
    // status.
    EXPECT_EQ(kestal_last_error(nullptr), -1);
    EXPECT_EQ(kestal_seek(nullptr, 1.0), -1);
    kestal_free(nullptr);
}

// Two handles rendering in two threads at once give what each gives alone.
TEST(CInterfaceThreads, TwoHandlesInTwoThreadsRenderAsAlone) {
    const std::vector<kestal::u8> file = two_channel_song();
    // Settings arrive by value, and the song and buffer are local, so the threads have only the
    // file bytes in common, and those are just read.
    auto render = [&file](kestal_settings s) {
        std::vector<float> out(2 * 48000 * 4);
        kestal_song* song = kestal_load_memory(file.data(), file.size(), &s, nullptr);
        // An empty vector stands for a failed load. The ASSERTs on the runs made alone catch it
        // before a thread is started.
        if (song == nullptr) return std::vector<float>();
        // The argument is evaluated before resize runs, so the song is rendered into the full 4 s
        // buffer, which is then cut to two floats per frame.
        out.resize(2 * kestal_render_float(song, out.data(), 48000 * 4, 2));
        kestal_free(song);
        return out;
    };
    kestal_settings a, b;
    kestal_settings_default(&a);
    kestal_settings_default(&b);
    a.rate = 48000;
    b.rate = 48000;
    // Only b asks for high quality, so the threads mix with different settings and state leaking
    // between handles can show up as a difference.
    b.high_quality = 1;
    const std::vector<float> alone_a = render(a), alone_b = render(b);
    ASSERT_FALSE(alone_a.empty());
    ASSERT_FALSE(alone_b.empty());
    std::vector<float> together_a, together_b;
    std::thread ta([&] { together_a = render(a); });
    std::thread tb([&] { together_b = render(b); });
    // Both joins must precede the comparisons, because until then the threads may still be writing
    // these vectors.
    ta.join();
    tb.join();
    EXPECT_EQ(together_a, alone_a);
    EXPECT_EQ(together_b, alone_b);
}

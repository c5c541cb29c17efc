// kestal-make-demo: composes the bundled demo module, a short 4-channel MOD
// tune in A minor, and writes it with the library's own stream writer.
//
//   kestal-make-demo <output.mod>
//
// Every sample is generated here: a soft square lead, a triangle bass, a
// triangle pad for the arpeggio chords, a decaying-sine kick and a noise snare.
// The song is four patterns (intro, theme, variation, outro) of the chord
// progression Am - F - C - G; it uses arpeggio, tone portamento, pitch slides,
// vibrato, volume slides, set-volume and a closing pattern break, and lasts
// about 29 seconds at speed 6, tempo 125.

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "kestal/io.h"
#include "kestal/types.h"
#include "loaders/mod_common.h"

using namespace kestal;

namespace {

constexpr int kChannels = 4;
constexpr int kRows = 64;
constexpr double kPi = 3.14159265358979323846;
// Playback rate of a sample at period 428 (the table's C of octave 2).
constexpr double kDrumRate = 3546895.0 / 428.0;

enum Instrument : u8 { LEAD = 1, BASS = 2, KICK = 3, SNARE = 4, PAD = 5 };
// Channels 0 and 3 sound left of centre, 1 and 2 right: drums and melody on
// one side, bass and chords on the other.
enum Channel { DRUMS = 0, BASSLINE = 1, CHORDS = 2, MELODY = 3 };

// Semitone names within an octave of the period table.
enum Semitone { C = 0, Cs, D, Ds, E, F, Fs, G, Gs, A, As, B };

u16 period(int octave, int semitone) {
    return MOD_PERIOD_TABLE[static_cast<std::size_t>(octave * 12 + semitone)];
}

struct Cell {
    u16 period = 0;
    u8 instrument = 0;
    u8 effect = 0;
    u8 parameter = 0;
};

using Pattern = std::array<std::array<Cell, kChannels>, kRows>;

struct SampleData {
    const char* name;
    std::vector<s8> data;  // even length
    u8 volume;
    bool looped;
};

s8 clamp8(double v) {
    const long r = std::lround(v);
    return static_cast<s8>(r > 127 ? 127 : (r < -128 ? -128 : r));
}

// One cycle of a square with rounded edges: bright but not harsh.
SampleData make_lead() {
    SampleData s{"soft square lead", {}, 64, true};
    for (int i = 0; i < 32; ++i) {
        const double x = 2.0 * kPi * i / 32.0;
        s.data.push_back(clamp8(70.0 * std::tanh(2.5 * std::sin(x)) + 10.0 * std::sin(3.0 * x)));
    }
    return s;
}

// One cycle of a triangle with a little saw for edge; an octave below the lead.
SampleData make_bass() {
    SampleData s{"triangle bass", {}, 64, true};
    for (int i = 0; i < 64; ++i) {
        const double phase = i / 64.0;
        const double tri = phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
        const double saw = 2.0 * phase - 1.0;
        s.data.push_back(clamp8(100.0 * (0.8 * tri + 0.2 * saw)));
    }
    return s;
}

// A plain triangle for the chords, kept soft.
SampleData make_pad() {
    SampleData s{"triangle pad", {}, 64, true};
    for (int i = 0; i < 32; ++i) {
        const double phase = i / 32.0;
        const double tri = phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
        s.data.push_back(clamp8(90.0 * tri));
    }
    return s;
}

// A sine that falls from 160 Hz to 45 Hz and dies away within a quarter second.
SampleData make_kick() {
    SampleData s{"kick", {}, 64, false};
    double phase = 0.0;
    const int n = 2400;
    for (int i = 0; i < n; ++i) {
        const double t = i / kDrumRate;
        const double freq = 45.0 + 115.0 * std::exp(-t * 25.0);
        phase += 2.0 * kPi * freq / kDrumRate;
        s.data.push_back(clamp8(120.0 * std::exp(-t * 9.0) * std::sin(phase)));
    }
    return s;
}

// White noise over a short tone, both decaying quickly.
SampleData make_snare() {
    SampleData s{"snare", {}, 64, false};
    u32 seed = 0x1234567u;
    const int n = 1600;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>((seed >> 9) & 0xFFFF) / 32768.0 - 1.0;
        const double t = i / kDrumRate;
        const double tone = std::sin(2.0 * kPi * 185.0 * t) * std::exp(-t * 30.0);
        s.data.push_back(clamp8(100.0 * std::exp(-t * 14.0) * (0.75 * noise + 0.35 * tone)));
    }
    return s;
}

void set(Pattern& p, int row, int channel, u16 per, u8 instrument, u8 effect = 0, u8 parameter = 0) {
    p[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)] = {per, instrument, effect, parameter};
}

void set_effect(Pattern& p, int row, int channel, u8 effect, u8 parameter) {
    Cell& c = p[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)];
    c.effect = effect;
    c.parameter = parameter;
}

struct Chord {
    int root;         // semitone
    u8 arpeggio;      // 0xy: the two upper chord notes in semitones
};

constexpr std::array<Chord, 4> kProgression = {{{A, 0x37}, {F, 0x47}, {C, 0x47}, {G, 0x47}}};

// Drums for one 16-row bar: kick on the beats 1 and 3 (with a push before 3),
// snare on 2 and 4; `fill` adds snare hits at the bar's end.
void drums(Pattern& p, int bar, bool fill) {
    const int base = bar * 16;
    const u16 drum_period = period(2, C);
    set(p, base + 0, DRUMS, drum_period, KICK);
    set(p, base + 4, DRUMS, drum_period, SNARE, 0xC, 44);
    set(p, base + 8, DRUMS, drum_period, KICK);
    set(p, base + 10, DRUMS, drum_period, KICK, 0xC, 40);
    set(p, base + 12, DRUMS, drum_period, SNARE, 0xC, 44);
    if (fill) {
        set(p, base + 14, DRUMS, drum_period, SNARE, 0xC, 28);
        set(p, base + 15, DRUMS, drum_period, SNARE, 0xC, 36);
    }
}

// Bass for one bar on the chord root, in a driving eighth-note figure.
void bass(Pattern& p, int bar, int root) {
    const int base = bar * 16;
    const u16 low = period(1, root);
    const u16 high = period(2, root);
    set(p, base + 0, BASSLINE, low, BASS, 0xC, 56);
    set(p, base + 3, BASSLINE, low, BASS, 0xC, 40);
    set(p, base + 6, BASSLINE, high, BASS, 0xC, 44);
    set(p, base + 8, BASSLINE, low, BASS, 0xC, 52);
    set(p, base + 11, BASSLINE, low, BASS, 0xC, 40);
    set(p, base + 14, BASSLINE, high, BASS, 0xC, 44);
}

// Arpeggio chord for one bar: the root with the chord's arpeggio kept going
// on every row; the volume starts at `volume` and, when `slide` is given,
// slides on every fourth row.
void chord(Pattern& p, int bar, const Chord& c, u8 volume, u8 slide) {
    const int base = bar * 16;
    set(p, base, CHORDS, period(2, c.root), PAD, 0xC, volume);
    for (int r = 1; r < 16; ++r) {
        const bool sliding = slide != 0 && r % 4 == 2;
        set_effect(p, base + r, CHORDS, sliding ? 0xA : 0x0, sliding ? slide : c.arpeggio);
    }
}

// A melody note with an optional effect in the same cell.
void note(Pattern& p, int row, int octave, int semitone, u8 effect = 0, u8 parameter = 0) {
    set(p, row, MELODY, period(octave, semitone), LEAD, effect, parameter);
}

// Vibrato that gets under way after a note's attack.
void vibrato(Pattern& p, int from, int to, u8 parameter) {
    for (int r = from; r <= to; ++r) set_effect(p, r, MELODY, 0x4, r == from ? parameter : 0);
}

Pattern intro() {
    Pattern p{};
    for (int bar = 0; bar < 4; ++bar) {
        drums(p, bar, bar == 3);
        bass(p, bar, kProgression[static_cast<std::size_t>(bar)].root);
    }
    set_effect(p, 0, DRUMS, 0xF, 6);  // speed 6
    // The chords fade in over the first two bars, then play at full level.
    chord(p, 0, kProgression[0], 6, 0x10);
    chord(p, 1, kProgression[1], 18, 0x10);
    chord(p, 2, kProgression[2], 30, 0);
    chord(p, 3, kProgression[3], 30, 0);
    // A lead pickup into the theme, rising with a pitch slide.
    note(p, 56, 2, E, 0xC, 40);
    note(p, 60, 2, G);
    set_effect(p, 62, MELODY, 0x1, 2);
    set_effect(p, 63, MELODY, 0x1, 2);
    return p;
}

Pattern theme() {
    Pattern p{};
    for (int bar = 0; bar < 4; ++bar) {
        drums(p, bar, bar == 3);
        bass(p, bar, kProgression[static_cast<std::size_t>(bar)].root);
        chord(p, bar, kProgression[static_cast<std::size_t>(bar)], 26, 0);
    }
    // Am
    note(p, 0, 3, E);
    vibrato(p, 2, 5, 0x34);
    note(p, 6, 3, D);
    note(p, 8, 3, C);
    note(p, 12, 3, D);
    // F
    note(p, 16, 3, C);
    vibrato(p, 19, 23, 0x44);
    note(p, 24, 2, A);
    note(p, 28, 3, C, 0xC, 48);
    set_effect(p, 30, MELODY, 0xA, 0x04);
    // C
    note(p, 32, 2, G);
    note(p, 36, 3, C);
    note(p, 40, 3, E);
    vibrato(p, 42, 45, 0x46);
    note(p, 46, 3, D);
    // G: a long note that glides down with tone portamento and fades.
    note(p, 48, 3, D);
    set(p, 54, MELODY, period(2, B), 0, 0x3, 0x08);
    set_effect(p, 55, MELODY, 0x3, 0);
    set_effect(p, 56, MELODY, 0x3, 0);
    set_effect(p, 57, MELODY, 0x3, 0);
    note(p, 60, 2, G, 0xC, 50);
    set_effect(p, 62, MELODY, 0xA, 0x08);
    set_effect(p, 63, MELODY, 0xA, 0x08);
    return p;
}

Pattern variation() {
    Pattern p{};
    for (int bar = 0; bar < 4; ++bar) {
        drums(p, bar, true);
        bass(p, bar, kProgression[static_cast<std::size_t>(bar)].root);
        chord(p, bar, kProgression[static_cast<std::size_t>(bar)], 22, 0);
    }
    // Am: a high A that glides down to E and sways.
    note(p, 0, 3, A);
    set(p, 2, MELODY, period(3, E), 0, 0x3, 0x10);
    set_effect(p, 3, MELODY, 0x3, 0);
    set_effect(p, 4, MELODY, 0x3, 0);
    vibrato(p, 6, 9, 0x56);
    note(p, 10, 3, C);
    note(p, 12, 3, D);
    note(p, 14, 3, E);
    // F: a bend up into F and back.
    note(p, 16, 3, F);
    set_effect(p, 18, MELODY, 0x1, 3);
    set_effect(p, 19, MELODY, 0x1, 0);
    set_effect(p, 20, MELODY, 0x2, 3);
    set_effect(p, 21, MELODY, 0x2, 0);
    note(p, 22, 3, E);
    note(p, 24, 3, D);
    note(p, 26, 3, C);
    note(p, 28, 3, D);
    vibrato(p, 29, 31, 0x34);
    // C: arpeggiated lead for a moment.
    note(p, 32, 3, E, 0x0, 0x47);
    set_effect(p, 33, MELODY, 0x0, 0x47);
    set_effect(p, 34, MELODY, 0x0, 0x47);
    set_effect(p, 35, MELODY, 0x0, 0x47);
    note(p, 36, 3, G);
    note(p, 40, 3, E);
    vibrato(p, 42, 46, 0x45);
    // G
    note(p, 48, 3, D);
    note(p, 52, 2, B);
    note(p, 56, 3, D);
    note(p, 60, 2, B, 0xC, 44);
    set_effect(p, 62, MELODY, 0xA, 0x06);
    set_effect(p, 63, MELODY, 0xA, 0x06);
    return p;
}

// The outro: two bars of the theme's opening, then everything fades and a
// pattern break after the third bar ends the song.
Pattern outro() {
    Pattern p{};
    for (int bar = 0; bar < 3; ++bar) {
        drums(p, bar, false);
        bass(p, bar, kProgression[static_cast<std::size_t>(bar == 2 ? 0 : bar)].root);
    }
    chord(p, 0, kProgression[0], 26, 0);
    chord(p, 1, kProgression[1], 26, 0);
    chord(p, 2, kProgression[0], 26, 0x02);
    note(p, 0, 3, E);
    vibrato(p, 2, 5, 0x34);
    note(p, 6, 3, D);
    note(p, 8, 3, C);
    note(p, 12, 2, B);
    note(p, 16, 3, C);
    note(p, 24, 2, B);
    note(p, 28, 2, G);
    // Final A with a widening vibrato, fading out.
    note(p, 32, 2, A, 0xC, 56);
    vibrato(p, 34, 39, 0x34);
    for (int r = 40; r < 48; ++r) set_effect(p, r, MELODY, 0xA, 0x04);
    for (int r = 36; r < 48; r += 2) set_effect(p, r, BASSLINE, 0xA, 0x04);
    set_effect(p, 47, DRUMS, 0xD, 0x00);
    return p;
}

void put_text(Writer* w, const char* text, int width) {
    int i = 0;
    for (; text[i] != 0 && i < width; ++i) w->write_byte(w, static_cast<u8>(text[i]));
    for (; i < width; ++i) w->write_byte(w, 0);
}

bool write_module(const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    Writer* w = wr_new_file_writer(file);
    if (w == nullptr) {
        std::fclose(file);
        return false;
    }

    const std::array<SampleData, 5> samples = {make_lead(), make_bass(), make_kick(), make_snare(), make_pad()};
    const std::array<Pattern, 4> patterns = {intro(), theme(), variation(), outro()};
    const std::array<u8, 4> order = {0, 1, 2, 3};

    put_text(w, "kestal demo", 20);
    for (int i = 0; i < 31; ++i) {
        if (i < static_cast<int>(samples.size())) {
            const SampleData& s = samples[static_cast<std::size_t>(i)];
            const u16 words = static_cast<u16>(s.data.size() / 2);
            put_text(w, s.name, 22);
            wr_u16_be(words, w);
            w->write_byte(w, 0);         // finetune
            w->write_byte(w, s.volume);
            wr_u16_be(0, w);             // loop start
            wr_u16_be(s.looped ? words : 1, w);
        } else {
            put_text(w, "", 22);
            wr_u16_be(0, w);
            w->write_byte(w, 0);
            w->write_byte(w, 0);
            wr_u16_be(0, w);
            wr_u16_be(1, w);
        }
    }
    w->write_byte(w, static_cast<int>(order.size()));
    w->write_byte(w, 127);
    for (int i = 0; i < 128; ++i) w->write_byte(w, i < static_cast<int>(order.size()) ? order[static_cast<std::size_t>(i)] : 0);
    wr_string("M.K.", w);

    for (const Pattern& p : patterns) {
        for (const auto& row : p) {
            for (const Cell& c : row) {
                w->write_byte(w, (c.instrument & 0x10) | ((c.period >> 8) & 0x0F));
                w->write_byte(w, c.period & 0xFF);
                w->write_byte(w, ((c.instrument & 0x0F) << 4) | (c.effect & 0x0F));
                w->write_byte(w, c.parameter);
            }
        }
    }
    for (const SampleData& s : samples) {
        for (s8 v : s.data) w->write_byte(w, static_cast<u8>(v));
    }

    wr_free_writer(w);
    const bool ok = std::ferror(file) == 0;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "demo.mod";
    if (!write_module(path)) {
        std::fprintf(stderr, "kestal-make-demo: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

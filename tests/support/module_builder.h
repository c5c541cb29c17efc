// Test support for the player: compose a Module in memory and watch what the
// player asks of the voices.
//
// Composing a module:
//
//     kt::FakeDriver::install(8);                 // 8 music voices
//     kt::ModuleBuilder b(4);                      // 4 channels
//     b.order({0, 1});                             // order list
//     int p0 = b.pattern(64);                      // pattern 0, 64 rows
//     int p1 = b.pattern(64);
//     int s = b.sample(1000);                      // sample 0, 1000 frames
//     b.note(p0, 0, 0, 48).instrument(p0, 0, 0, s);
//     b.effect(p0, 10, 2, OP_PT_D, 0x10);          // any opcode and operand
//     Module* m = b.build();                       // tracks written, player prepared
//     ...
//     kt::free_module(m);                          // mod_free
//     kt::FakeDriver::uninstall();
//
// build() writes every pattern and channel as one track through the library's
// own track writer (trk_reset, trk_effect / trk_vol_effect / trk_write_byte,
// trk_new_row, trk_dup) and calls play_prepare, so the FakeDriver (or any
// driver with voice counts) must be installed first. The module is allocated
// the way the loader framework allocates it and is released with mod_free.
//
// Defaults: speed 6, tempo 125, song volume 128, tempo threshold 33, every
// channel at volume 64 and panning 128, samples at 8363 Hz with volume 64,
// global volume 64, panning 128 and handle = sample index; instruments map
// every note n to their own index and note n with global volume 64.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"

using namespace kestal;

namespace kt {

// One cell entry: an opcode with its operand. Opcodes without operands are
// written as a single byte; OP_VOLCOL takes the kind in the high byte of the
// operand and the parameter in the low byte.
struct CellOp {
    u8 opcode;
    u16 operand;
};

class ModuleBuilder {
public:
    explicit ModuleBuilder(u8 channels);

    // Module header.
    ModuleBuilder& flags(u16 value);
    // The tracker whose playback rules apply (RULES_*; RULES_GENERIC by default).
    ModuleBuilder& rules(u8 value);
    ModuleBuilder& speed(u8 value);
    ModuleBuilder& tempo(u16 value);
    ModuleBuilder& song_volume(u8 value);
    ModuleBuilder& restart(u16 position);
    ModuleBuilder& channel_volume(int channel, u8 value);
    ModuleBuilder& channel_panning(int channel, u16 value);
    // The order list (pattern numbers; ORDER_END may appear).
    ModuleBuilder& order(std::initializer_list<u16> positions);
    ModuleBuilder& order(const std::vector<u16>& positions);

    // Adds a pattern of the given rows; returns its number.
    int pattern(u16 rows);
    // Cell contents, in writing order within the cell.
    ModuleBuilder& note(int pattern, int row, int channel, u8 note);
    ModuleBuilder& instrument(int pattern, int row, int channel, u8 index);
    ModuleBuilder& effect(int pattern, int row, int channel, u8 opcode, u16 operand = 0);
    ModuleBuilder& volcol(int pattern, int row, int channel, u8 kind, u8 parameter);

    // Adds a sample (returns its index) and gives access to it until build().
    int sample(u32 length, u32 speed = 8363, u8 volume = 64);
    Sample& sample_at(int index);
    // Adds an instrument (returns its index; it maps every note to the
    // sample of the same index) and gives access to it until build().
    int add_instrument();
    Instrument& instrument_at(int index);

    // Allocates the module, writes its tracks and prepares it for playing.
    // Returns empty when an allocation or play_prepare fails.
    Module* build();
    // The same module without the player's preparation: no driver is needed.
    Module* compose();

private:
    struct Cell {
        int pattern;
        int row;
        int channel;
        std::vector<CellOp> ops;
    };
    Cell& cell(int pattern, int row, int channel);

    u8 channels_;
    u16 flags_ = 0;
    u8 rules_ = RULES_GENERIC;
    u8 speed_ = 6;
    u16 tempo_ = 125;
    u8 song_volume_ = 128;
    u16 restart_ = 0;
    u8 channel_volume_[MAX_CHANNELS];
    u16 channel_panning_[MAX_CHANNELS];
    std::vector<u16> order_;
    std::vector<u16> rows_;
    std::vector<Cell> cells_;
    std::vector<Sample> samples_;
    std::vector<Instrument> instruments_;
};

// Releases a module built above (mod_free); empty is ignored.
void free_module(Module* module);

// An instrument envelope with the given flags and points (at most 32).
Envelope make_envelope(u8 flags, const std::vector<EnvPoint>& points);

// Runs play_handle_tick the given number of times.
void run_ticks(int count);

// What the player asked of a voice through the core voice operations.
// Loop: value = the flags; Filter: value = cutoff << 8 | resonance.
enum class VoiceOp { Volume, Panning, Frequency, Play, Stop, Loop, Filter };

struct VoiceCall {
    VoiceOp op;
    int voice;
    u32 value;   // volume, panning, frequency or start frame
    s16 handle;  // Play only
};

struct FakeVoice {
    u16 volume;
    u32 frequency;
    u32 panning;
    s16 handle;
    u32 start;
    bool stopped;  // what voice_stopped reports: true until played, after stop
    u32 loop_start;  // the loop of the last play or loop change
    u32 loop_end;
    u16 loop_flags;
    u8 cutoff;       // the last filter setting
    u8 resonance;
};

// A recording output driver. install() makes it the current driver
// (the life cycle's driver, initialised), selects software music voices and sets the
// voice counts with lib_set_num_voices; uninstall() runs lib_exit. Each voice
// call is appended to calls() after the core has scaled it (at the default
// volumes and separation a volume of 256 arrives as 256 and panning as is).
class FakeDriver {
public:
    static void install(int music_voices, int sfx_voices = 0);
    static void uninstall();

    static const std::vector<VoiceCall>& calls();
    static void clear();
    // Calls of one kind (and one voice when voice >= 0), in order.
    static std::vector<VoiceCall> calls_of(VoiceOp op, int voice = -1);
    // The last value sent for the voice, or `fallback` when there was none.
    static u32 last(VoiceOp op, int voice, u32 fallback = 0xFFFFFFFFu);
    static int count(VoiceOp op, int voice = -1);

    static const FakeVoice& voice(int index);
    // Overrides what voice_stopped reports (a sample that ended by itself).
    static void set_stopped(int index, bool stopped);

    static Driver driver;
};

// A test fixture that installs the FakeDriver with `voices()` music voices
// before each test and afterwards frees `module` (if set) and uninstalls the
// driver. start(b) builds the module, stores it in `module`, calls play_start
// and clears the recorded calls; it fails the test when build() fails.
class PlayerTest : public ::testing::Test {
protected:
    virtual int voices() const { return 8; }
    void SetUp() override;
    void TearDown() override;
    Module* start(ModuleBuilder& builder);
    Module* module = nullptr;
};

}  // namespace kt

/*
 * Provides a driver that records voice calls in place of making sound, and a builder that composes
 * modules in memory to play against it. The driver callbacks write to one voice table and one call
 * log, shared by the whole program, so install() and uninstall() have to bracket each use. The
 * builder keeps cells in a flat list; compose() turns them into track streams and build() then
 * prepares the result for the player. PlayerTest joins the two: it installs the driver, starts a
 * module with an empty log and frees everything afterwards.
 */
#include "support/module_builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/lifecycle.h"
#include "kestal/io.h"

using namespace kestal;

namespace kt {

namespace {

// The driver callbacks are plain functions without a context argument, so their state lives at
// file level. With 256 voices each u8 number is a valid index, and voice_ptr() needs no range
// check.
std::vector<VoiceCall> g_calls;
FakeVoice g_voices[256];

FakeVoice* voice_ptr(u8 voice) { return &g_voices[voice]; }

void record(VoiceOp op, u8 voice, u32 value, s16 handle = -1) {
    g_calls.push_back(VoiceCall{op, voice, value, handle});
}

void reset_voices() {
    // The values follow the field order of FakeVoice: centre panning 128, handle -1, stopped,
    // filter cutoff 127. A new field in the struct has to be matched here, or later values land in
    // the wrong place.
    for (FakeVoice& v : g_voices) v = FakeVoice{0, 0, 128, -1, 0, true, 0, 0, 0, 127, 0};
}

int fake_detect() { return 1; }
// Loading ignores its arguments and returns handle 0 each time. Distinct handles in a test
// therefore come from ModuleBuilder::sample(), which numbers them itself.
s16 fake_load_sample(SampleLoadRequest*, int) { return 0; }
void fake_unload_sample(s16) {}
u32 fake_free_space(int) { return 0x7FFFFFFF; }
// Counts two bytes per frame, which fits the 16-bit samples that ModuleBuilder::sample() makes.
u32 fake_sample_bytes(int, Sample* sample) { return sample != nullptr ? sample->length * 2 : 0; }
int fake_ok() { return 0; }
void fake_nothing() {}

void fake_set_volume(u8 voice, u16 volume) {
    voice_ptr(voice)->volume = volume;
    record(VoiceOp::Volume, voice, volume);
}
u16 fake_get_volume(u8 voice) { return voice_ptr(voice)->volume; }
void fake_set_frequency(u8 voice, u32 frequency) {
    voice_ptr(voice)->frequency = frequency;
    record(VoiceOp::Frequency, voice, frequency);
}
u32 fake_get_frequency(u8 voice) { return voice_ptr(voice)->frequency; }
void fake_set_panning(u8 voice, u32 panning) {
    voice_ptr(voice)->panning = panning;
    record(VoiceOp::Panning, voice, panning);
}
u32 fake_get_panning(u8 voice) { return voice_ptr(voice)->panning; }
// The unnamed fourth argument is neither stored nor logged. The log holds only start and handle,
// so a test reads the loop of a play from FakeDriver::voice().
void fake_play(u8 voice, s16 handle, u32 start, u32, u32 loop_start, u32 loop_end, u16 flags) {
    FakeVoice* v = voice_ptr(voice);
    v->handle = handle;
    v->start = start;
    v->loop_start = loop_start;
    v->loop_end = loop_end;
    v->loop_flags = flags;
    v->stopped = false;
    record(VoiceOp::Play, voice, start, handle);
}
void fake_stop(u8 voice) {
    // Only the flag changes: handle, start and loop stay readable after a stop.
    voice_ptr(voice)->stopped = true;
    record(VoiceOp::Stop, voice, 0);
}
void fake_set_loop(u8 voice, u32 loop_start, u32 loop_end, u16 flags) {
    FakeVoice* v = voice_ptr(voice);
    v->loop_start = loop_start;
    v->loop_end = loop_end;
    v->loop_flags = flags;
    // Only the flags are logged; the loop bounds have to be read from the voice.
    record(VoiceOp::Loop, voice, flags);
}
void fake_set_filter(u8 voice, u8 cutoff, u8 resonance) {
    voice_ptr(voice)->cutoff = cutoff;
    voice_ptr(voice)->resonance = resonance;
    // Cutoff 0x40 with resonance 0x20 is logged as 0x4020.
    record(VoiceOp::Filter, voice, static_cast<u32>(cutoff) << 8 | resonance);
}
int fake_stopped(u8 voice) { return voice_ptr(voice)->stopped ? 1 : 0; }
// No time passes in a fake voice, so the position stays at the start of the last play, and a voice
// ends only through a stop or set_stopped().
s32 fake_position(u8 voice) { return static_cast<s32>(voice_ptr(voice)->start); }
u32 fake_real_volume(u8 voice) { return voice_ptr(voice)->volume; }

}  // namespace

// The entries are matched to the Driver members by position. Several callbacks have the same type,
// such as fake_get_frequency and fake_get_panning, so swapping them would compile and simply
// record under the wrong operation.
Driver FakeDriver::driver = {
    nullptr,
    "Recording test driver",
    "1.0",
    0,
    255,
    "fake",
    nullptr,
    fake_detect,
    fake_load_sample,
    fake_unload_sample,
    fake_free_space,
    fake_sample_bytes,
    fake_ok,
    fake_nothing,
    fake_ok,
    fake_ok,
    fake_ok,
    fake_nothing,
    fake_nothing,
    fake_nothing,
    fake_set_volume,
    fake_get_volume,
    fake_set_frequency,
    fake_get_frequency,
    fake_set_panning,
    fake_get_panning,
    fake_play,
    fake_stop,
    fake_stopped,
    fake_position,
    fake_real_volume,
    fake_set_loop,
    fake_set_filter,
};

// Puts the library in a known state whatever the previous test left. The driver and the voice
// table have to be in place before lib_set_num_voices() runs, and the log is cleared last so that
// calls made during this set-up are not seen by the test.
void FakeDriver::install(int music_voices, int sfx_voices) {
    play_module = nullptr;
    lib_state().driver = &driver;
    lib_state().initialized = 1;
    // Only these three mode bits are forced; the others keep their earlier values.
    out_mode = static_cast<u16>((out_mode | MODE_SOFT_MUSIC | MODE_SOFT_SFX) & ~MODE_REVERSE);
    out_volume = 128;
    out_music_volume = 128;
    out_sfx_volume = 128;
    out_pan_separation = 128;
    out_bpm = 125;
    reset_voices();
    lib_set_num_voices(music_voices, sfx_voices);
    clear();
}

void FakeDriver::uninstall() {
    play_module = nullptr;
    lib_exit();
    // Clearing comes after lib_exit() so that calls made while shutting down do not stay in the
    // log.
    clear();
}

// This is the live log: it grows with further calls and is emptied by clear(). calls_of() returns
// a copy that stays as it is.
const std::vector<VoiceCall>& FakeDriver::calls() { return g_calls; }

// Empties the log only; the voices keep their last state, so voice() still shows settings made
// before the clear.
void FakeDriver::clear() { g_calls.clear(); }

std::vector<VoiceCall> FakeDriver::calls_of(VoiceOp op, int voice) {
    std::vector<VoiceCall> out;
    for (const VoiceCall& c : g_calls)
        if (c.op == op && (voice < 0 || c.voice == voice)) out.push_back(c);
    return out;
}

u32 FakeDriver::last(VoiceOp op, int voice, u32 fallback) {
    // Searches from the newest call backwards, so the first match is the latest value.
    for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it)
        if (it->op == op && it->voice == voice) return it->value;
    return fallback;
}

int FakeDriver::count(VoiceOp op, int voice) { return static_cast<int>(calls_of(op, voice).size()); }

// The index wraps at 256, so 256 reads voice 0.
const FakeVoice& FakeDriver::voice(int index) { return g_voices[index & 0xFF]; }

void FakeDriver::set_stopped(int index, bool stopped) { g_voices[index & 0xFF].stopped = stopped; }

ModuleBuilder::ModuleBuilder(u8 channels) : channels_(channels) {
    std::fill(std::begin(channel_volume_), std::end(channel_volume_), u8{64});
    std::fill(std::begin(channel_panning_), std::end(channel_panning_), u16{128});
}

ModuleBuilder& ModuleBuilder::flags(u16 value) {
    flags_ = value;
    return *this;
}
ModuleBuilder& ModuleBuilder::rules(u8 value) {
    rules_ = value;
    return *this;
}
ModuleBuilder& ModuleBuilder::speed(u8 value) {
    speed_ = value;
    return *this;
}
ModuleBuilder& ModuleBuilder::tempo(u16 value) {
    tempo_ = value;
    return *this;
}
ModuleBuilder& ModuleBuilder::song_volume(u8 value) {
    song_volume_ = value;
    return *this;
}
ModuleBuilder& ModuleBuilder::restart(u16 position) {
    restart_ = position;
    return *this;
}
ModuleBuilder& ModuleBuilder::channel_volume(int channel, u8 value) {
    // The channel is not checked and has to be in 0..MAX_CHANNELS-1. Values for channels beyond
    // the module's own count are still copied into the module.
    channel_volume_[channel] = value;
    return *this;
}
ModuleBuilder& ModuleBuilder::channel_panning(int channel, u16 value) {
    channel_panning_[channel] = value;
    return *this;
}
ModuleBuilder& ModuleBuilder::order(std::initializer_list<u16> positions) {
    order_.assign(positions);
    return *this;
}

ModuleBuilder& ModuleBuilder::order(const std::vector<u16>& positions) {
    order_ = positions;
    return *this;
}

int ModuleBuilder::pattern(u16 rows) {
    rows_.push_back(rows);
    return static_cast<int>(rows_.size()) - 1;
}

// Finds the cell or adds an empty one, so repeated calls for one place add to the same list. The
// reference is good only until another cell is added, because the vector may move; callers append
// to it at once. Coordinates are not checked: a cell outside the module's patterns, rows or
// channels is kept but never written by compose().
ModuleBuilder::Cell& ModuleBuilder::cell(int pattern, int row, int channel) {
    for (Cell& c : cells_)
        if (c.pattern == pattern && c.row == row && c.channel == channel) return c;
    cells_.push_back(Cell{pattern, row, channel, {}});
    return cells_.back();
}

ModuleBuilder& ModuleBuilder::note(int pattern, int row, int channel, u8 value) {
    cell(pattern, row, channel).ops.push_back(CellOp{OP_NOTE, value});
    return *this;
}
ModuleBuilder& ModuleBuilder::instrument(int pattern, int row, int channel, u8 index) {
    cell(pattern, row, channel).ops.push_back(CellOp{OP_INSTRUMENT, index});
    return *this;
}
ModuleBuilder& ModuleBuilder::effect(int pattern, int row, int channel, u8 opcode, u16 operand) {
    cell(pattern, row, channel).ops.push_back(CellOp{opcode, operand});
    return *this;
}
ModuleBuilder& ModuleBuilder::volcol(int pattern, int row, int channel, u8 kind, u8 parameter) {
    // Kind 3 with parameter 0x20 becomes 0x0320; compose() takes the two bytes apart again.
    cell(pattern, row, channel).ops.push_back(CellOp{OP_VOLCOL, static_cast<u16>((kind << 8) | parameter)});
    return *this;
}

int ModuleBuilder::sample(u32 length, u32 speed, u8 volume) {
    Sample s{};
    s.panning = 128;
    s.speed = speed;
    s.volume = volume;
    s.length = length;
    // The loop end covers the whole sample, but no loop flag is set; a test that wants a loop sets
    // it through sample_at().
    s.loop_end = length;
    s.global_volume = 64;
    s.flags = SMP_16BIT | SMP_SIGNED;
    s.handle = static_cast<s16>(samples_.size());
    samples_.push_back(s);
    return static_cast<int>(samples_.size()) - 1;
}

// An unknown index throws std::out_of_range. The reference may dangle after the next sample(),
// which can move the vector.
Sample& ModuleBuilder::sample_at(int index) { return samples_.at(static_cast<std::size_t>(index)); }

int ModuleBuilder::add_instrument() {
    Instrument ins{};
    const int index = static_cast<int>(instruments_.size());
    for (int n = 0; n < NUM_NOTES; ++n) {
        // The third instrument has index 2 and so plays sample 2 on each note, until a test
        // changes the map through instrument_at().
        ins.sample_number[n] = static_cast<u16>(index);
        ins.sample_note[n] = static_cast<u8>(n);
    }
    ins.global_volume = 64;
    ins.panning = 128;
    instruments_.push_back(ins);
    return index;
}

Instrument& ModuleBuilder::instrument_at(int index) { return instruments_.at(static_cast<std::size_t>(index)); }

Module* ModuleBuilder::build() {
    Module* m = compose();
    // The comma expression frees the module and then returns null; compose() leaves by the same
    // form on its failures.
    if (m != nullptr && play_prepare(m) != 0) return free_module(m), nullptr;
    return m;
}

// Copies the builder's lists into newly allocated tables and leaves the builder unchanged, so it
// can be called again. Each failed allocation frees what has been attached so far and returns
// null.
Module* ModuleBuilder::compose() {
    auto* m = static_cast<Module*>(mem_zalloc(sizeof(Module)));
    if (m == nullptr) return nullptr;
    m->flags = flags_;
    m->rules = rules_;
    m->num_channels = channels_;
    m->initial_speed = speed_;
    m->initial_tempo = tempo_;
    m->initial_volume = song_volume_;
    m->restart_position = restart_;
    m->tempo_threshold = 33;
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        m->channel_volume[c] = channel_volume_[c];
        m->panning[c] = channel_panning_[c];
    }

    m->num_positions = static_cast<u16>(order_.size());
    if (!order_.empty()) {
        m->positions = static_cast<u16*>(mem_calloc(order_.size(), sizeof(u16)));
        if (m->positions == nullptr) return free_module(m), nullptr;
        std::copy(order_.begin(), order_.end(), m->positions);
    }

    const std::size_t patterns = rows_.size();
    m->num_patterns = static_cast<u16>(patterns);
    m->num_tracks = static_cast<u16>(patterns * channels_);
    if (patterns > 0) {
        m->pattern_rows = static_cast<u16*>(mem_calloc(patterns, sizeof(u16)));
        if (m->pattern_rows == nullptr) return free_module(m), nullptr;
        std::copy(rows_.begin(), rows_.end(), m->pattern_rows);
    }
    if (m->num_tracks > 0) {
        m->pattern_tracks = static_cast<u16*>(mem_calloc(m->num_tracks, sizeof(u16)));
        m->tracks = static_cast<u8**>(mem_calloc(m->num_tracks, sizeof(u8*)));
        if (m->pattern_tracks == nullptr || m->tracks == nullptr) return free_module(m), nullptr;
        // From here on the track writer is open, so each way out has to call trk_cleanup(),
        // including the failure inside the loop.
        if (trk_init() == 0) return free_module(m), nullptr;
        for (std::size_t p = 0; p < patterns; ++p) {
            for (int c = 0; c < channels_; ++c) {
                // Tracks are numbered pattern by pattern: with 4 channels, pattern 1 channel 2 is
                // track 6. No two patterns share a track, even when their contents are equal.
                const std::size_t t = p * channels_ + static_cast<std::size_t>(c);
                m->pattern_tracks[t] = static_cast<u16>(t);
                trk_reset();
                for (int r = 0; r < rows_[p]; ++r) {
                    // Scanning the whole list for each row lets tests add cells in any order while
                    // the stream still gets its rows in sequence. Within a cell the entries keep
                    // the order in which they were added.
                    for (const Cell& cell : cells_) {
                        if (cell.pattern != static_cast<int>(p) || cell.row != r || cell.channel != c) continue;
                        for (const CellOp& op : cell.ops) {
                            // OP_VOLCOL comes first because its operand packs two values. The
                            // OP_COUNT test guards the table lookup, so an opcode beyond the table
                            // goes to trk_effect() with its operand.
                            if (op.opcode == OP_VOLCOL)
                                trk_vol_effect(static_cast<u16>(op.operand >> 8), static_cast<u8>(op.operand & 0xFF));
                            else if (op.opcode < OP_COUNT && trk_operand_counts[op.opcode] == 0)
                                trk_write_byte(op.opcode);
                            else
                                trk_effect(op.opcode, op.operand);
                        }
                    }
                    // Rows without cells are closed too, so that later rows keep their place.
                    trk_new_row();
                }
                // The writer is reset for the next track, so the module needs its own copy of this
                // one.
                m->tracks[t] = trk_dup();
                if (m->tracks[t] == nullptr) {
                    trk_cleanup();
                    return free_module(m), nullptr;
                }
            }
        }
        trk_cleanup();
    }

    m->num_samples = static_cast<u16>(samples_.size());
    if (!samples_.empty()) {
        m->samples = static_cast<Sample*>(mem_calloc(samples_.size(), sizeof(Sample)));
        if (m->samples == nullptr) return free_module(m), nullptr;
        std::copy(samples_.begin(), samples_.end(), m->samples);
    }
    if (!instruments_.empty()) {
        m->num_instruments = static_cast<u16>(instruments_.size());
        m->instruments = static_cast<Instrument*>(mem_calloc(instruments_.size(), sizeof(Instrument)));
        if (m->instruments == nullptr) return free_module(m), nullptr;
        std::copy(instruments_.begin(), instruments_.end(), m->instruments);
    } else {
        // Sample-based modules number their instruments by sample.
        m->num_instruments = m->num_samples;
    }
    return m;
}

Envelope make_envelope(u8 flags, const std::vector<EnvPoint>& points) {
    Envelope e{};
    e.flags = flags;
    // Points beyond MAX_ENV_POINTS are dropped. Sustain and loop positions stay 0, and callers set
    // them on the returned value.
    const std::size_t count = points.size() < MAX_ENV_POINTS ? points.size() : MAX_ENV_POINTS;
    e.num_points = static_cast<u8>(count);
    for (std::size_t i = 0; i < count; ++i) e.points[i] = points[i];
    return e;
}

void free_module(Module* module) {
    if (module != nullptr) mod_free(module);
}

// voices() is called here and not in a constructor, so an override in a derived fixture takes
// effect.
void PlayerTest::SetUp() { FakeDriver::install(voices()); }

void PlayerTest::TearDown() {
    // The module is freed while the driver is still installed, and the pointer is cleared so that
    // it does not dangle.
    free_module(module);
    module = nullptr;
    FakeDriver::uninstall();
}

Module* PlayerTest::start(ModuleBuilder& builder) {
    module = builder.build();
    // The ASSERT macros need a function returning void, so this one marks the test as failed and
    // carries on. Tests can therefore receive null here.
    EXPECT_NE(module, nullptr) << "the module could not be built";
    if (module != nullptr) play_start(module);
    FakeDriver::clear();
    return module;
}

void run_ticks(int count) {
    for (int i = 0; i < count; ++i) play_handle_tick();
}

}  // namespace kt

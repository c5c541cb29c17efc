// The voice interface: validation and scaling of every voice operation before
// it reaches the current driver, sound effects, sample forwarding and the
// mu-law conversion.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/lifecycle.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "mixer/opl.h"

namespace kestal {

namespace {

// A voice operation only reaches the driver for a voice that exists.
inline bool valid_voice(const Context& c, s8 voice) {
    // Negative numbers are refused here, so the later casts to u8 and size_t keep the voice number
    // unchanged. The driver test is what lets callers dereference c.life.driver without a check of
    // their own.
    return voice >= 0 && voice < c.vars->out_num_voices && c.life.driver != nullptr;
}

inline u8 driver_voice(s8 voice) { return static_cast<u8>(voice); }

// The sample last started on a voice, or empty.
inline Sample* voice_sample(const Context& c, s8 voice) {
    const auto& samples = c.life.voice_samples;
    const auto index = static_cast<std::size_t>(voice);
    // The table can be shorter than the voice count; a voice beyond its end simply counts as
    // having no sample.
    return index < samples.size() ? samples[index] : nullptr;
}

// The limits are written back to the context's variables, so an oversized setting stays lowered
// after the call.
void clamp_volumes(ContextVars& v) {
    if (v.out_volume > 128) v.out_volume = 128;
    if (v.out_music_volume > 128) v.out_music_volume = 128;
    if (v.out_sfx_volume > 128) v.out_sfx_volume = 128;
}

// Music and effect types become 1 when their software mixing bit is set in the output mode and 0
// otherwise. Any other type is taken as a ready driver kind and passed through.
int driver_kind(const ContextVars& v, int type) {
    if (type == SMP_TYPE_MUSIC) return (v.out_mode & MODE_SOFT_MUSIC) != 0 ? 1 : 0;
    if (type == SMP_TYPE_SFX) return (v.out_mode & MODE_SOFT_SFX) != 0 ? 1 : 0;
    return type;
}

// G.711 mu-law code of a 14-bit two's-complement linear value.
constexpr u8 ulaw_encode(int linear14) {
    constexpr int kBias = 0x21;
    constexpr int kClip = 8159;
    constexpr int kSegmentEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int mask = 0xFF;
    int magnitude = linear14;
    if (magnitude < 0) {
        magnitude = -magnitude;
        // The mask inverts the finished code. Positive values use 0xFF, which leaves the top bit
        // set, and negative ones 0x7F, which leaves it clear.
        mask = 0x7F;
    }
    if (magnitude > kClip) magnitude = kClip;
    magnitude += kBias;
    int segment = 0;
    while (segment < 8 && magnitude > kSegmentEnd[segment]) ++segment;
    // A clipped magnitude reaches 8159 + 33 = 8192, one past the last segment end, so the loop
    // runs out at 8. The result is then the loudest code, 0x80 for positive and 0x00 for negative
    // input.
    if (segment >= 8) return static_cast<u8>(0x7F ^ mask);
    // The segment fills bits 4 to 6 and the four bits below the magnitude's leading one fill the
    // rest. For 100, the magnitude is 133, the segment 2 and the low bits 0, so the code is 0x20
    // and the result 0xDF.
    int code = (segment << 4) | ((magnitude >> (segment + 1)) & 0x0F);
    return static_cast<u8>(code ^ mask);
}

// The index is the 14-bit two's-complement pattern itself: 0 to 8191 stand for themselves, and
// 8192 to 16383 for -8192 to -1.
constexpr std::array<u8, 16384> make_ulaw_table() {
    std::array<u8, 16384> table{};
    for (int i = 0; i < 16384; ++i) table[static_cast<std::size_t>(i)] =
        ulaw_encode(i < 8192 ? i : i - 16384);
    return table;
}

constexpr std::array<u8, 16384> kUlawTable = make_ulaw_table();

static_assert(kUlawTable[0] == 0xFF, "silence encodes as 0xFF");
static_assert(kUlawTable[8192] == 0x00, "most negative value encodes as 0x00");
static_assert(kUlawTable[8191] == 0x80, "most positive value encodes as 0x80");

}  // namespace

// --- voices --------------------------------------------------------------------

void lib_voice_set_volume(s8 voice, u16 volume) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return;
    ContextVars& v = *c.vars;
    clamp_volumes(v);
    u32 group = voice < v.out_music_voices ? v.out_music_volume : v.out_sfx_volume;
    // Both factors are at most 128 and 128 * 128 is 1 << 14, so full settings leave the volume
    // unchanged. A volume of 256 with an overall 128 and a group volume of 64 gives 128. The
    // largest product, 65535 * 16384, still fits in 32 bits.
    u32 scaled = (static_cast<u32>(volume) * v.out_volume * group) >> 14;
    if (const Sample* sample = voice_sample(c, voice); sample != nullptr && sample->fm_kind != SAMPLE_FM_NONE)
        opl_voice_volume(c, driver_voice(voice), static_cast<u16>(scaled));
    drv_voice_set_volume(c, *c.life.driver, driver_voice(voice), static_cast<u16>(scaled));
}

u16 lib_voice_get_volume(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return 0;
    return drv_voice_get_volume(c, *c.life.driver, driver_voice(voice));
}

void lib_voice_set_frequency(s8 voice, u32 frequency) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return;
    const Sample* sample = voice_sample(c, voice);
    // The divisor is applied before either destination sees the frequency, so synthesiser and
    // driver get the same value. A factor of 2 turns 16000 into 8000; zero means no division.
    if (sample != nullptr && sample->div_factor != 0) frequency /= sample->div_factor;
    if (sample != nullptr && sample->fm_kind != SAMPLE_FM_NONE) opl_voice_frequency(c, driver_voice(voice), frequency);
    drv_voice_set_frequency(c, *c.life.driver, driver_voice(voice), frequency);
}

u32 lib_voice_get_frequency(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return 0;
    return drv_voice_get_frequency(c, *c.life.driver, driver_voice(voice));
}

void lib_voice_set_panning(s8 voice, u32 panning) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return;
    ContextVars& v = *c.vars;
    // The surround value is a marker, not a position, so it must reach the driver without being
    // mirrored or scaled.
    if (panning != static_cast<u32>(PAN_SURROUND)) {
        if (v.out_pan_separation > 128) v.out_pan_separation = 128;
        if ((v.out_mode & MODE_REVERSE) != 0) panning = 255u - panning;
        // The unsigned subtraction wraps for positions left of 128, and the cast to s16 turns it
        // back into a negative offset: 0 becomes -128.
        int offset = static_cast<s16>(panning - 128u);
        // Separation scales the distance from the centre: position 200 with a separation of 64 has
        // an offset of 72, a spread of 36 and ends at 164. A separation of 0 puts every voice at
        // 128.
        int spread = (offset * v.out_pan_separation) / 128;
        panning = static_cast<u32>(128 + spread);
    }
    drv_voice_set_panning(c, *c.life.driver, driver_voice(voice), panning);
}

u32 lib_voice_get_panning(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return static_cast<u32>(PAN_CENTER);
    return drv_voice_get_panning(c, *c.life.driver, driver_voice(voice));
}

// Works out the one loop a driver should run, choosing between the sample's sustain loop and its
// plain loop. The play, release and direction calls all get their loop from here, so they agree on
// limits and flags. On a null argument the outputs are left untouched.
void lib_sample_loop(const Sample* sample, int sustain_held, u32* loop_start, u32* loop_end,
                     u16* flags) {
    if (sample == nullptr || loop_start == nullptr || loop_end == nullptr || flags == nullptr) {
        err_report(ERR_NULL_ARGUMENT);
        return;
    }
    // The stored-data bit that shares its value with a loop flag stays out.
    u16 f = static_cast<u16>(sample->flags & ~SMP_VLC_DELTA);
    u32 start = sample->loop_start;
    u32 end = sample->loop_end;
    if ((f & SMP_LOOP) != 0 && end > sample->length) end = sample->length;
    const u32 sustain_end = sample->sustain_end < sample->length ? sample->sustain_end
                                                                 : sample->length;
    // An empty or inverted sustain range, judged after its end is cut to the sample length, is
    // ignored and the plain loop stays in force.
    if (sustain_held && (f & SMP_SUSTAIN) != 0 && sample->sustain_start < sustain_end) {
        start = sample->sustain_start;
        end = sustain_end;
        // The sustain loop is presented as an ordinary loop: the plain loop's own bits are cleared
        // first, so a two-way plain loop doesn't make a one-way sustain loop bounce.
        f = static_cast<u16>((f & ~(SMP_LOOP | SMP_BIDI)) | SMP_LOOP |
                             ((f & SMP_SUSTAIN_BIDI) != 0 ? SMP_BIDI : 0));
    }
    *loop_start = start;
    *loop_end = end;
    if (sample->bidi_reflect_end != 0) f = static_cast<u16>(f | SMP_BIDI_REFLECT_END);
    *flags = f;
}

void lib_voice_play(s8 voice, Sample* sample, u32 start) {
    Context& c = ctx();
    if (!valid_voice(c, voice) || sample == nullptr) return;
    auto& samples = c.life.voice_samples;
    // Recorded before the FM and sample paths part, because later volume, frequency, loop and
    // direction calls look up the voice's sample here. The pointer is borrowed, so
    // lib_forget_samples has to run before the sample's memory goes away.
    if (static_cast<std::size_t>(voice) < samples.size())
        samples[static_cast<std::size_t>(voice)] = sample;
    // An FM instrument plays on the synthesiser; whatever sample data the
    // voice played stops.
    if (sample->fm_kind != SAMPLE_FM_NONE) {
        drv_voice_stop(c, *c.life.driver, driver_voice(voice));
        opl_voice_play(c, driver_voice(voice), *sample);
        return;
    }
    // The counterpart of the driver stop in the FM branch: the synthesiser is told before sample
    // data starts on the same voice.
    opl_voice_release(c, driver_voice(voice));
    // A note starts with its key held: in the sustain loop, if there is one.
    u32 loop_start = 0;
    u32 loop_end = 0;
    u16 flags = 0;
    lib_sample_loop(sample, 1, &loop_start, &loop_end, &flags);
    drv_voice_play(c, *c.life.driver, driver_voice(voice), sample->handle, start, sample->length,
                   loop_start, loop_end, flags);
}

void lib_voice_set_loop(s8 voice, u32 loop_start, u32 loop_end, u16 flags) {
    Context& c = ctx();
    // Changing a loop in mid-play is an optional driver operation; without it the request is
    // dropped and the caller isn't told.
    if (!valid_voice(c, voice) || !drv_has_voice_set_loop(*c.life.driver)) return;
    drv_voice_set_loop(c, *c.life.driver, driver_voice(voice), loop_start, loop_end, flags);
}

void lib_voice_release_sustain(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return;
    const Sample* sample = voice_sample(c, voice);
    if (sample == nullptr || (sample->flags & SMP_SUSTAIN) == 0) return;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u16 flags = 0;
    // Passing 0 for the held key selects the plain loop. A sample with sustain loop 100 to 200 and
    // plain loop 300 to 400 switches to 300 to 400; if it has no plain loop, the flags carry no
    // loop bit.
    lib_sample_loop(sample, 0, &loop_start, &loop_end, &flags);
    lib_voice_set_loop(voice, loop_start, loop_end, flags);
}

void lib_voice_set_direction(s8 voice, int backwards, int sustain_held) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return;
    const Sample* sample = voice_sample(c, voice);
    if (sample == nullptr) return;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u16 flags = 0;
    // The direction travels in the same flags word as the loop, so the loop must be worked out
    // again and sent with it. The caller has to pass the true key state, or the voice would change
    // loops as well as direction.
    lib_sample_loop(sample, sustain_held, &loop_start, &loop_end, &flags);
    flags = static_cast<u16>(backwards ? (flags | SMP_REVERSE) : (flags & ~SMP_REVERSE));
    lib_voice_set_loop(voice, loop_start, loop_end, flags);
}

void lib_voice_set_filter(s8 voice, u8 cutoff, u8 resonance) {
    Context& c = ctx();
    if (!valid_voice(c, voice) || !drv_has_voice_set_filter(*c.life.driver)) return;
    drv_voice_set_filter(c, *c.life.driver, driver_voice(voice), cutoff, resonance);
}

void lib_voice_play_guarded(s8 voice, Sample* sample, u32 start) {
    // A start equal to the length is let through; only positions beyond it are refused.
    if (sample == nullptr || start > sample->length) return;
    lib_voice_play(voice, sample, start);
}

void lib_voice_stop(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return;
    const ContextVars& v = *c.vars;
    if (voice >= v.out_music_voices) {
        // Effect slots are numbered from the first voice after the music voices: with 4 music
        // voices, voice 6 is slot 2. Clearing its flags drops any protection, so lib_sfx_play may
        // reuse the slot at once.
        const auto slot = static_cast<std::size_t>(voice - v.out_music_voices);
        if (slot < v.out_sfx_voices && slot < c.life.sfx_flags.size()) c.life.sfx_flags[slot] = 0;
    }
    opl_voice_stop(c, driver_voice(voice));
    drv_voice_stop(c, *c.life.driver, driver_voice(voice));
}

int lib_voice_stopped(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return 0;
    // An FM instrument leaves the driver's voice stopped, so the synthesiser must be asked first
    // or a sounding note would be reported as ended.
    if (opl_voice_sounding(c, driver_voice(voice))) return 0;
    return drv_voice_stopped(c, *c.life.driver, driver_voice(voice));
}

s32 lib_voice_get_position(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return 0;
    // -1 tells a driver that can't report positions apart from a voice that doesn't exist, which
    // gives 0.
    if (!drv_has_voice_get_position(*c.life.driver)) return -1;
    return drv_voice_get_position(c, *c.life.driver, driver_voice(voice));
}

u32 lib_voice_real_volume(s8 voice) {
    Context& c = ctx();
    if (!valid_voice(c, voice)) return 0;
    if (!drv_has_voice_real_volume(*c.life.driver)) return 0;
    return drv_voice_real_volume(c, *c.life.driver, driver_voice(voice));
}

void lib_forget_samples(const Sample* first, u32 count) {
    Context& c = ctx();
    auto& samples = c.life.voice_samples;
    if (samples.empty() || first == nullptr || count == 0) return;
    // Compared as addresses: the entries may point anywhere.
    const auto begin = reinterpret_cast<std::uintptr_t>(first);
    // The range is half open: the sample at first + count is kept. Empty entries compare as lying
    // below the range and are skipped.
    const auto end = reinterpret_cast<std::uintptr_t>(first + count);
    const std::size_t entries = samples.size();
    for (std::size_t v = 0; v < entries; ++v) {
        const auto at = reinterpret_cast<std::uintptr_t>(samples[v]);
        if (at < begin || at >= end) continue;
        samples[v] = nullptr;
        // Voice numbers are signed 8-bit, so entries past 127 can be cleared but not stopped
        // through this call. The entry is cleared even when the stop does nothing for lack of a
        // driver.
        if (v <= 127) lib_voice_stop(static_cast<s8>(v));
    }
}

// --- sound effects -------------------------------------------------------------

s8 lib_sfx_play(Sample* sample, u32 start, u8 flags) {
    Context& c = ctx();
    LifeState& life = c.life;
    const ContextVars& v = *c.vars;
    if (v.out_sfx_voices == 0 || sample == nullptr) return -1;
    // The cap is stored in the caller's sample, and keeps the driver volume below at no more than
    // 64 * 4 = 256.
    if (sample->volume > 64) sample->volume = 64;
    // The effect voice count can have shrunk since the last call, and the search below ends only
    // if its starting slot is within range.
    if (life.sfx_next < 0 || life.sfx_next >= v.out_sfx_voices) life.sfx_next = 0;

    // Walk the effect voices once, from sfx_next round to where the search
    // began. A slot whose voice lies above 127 (out of reach of a signed voice
    // number) or past the voice count is passed over like a busy one, so the
    // rotation never sticks on it.
    const int first = life.sfx_next;
    do {
        const int slot = life.sfx_next;
        // The cursor moves on before the slot is tried, so the next effect starts looking after
        // the one taken here. With 3 effect voices and a cursor of 2, the order is 2, 0, 1.
        life.sfx_next = slot + 1 >= v.out_sfx_voices ? 0 : slot + 1;
        const int number = v.out_music_voices + slot;
        if (number <= 127 && valid_voice(c, static_cast<s8>(number))) {
            const s8 voice = static_cast<s8>(number);
            const auto index = static_cast<std::size_t>(slot);
            const bool has_flag = index < life.sfx_flags.size();
            const u8 held = has_flag ? life.sfx_flags[index] : 0;
            Driver& driver = *life.driver;
            // An unprotected slot is taken over even while it sounds; a protected one only once
            // the driver reports it stopped. A slot without a flag entry counts as unprotected.
            if ((held & SFX_PROTECTED) == 0 ||
                drv_voice_stopped(c, driver, driver_voice(voice)) != 0) {
                if (has_flag) life.sfx_flags[index] = flags;
                lib_voice_play(voice, sample, start);
                drv_voice_set_volume(c, driver, driver_voice(voice),
                                     static_cast<u16>(sample->volume * 4));
                // Going through the library call applies stereo reversal and separation to effects
                // too, and lets a surround sample keep its marker.
                lib_voice_set_panning(voice, static_cast<u32>(sample->panning));
                drv_voice_set_frequency(c, driver, driver_voice(voice), sample->speed);
                return voice;
            }
        }
    } while (life.sfx_next != first);
    return -1;
}

// --- samples -------------------------------------------------------------------

s16 lib_sample_load(SampleLoadRequest* request, int type) {
    Context& c = ctx();
    Driver* driver = c.life.driver;
    if (driver == nullptr || !drv_has_load_sample(*driver)) return -1;
    int kind = driver_kind(*c.vars, type);
    // Decoding has to be opened before the driver reads the request, and each successful begin is
    // matched by the end call below, even when the driver returns a failure.
    if (smp_decode_begin(request) == 0) return -1;
    s16 handle = drv_load_sample(c, *driver, request, kind);
    smp_decode_end(request);
    return handle;
}

void lib_sample_unload(s16 handle) {
    Context& c = ctx();
    Driver* driver = c.life.driver;
    if (driver != nullptr && drv_has_unload_sample(*driver)) drv_unload_sample(c, *driver, handle);
}

u32 lib_free_sample_space(int type) {
    Context& c = ctx();
    Driver* driver = c.life.driver;
    // Zero also stands for a missing driver or one that can't tell, so it doesn't prove that
    // sample memory is full.
    if (driver == nullptr || !drv_has_free_space(*driver)) return 0;
    return drv_free_space(c, *driver, driver_kind(*c.vars, type));
}

u32 lib_real_sample_length(int type, Sample* sample) {
    Context& c = ctx();
    Driver* driver = c.life.driver;
    if (driver == nullptr || !drv_has_sample_bytes(*driver)) return 0;
    return drv_sample_bytes(c, *driver, driver_kind(*c.vars, type), sample);
}

// Converts in place, one byte to one byte, so the buffer needs no extra room.
void lib_u8_to_ulaw(u8* buffer, u32 count) {
    if (buffer == nullptr) return;
    for (u32 i = 0; i < count; ++i) {
        // Flipping the top bit turns unsigned samples centred on 128 into two's complement, and
        // the shift widens them to 16 bits.
        u32 centred = static_cast<u32>(buffer[i] ^ 0x80u) << 8;
        // Adds a small rounding offset and drops to the table's 14 bits. The middle value 128
        // gives index 2 and code 0xFE, while 0 gives index 8194, which stands for -8190, and code
        // 0x00.
        u32 index = ((centred + 8u) >> 2) & 0x3FFFu;
        buffer[i] = kUlawTable[index];
    }
}

}  // namespace kestal

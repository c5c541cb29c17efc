// Helpers shared by the mixing engines' tests and benchmarks (no test
// framework needed): output settings saved and restored, sample data loaded
// through an engine's real load path over a temporary file, and 16-bit output
// read back as numbers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/mixer.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"
#include "mixer/hq.h"
#include "mixer/std.h"

using namespace kestal;

// The engine records of the current context, which the engine tests drive.
inline MixStd& std_engine() { return mix_std_state(ctx()); }
inline MixHq& hq_engine() { return mix_hq_state(ctx()); }

namespace mix_test {

inline int hook_calls = 0;
inline void counting_hook() { ++hook_calls; }

// The output settings the engines read, taken when constructed.
struct SavedSettings {
    u16 frequency = out_frequency;
    u16 mode = out_mode;
    u8 reverb = out_reverb;
    u16 bpm = out_bpm;
    PlayerHook hook = out_player_hook;
    u8 soft = out_soft_voices;

    void restore() const {
        out_frequency = frequency;
        out_mode = mode;
        out_reverb = reverb;
        out_bpm = bpm;
        out_player_hook = hook;
        out_soft_voices = soft;
    }
};

// The output settings of an engine test: mode, rate and software voices as
// given, 125 BPM, no reverb and the player hook installed. The hook count
// starts again from 0.
inline void set_output(u16 mode, u16 frequency, u8 voices, PlayerHook hook = counting_hook) {
    out_mode = mode;
    out_frequency = frequency;
    out_bpm = 125;
    out_reverb = 0;
    out_soft_voices = voices;
    out_player_hook = hook;
    hook_calls = 0;
}

// A loaded sample: the Sample record must outlive the load, since the
// engine's reality check rewrites its loop fields.
struct LoadedSample {
    Sample sample{};
    s16 handle = -1;
};

// An engine's sample load operation on the current context's engine record.
using SampleLoadFn = s16 (*)(SampleLoadRequest* request, int kind);
inline s16 std_load(SampleLoadRequest* request, int kind) {
    return mix_std_sample_load(std_engine(), request, kind);
}
inline s16 hq_load(SampleLoadRequest* request, int kind) {
    return mix_hq_sample_load(hq_engine(), request, kind);
}

// Writes stored sample bytes to a temporary file and loads `frames` frames of
// them, stored in `src_format`, through an engine's load operation, as the
// pipeline does. The handle (or -1) is returned and kept in out.
inline s16 load_stored_with(SampleLoadFn load, LoadedSample& out, const std::vector<u8>& bytes,
                            u16 src_format, u32 frames, u16 play_flags = 0, u32 loop_start = 0,
                            u32 loop_end = 0) {
    out.handle = -1;
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return -1;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fclose(file);
        return -1;
    }
    std::rewind(file);
    Reader* reader = rd_new_file_reader(file);
    out.sample = Sample{};
    // The end-reflecting turn is a property of the sample of its own, not a
    // bit of its flags (whose bit it shares with a stored format).
    out.sample.flags = static_cast<u16>(src_format | (play_flags & ~SMP_BIDI_REFLECT_END));
    out.sample.bidi_reflect_end = (play_flags & SMP_BIDI_REFLECT_END) != 0 ? 1 : 0;
    out.sample.length = frames;
    out.sample.loop_start = loop_start;
    out.sample.loop_end = loop_end;
    SampleLoadRequest request{};
    request.full_length = out.sample.length;
    request.full_loop_start = loop_start;
    request.full_loop_end = loop_end;
    request.src_format = src_format;
    request.dst_format = request.src_format;
    request.target = &out.sample;
    request.source = reader;
    s16 handle = -1;
    if (smp_decode_begin(&request)) {
        handle = load(&request, SAMPLE_KIND_SOFTWARE);
        smp_decode_end(&request);
    }
    rd_free_reader(reader);
    std::fclose(file);
    out.handle = handle;
    return handle;
}

// The loop flags a voice playing the sample is given, as lib_sample_loop
// gives them (the end-reflecting turn added from the sample's own field).
inline u16 voice_flags(const Sample& sample) {
    return static_cast<u16>(sample.flags | (sample.bidi_reflect_end != 0 ? SMP_BIDI_REFLECT_END : 0));
}

// Loads frames stored as signed 16-bit little-endian data (see
// load_stored_with).
inline s16 load_frames_with(SampleLoadFn load, LoadedSample& out, const std::vector<s16>& frames,
                            u16 play_flags = 0, u32 loop_start = 0, u32 loop_end = 0) {
    std::vector<u8> bytes(2 * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const u16 bits = static_cast<u16>(frames[i]);
        bytes[2 * i] = static_cast<u8>(bits & 0xFF);
        bytes[2 * i + 1] = static_cast<u8>(bits >> 8);
    }
    return load_stored_with(load, out, bytes, SMP_16BIT | SMP_SIGNED, static_cast<u32>(frames.size()),
                            play_flags, loop_start, loop_end);
}

// 16-bit little-endian output bytes as values.
inline std::vector<s16> values_16(const std::vector<u8>& bytes) {
    std::vector<s16> values(bytes.size() / 2);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<s16>(static_cast<u16>(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
    return values;
}

}  // namespace mix_test

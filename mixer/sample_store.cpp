// Sample table operations shared by the mixing engines (see mixer/sample_store.h).

#include "mixer/sample_store.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "mixer/alloc.h"
#include "samples/decoder.h"

namespace kestal {

namespace {

int free_handle(const SampleTable& table) {
    if (table.data == nullptr) return -1;
    for (int h = 0; h < MIX_SAMPLE_HANDLES; ++h) {
        if (table.data[h] == nullptr) return h;
    }
    return -1;
}

// Writes the tail behind a sample's data: the loop's start again behind a
// forward loop (what its wrap plays next), the loop's end mirrored behind a
// ping-pong loop, silence behind a sample without a loop.
void write_tail(s16* data, u32 length, u32 loop_start, u32 loop_end, u16 flags) {
    if (flags & SMP_LOOP) {
        if (flags & SMP_BIDI) {
            // Frame loop_end + t repeats frame loop_end - t - 1. A loop ending
            // before frame 16 would mirror frames from before the sample;
            // those hold frame 0.
            for (u32 t = 0; t < MIX_SAMPLE_TAIL; ++t) {
                const s64 src = static_cast<s64>(loop_end) - static_cast<s64>(t) - 1;
                data[loop_end + t] = data[src < 0 ? 0 : src];
            }
        } else {
            for (u32 t = 0; t < MIX_SAMPLE_TAIL; ++t) data[loop_end + t] = data[loop_start + t];
        }
    } else {
        for (u32 t = 0; t < MIX_SAMPLE_TAIL; ++t) data[length + t] = 0;
    }
}

}  // namespace

bool mix_store_create(SampleTable& table) {
    table.data = mix_alloc<std::unique_ptr<s16[]>>(MIX_SAMPLE_HANDLES);
    table.frames.fill(0);
    table.stereo.fill(0);
    return table.data != nullptr;
}

s16 mix_store_load(SampleTable& table, SampleLoadRequest* request, int kind) {
    if (kind == SAMPLE_KIND_HARDWARE) return -1;
    if (request == nullptr || request->target == nullptr) {
        vars().lib_error = ERR_SAMPLE_FORMAT;
        return -1;
    }
    const int handle = free_handle(table);
    if (handle < 0) {
        vars().lib_error = ERR_SAMPLE_HANDLES;
        return -1;
    }

    // Reality check: the loop is held to the data, and a loop that encloses
    // nothing plays as none. The record is the caller's and keeps the result.
    Sample* sample = request->target;
    if (sample->loop_end > sample->length) sample->loop_end = sample->length;
    if (sample->loop_start >= sample->loop_end)
        sample->flags = static_cast<u16>(sample->flags & ~SMP_LOOP);
    const u32 length = sample->length;
    const u32 loop_start = sample->loop_start;
    const u32 loop_end = sample->loop_end;
    // The format requests below rewrite only the format bits of the flags;
    // the playback bits read here stay as checked above.
    const u16 flags = sample->flags;

    smp_want_signed(request);
    smp_want_16bit(request);

    if (length > MIX_MAX_SAMPLE_FRAMES) {
        vars().lib_error = ERR_SAMPLE_MEMORY;
        return -1;
    }
    const bool stereo = smp_has_two_channels(request);
    const std::size_t channel = std::size_t{length} + MIX_SAMPLE_SPARE;
    std::unique_ptr<s16[]> data = mix_alloc<s16>(stereo ? 2 * channel : channel);
    if (data == nullptr) {
        vars().lib_error = ERR_SAMPLE_MEMORY;
        return -1;
    }
    s16* right = stereo ? data.get() + channel : nullptr;
    if (smp_read_decoded_channels(data.get(), right, request, length) != 0) return -1;
    write_tail(data.get(), length, loop_start, loop_end, flags);
    if (right != nullptr) write_tail(right, length, loop_start, loop_end, flags);

    const auto h = static_cast<std::size_t>(handle);
    table.data[h] = std::move(data);
    table.frames[h] = length;
    table.stereo[h] = stereo ? 1 : 0;
    return static_cast<s16>(handle);
}

void mix_store_unload(SampleTable& table, s16 handle) {
    if (table.data == nullptr || handle < 0 || handle >= MIX_SAMPLE_HANDLES) return;
    table.data[handle].reset();
    table.frames[static_cast<std::size_t>(handle)] = 0;
    table.stereo[static_cast<std::size_t>(handle)] = 0;
}

void mix_store_unload_all(SampleTable& table) {
    for (int h = 0; h < MIX_SAMPLE_HANDLES; ++h) mix_store_unload(table, static_cast<s16>(h));
}

void mix_store_set_aside(SampleTable& table, SampleAside& aside) {
    if (table.data == nullptr) return;
    for (std::size_t h = 0; h < MIX_SAMPLE_HANDLES; ++h) {
        if (table.data[h] == nullptr) continue;
        aside.data[h] = std::move(table.data[h]);
        aside.frames[h] = table.frames[h];
        aside.stereo[h] = table.stereo[h];
        table.frames[h] = 0;
        table.stereo[h] = 0;
    }
}

void mix_store_take_back(SampleTable& table, SampleAside& aside) {
    if (table.data == nullptr) return;
    for (std::size_t h = 0; h < MIX_SAMPLE_HANDLES; ++h) {
        if (aside.data[h] == nullptr) continue;
        // An entry the table already holds is the newer one.
        if (table.data[h] == nullptr) {
            table.data[h] = std::move(aside.data[h]);
            table.frames[h] = aside.frames[h];
            table.stereo[h] = aside.stereo[h];
        } else {
            aside.data[h].reset();
        }
        aside.frames[h] = 0;
        aside.stereo[h] = 0;
    }
}

void mix_store_drop_set_aside(SampleAside& aside) {
    for (std::size_t h = 0; h < MIX_SAMPLE_HANDLES; ++h) {
        aside.data[h].reset();
        aside.frames[h] = 0;
        aside.stereo[h] = 0;
    }
}

void mix_store_shutdown(SampleTable& table, SampleAside& aside, bool keep) {
    if (keep) {
        mix_store_set_aside(table, aside);
    } else {
        mix_store_drop_set_aside(aside);
    }
    table.data.reset();
    table.frames.fill(0);
    table.stereo.fill(0);
}

u32 mix_store_real_length(const Sample* sample) {
    if (sample == nullptr) return 0;
    const u64 bytes = u64{sample->length} * ((sample->flags & SMP_16BIT) ? 2u : 1u) + 16u;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<u32>(bytes);
}

u32 mix_store_peak(const SampleTable& table, s16 handle, u32 length, s64 frame) {
    u32 held = 0;
    const s16* s = mix_store_find(table, handle, &held);
    if (s == nullptr) return 0;
    if (length > held) length = held;
    u32 n = length < 64 ? length : 64;
    s64 t = frame - 64;
    if (t < 0) t = 0;
    if (t + n > length) t = length - n;
    n &= ~1u;
    s32 hi = 0;
    s32 lo = 0;
    for (u32 k = 0; k < n; ++k) {
        const s32 x = s[static_cast<std::size_t>(t) + k];
        if (x > hi) hi = x;
        if (x < lo) lo = x;
    }
    return static_cast<u32>(hi - lo);
}

}  // namespace kestal

// The sample table of the software mixing engines.
//
// Each engine keeps a table of MIX_SAMPLE_HANDLES entries. An entry holds one
// sample decoded to signed 16-bit frames, followed by a 16-frame tail (what
// interpolation and a loop's wrap read behind the data), and the number of
// frames it holds. A stereo sample holds its left channel so, and its right
// channel in the same form behind it (MIX_SAMPLE_SPARE frames after the
// left channel's data). The engines own their tables and allocate them; the
// operations here work on whichever table they are handed, so that loading,
// unloading and measuring behave the same in every engine.
//
// Internal header: the engines, the tests and the benchmarks use it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "kestal/module.h"
#include "kestal/samples.h"
#include "kestal/types.h"

namespace kestal {

// Entries of a sample table; handles run from 0 to 383.
inline constexpr int MIX_SAMPLE_HANDLES = 384;
// Frames kept behind each sample's data (16 written, 4 more of slack).
inline constexpr u32 MIX_SAMPLE_TAIL = 16;
inline constexpr u32 MIX_SAMPLE_SPARE = 20;
// Longest sample the engines accept, in frames; longer lengths can only come
// from a damaged file and would size an absurd buffer.
inline constexpr u32 MIX_MAX_SAMPLE_FRAMES = 1u << 27;

// One engine's table: the data of each handle and the frames it holds.
struct SampleTable {
    // MIX_SAMPLE_HANDLES entries, or empty before the engine's init.
    std::unique_ptr<std::unique_ptr<s16[]>[]> data;
    std::array<u32, MIX_SAMPLE_HANDLES> frames{};
    std::array<u8, MIX_SAMPLE_HANDLES> stereo{};  // 1: a right channel follows
};

// Entries set aside across a re-initialisation of the driver (one set per
// context, shared by both engines).
struct SampleAside {
    std::array<std::unique_ptr<s16[]>, MIX_SAMPLE_HANDLES> data;
    std::array<u32, MIX_SAMPLE_HANDLES> frames{};
    std::array<u8, MIX_SAMPLE_HANDLES> stereo{};
};

// The data held for a handle and, through frames, how many frames it holds;
// empty (frames untouched) for a handle outside the table or without data.
inline const s16* mix_store_find(const SampleTable& table, s16 handle, u32* frames) {
    if (table.data == nullptr || handle < 0 || handle >= MIX_SAMPLE_HANDLES) return nullptr;
    const s16* data = table.data[handle].get();
    if (data != nullptr) *frames = table.frames[static_cast<std::size_t>(handle)];
    return data;
}

// The right channel of a stereo handle's data (as many frames as
// mix_store_find gives, with its own tail); empty for a mono sample or a
// handle outside the table or without data.
inline const s16* mix_store_find_right(const SampleTable& table, s16 handle) {
    if (table.data == nullptr || handle < 0 || handle >= MIX_SAMPLE_HANDLES) return nullptr;
    const auto h = static_cast<std::size_t>(handle);
    const s16* data = table.data[h].get();
    if (data == nullptr || table.stereo[h] == 0) return nullptr;
    return data + table.frames[h] + MIX_SAMPLE_SPARE;
}

// Allocates a table's entries (all empty); false when memory runs out.
bool mix_store_create(SampleTable& table);

// Loads a request's sample into the lowest free entry and returns its handle,
// or -1: hardware samples are not the software engines' (no error code), and
// a missing request, a full or missing table, an absurd length, a failed
// allocation or a failed decode set lib_error. The sample's loop is first held
// to its length; a loop that encloses nothing is switched off. The data is
// asked for as signed 16-bit; stereo data keeps both channels.
s16 mix_store_load(SampleTable& table, SampleLoadRequest* request, int kind);
// Frees a handle's data and empties its entry; a handle outside the table, or
// a missing table, is ignored.
void mix_store_unload(SampleTable& table, s16 handle);
// Empties every entry of a table (a missing table is ignored).
void mix_store_unload_all(SampleTable& table);
// While the library re-initialises its driver (keep_samples of the life
// cycle), an
// engine's shutdown sets its entries aside instead of freeing them and the
// init that follows, in either engine, takes them back under the same
// handles. A shutdown outside a re-initialisation frees whatever is still set
// aside.
void mix_store_set_aside(SampleTable& table, SampleAside& aside);
void mix_store_take_back(SampleTable& table, SampleAside& aside);
void mix_store_drop_set_aside(SampleAside& aside);
// What an engine's shutdown does with its table (see above), keep telling
// whether a re-initialisation runs; the table itself is released.
void mix_store_shutdown(SampleTable& table, SampleAside& aside, bool keep);
// Bytes a sample takes once loaded: its data plus 16, saturated at 2^32 - 1;
// 0 without a sample.
u32 mix_store_real_length(const Sample* sample);
// How loud a voice is around a frame position: the highest value (at least
// 0) minus the lowest (at most 0) of the 64 frames before it. The window is
// held inside the first length frames (no more than the frames held) and
// rounded down to an even count. 0 for a handle without data.
u32 mix_store_peak(const SampleTable& table, s16 handle, u32 length, s64 frame);

}  // namespace kestal

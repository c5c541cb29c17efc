// Sample data stored as an Ogg Vorbis stream, decoded through the optional
// vorbisfile library. The stream is read from the request's reader without
// seeking (its size is not known); decoding stops at the frames wanted or at
// the end of the stream's first logical part, whichever comes first, so data
// behind the stream is never taken for more of it.
#include <cstring>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/samples.h"
#include "samples/decoder.h"

#if KESTAL_HAVE_VORBIS
#include <vorbis/vorbisfile.h>
#endif

namespace kestal {

#if KESTAL_HAVE_VORBIS

namespace {

size_t read_from_reader(void* ptr, size_t size, size_t count, void* source) {
    auto* reader = static_cast<Reader*>(source);
    if (size == 0 || count == 0) return 0;
    u64 want = static_cast<u64>(size) * count;
    if (want > static_cast<u64>(INT32_MAX)) want = static_cast<u64>(INT32_MAX);
    const s32 before = reader->position(reader);
    if (reader->read_block(reader, ptr, static_cast<s32>(want))) return static_cast<size_t>(want) / size;
    const s32 after = reader->position(reader);
    if (before < 0 || after <= before) return 0;
    return static_cast<size_t>(after - before) / size;
}

// Stores one decoded value in the wanted width and signedness.
inline void store(u8* out, u32 index, s16 value, bool out16, bool flip) {
    u16 v = static_cast<u16>(value);
    if (flip) v = static_cast<u16>(v ^ 0x8000u);
    if (out16) {
        const s16 w = static_cast<s16>(v);
        std::memcpy(out + 2u * index, &w, sizeof w);
    } else {
        out[index] = static_cast<u8>(v >> 8);
    }
}

}  // namespace

int smp_vorbis_available() { return 1; }

bool smp_vorbis_decode(void* dest, SampleLoadRequest* request, u32 frames) {
    if (request == nullptr || request->source == nullptr) {
        vars().lib_error = ERR_SAMPLE_FORMAT;
        return false;
    }
    if (frames == 0) return true;
    if (dest == nullptr) {
        vars().lib_error = ERR_SAMPLE_MEMORY;
        return false;
    }
    // The stream's stored size is unknown: nothing is skipped afterwards.
    smp_decoder().unread_frames = 0;

    OggVorbis_File file;
    const ov_callbacks callbacks = {read_from_reader, nullptr, nullptr, nullptr};
    if (ov_open_callbacks(request->source, &file, nullptr, 0, callbacks) != 0) {
        vars().lib_error = ERR_BAD_COMPRESSED_SAMPLE;
        return false;
    }
    const vorbis_info* info = ov_info(&file, -1);
    const int channels = info != nullptr && info->channels > 0 ? info->channels : 1;

    u8* out = static_cast<u8*>(dest);
    const bool out16 = (request->dst_format & SMP_16BIT) != 0;
    const bool flip = (request->dst_format & SMP_SIGNED) == 0;
    const u32 shrink = request->shrink_factor > 1 ? static_cast<u32>(request->shrink_factor) : 1u;

    // Interleaved little-endian 16-bit values as the library delivers them.
    unsigned char pcm[4096];
    u32 produced = 0;
    s32 group_sum = 0;
    u32 group_count = 0;
    int first_section = -1;
    while (produced < frames) {
        int section = 0;
        const long got = ov_read(&file, reinterpret_cast<char*>(pcm), sizeof pcm, 0, 2, 1, &section);
        if (got == OV_HOLE) continue;
        if (got <= 0) break;
        if (first_section < 0) first_section = section;
        if (section != first_section) break;
        const long frame_bytes = 2L * channels;
        for (long at = 0; at + frame_bytes <= got && produced < frames; at += frame_bytes) {
            s32 sum = 0;
            for (int c = 0; c < channels; ++c) {
                const long k = at + 2L * c;
                sum += static_cast<s16>(static_cast<u16>(pcm[k] | (pcm[k + 1] << 8)));
            }
            group_sum += sum / channels;
            if (++group_count == shrink) {
                store(out, produced++, static_cast<s16>(group_sum / static_cast<s32>(group_count)), out16, flip);
                group_sum = 0;
                group_count = 0;
            }
        }
    }
    if (group_count > 0 && produced < frames) {
        store(out, produced++, static_cast<s16>(group_sum / static_cast<s32>(group_count)), out16, flip);
    }
    ov_clear(&file);
    // Frames the stream lacks are silence.
    for (; produced < frames; ++produced) store(out, produced, 0, out16, flip);
    return true;
}

#else

int smp_vorbis_available() { return 0; }

bool smp_vorbis_decode(void* /*dest*/, SampleLoadRequest* /*request*/, u32 /*frames*/) {
    vars().lib_error = ERR_SAMPLE_FORMAT;
    return false;
}

#endif

}  // namespace kestal

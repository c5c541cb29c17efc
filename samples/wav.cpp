// RIFF WAVE files read as sound-effect samples: the header is parsed here and
// the data is read by the sample pipeline through the sound-effect queue, so
// it ends up in the driver like any module sample.
//
// Layout (little-endian numbers): "RIFF", size, "WAVE", then chunks of a
// 4-byte id, a u32 length and the data, each padded to an even length. The
// "fmt " chunk gives format tag, channel count, rate, byte rate, block
// alignment and bits per sample; the "data" chunk holds the frames.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/samples.h"

namespace kestal {

namespace {

constexpr u16 WAV_FORMAT_PCM = 1;
constexpr u16 WAV_FMT_FIELDS_BYTES = 16;

struct WavFormat {
    u16 tag;
    u16 channels;
    u32 rate;
    u32 byte_rate;
    u16 block_align;
    u16 bits;
};

bool id_is(const u8* id, const char* text) { return std::memcmp(id, text, 4) == 0; }

// Only what the decoder can turn into frames: mono integer PCM of unsigned
// 8-bit or signed 16-bit values. Anything else (32-bit or float data, other
// codings, several channels) would otherwise play as noise.
bool decodable(const WavFormat& f) {
    if (f.tag != WAV_FORMAT_PCM || f.channels != 1) return false;
    return (f.block_align == 1 && f.bits == 8) || (f.block_align == 2 && f.bits == 16);
}

Sample* fail(int code) {
    err_report(code);
    return nullptr;
}

}  // namespace

Sample* smp_load_wav_reader(Reader* reader) {
    if (reader == nullptr) return fail(ERR_SAMPLE_FORMAT);
    u8 id[4];
    rd_bytes(id, 4, reader);
    rd_u32_le(reader);  // RIFF size, not needed
    u8 form[4];
    rd_bytes(form, 4, reader);
    if (reader->at_end(reader) != 0 || !id_is(id, "RIFF") || !id_is(form, "WAVE")) return fail(ERR_SAMPLE_FORMAT);

    bool have_format = false;
    WavFormat format{};
    for (;;) {
        rd_bytes(id, 4, reader);
        const u32 length = rd_u32_le(reader);
        if (reader->at_end(reader) != 0) return fail(ERR_SAMPLE_FORMAT);
        const s32 start = reader->position(reader);
        if (start < 0) return fail(ERR_SAMPLE_FORMAT);

        if (id_is(id, "fmt ")) {
            if (have_format || length < WAV_FMT_FIELDS_BYTES) return fail(ERR_SAMPLE_FORMAT);
            format.tag = rd_u16_le(reader);
            format.channels = rd_u16_le(reader);
            format.rate = rd_u32_le(reader);
            format.byte_rate = rd_u32_le(reader);
            format.block_align = rd_u16_le(reader);
            format.bits = rd_u16_le(reader);
            if (reader->at_end(reader) != 0 || !decodable(format)) return fail(ERR_SAMPLE_FORMAT);
            have_format = true;
        } else if (id_is(id, "data")) {
            if (!have_format) return fail(ERR_SAMPLE_FORMAT);
            // The frames the stream still holds: a chunk length past the end
            // of the file must not size the driver's buffer.
            u32 bytes = length;
            if (reader->seek_to(reader, 0, SEEK_END) == 0) {
                const s32 end = reader->position(reader);
                if (end >= start && static_cast<u32>(end - start) < bytes) bytes = static_cast<u32>(end - start);
            }
            if (reader->seek_to(reader, start, SEEK_SET) != 0) return fail(ERR_SAMPLE_FORMAT);

            auto* sample = static_cast<Sample*>(mem_zalloc(sizeof(Sample)));
            if (sample == nullptr) return nullptr;
            const bool wide = format.block_align == 2;
            sample->speed = format.rate / format.channels;
            sample->volume = 64;
            sample->length = wide ? bytes / 2 : bytes;
            sample->flags = wide ? static_cast<u16>(SMP_16BIT | SMP_SIGNED) : 0;
            sample->in_flags = sample->flags;
            sample->seek_pos = 0;
            sample->handle = -1;
            smp_register(sample, SMP_TYPE_SFX, reader);
            smp_load_all();
            return sample;
        }

        // RIFF pads every chunk to an even length.
        const u64 next = static_cast<u64>(start) + length + (length & 1u);
        if (next > 0x7FFFFFFFu || reader->seek_to(reader, static_cast<s32>(next), SEEK_SET) != 0 ||
            reader->at_end(reader) != 0) {
            return fail(ERR_SAMPLE_FORMAT);
        }
    }
}

Sample* smp_load_wav_file(std::FILE* file) {
    Reader* reader = rd_new_file_reader(file);
    if (reader == nullptr) return nullptr;
    Sample* sample = smp_load_wav_reader(reader);
    rd_free_reader(reader);
    return sample;
}

Sample* smp_load_wav(const char* path) {
    if ((vars().out_mode & MODE_SOFT_SFX) == 0) return nullptr;
    std::FILE* file = rd_open_file(path, "rb");
    if (file == nullptr) return nullptr;
    Sample* sample = smp_load_wav_file(file);
    rd_close_file(file);
    return sample;
}

}  // namespace kestal

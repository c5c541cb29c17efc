// The WAV file writer: a 44-byte RIFF WAVE header followed by the mixer's
// output, one 32768-byte buffer per library update. The header is written
// provisionally (no data) when the driver starts and rewritten with the final
// lengths when it shuts down.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/io.h"

namespace kestal {

namespace {

inline constexpr const char* kDefaultName = "music.wav";
inline constexpr u32 kHeaderTail = 36;  // header bytes after the RIFF size field
// The file's stream buffer: eight updates go to the system in one write
// instead of two writes for each (a part to fill the standard buffer and the
// rest), which is most of what the writer costs besides the system's own
// copying.
inline constexpr std::size_t kFileBufferBytes = 8 * std::size_t{DRIVER_BUFFER_BYTES};

char* g_name = nullptr;
std::FILE* g_file = nullptr;
Writer* g_writer = nullptr;
u8* g_buffer = nullptr;
char* g_file_buffer = nullptr;  // outlives g_file
u32 g_data_length = 0;
// Set when any write to the output file failed since wav_init; from then on
// nothing more is written and the data length stops growing.
bool g_write_failed = false;
// Whether the output can seek back to rewrite its header (not a pipe, FIFO or
// socket).
bool g_seekable = false;

const char* output_path() { return g_name != nullptr ? g_name : kDefaultName; }

void release_file_buffer() {
    std::free(g_file_buffer);
    g_file_buffer = nullptr;
}

// Only a regular file that this driver created or truncated is removed on a
// failed start; devices and other special files are left alone.
void close_and_remove() {
    struct stat info {};
    bool regular = fstat(fileno(g_file), &info) == 0 && S_ISREG(info.st_mode);
    std::fclose(g_file);
    g_file = nullptr;
    release_file_buffer();
    if (regular) std::remove(output_path());
}

u16 output_channels() { return (out_mode & MODE_STEREO) != 0 ? 2 : 1; }
u16 output_sample_bytes() { return (out_mode & MODE_16BIT) != 0 ? 2 : 1; }

void write_header() {
    const u16 channels = output_channels();
    const u16 sample_bytes = output_sample_bytes();
    const u32 frequency = out_frequency;
    // A RIFF size cannot describe more than 4 GiB; saturate rather than wrap.
    const u32 riff_size =
        g_data_length > 0xFFFFFFFFu - kHeaderTail ? 0xFFFFFFFFu : g_data_length + kHeaderTail;

    // The first header of a stream that cannot seek is written where the
    // stream stands, at its start.
    if (g_seekable && g_writer->seek_to(g_writer, 0, SEEK_SET) != 0) {
        g_write_failed = true;
        return;
    }
    wr_string("RIFF", g_writer);
    wr_u32_le(riff_size, g_writer);
    wr_string("WAVEfmt ", g_writer);
    wr_u32_le(16, g_writer);
    wr_u16_le(1, g_writer);
    wr_u16_le(channels, g_writer);
    wr_u32_le(frequency, g_writer);
    wr_u32_le(frequency * channels * sample_bytes, g_writer);
    wr_u16_le(static_cast<u16>(sample_bytes * channels), g_writer);
    wr_u16_le(static_cast<u16>(sample_bytes * 8), g_writer);
    wr_string("data", g_writer);
    wr_u32_le(g_data_length, g_writer);
    // Push the header out now so the file on disk is a readable (if empty)
    // WAV file for as long as the driver runs.
    if (std::fflush(g_file) != 0 || std::ferror(g_file) != 0) g_write_failed = true;
}

void wav_parse_params(const char* params) {
    if (params == nullptr || params[0] == '\0') return;
    // The whole string is the file name, commas and '=' included.
    char* copy = mem_copy_text(params, std::strlen(params));
    if (copy == nullptr) return;  // keep the name held so far
    std::free(g_name);
    g_name = copy;
}

int wav_detect() { return 1; }

// The data length the final header states: never more than the file holds.
// A regular file is measured once the buffers are out, and a write that
// failed half-way counts with the whole frames it left; other outputs keep
// the count of the bytes handed to them.
u32 data_length_in_file() {
    u32 length = g_data_length;
    if (std::fflush(g_file) != 0) g_write_failed = true;
    struct stat info {};
    if (fstat(fileno(g_file), &info) == 0 && S_ISREG(info.st_mode)) {
        const u64 frame = u64{output_channels()} * output_sample_bytes();
        u64 held = info.st_size > 44 ? static_cast<u64>(info.st_size) - 44 : 0;
        held -= held % frame;
        if (held < length) length = static_cast<u32>(held);
    }
    return length;
}

int wav_init() {
    g_write_failed = false;
    g_file = std::fopen(output_path(), "wb");
    if (g_file == nullptr) {
        lib_error = ERR_FILE_OPEN;
        return 1;
    }
    g_seekable = lseek(fileno(g_file), 0, SEEK_CUR) >= 0;
    // Without the memory the stream keeps its standard buffer.
    g_file_buffer = static_cast<char*>(mem_zalloc(kFileBufferBytes));
    if (g_file_buffer != nullptr &&
        std::setvbuf(g_file, g_file_buffer, _IOFBF, kFileBufferBytes) != 0)
        release_file_buffer();
    g_writer = wr_new_file_writer(g_file);
    if (g_writer == nullptr) {
        close_and_remove();
        return 1;
    }
    g_buffer = static_cast<u8*>(mem_zalloc(DRIVER_BUFFER_BYTES));
    if (g_buffer == nullptr) {
        wr_free_writer(g_writer);
        g_writer = nullptr;
        close_and_remove();
        return 1;
    }
    out_mode |= MODE_SOFT_SFX | MODE_SOFT_MUSIC;
    if (mix_init() != 0) {
        // The buffer goes with the shut-down that follows a failed start.
        wr_free_writer(g_writer);
        g_writer = nullptr;
        close_and_remove();
        return 1;
    }
    g_data_length = 0;
    write_header();
    return 0;
}

void wav_shutdown() {
    mix_shutdown();
    if (g_writer != nullptr) {
        // A stream that cannot seek keeps the header it began with; writing
        // it again would append a second one behind the data.
        if (g_seekable) {
            g_data_length = data_length_in_file();
            write_header();
        }
        wr_free_writer(g_writer);
        g_writer = nullptr;
    }
    if (g_file != nullptr) {
        if (std::fclose(g_file) != 0) g_write_failed = true;
        g_file = nullptr;
        release_file_buffer();
        // A file that could not be written completely is not a finished
        // recording; say so rather than end as if all went well.
        if (g_write_failed) lib_error = ERR_UNKNOWN;
    }
    std::free(g_buffer);
    g_buffer = nullptr;
}

void wav_update() {
    if (g_writer == nullptr || g_buffer == nullptr) return;
    u32 produced = mix_write_bytes(g_buffer, DRIVER_BUFFER_BYTES);
    if (produced > DRIVER_BUFFER_BYTES) produced = DRIVER_BUFFER_BYTES;
    // After a failed write the output is given up: the header must state
    // only what reached the file.
    if (g_write_failed) return;
    // A failed write may still have left part of the buffer in the file;
    // the length is held to what the file holds at shutdown.
    if (g_writer->write_block(g_writer, g_buffer, static_cast<s32>(produced)) == 0) {
        g_write_failed = true;
    }
    // The length fields are 32 bits wide; a recording longer than they can
    // describe stays at the largest length instead of wrapping round to a
    // small one that would hide nearly all of the data.
    g_data_length = produced > 0xFFFFFFFFu - g_data_length ? 0xFFFFFFFFu : g_data_length + produced;
}

}  // namespace

constinit Driver wav_driver = software_mixing_driver({
    .name = "Disk writer (wav)",
    .version = "Wav disk writer (music.wav) v1.2",
    .max_hard_voices = 0,
    .max_soft_voices = 255,
    .alias = "wav",
    .parse_params = wav_parse_params,
    .detect = wav_detect,
    .init = wav_init,
    .shutdown = wav_shutdown,
    .reset = nullptr,
    .update = wav_update,
});

}  // namespace kestal

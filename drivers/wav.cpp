// The WAV file writer: a 44-byte RIFF WAVE header followed by the mixer's
// output, one 32768-byte buffer per library update.
//
// The output is opened when the driver starts, but an existing file is
// neither truncated nor written until the first update brings sound: a
// library started and shut down without playing (a module that did not
// load) leaves it as it was. A file the driver creates gets the provisional
// header (no data) at once. While a seekable output is written, the data
// and the header that describes it are brought up to date every
// kRefreshUpdates updates (the file's stream buffer, about 1.5 s of 44.1 kHz
// stereo), so a process killed half-way leaves a valid recording of all but
// its last moments; the header is rewritten with the final lengths at
// shutdown. (Bringing the file up to date after every update doubled the
// system time of a short render.)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "mixer/alloc.h"

namespace kestal {

namespace {

inline constexpr const char* kDefaultName = "music.wav";
inline constexpr u32 kHeaderTail = 36;  // header bytes after the RIFF size field
// The file's stream buffer: eight updates go to the system in one write
// instead of two writes for each (a part to fill the standard buffer and the
// rest), which is most of what the writer costs besides the system's own
// copying.
inline constexpr std::size_t kFileBufferBytes = 8 * std::size_t{DRIVER_BUFFER_BYTES};
// Updates between two refreshes of a seekable output: one stream buffer.
inline constexpr u32 kRefreshUpdates = 8;

const char* output_path(const WavDriverState& w) {
    return w.name.empty() ? kDefaultName : w.name.c_str();
}

void release_file_buffer(WavDriverState& w) { w.file_buffer.reset(); }

// Only a file this driver created is removed on a failed start; one that
// existed before is left as it was found.
void close_and_remove(WavDriverState& w) {
    std::fclose(w.file);
    w.file = nullptr;
    release_file_buffer(w);
    if (w.created) std::remove(output_path(w));
}

u16 output_channels(const ContextVars& v) { return (v.out_mode & MODE_STEREO) != 0 ? 2 : 1; }
u16 output_sample_bytes(const ContextVars& v) { return (v.out_mode & MODE_16BIT) != 0 ? 2 : 1; }

inline constexpr std::size_t kHeaderBytes = 44;

void put_u16_le(u8* at, u16 v) {
    at[0] = static_cast<u8>(v & 0xFF);
    at[1] = static_cast<u8>(v >> 8);
}

void put_u32_le(u8* at, u32 v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>((v >> (8 * i)) & 0xFF);
}

// The 44 header bytes for the current data length and output settings.
std::array<u8, kHeaderBytes> header_bytes(const Context& c) {
    const WavDriverState& w = c.drivers.wav;
    const u16 channels = output_channels(*c.vars);
    const u16 sample_bytes = output_sample_bytes(*c.vars);
    const u32 frequency = ctx_output_rate(c);
    // A RIFF size cannot describe more than 4 GiB; saturate rather than wrap.
    const u32 riff_size =
        w.data_length > 0xFFFFFFFFu - kHeaderTail ? 0xFFFFFFFFu : w.data_length + kHeaderTail;
    std::array<u8, kHeaderBytes> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put_u32_le(h.data() + 4, riff_size);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put_u32_le(h.data() + 16, 16);
    put_u16_le(h.data() + 20, 1);
    put_u16_le(h.data() + 22, channels);
    put_u32_le(h.data() + 24, frequency);
    put_u32_le(h.data() + 28, frequency * channels * sample_bytes);
    put_u16_le(h.data() + 32, static_cast<u16>(sample_bytes * channels));
    put_u16_le(h.data() + 34, static_cast<u16>(sample_bytes * 8));
    std::memcpy(h.data() + 36, "data", 4);
    put_u32_le(h.data() + 40, w.data_length);
    return h;
}

void write_header(Context& c) {
    WavDriverState& w = c.drivers.wav;
    // The first header of a stream that cannot seek is written where the
    // stream stands, at its start.
    Writer* out = w.writer;
    if (w.seekable && out->seek_to(out, 0, SEEK_SET) != 0) {
        w.write_failed = true;
        return;
    }
    const std::array<u8, kHeaderBytes> h = header_bytes(c);
    if (out->write_block(out, h.data(), static_cast<s32>(h.size())) == 0) w.write_failed = true;
    // Push the header out now so the file on disk is a readable (if empty)
    // WAV file for as long as the driver runs.
    if (std::fflush(w.file) != 0 || std::ferror(w.file) != 0) w.write_failed = true;
}

// The first sound of a run: an output that existed is emptied now, and the
// provisional header starts it.
void start_recording(Context& c) {
    WavDriverState& w = c.drivers.wav;
    w.started = true;
    if (w.created) return;  // it holds its header already
    struct stat info {};
    if (fstat(fileno(w.file), &info) == 0 && S_ISREG(info.st_mode) && ftruncate(fileno(w.file), 0) != 0)
        w.write_failed = true;
    write_header(c);
}

// After an update, the data the seekable output holds and the header that
// describes it: the data goes out first, so the header never claims bytes
// the file does not have.
void refresh_header(Context& c) {
    WavDriverState& w = c.drivers.wav;
    if (!w.seekable || w.write_failed) return;
    if (std::fflush(w.file) != 0) {
        w.write_failed = true;
        return;
    }
    const std::array<u8, kHeaderBytes> h = header_bytes(c);
    if (pwrite(fileno(w.file), h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) w.write_failed = true;
}

void wav_parse_params(Context& c, const char* params) {
    if (params == nullptr || params[0] == '\0') return;
    // The whole string is the file name, commas and '=' included.
    c.drivers.wav.name = params;
}

int wav_detect(Context& /*context*/) { return 1; }

// The data length the final header states: never more than the file holds.
// A regular file is measured once the buffers are out, and a write that
// failed half-way counts with the whole frames it left; other outputs keep
// the count of the bytes handed to them.
u32 data_length_in_file(Context& c) {
    WavDriverState& w = c.drivers.wav;
    u32 length = w.data_length;
    if (std::fflush(w.file) != 0) w.write_failed = true;
    struct stat info {};
    if (fstat(fileno(w.file), &info) == 0 && S_ISREG(info.st_mode)) {
        const u64 frame = u64{output_channels(*c.vars)} * output_sample_bytes(*c.vars);
        u64 held = info.st_size > 44 ? static_cast<u64>(info.st_size) - 44 : 0;
        held -= held % frame;
        if (held < length) length = static_cast<u32>(held);
    }
    return length;
}

void release_writer(WavDriverState& w) {
    wr_free_writer(w.writer);
    w.writer = nullptr;
}

int wav_init(Context& c) {
    WavDriverState& w = c.drivers.wav;
    w.write_failed = false;
    w.started = false;
    // An existing output is opened without truncating it (a FIFO waits for
    // its reader here, as it would for any writer); a missing one is
    // created.
    const char* path = output_path(w);
    w.created = false;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        w.created = fd >= 0;
    }
    w.file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (w.file == nullptr) {
        if (fd >= 0) close(fd);
        if (w.created) std::remove(path);
        w.created = false;
        c.vars->lib_error = ERR_FILE_OPEN;
        return 1;
    }
    w.seekable = lseek(fileno(w.file), 0, SEEK_CUR) >= 0;
    // Without the memory the stream keeps its standard buffer.
    w.file_buffer = mix_alloc<char>(kFileBufferBytes);
    if (w.file_buffer != nullptr &&
        std::setvbuf(w.file, w.file_buffer.get(), _IOFBF, kFileBufferBytes) != 0)
        release_file_buffer(w);
    w.writer = wr_new_file_writer(w.file);
    if (w.writer == nullptr) {
        close_and_remove(w);
        return 1;
    }
    w.buffer = mix_alloc<u8>(DRIVER_BUFFER_BYTES);
    if (w.buffer == nullptr) {
        release_writer(w);
        close_and_remove(w);
        return 1;
    }
    c.vars->out_mode |= MODE_SOFT_SFX | MODE_SOFT_MUSIC;
    if (mix_init(c) != 0) {
        // The buffer goes with the shut-down that follows a failed start.
        release_writer(w);
        close_and_remove(w);
        return 1;
    }
    w.data_length = 0;
    w.updates_unrefreshed = 0;
    if (w.created) {
        write_header(c);
        w.started = true;
    }
    return 0;
}

void wav_shutdown(Context& c) {
    WavDriverState& w = c.drivers.wav;
    mix_shutdown(c);
    if (w.writer != nullptr) {
        // A stream that cannot seek keeps the header it began with; writing
        // it again would append a second one behind the data.
        if (w.seekable && w.started) {
            w.data_length = data_length_in_file(c);
            write_header(c);
        }
        release_writer(w);
    }
    if (w.file != nullptr) {
        if (std::fclose(w.file) != 0) w.write_failed = true;
        w.file = nullptr;
        release_file_buffer(w);
        // A file that could not be written completely is not a finished
        // recording; say so rather than end as if all went well.
        if (w.write_failed) c.vars->lib_error = ERR_UNKNOWN;
    }
    w.buffer.reset();
}

void wav_update(Context& c) {
    WavDriverState& w = c.drivers.wav;
    if (w.writer == nullptr || w.buffer == nullptr) return;
    if (!w.started) start_recording(c);
    u32 produced = mix_write_bytes(c, w.buffer.get(), DRIVER_BUFFER_BYTES);
    if (produced > DRIVER_BUFFER_BYTES) produced = DRIVER_BUFFER_BYTES;
    // After a failed write the output is given up: the header must state
    // only what reached the file.
    if (w.write_failed) return;
    // A failed write may still have left part of the buffer in the file;
    // the length is held to what the file holds at shutdown.
    if (w.writer->write_block(w.writer, w.buffer.get(), static_cast<s32>(produced)) == 0) {
        w.write_failed = true;
    }
    // The length fields are 32 bits wide; a recording longer than they can
    // describe stays at the largest length instead of wrapping round to a
    // small one that would hide nearly all of the data.
    w.data_length =
        produced > 0xFFFFFFFFu - w.data_length ? 0xFFFFFFFFu : w.data_length + produced;
    if (++w.updates_unrefreshed >= kRefreshUpdates) {
        w.updates_unrefreshed = 0;
        refresh_header(c);
    }
}

constexpr DriverOps kWavOps = software_mixing_ops({
    .parse_params = wav_parse_params,
    .detect = wav_detect,
    .init = wav_init,
    .shutdown = wav_shutdown,
    .reset = nullptr,
    .update = wav_update,
    .update_paused = nullptr,
});

}  // namespace

WavDriverState::~WavDriverState() {
    if (writer != nullptr) wr_free_writer(writer);
    if (file != nullptr) std::fclose(file);
}

constinit Driver wav_driver = driver_record(
    {
        .name = "Disk writer (wav)",
        .version = "Wav disk writer (music.wav) v1.2",
        .max_hard_voices = 0,
        .max_soft_voices = 255,
        .alias = "wav",
    },
    &kWavOps);

}  // namespace kestal

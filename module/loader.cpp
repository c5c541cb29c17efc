// The loader framework: the registry of format loaders, the load sequence
// that turns a stream into a playable module, title-only loading, and the
// helpers loaders use to fill the module under construction.

#include "kestal/loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestal/core.h"
#include "core/lifecycle.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/samples.h"
#include "kestal/track.h"

namespace kestal {

Module ldr_module{};

namespace {

Loader* loader_list = nullptr;

inline constexpr u16 kDefaultRows = 64;
inline constexpr u16 kDefaultTempoThreshold = 33;
inline constexpr u8 kFullVolume = 128;
inline constexpr u8 kChannelVolume = 64;
inline constexpr u8 kDefaultVolume = 64;
inline constexpr u8 kDefaultGlobalVolume = 64;

void rewind_reader(Reader* reader) { reader->seek_to(reader, 0, SEEK_SET); }

// Rewinds to offset 0 before every test and returns the first loader that
// recognises the data.
Loader* probe(Reader* reader) {
    for (Loader* loader = loader_list; loader != nullptr; loader = loader->next) {
        rewind_reader(reader);
        if (loader->test != nullptr && loader->test() != 0) return loader;
    }
    return nullptr;
}

// Default state of the module under construction: full global volume,
// channel volume 64 and hard left/right/right/left panning.
void reset_module_under_construction() {
    std::memset(&ldr_module, 0, sizeof(Module));
    ldr_module.tempo_threshold = kDefaultTempoThreshold;
    ldr_module.initial_volume = kFullVolume;
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        ldr_module.channel_volume[c] = kChannelVolume;
        ldr_module.panning[c] = ((c + 1) & 2) != 0 ? PAN_RIGHT : PAN_LEFT;
    }
}

// Bytes of a `length`-byte message that are actually present: a message that
// runs past the end of the data is cut at the end, so a huge length from a
// damaged file never sizes an allocation. -1 when the size cannot be found.
s64 clamp_message_length(u32 length) {
    const s64 size = ldr_data_size();
    const s32 here = ldr_reader->position(ldr_reader);
    if (size < 0 || here < 0) return -1;
    const s64 left = size > here ? size - here : 0;
    return left < static_cast<s64>(length) ? left : static_cast<s64>(length);
}

// Reads the `available` bytes present of a `length`-byte message. When the
// message was cut, one more read leaves the reader's end indicator set, as
// the overlong read would have, so the loader still sees the truncation.
void read_message(Reader* reader, u8* dest, u32 available, u32 length) {
    if (available > 0) reader->read_block(reader, dest, static_cast<s32>(available));
    if (available < length) reader->read_byte(reader);  // sets the end indicator
}

// Characters of a message line up to its first zero byte.
u32 line_chars(const u8* start, u32 span) {
    const void* zero = std::memchr(start, 0, span);
    return zero != nullptr ? static_cast<u32>(static_cast<const u8*>(zero) - start) : span;
}

// Leaves a load that failed before its result record took over the module:
// the reader back at offset 0 and the base restored.
Module* abandon(Reader* reader) {
    rewind_reader(reader);
    rd_restore_base();
    return nullptr;
}

// Makes the reader current for a load or a title load (error and busy state
// cleared, its position as the module's offset 0) and probes it. When no
// loader recognises the data the failure is reported, the reader rewound and
// the base restored, and the answer is empty.
Loader* begin(Reader* reader) {
    if (reader == nullptr) {
        err_report(ERR_MODULE_FORMAT);
        return nullptr;
    }
    ldr_reader = reader;
    lib_error = ERR_NONE;
    lib_state().busy = 0;
    rd_set_base(reader);
    Loader* loader = probe(reader);
    if (loader == nullptr) {
        lib_error = ERR_MODULE_FORMAT;
        err_call_handler();
        abandon(reader);
    }
    return loader;
}

}  // namespace

// ---------------------------------------------------------------- registry

void ldr_register(Loader* loader) {
    if (loader == nullptr || loader->next != nullptr) return;
    Loader** link = &loader_list;
    while (*link != nullptr) {
        if (*link == loader) return;
        link = &(*link)->next;
    }
    *link = loader;
}

Loader* ldr_first() { return loader_list; }

char* ldr_list_text() {
    if (loader_list == nullptr) return nullptr;
    std::size_t size = 0;
    for (Loader* l = loader_list; l != nullptr; l = l->next) {
        const char* text = l->description != nullptr ? l->description : "";
        size += std::strlen(text) + 1;
        if (l->next != nullptr) size += 1;
    }
    char* list = static_cast<char*>(mem_zalloc(size));
    if (list == nullptr) return nullptr;
    std::size_t used = 0;
    for (Loader* l = loader_list; l != nullptr; l = l->next) {
        const char* text = l->description != nullptr ? l->description : "";
        const int n = std::snprintf(list + used, size - used, l->next != nullptr ? "%s%s\n" : "%s%s",
                                    "", text);
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
        if (used >= size) break;
    }
    return list;
}

// ---------------------------------------------------------------- loading

Module* ldr_load_file(const char* path, int max_voices, int scan_hidden) {
    std::FILE* file = rd_open_file(path, "rb");
    if (file == nullptr) return nullptr;
    Module* module = ldr_load_stream(file, max_voices, scan_hidden);
    rd_close_file(file);
    return module;
}

Module* ldr_load_stream(std::FILE* file, int max_voices, int scan_hidden) {
    Reader* reader = rd_new_file_reader(file);
    if (reader == nullptr) return nullptr;
    Module* module = ldr_load_reader(reader, max_voices, scan_hidden);
    rd_free_reader(reader);
    return module;
}

Module* ldr_load_reader(Reader* reader, int max_voices, int scan_hidden) {
    Loader* loader = begin(reader);
    if (loader == nullptr) return nullptr;

    if (trk_init() == 0) {
        err_call_handler();
        return abandon(reader);
    }

    reset_module_under_construction();

    int ok = 0;
    if (loader->init == nullptr || loader->init() != 0) {
        rewind_reader(reader);
        ok = loader->load != nullptr ? loader->load(scan_hidden) : 0;
        if (ldr_module.samples != nullptr) {
            for (u32 s = 0; s < ldr_module.num_samples; ++s) {
                Sample& sample = ldr_module.samples[s];
                if (sample.in_flags == 0) sample.in_flags = sample.flags;
            }
        }
    }
    if (loader->cleanup != nullptr) loader->cleanup();
    trk_cleanup();

    // A loader that reports success must leave arrays that match its counts,
    // and no more channels than the player keeps state for.
    if (ok != 0) {
        if ((ldr_module.num_samples != 0 && ldr_module.samples == nullptr) ||
            ldr_module.num_channels > MAX_CHANNELS) {
            lib_error = ERR_MODULE_FORMAT;
            ok = 0;
        }
    }

    if (ok == 0) {
        mod_free(&ldr_module);
        err_call_handler();
        return abandon(reader);
    }

    for (u32 s = 0; s < ldr_module.num_samples; ++s) {
        Sample* sample = &ldr_module.samples[s];
        if (sample->length == 0) continue;
        if (smp_register(sample, SMP_TYPE_MUSIC, ldr_reader) == nullptr) {
            // Out of memory (already reported): a module with a silently
            // missing sample would be wrong, so the load fails.
            smp_discard_queued();
            mod_free(&ldr_module);
            return abandon(reader);
        }
    }

    Module* result = static_cast<Module*>(mem_zalloc(sizeof(Module)));
    if (result == nullptr) {
        // The queued requests point into the samples about to be freed.
        smp_discard_queued();
        mod_free(&ldr_module);
        abandon(reader);
        err_call_handler();
        return nullptr;
    }

    if ((ldr_module.flags & MOD_OWN_PANNING) == 0) {
        for (int c = 0; c < ldr_module.num_channels; ++c)
            ldr_module.panning[c] = ((c + 1) & 2) != 0 ? 192 : 64;
    }

    *result = ldr_module;

    // From here on the arrays belong to `result`; on a failure below the
    // copy left in the record under construction would only dangle.
    auto fail_after_copy = [&](bool requests_pending) -> Module* {
        if (requests_pending) smp_discard_queued();
        rd_restore_base();
        mod_free(result);
        std::memset(&ldr_module, 0, sizeof(Module));
        return nullptr;
    };

    if (max_voices > 0) {
        int count = max_voices;
        if ((result->flags & MOD_NEW_NOTE_ACTIONS) == 0 && result->num_channels < count) {
            count = result->num_channels;
        } else if (result->num_voices != 0 && result->num_voices < count) {
            count = result->num_voices;
        }
        if (count < result->num_channels) result->flags |= MOD_NEW_NOTE_ACTIONS;
        if (lib_set_num_voices(count, -1) != 0) return fail_after_copy(true);
    }

    // A failing pass releases its own requests.
    if (smp_load_all() != 0) return fail_after_copy(false);

    // The preparation only stores its code (a too long order list, no
    // memory); a failed load reports once through the handler.
    if (play_prepare(result) != 0) {
        err_call_handler();
        return fail_after_copy(false);
    }

    rd_restore_base();
    return result;
}

// ---------------------------------------------------------------- titles

char* ldr_title_file(const char* path) {
    std::FILE* file = rd_open_file(path, "rb");
    if (file == nullptr) return nullptr;
    char* title = ldr_title_stream(file);
    rd_close_file(file);
    return title;
}

Loader* ldr_probe_file(const char* path) {
    std::FILE* file = rd_open_file(path, "rb");
    if (file == nullptr) return nullptr;
    Loader* loader = nullptr;
    Reader* reader = rd_new_file_reader(file);
    if (reader != nullptr) {
        // A probe only: the current reader and the base are as they were.
        Reader* current = ldr_reader;
        ldr_reader = reader;
        rd_set_base(reader);
        loader = probe(reader);
        rd_restore_base();
        ldr_reader = current;
        rd_free_reader(reader);
    }
    rd_close_file(file);
    return loader;
}

char* ldr_title_stream(std::FILE* file) {
    Reader* reader = rd_new_file_reader(file);
    if (reader == nullptr) return nullptr;
    char* title = ldr_title_reader(reader);
    rd_free_reader(reader);
    return title;
}

char* ldr_title_reader(Reader* reader) {
    Loader* loader = begin(reader);
    if (loader == nullptr) return nullptr;
    // The loader positions the reader itself.
    char* title = loader->load_title != nullptr ? loader->load_title() : nullptr;
    rd_restore_base();
    return title;
}

// ---------------------------------------------------------------- allocation

int ldr_alloc_positions(u16 count) {
    if (count == 0) return ldr_fail(ERR_MODULE_FORMAT);
    ldr_module.positions = static_cast<u16*>(mem_calloc(count, sizeof(u16)));
    return ldr_module.positions != nullptr ? 1 : 0;
}

int ldr_alloc_patterns() {
    const u32 patterns = ldr_module.num_patterns;
    const u32 channels = ldr_module.num_channels;
    // Every track index of the patterns (and of the extra empty pattern after
    // them) has to fit the u16 entries.
    if (patterns == 0 || channels == 0 || (patterns + 1) * channels > 0x10000u) {
        return ldr_fail(ERR_MODULE_FORMAT);
    }
    ldr_module.pattern_tracks = static_cast<u16*>(mem_calloc((patterns + 1) * channels, sizeof(u16)));
    if (ldr_module.pattern_tracks == nullptr) return 0;
    ldr_module.pattern_rows = static_cast<u16*>(mem_calloc(patterns + 1, sizeof(u16)));
    if (ldr_module.pattern_rows == nullptr) return 0;
    for (u32 p = 0; p <= patterns; ++p) {
        ldr_module.pattern_rows[p] = kDefaultRows;
        for (u32 c = 0; c < channels; ++c)
            ldr_module.pattern_tracks[p * channels + c] = static_cast<u16>(p * channels + c);
    }
    return 1;
}

int ldr_alloc_tracks() {
    if (ldr_module.num_tracks == 0) return ldr_fail(ERR_MODULE_FORMAT);
    ldr_module.tracks = static_cast<u8**>(mem_calloc(ldr_module.num_tracks, sizeof(u8*)));
    return ldr_module.tracks != nullptr ? 1 : 0;
}

int ldr_alloc_instruments() {
    if (ldr_module.num_instruments == 0) return ldr_fail(ERR_MODULE_FORMAT);
    auto* instruments =
        static_cast<Instrument*>(mem_calloc(ldr_module.num_instruments, sizeof(Instrument)));
    if (instruments == nullptr) return 0;
    for (u32 i = 0; i < ldr_module.num_instruments; ++i) {
        Instrument& ins = instruments[i];
        for (int n = 0; n < NUM_NOTES; ++n) {
            ins.sample_number[n] = static_cast<u16>(i);
            ins.sample_note[n] = static_cast<u8>(n);
        }
        ins.global_volume = kDefaultGlobalVolume;
    }
    ldr_module.instruments = instruments;
    return 1;
}

int ldr_alloc_samples() {
    if (ldr_module.num_samples == 0) return ldr_fail(ERR_MODULE_FORMAT);
    auto* samples = static_cast<Sample*>(mem_calloc(ldr_module.num_samples, sizeof(Sample)));
    if (samples == nullptr) return 0;
    for (u32 s = 0; s < ldr_module.num_samples; ++s) {
        samples[s].panning = PAN_CENTER;
        samples[s].volume = kDefaultVolume;
        samples[s].global_volume = kDefaultGlobalVolume;
        samples[s].handle = -1;
    }
    ldr_module.samples = samples;
    return 1;
}

// ---------------------------------------------------------------- texts

char* ldr_dup_string(const u8* bytes, u32 length, int stop_at_zero) {
    if (bytes == nullptr) length = 0;
    // Trailing spaces, control bytes and bytes from 0x80 up are dropped.
    while (length > 0 && static_cast<s8>(bytes[length - 1]) <= 32) --length;
    if (stop_at_zero != 0) {
        const void* zero = length > 0 ? std::memchr(bytes, 0, length) : nullptr;
        if (zero != nullptr) length = static_cast<u32>(static_cast<const u8*>(zero) - bytes);
    }
    char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    for (u32 i = 0; i < length; ++i) {
        const u8 b = bytes[i];
        text[i] = static_cast<s8>(b) < 32 ? '.' : static_cast<char>(b);
    }
    text[length] = '\0';
    return text;
}

int ldr_read_comment(u32 length) {
    if (length == 0) return 1;
    if (ldr_reader == nullptr) return 0;
    const s64 available = clamp_message_length(length);
    if (available < 0) return ldr_fail(ERR_MODULE_FORMAT);
    const u32 taken = static_cast<u32>(available);
    char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(taken) + 1));
    if (text == nullptr) return 0;
    read_message(ldr_reader, reinterpret_cast<u8*>(text), taken, length);
    for (u32 i = 0; i < taken; ++i)
        if (text[i] == '\r') text[i] = '\n';
    text[taken] = '\0';
    if (text[0] == '\0') {
        std::free(text);
        return 1;
    }
    ldr_module.comment = text;
    return 1;
}

int ldr_read_lined_comment(u32 length, u32 line_width) {
    if (length == 0) return 1;
    if (ldr_reader == nullptr) return 0;
    const s64 available = clamp_message_length(length);
    if (available < 0) return ldr_fail(ERR_MODULE_FORMAT);
    // Lines missing at the end of a cut message would be blank; only the
    // bytes present are laid out.
    const u32 size = static_cast<u32>(available);
    u8* message = static_cast<u8*>(mem_zalloc(static_cast<std::size_t>(size) + 1));
    if (message == nullptr) return 0;
    std::memset(message, ' ', size);
    read_message(ldr_reader, message, size, length);
    if (size == 0) {
        std::free(message);
        return 1;
    }

    // A width of 0 (or one beyond the message) makes the message one line.
    const u32 width = (line_width == 0 || line_width > size) ? size : line_width;
    const u32 lines = static_cast<u32>((static_cast<u64>(size) + width - 1) / width);

    u64 total = 0;
    for (u32 line = 0; line < lines; ++line) {
        u8* start = message + static_cast<std::size_t>(line) * width;
        const u32 span = (line + 1 == lines) ? size - line * width : width;
        for (u32 i = span; i > 0 && start[i - 1] == ' '; --i) start[i - 1] = 0;
        total += line_chars(start, span) + 1u;
    }

    if (total > lines) {
        char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(total) + 1));
        if (text == nullptr) {
            std::free(message);
            return 0;
        }
        std::size_t used = 0;
        for (u32 line = 0; line < lines; ++line) {
            const u8* start = message + static_cast<std::size_t>(line) * width;
            const u32 span = (line + 1 == lines) ? size - line * width : width;
            const u32 count = line_chars(start, span);
            std::memcpy(text + used, start, count);
            used += count;
            text[used++] = '\r';
        }
        text[used] = '\0';
        ldr_module.comment = text;
    }
    std::free(message);
    return 1;
}

// ---------------------------------------------------------------- small steps

int ldr_fail(int code) {
    lib_error = code;
    return 0;
}

bool ldr_at_end() { return ldr_reader->at_end(ldr_reader) != 0; }

u8 ldr_read_u8() { return static_cast<u8>(ldr_reader->read_byte(ldr_reader)); }

s64 ldr_data_size() {
    Reader* reader = ldr_reader;
    if (reader == nullptr) return -1;
    const s32 here = reader->position(reader);
    if (here < 0 || reader->seek_to(reader, 0, SEEK_END) != 0) return -1;
    const s32 end = reader->position(reader);
    if (reader->seek_to(reader, here, SEEK_SET) != 0) return -1;
    return end < 0 ? -1 : end;
}

void ldr_limit_samples_to_data() {
    if (ldr_module.samples == nullptr) return;
    const s32 here = ldr_reader->position(ldr_reader);
    const s64 size = ldr_data_size();
    s64 pos = here >= 0 ? here : size;
    for (u32 i = 0; i < ldr_module.num_samples; ++i) {
        Sample& s = ldr_module.samples[i];
        // A sample given its own data offset starts there; the next follows it.
        if (s.seek_pos != 0) pos = s.seek_pos;
        const s64 left = size > pos ? size - pos : 0;
        if ((s.flags & SMP_IT_PACKED) != 0) {
            // How many bytes compressed data takes is only known once it is
            // decoded: the sample is held to all that is left.
            if (static_cast<s64>(s.length) > left * 8) s.length = static_cast<u32>(left * 8);
            continue;
        }
        if ((s.flags & SMP_ADPCM4) != 0) {
            // The difference table, then two frames a byte.
            const s64 frames_present = left > SMP_ADPCM_TABLE_BYTES ? 2 * (left - SMP_ADPCM_TABLE_BYTES) : 0;
            if (static_cast<s64>(s.length) > frames_present) s.length = static_cast<u32>(frames_present);
            pos += SMP_ADPCM_TABLE_BYTES + (static_cast<s64>(s.length) + 1) / 2;
            continue;
        }
        const s64 frame_bytes = (s.flags & SMP_16BIT) != 0 ? 2 : 1;
        const s64 frames_present = left / frame_bytes;
        if (static_cast<s64>(s.length) > frames_present) s.length = static_cast<u32>(frames_present);
        pos += static_cast<s64>(s.length) * frame_bytes;
    }
}

char* ldr_read_text_at(u64 offset, u32 length, int stop_at_zero) {
    u8 text[64];
    if (length > sizeof text || !ldr_seek(offset) || !rd_bytes(text, static_cast<s32>(length), ldr_reader))
        return nullptr;
    return ldr_dup_string(text, length, stop_at_zero);
}

bool ldr_seek(u64 offset) {
    if (offset > 0x7FFFFFFFu) return false;
    return ldr_reader->seek_to(ldr_reader, static_cast<s32>(offset), SEEK_SET) == 0;
}

}  // namespace kestal

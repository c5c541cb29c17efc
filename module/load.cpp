// The load record: the steps every loader repeats over the module under
// construction and the reader of one load, chunks of that reader, and the
// context's current load.

#include "module/load.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/samples.h"
#include "samples/decoder.h"

namespace kestal {

namespace {

inline constexpr u16 kDefaultRows = 64;
inline constexpr u8 kDefaultVolume = 64;
inline constexpr u8 kDefaultGlobalVolume = 64;

Module* module_for_context(std::unique_ptr<Module>& own) {
    if (&ctx() == ctx_default()) return &ldr_module;
    own.reset(new (std::nothrow) Module{});
    return own.get();
}

// Bytes of a `length`-byte message that are actually present: a message that
// runs past the end of the data is cut at the end, so a huge length from a
// damaged file never sizes an allocation. -1 when the size cannot be found.
s64 clamp_message_length(Load& ld, u32 length) {
    const s64 size = ld.data_size();
    const s32 here = ld.position();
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

}  // namespace

// ---------------------------------------------------------------- the record

Load::Load(Reader* reader_in, int scan_hidden_in)
    : module(module_for_context(own_module_)), reader(reader_in), scan_hidden(scan_hidden_in) {}

Load::Load(Module& module_in, Reader* reader_in, int scan_hidden_in)
    : module(&module_in), reader(reader_in), scan_hidden(scan_hidden_in) {}

Load::~Load() {
    for (Unpacked& u : unpacked_) rd_free_reader(u.reader);
}

void Load::keep_unpacked(u32 sample, std::vector<u8> bytes) {
    for (Unpacked& u : unpacked_) {
        if (u.sample != sample) continue;
        rd_free_reader(u.reader);
        u.reader = nullptr;
        u.bytes = std::move(bytes);
        return;
    }
    unpacked_.push_back(Unpacked{sample, std::move(bytes), nullptr});
}

const std::vector<u8>* Load::unpacked(u32 sample) const {
    for (const Unpacked& u : unpacked_)
        if (u.sample == sample) return &u.bytes;
    return nullptr;
}

Reader* Load::unpacked_reader(u32 sample) {
    for (Unpacked& u : unpacked_) {
        if (u.sample != sample) continue;
        if (u.reader == nullptr) u.reader = rd_new_memory_reader(u.bytes.data(), u.bytes.size());
        return u.reader;
    }
    return nullptr;
}

bool Load::seek(u64 offset) {
    if (offset > 0x7FFFFFFFu) return false;
    return reader->seek_to(reader, static_cast<s32>(offset), SEEK_SET) == 0;
}

bool Load::fail(int code) {
    vars().lib_error = code;
    return false;
}

bool Load::alloc_positions(u16 count) {
    if (count == 0) return fail(ERR_MODULE_FORMAT);
    module->positions = static_cast<u16*>(mem_calloc(count, sizeof(u16)));
    return module->positions != nullptr;
}

bool Load::alloc_patterns() {
    Module& m = *module;
    const u32 patterns = m.num_patterns;
    const u32 channels = m.num_channels;
    // Every track index of the patterns (and of the extra empty pattern after
    // them) has to fit the u16 entries.
    if (patterns == 0 || channels == 0 || (patterns + 1) * channels > 0x10000u) {
        return fail(ERR_MODULE_FORMAT);
    }
    m.pattern_tracks = static_cast<u16*>(mem_calloc((patterns + 1) * channels, sizeof(u16)));
    if (m.pattern_tracks == nullptr) return false;
    m.pattern_rows = static_cast<u16*>(mem_calloc(patterns + 1, sizeof(u16)));
    if (m.pattern_rows == nullptr) return false;
    for (u32 p = 0; p <= patterns; ++p) {
        m.pattern_rows[p] = kDefaultRows;
        for (u32 c = 0; c < channels; ++c) m.pattern_tracks[p * channels + c] = static_cast<u16>(p * channels + c);
    }
    return true;
}

bool Load::alloc_tracks() {
    if (module->num_tracks == 0) return fail(ERR_MODULE_FORMAT);
    module->tracks = static_cast<u8**>(mem_calloc(module->num_tracks, sizeof(u8*)));
    return module->tracks != nullptr;
}

bool Load::alloc_instruments() {
    Module& m = *module;
    if (m.num_instruments == 0) return fail(ERR_MODULE_FORMAT);
    auto* instruments = static_cast<Instrument*>(mem_calloc(m.num_instruments, sizeof(Instrument)));
    if (instruments == nullptr) return false;
    for (u32 i = 0; i < m.num_instruments; ++i) {
        Instrument& ins = instruments[i];
        for (int n = 0; n < NUM_NOTES; ++n) {
            ins.sample_number[n] = static_cast<u16>(i);
            ins.sample_note[n] = static_cast<u8>(n);
        }
        ins.global_volume = kDefaultGlobalVolume;
    }
    m.instruments = instruments;
    return true;
}

bool Load::alloc_samples() {
    Module& m = *module;
    if (m.num_samples == 0) return fail(ERR_MODULE_FORMAT);
    auto* samples = static_cast<Sample*>(mem_calloc(m.num_samples, sizeof(Sample)));
    if (samples == nullptr) return false;
    for (u32 s = 0; s < m.num_samples; ++s) {
        samples[s].panning = PAN_CENTER;
        samples[s].volume = kDefaultVolume;
        samples[s].global_volume = kDefaultGlobalVolume;
        samples[s].handle = -1;
    }
    m.samples = samples;
    return true;
}

bool Load::read_comment(u32 length) {
    if (length == 0) return true;
    if (reader == nullptr) return false;
    const s64 available = clamp_message_length(*this, length);
    if (available < 0) return fail(ERR_MODULE_FORMAT);
    const u32 taken = static_cast<u32>(available);
    char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(taken) + 1));
    if (text == nullptr) return false;
    read_message(reader, reinterpret_cast<u8*>(text), taken, length);
    text[taken] = '\0';
    // The raw message (up to a zero byte) keeps its CR LF pairs for decoding.
    const std::string raw(text);
    for (u32 i = 0; i < taken; ++i)
        if (text[i] == '\r') text[i] = '\n';
    if (text[0] == '\0') {
        std::free(text);
        return true;
    }
    module->comment = text;
    this->text.keep(text, raw);
    return true;
}

bool Load::read_lined_comment(u32 length, u32 line_width) {
    if (length == 0) return true;
    if (reader == nullptr) return false;
    const s64 available = clamp_message_length(*this, length);
    if (available < 0) return fail(ERR_MODULE_FORMAT);
    // Lines missing at the end of a cut message would be blank; only the
    // bytes present are laid out.
    const u32 size = static_cast<u32>(available);
    std::unique_ptr<u8, decltype(&std::free)> message(static_cast<u8*>(mem_zalloc(static_cast<std::size_t>(size) + 1)),
                                                      &std::free);
    if (message == nullptr) return false;
    std::memset(message.get(), ' ', size);
    read_message(reader, message.get(), size, length);
    if (size == 0) return true;

    // A width of 0 (or one beyond the message) makes the message one line.
    const u32 width = (line_width == 0 || line_width > size) ? size : line_width;
    const u32 lines = static_cast<u32>((static_cast<u64>(size) + width - 1) / width);

    u64 total = 0;
    for (u32 line = 0; line < lines; ++line) {
        u8* start = message.get() + static_cast<std::size_t>(line) * width;
        const u32 span = (line + 1 == lines) ? size - line * width : width;
        for (u32 i = span; i > 0 && start[i - 1] == ' '; --i) start[i - 1] = 0;
        total += line_chars(start, span) + 1u;
    }

    if (total > lines) {
        char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(total) + 1));
        if (text == nullptr) return false;
        std::size_t used = 0;
        for (u32 line = 0; line < lines; ++line) {
            const u8* start = message.get() + static_cast<std::size_t>(line) * width;
            const u32 span = (line + 1 == lines) ? size - line * width : width;
            const u32 count = line_chars(start, span);
            std::memcpy(text + used, start, count);
            used += count;
            text[used++] = '\r';
        }
        text[used] = '\0';
        module->comment = text;
    }
    return true;
}

char* Load::read_text_at(u64 offset, u32 length, int stop_at_zero) {
    u8 text[64];
    if (length > sizeof text || !seek(offset) || !read_bytes(text, length)) return nullptr;
    return ldr_dup_string(text, length, stop_at_zero);
}

void Load::limit_samples_to_data() {
    Module& m = *module;
    if (m.samples == nullptr) return;
    const s32 here = position();
    const s64 size = data_size();
    s64 pos = here >= 0 ? here : size;
    for (u32 i = 0; i < m.num_samples; ++i) {
        Sample& s = m.samples[i];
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

// ---------------------------------------------------------------- chunks

Chunk::Chunk(Load& load, u64 offset, u64 length) : load_(load), outer_(load.reader) {
    if (offset > 0x7FFFFFFFu || length > 0x7FFFFFFFu) return;
    open_ = rd_open_chunk(reader_, outer_, static_cast<s64>(offset), static_cast<s64>(length));
    if (open_) load_.reader = &reader_;
}

Chunk::~Chunk() {
    if (open_) load_.reader = outer_;
}

// ---------------------------------------------------------------- current load

Load* ldr_current_load() { return ctx().loading.current; }

CurrentLoad::CurrentLoad(Load& load) : previous_(ctx().loading.current) { ctx().loading.current = &load; }

CurrentLoad::~CurrentLoad() { ctx().loading.current = previous_; }

Module& ldr_target_module() {
    Load* load = ctx().loading.current;
    return load != nullptr ? *load->module : ldr_module;
}

// ---------------------------------------------------------------- the context-less slots

int ldr_classic_test(const LoaderOps& ops) {
    Load ld(ldr_module, ldr_reader, 0);
    CurrentLoad current(ld);
    return ops.test(ld) ? 1 : 0;
}

int ldr_classic_load(const LoaderOps& ops, int scan_hidden) {
    Load ld(ldr_module, ldr_reader, scan_hidden);
    CurrentLoad current(ld);
    try {
        return ops.load(ld) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return ld.fail(ERR_NO_MEMORY) ? 1 : 0;
    }
}

char* ldr_classic_title(const LoaderOps& ops) {
    Load ld(ldr_module, ldr_reader, 0);
    CurrentLoad current(ld);
    return ops.load_title != nullptr ? ops.load_title(ld) : nullptr;
}

}  // namespace kestal

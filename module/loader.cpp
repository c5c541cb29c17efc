// The loader framework: the registry of format loaders, the load sequence
// that turns a stream into a playable module, title-only loading, and the
// public ldr_* helpers over the load in progress.

#include "kestal/loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "kestal/core.h"
#include "core/lifecycle.h"
#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/samples.h"
#include "kestal/track.h"
#include "kestal/archive.h"
#include "module/container.h"
#include "module/load.h"

namespace kestal {

// The default context's module under construction (see kestal/loader.h).
Module ldr_module{};

namespace {

// The registry: the records ldr_register links, in registration order.
Loader* loader_list = nullptr;

inline constexpr u16 kDefaultTempoThreshold = 33;
inline constexpr u8 kFullVolume = 128;
inline constexpr u8 kChannelVolume = 64;

void rewind_reader(Reader* reader) { reader->seek_to(reader, 0, SEEK_SET); }

// A host's loader reads ldr_reader and fills ldr_module, which belong to the
// default context: on any other context it cannot take part.
bool usable_here(const Loader& loader) { return loader.ops.test != nullptr || &ctx() == ctx_default(); }

bool run_test(const Loader& loader, Load& ld) {
    if (loader.ops.test != nullptr) {
        try {
            return loader.ops.test(ld);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return loader.test != nullptr && loader.test() != 0;
}

// Rewinds to offset 0 before every test and returns the first loader that
// recognises the data.
Loader* probe(Load& ld) {
    CurrentLoad current(ld);
    for (Loader* loader = loader_list; loader != nullptr; loader = loader->next) {
        if (!usable_here(*loader)) continue;
        rewind_reader(ld.reader);
        if (run_test(*loader, ld)) return loader;
    }
    return nullptr;
}

// Default state of the module under construction: full global volume,
// channel volume 64 and hard left/right/right/left panning.
void reset_module_under_construction(Module& m) {
    std::memset(&m, 0, sizeof(Module));
    m.tempo_threshold = kDefaultTempoThreshold;
    m.initial_volume = kFullVolume;
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        m.channel_volume[c] = kChannelVolume;
        m.panning[c] = ((c + 1) & 2) != 0 ? PAN_RIGHT : PAN_LEFT;
    }
}

// Runs the chosen loader over the load: its ops, or a host's init, load and
// cleanup (cleanup whatever the result). Answers the loader's result; a
// loader whose scratch could not be had fails with ERR_NO_MEMORY.
bool run_loader(const Loader& loader, Load& ld) {
    CurrentLoad current(ld);
    rewind_reader(ld.reader);
    if (loader.ops.test != nullptr) {
        try {
            return loader.ops.load(ld);
        } catch (const std::bad_alloc&) {
            return ld.fail(ERR_NO_MEMORY);
        }
    }
    bool ok = false;
    if (loader.init == nullptr || loader.init() != 0) {
        rewind_reader(ld.reader);
        ok = loader.load != nullptr && loader.load(ld.scan_hidden) != 0;
    }
    if (loader.cleanup != nullptr) loader.cleanup();
    return ok;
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
Loader* begin(Load& ld) {
    Reader* reader = ld.reader;
    vars().ldr_reader = reader;
    vars().lib_error = ERR_NONE;
    lib_state().busy = 0;
    rd_set_base(reader);
    Loader* loader = probe(ld);
    if (loader == nullptr) {
        vars().lib_error = ERR_MODULE_FORMAT;
        err_call_handler();
        abandon(reader);
    }
    return loader;
}

// The load sequence over one load record.
Module* load_sequence(Load& ld, int max_voices) {
    Reader* const reader = ld.reader;
    Loader* loader = begin(ld);
    if (loader == nullptr) return nullptr;
    Module& built = *ld.module;

    if (trk_init() == 0) {
        err_call_handler();
        return abandon(reader);
    }

    reset_module_under_construction(built);
    // Text kept while probing belongs to no field of this module.
    ld.text = ModuleText{};
    ld.text.encoding = text_encoding_of(loader->type != nullptr ? loader->type : "");

    bool ok = run_loader(*loader, ld);
    if (built.samples != nullptr) {
        for (u32 s = 0; s < built.num_samples; ++s) {
            Sample& sample = built.samples[s];
            if (sample.in_flags == 0) sample.in_flags = sample.flags;
        }
    }
    trk_cleanup();

    // A loader that reports success must leave arrays that match its counts,
    // and no more channels than the player keeps state for.
    if (ok) {
        if ((built.num_samples != 0 && built.samples == nullptr) || built.num_channels > MAX_CHANNELS) {
            vars().lib_error = ERR_MODULE_FORMAT;
            ok = false;
        }
    }

    if (!ok) {
        mod_free_contents(built);
        err_call_handler();
        return abandon(reader);
    }

    for (u32 s = 0; s < built.num_samples; ++s) {
        Sample* sample = &built.samples[s];
        if (sample->length == 0) continue;
        // Data the loader decoded itself is read from the load's own bytes.
        Reader* source = reader;
        if (ld.unpacked(s) != nullptr) {
            source = ld.unpacked_reader(s);
            sample->seek_pos = 0;
        }
        if (source == nullptr || smp_register(sample, SMP_TYPE_MUSIC, source) == nullptr) {
            // Out of memory (already reported): a module with a silently
            // missing sample would be wrong, so the load fails.
            smp_discard_queued();
            mod_free_contents(built);
            return abandon(reader);
        }
    }

    Module* result = static_cast<Module*>(mem_zalloc(sizeof(Module)));
    if (result == nullptr) {
        // The queued requests point into the samples about to be freed.
        smp_discard_queued();
        mod_free_contents(built);
        abandon(reader);
        err_call_handler();
        return nullptr;
    }

    if ((built.flags & MOD_OWN_PANNING) == 0) {
        for (int c = 0; c < built.num_channels; ++c) built.panning[c] = ((c + 1) & 2) != 0 ? 192 : 64;
    }

    *result = built;

    // From here on the arrays belong to `result`; on a failure below the
    // copy left in the record under construction would only dangle.
    auto fail_after_copy = [&](bool requests_pending) -> Module* {
        if (requests_pending) smp_discard_queued();
        rd_restore_base();
        mod_free(result);
        std::memset(&built, 0, sizeof(Module));
        return nullptr;
    };

    result->text = new (std::nothrow) ModuleText(std::move(ld.text));
    if (result->text == nullptr) {
        vars().lib_error = ERR_NO_MEMORY;
        err_call_handler();
        return fail_after_copy(true);
    }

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

char* title_sequence(Load& ld) {
    Loader* loader = begin(ld);
    if (loader == nullptr) return nullptr;
    // The loader positions the reader itself.
    char* title = nullptr;
    if (loader->ops.test != nullptr) {
        CurrentLoad current(ld);
        if (loader->ops.load_title != nullptr) title = loader->ops.load_title(ld);
    } else if (loader->load_title != nullptr) {
        title = loader->load_title();
    }
    rd_restore_base();
    return title;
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

namespace {

// The wrapper the reader's data starts with; the reader stays where it was.
Wrapper peek_wrapper(Reader* reader) {
    rd_set_base(reader);
    u8 head[8] = {};
    std::size_t got = 0;
    for (; got < sizeof head; ++got) {
        const int b = reader->read_byte(reader);
        if (b < 0) break;
        head[got] = static_cast<u8>(b);
    }
    reader->seek_to(reader, 0, SEEK_SET);
    rd_restore_base();
    return wrapper_of(head, got);
}

// Everything the reader holds from its position on, for unwrapping; false
// with lib_error set when it is too large to hold or cannot be read.
bool read_wrapped(Reader* reader, std::vector<u8>& bytes) {
    rd_set_base(reader);
    const bool ok = read_all(reader, kMaxExpandedBytes, bytes);
    rd_restore_base();
    if (!ok) vars().lib_error = rd_data_size(reader) > static_cast<s64>(kMaxExpandedBytes) ? ERR_NO_MEMORY
                                                                                         : ERR_MODULE_FORMAT;
    return ok;
}

Module* load_plain_reader(Reader* reader, int max_voices, int scan_hidden) {
    Load ld(reader, scan_hidden);
    if (ld.module == nullptr) {
        err_report(ERR_NO_MEMORY);
        return nullptr;
    }
    return load_sequence(ld, max_voices);
}

// Loads wrapped bytes: unwraps them (taking `member` of an archive) and
// loads the module inside from memory.
Module* load_unwrapped(const u8* data, std::size_t size, const char* member, int max_voices, int scan_hidden) {
    vars().lib_error = ERR_NONE;
    Unwrapped inner;
    if (!unwrap(data, size, member, inner)) {
        err_call_handler();
        return nullptr;
    }
    Reader* reader = rd_new_memory_reader(inner.bytes.data(), inner.bytes.size());
    if (reader == nullptr) return nullptr;
    Module* module = load_plain_reader(reader, max_voices, scan_hidden);
    rd_free_reader(reader);
    return module;
}

}  // namespace

Module* ldr_load_reader(Reader* reader, int max_voices, int scan_hidden) {
    if (reader == nullptr) {
        err_report(ERR_MODULE_FORMAT);
        return nullptr;
    }
    if (peek_wrapper(reader) != Wrapper::none) {
        std::vector<u8> bytes;
        if (!read_wrapped(reader, bytes)) {
            err_call_handler();
            return nullptr;
        }
        return load_unwrapped(bytes.data(), bytes.size(), nullptr, max_voices, scan_hidden);
    }
    Load ld(reader, scan_hidden);
    if (ld.module == nullptr) {
        err_report(ERR_NO_MEMORY);
        return nullptr;
    }
    return load_sequence(ld, max_voices);
}

Module* ldr_load_memory(const void* data, std::size_t size, int max_voices, int scan_hidden) {
    Reader* reader = rd_new_memory_reader(data, size);
    if (reader == nullptr) return nullptr;
    Module* module = ldr_load_reader(reader, max_voices, scan_hidden);
    rd_free_reader(reader);
    return module;
}

// ---------------------------------------------------------------- titles

char* ldr_title_file(const char* path) {
    std::FILE* file = rd_open_file(path, "rb");
    if (file == nullptr) return nullptr;
    char* title = ldr_title_stream(file);
    rd_close_file(file);
    return title;
}

namespace {

// A probe only: the current reader and the base are as they were, and no
// loader's test writes the module.
Loader* probe_reader(Reader* reader) {
    Module scratch{};
    Load ld(scratch, reader, 0);
    Reader* current = vars().ldr_reader;
    vars().ldr_reader = reader;
    rd_set_base(reader);
    Loader* loader = probe(ld);
    rd_restore_base();
    vars().ldr_reader = current;
    return loader;
}

Loader* probe_bytes(const u8* data, std::size_t size) {
    Reader* reader = rd_new_memory_reader(data, size);
    if (reader == nullptr) return nullptr;
    Loader* loader = probe_reader(reader);
    rd_free_reader(reader);
    return loader;
}

bool read_file(const char* path, std::vector<u8>& bytes) {
    std::FILE* file = rd_open_file(path, "rb");
    if (file == nullptr) return false;
    Reader* reader = rd_new_file_reader(file);
    bool ok = false;
    if (reader != nullptr) {
        ok = read_wrapped(reader, bytes);
        rd_free_reader(reader);
    }
    rd_close_file(file);
    return ok;
}

char* join_lines(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += '\n';
        text += name;
    }
    return mem_copy_text(text.data(), text.size());
}

}  // namespace

bool holds_plain_module(const u8* data, std::size_t size) { return probe_bytes(data, size) != nullptr; }

Loader* ldr_probe_file(const char* path) { return ldr_probe_member_file(path, nullptr, nullptr); }

Loader* ldr_probe_member_file(const char* path, const char* member, ProbeReport* report) {
    if (report != nullptr) *report = ProbeReport{nullptr, "", {}};
    if (member == nullptr || member[0] == '\0') {
        // A plain module is probed where it lies, whatever its size.
        std::FILE* file = rd_open_file(path, "rb");
        if (file == nullptr) return nullptr;
        Reader* reader = rd_new_file_reader(file);
        Loader* plain = nullptr;
        bool wrapped = false;
        if (reader != nullptr) {
            wrapped = peek_wrapper(reader) != Wrapper::none;
            if (!wrapped) plain = probe_reader(reader);
            rd_free_reader(reader);
        }
        rd_close_file(file);
        if (!wrapped) {
            if (report != nullptr) report->loader = plain;
            return plain;
        }
    }
    std::vector<u8> bytes;
    if (!read_file(path, bytes)) return nullptr;
    Unwrapped inner;
    if (!unwrap(bytes.data(), bytes.size(), member, inner)) return nullptr;
    Loader* loader = probe_bytes(inner.bytes.data(), inner.bytes.size());
    if (report != nullptr) {
        report->loader = loader;
        report->container = wrapper_name(inner.outer);
        std::snprintf(report->member, sizeof report->member, "%s", inner.member.c_str());
    }
    return loader;
}

int ldr_archives_available() { return KESTAL_HAVE_ARCHIVES; }

const char* ldr_container_list_text() {
    constexpr bool archives = KESTAL_HAVE_ARCHIVES != 0;
    constexpr bool zlib = KESTAL_HAVE_ZLIB != 0;
    if constexpr (archives && zlib) {
        return "ZIP (.zip, zipped modules .mdz .s3z .xmz .itz), LHA/LZH, gzip, bzip2, xz; "
               "containers UMX (game music packages), J2B (zlib-compressed game music)";
    } else if constexpr (archives) {
        return "ZIP (.zip, zipped modules .mdz .s3z .xmz .itz), LHA/LZH, gzip, bzip2, xz; "
               "containers UMX (game music packages)";
    } else if constexpr (zlib) {
        return "containers UMX (game music packages), J2B (zlib-compressed game music)";
    } else {
        return "containers UMX (game music packages)";
    }
}

char* ldr_members_memory(const void* data, std::size_t size) {
    vars().lib_error = ERR_NONE;
    std::vector<std::string> names;
    if (data == nullptr || !archive_module_members(static_cast<const u8*>(data), size, names)) {
        if (vars().lib_error == ERR_NONE) vars().lib_error = ERR_MODULE_FORMAT;
        return nullptr;
    }
    return join_lines(names);
}

char* ldr_members_file(const char* path) {
    std::vector<u8> bytes;
    if (!read_file(path, bytes)) return nullptr;
    return ldr_members_memory(bytes.data(), bytes.size());
}

Module* ldr_load_member_file(const char* path, const char* member, int max_voices, int scan_hidden) {
    if (member == nullptr || member[0] == '\0') return ldr_load_file(path, max_voices, scan_hidden);
    std::vector<u8> bytes;
    if (!read_file(path, bytes)) {
        err_call_handler();
        return nullptr;
    }
    return load_unwrapped(bytes.data(), bytes.size(), member, max_voices, scan_hidden);
}

Module* ldr_load_member_memory(const void* data, std::size_t size, const char* member, int max_voices,
                               int scan_hidden) {
    if (member == nullptr || member[0] == '\0') return ldr_load_memory(data, size, max_voices, scan_hidden);
    if (data == nullptr) {
        err_report(ERR_MODULE_FORMAT);
        return nullptr;
    }
    return load_unwrapped(static_cast<const u8*>(data), size, member, max_voices, scan_hidden);
}

char* ldr_title_stream(std::FILE* file) {
    Reader* reader = rd_new_file_reader(file);
    if (reader == nullptr) return nullptr;
    char* title = ldr_title_reader(reader);
    rd_free_reader(reader);
    return title;
}

char* ldr_title_reader(Reader* reader) {
    if (reader == nullptr) {
        err_report(ERR_MODULE_FORMAT);
        return nullptr;
    }
    if (peek_wrapper(reader) != Wrapper::none) {
        std::vector<u8> bytes;
        Unwrapped inner;
        if (!read_wrapped(reader, bytes) || !unwrap(bytes.data(), bytes.size(), nullptr, inner)) {
            err_call_handler();
            return nullptr;
        }
        Reader* plain = rd_new_memory_reader(inner.bytes.data(), inner.bytes.size());
        if (plain == nullptr) return nullptr;
        Module scratch{};
        Load ld(scratch, plain, 0);
        char* title = title_sequence(ld);
        rd_free_reader(plain);
        return title;
    }
    Module scratch{};
    Load ld(scratch, reader, 0);
    return title_sequence(ld);
}

char* ldr_title_memory(const void* data, std::size_t size) {
    Reader* reader = rd_new_memory_reader(data, size);
    if (reader == nullptr) return nullptr;
    char* title = ldr_title_reader(reader);
    rd_free_reader(reader);
    return title;
}

// ---------------------------------------------------------------- helpers

namespace {

// Runs a step on the load in progress, or outside a load on ldr_module and
// ldr_reader.
template <typename Step>
auto on_load(Step step) {
    if (Load* current = ldr_current_load()) return step(*current);
    Load outside(ldr_module, vars().ldr_reader, 0);
    return step(outside);
}

}  // namespace

int ldr_alloc_positions(u16 count) {
    return on_load([&](Load& ld) { return ld.alloc_positions(count); }) ? 1 : 0;
}
int ldr_alloc_patterns() {
    return on_load([](Load& ld) { return ld.alloc_patterns(); }) ? 1 : 0;
}
int ldr_alloc_tracks() {
    return on_load([](Load& ld) { return ld.alloc_tracks(); }) ? 1 : 0;
}
int ldr_alloc_instruments() {
    return on_load([](Load& ld) { return ld.alloc_instruments(); }) ? 1 : 0;
}
int ldr_alloc_samples() {
    return on_load([](Load& ld) { return ld.alloc_samples(); }) ? 1 : 0;
}

char* ldr_dup_string(const u8* bytes, u32 length, int stop_at_zero) {
    if (bytes == nullptr) length = 0;
    // The raw text for UTF-8 decoding keeps bytes from 0x80 up, trailing ones
    // too; only trailing spaces and control bytes go.
    u32 raw_length = length;
    while (raw_length > 0 && bytes[raw_length - 1] <= 32) --raw_length;
    // Trailing spaces, control bytes and bytes from 0x80 up are dropped.
    while (length > 0 && static_cast<s8>(bytes[length - 1]) <= 32) --length;
    if (stop_at_zero != 0) {
        const void* zero = length > 0 ? std::memchr(bytes, 0, length) : nullptr;
        if (zero != nullptr) length = static_cast<u32>(static_cast<const u8*>(zero) - bytes);
        const void* raw_zero = raw_length > 0 ? std::memchr(bytes, 0, raw_length) : nullptr;
        if (raw_zero != nullptr) raw_length = static_cast<u32>(static_cast<const u8*>(raw_zero) - bytes);
    }
    char* text = static_cast<char*>(mem_zalloc(static_cast<std::size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    for (u32 i = 0; i < length; ++i) {
        const u8 b = bytes[i];
        text[i] = static_cast<s8>(b) < 32 ? '.' : static_cast<char>(b);
    }
    text[length] = '\0';
    Load* current = ldr_current_load();
    if (current != nullptr && raw_length > 0) {
        const char* raw = reinterpret_cast<const char*>(bytes);
        const bool high = std::any_of(raw, raw + raw_length, [](char c) { return static_cast<u8>(c) >= 0x80; });
        if (high) current->text.keep(text, std::string_view(raw, raw_length));
    }
    return text;
}

int ldr_read_comment(u32 length) {
    return on_load([&](Load& ld) { return ld.reader != nullptr && ld.read_comment(length); }) ? 1 : 0;
}

int ldr_read_lined_comment(u32 length, u32 line_width) {
    return on_load([&](Load& ld) {
               return ld.reader != nullptr && ld.read_lined_comment(length, line_width);
           })
               ? 1
               : 0;
}

char* ldr_read_text_at(u64 offset, u32 length, int stop_at_zero) {
    return on_load([&](Load& ld) { return ld.read_text_at(offset, length, stop_at_zero); });
}

int ldr_fail(int code) {
    vars().lib_error = code;
    return 0;
}

bool ldr_at_end() {
    return on_load([](Load& ld) { return ld.at_end(); });
}

u8 ldr_read_u8() {
    return on_load([](Load& ld) { return ld.read_u8(); });
}

s64 ldr_data_size() {
    return on_load([](Load& ld) { return ld.data_size(); });
}

bool ldr_seek(u64 offset) {
    return on_load([&](Load& ld) { return ld.seek(offset); });
}

}  // namespace kestal

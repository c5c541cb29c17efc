// The load record: one load call's state (the module under construction,
// the reader it reads, chunks of that reader) and the steps every format
// loader repeats, with the built-in loaders' interface that receives it.
//
// Internal header. Hosts write loaders against kestal/loader.h.
#pragma once

#include <memory>
#include <vector>

#include "io/chunk_reader.h"
#include "kestal/io.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/types.h"
#include "module/text.h"

namespace kestal {

class Load {
    // The module under construction of a load on a context other than the
    // default one; declared first, since `module` is set from it.
    std::unique_ptr<Module> own_module_;

public:
    // A load of `reader` on the calling thread's context. Its module under
    // construction is ldr_module on the default context (so a host's loader
    // filling ldr_module fills this load's module) and a record of the
    // load's own on any other context.
    Load(Reader* reader, int scan_hidden);
    // A load filling `module` from `reader`.
    Load(Module& module, Reader* reader, int scan_hidden);
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    ~Load();

    Module* const module;
    // The raw text kept while the module is filled (see module/text.h); the
    // load sequence hands it to the loaded module.
    ModuleText text;
    // Where the loader reads: the reader the load was given, or the bounded
    // reader of the chunk open (Chunk below).
    Reader* reader;
    const int scan_hidden;

    // --- reading, through `reader`
    u8 read_u8() { return static_cast<u8>(reader->read_byte(reader)); }
    // True once a read has gone past the end of the data.
    bool at_end() { return reader->at_end(reader) != 0; }
    bool read_bytes(void* dest, u32 count) {
        return count <= 0x7FFFFFFFu && reader->read_block(reader, dest, static_cast<s32>(count)) != 0;
    }
    // Reads a header record of fixed size in one block (see io/bytes.h);
    // false when the data ended inside it.
    template <typename Record>
    bool read_record(Record& record) {
        return read_bytes(&record, sizeof record);
    }
    s32 position() { return reader->position(reader); }
    // Seeks to an offset from the module's start; false when the offset
    // cannot be a stream position or the seek fails.
    bool seek(u64 offset);
    // Bytes from offset 0 to the end of the data (of the chunk, while one is
    // open), or -1 when that cannot be found out; the position stays.
    s64 data_size() { return rd_data_size(reader); }
    // Stores `code` in lib_error and answers false: a load step's failure.
    bool fail(int code);

    // --- filling the module (behind the public ldr_alloc_* and text helpers)
    bool alloc_positions(u16 count);
    bool alloc_patterns();
    bool alloc_tracks();
    bool alloc_instruments();
    bool alloc_samples();
    bool read_comment(u32 length);
    bool read_lined_comment(u32 length, u32 line_width);
    // The text of `length` bytes (at most 64) at a module offset, as
    // ldr_dup_string makes it; empty when they are not in the data.
    char* read_text_at(u64 offset, u32 length, int stop_at_zero);
    // For samples whose data follows at the reader's position, back to back
    // in sample order: cuts each to the data the file still holds (none for
    // those wholly past the end), so no sample is sized or read beyond the
    // file. Compressed data counts at most eight frames a byte; table-coded
    // data its table and two frames a byte. A sample with a data offset of
    // its own starts there, and the next one after it.
    void limit_samples_to_data();

    // --- sample data a loader decoded itself
    // Stored formats the sample pipeline cannot read (a format's own packing)
    // are decoded by the loader into bytes of a stored format the pipeline
    // reads (the sample's flags say which); the load keeps them until the
    // samples are loaded and reads them in place of the file. Replaces any
    // bytes kept for the same sample; the sample reads from their start.
    void keep_unpacked(u32 sample, std::vector<u8> bytes);
    // The bytes kept for a sample, or empty.
    const std::vector<u8>* unpacked(u32 sample) const;
    // A reader over a sample's kept bytes, owned by the load (empty when none
    // are kept or no reader can be had).
    Reader* unpacked_reader(u32 sample);

private:
    struct Unpacked {
        u32 sample;
        std::vector<u8> bytes;
        Reader* reader = nullptr;
    };
    std::vector<Unpacked> unpacked_;
};

// a + b, stopping at the largest u32 instead of wrapping round: a damaged
// length then places the data behind it beyond the end of the file, where
// nothing is read, rather than back inside it.
constexpr u32 ldr_add_capped(u32 a, u32 b) { return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; }

// Reads one chunk of a load's data: while it is alive the load's reader is
// a reader bounded to the `length` bytes at `offset` (offsets stay those of
// the module), so nothing read for the chunk can come from beyond it. A
// chunk that does not lie wholly inside the data the load reads (inside the
// enclosing chunk, when chunks nest) is refused: ok() is false and the
// load's reader is left as it was.
class Chunk {
public:
    Chunk(Load& load, u64 offset, u64 length);
    ~Chunk();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    bool ok() const { return open_; }
    // Where the chunk ends, as a module offset.
    s64 end() const { return reader_.end; }

private:
    Load& load_;
    Reader* outer_;
    ChunkReader reader_;
    bool open_ = false;
};


// The load running on the calling thread's context, or empty.
Load* ldr_current_load();

// Makes a load the context's current one (the one the public ldr_*
// helpers and the track writer's module checks act on) for the scope.
class CurrentLoad {
public:
    explicit CurrentLoad(Load& load);
    ~CurrentLoad();
    CurrentLoad(const CurrentLoad&) = delete;
    CurrentLoad& operator=(const CurrentLoad&) = delete;

private:
    Load* previous_;
};

// Releases everything a module record owns and clears it, but not the
// record itself (a load's module under construction).
void mod_free_contents(Module& module);

// The module the public ldr_* helpers fill: the current load's, or
// ldr_module outside a load.
Module& ldr_target_module();

// The context-less slots of a built-in loader, for a caller that drives a
// Loader record by hand: they run its ops over ldr_module and ldr_reader.
int ldr_classic_test(const LoaderOps& ops);
int ldr_classic_load(const LoaderOps& ops, int scan_hidden);
char* ldr_classic_title(const LoaderOps& ops);

template <auto Test, auto LoadFn, auto Title>
int classic_test() {
    return ldr_classic_test(LoaderOps{Test, LoadFn, Title});
}
template <auto Test, auto LoadFn, auto Title>
int classic_load(int scan_hidden) {
    return ldr_classic_load(LoaderOps{Test, LoadFn, Title}, scan_hidden);
}
template <auto Test, auto LoadFn, auto Title>
char* classic_title() {
    return ldr_classic_title(LoaderOps{Test, LoadFn, Title});
}

// The record of a built-in loader: its slots that receive the load record
// (test, load, title), and the context-less slots over them (no init or
// cleanup: nothing outlives a load). The record holds the slots itself, so
// no table of them is kept beside it.
template <bool (*Test)(Load&), bool (*LoadFn)(Load&), char* (*Title)(Load&)>
constexpr Loader builtin_loader(const char* type, const char* description) {
    return Loader{nullptr,
                  type,
                  description,
                  nullptr,
                  classic_test<Test, LoadFn, Title>,
                  classic_load<Test, LoadFn, Title>,
                  nullptr,
                  classic_title<Test, LoadFn, Title>,
                  LoaderOps{Test, LoadFn, Title}};
}

}  // namespace kestal

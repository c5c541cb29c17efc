/*
 * Drives a single loader over an in-memory stream and exposes what it left in the process-wide
 * module. A run opens its own copy of the bytes, publishes the reader through ldr_reader, probes,
 * then performs init, load and cleanup inside the constructor, so a test only reads results
 * afterwards. Ownership of ldr_module passes from run to run through owner_, and the destructor
 * releases it only if no later run has taken it.
 */
#include "support/loader_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kestal/error.h"
#include "kestal/io.h"
#include "kestal/module.h"
#include "kestal/track.h"

using namespace kestal;

namespace kestal_test {

std::FILE* open_bytes(std::vector<u8>& bytes) {
    // fmemopen may reject a zero size, so an empty file is a fresh temporary one. Otherwise the
    // stream reads the vector's own storage, which must stay alive and unresized until the stream
    // is closed.
    if (bytes.empty()) return std::tmpfile();
    return fmemopen(bytes.data(), bytes.size(), "rb");
}

void expect_refused(Loader& loader, const std::vector<RefusedFile>& files) {
    for (const RefusedFile& f : files) {
        LoaderRun run(loader, f.bytes);
        EXPECT_TRUE(run.recognised()) << f.what;
        EXPECT_FALSE(run.loaded()) << f.what;
        EXPECT_EQ(run.error(), f.error) << f.what;
    }
}


LoaderRun::LoaderRun(Loader& loader, const std::vector<u8>& bytes, int scan_hidden, bool force) : bytes_(bytes) {
    file_ = open_bytes(bytes_);
    reader_ = file_ != nullptr ? rd_new_file_reader(file_) : nullptr;
    if (reader_ == nullptr) return;
    ldr_reader = reader_;
    lib_error = ERR_NONE;
    rd_set_base(reader_);
    reader_->seek_to(reader_, 0, SEEK_SET);
    recognised_ = loader.test() != 0;
    // Returning here leaves error_ at 0 and ownership untouched, so ldr_module still holds the
    // module of any earlier live run.
    if (!recognised_ && !force) return;
    if (!trk_init()) return;
    // The module under construction is process-wide: a run that is still
    // alive loses its module to this one (it is released here, not leaked).
    // Anything else in the record belongs to someone else (a completed load
    // leaves copies of the pointers it handed out) and is only cleared.
    if (owner_ != nullptr) {
        mod_free(&ldr_module);
        owner_ = nullptr;
    }
    std::memset(&ldr_module, 0, sizeof ldr_module);
    owner_ = this;
    ldr_module.tempo_threshold = 33;
    ldr_module.initial_volume = 128;
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        ldr_module.channel_volume[c] = 64;
        // Channels 0 to 3 get 0, 255, 255, 0, and the pattern repeats every four.
        ldr_module.panning[c] = ((c + 1) & 2) != 0 ? 255 : 0;
    }
    int ok = 1;
    if (loader.init != nullptr) ok = loader.init();
    if (ok) {
        reader_->seek_to(reader_, 0, SEEK_SET);
        ok = loader.load(scan_hidden);
    }
    // Cleanup also runs after a failed init or load, and the error is read only after it.
    if (loader.cleanup != nullptr) loader.cleanup();
    trk_cleanup();
    loaded_ = ok != 0;
    error_ = lib_error;
}

LoaderRun* LoaderRun::owner_ = nullptr;

std::string load_title(Loader& loader, std::vector<u8> bytes) {
    std::FILE* file = open_bytes(bytes);
    Reader* reader = file != nullptr ? rd_new_file_reader(file) : nullptr;
    std::string result = "(no reader)";
    if (reader != nullptr) {
        ldr_reader = reader;
        rd_set_base(reader);
        char* title = loader.load_title();
        result = title != nullptr ? title : "(none)";
        std::free(title);
        rd_restore_base();
        rd_free_reader(reader);
        ldr_reader = nullptr;
    }
    if (file != nullptr) std::fclose(file);
    return result;
}

LoaderRun::~LoaderRun() {
    if (owner_ == this) {
        mod_free(&ldr_module);
        owner_ = nullptr;
    }
    if (reader_ != nullptr) {
        rd_restore_base();
        rd_free_reader(reader_);
    }
    if (file_ != nullptr) std::fclose(file_);
    ldr_reader = nullptr;
}

std::vector<u8> LoaderRun::row(u16 pattern, u8 channel, u16 row_number) const {
    std::vector<u8> out;
    const Module& m = ldr_module;
    // An empty result can mean missing tables, a channel or track out of range, or no entry for
    // the row. The pattern number is not checked, so it must exist in the module.
    if (m.pattern_tracks == nullptr || m.tracks == nullptr || channel >= m.num_channels) return out;
    const u16 track = m.pattern_tracks[static_cast<u32>(pattern) * m.num_channels + channel];
    if (track >= m.num_tracks) return out;
    u8* entry = trk_find_row(m.tracks[track], row_number);
    if (entry == nullptr) return out;
    // The low five bits of the first byte count the entry including that byte, so a length of 3
    // yields two bytes.
    const u8 length = entry[0] & 0x1F;
    for (u8 i = 1; i < length; ++i) out.push_back(entry[i]);
    return out;
}

}  // namespace kestal_test

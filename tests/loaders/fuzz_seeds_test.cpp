// The fuzz target's seeds of the formats the real-module corpus has no file
// of (DSIK DSM, and the library's own UNI and APUN files) are made here by
// the file builders: each must load, and the committed seed must be what the
// builder makes today. KESTAL_WRITE_FUZZ_SEEDS=1 writes them into
// fuzz/seeds instead of comparing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/track.h"
#include "support/dsm_file_builder.h"
#include "support/loader_harness.h"
#include "support/module_builder.h"
#include "support/uni_file_builder.h"

using namespace kestal;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

// Builds small modules in memory, loads each with its own loader, then writes or checks its copy
// on disk. dsm_seed and uni_seeds return finished file bytes, and a Seed joins them to a file name
// and the loader that must accept them. The comparison is exact, so the builders have to give the
// same bytes on every run: samples come from wave and notes from arithmetic on row numbers.
struct Seed {
    const char* name;
    Loader* loader;
    Bytes bytes;
};

// A square wave: with period 32, bytes 0 to 15 are 0x30 and 16 to 31 are 0xD0, which are 48 and
// -48 as signed bytes. period must not be zero, since the index is divided by it.
Bytes wave(std::size_t n, int period) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<u8>((i % period) < static_cast<std::size_t>(period / 2) ? 0x30 : 0xD0);
    return b;
}

// Two patterns of notes, instruments, volumes and effects over two
// samples, one of them looped.
Bytes dsm_seed() {
    kestal_test::DsmFile f;
    f.title = "dsm seed";
    f.speed = 4;
    f.tempo = 140;
    for (int c = 0; c < 4; ++c) f.pan_positions[c] = static_cast<u8>(c % 2 ? 0x70 : 0x10);
    f.orders = {0, 1, 0};
    kestal_test::DsmSample looped{"loop", 0x01, 50, 64, 512, 8363, wave(512, 32)};
    kestal_test::DsmSample plain{"plain", 0x02, 64, 0, 0, 16000, wave(700, 20)};
    f.samples = {looped, plain};
    f.patterns.assign(2, {});
    // Rows 0, 4 and so on up to 60 get an event. In pattern 1, row 8 falls on channel (8 / 4) % 4
    // = 2 with note 60 - 8 % 7 = 59.
    for (int row = 0; row < 64; row += 4) {
        f.patterns[0].push_back({row, row % 4, 48 + row % 12, 1 + (row / 4) % 2, 40, 0x0A, 0x02});
        f.patterns[1].push_back({row, (row / 4) % 4, 60 - row % 7, 2, -1, row % 8 == 0 ? 0x04 : 0x01, 0x23});
    }
    f.patterns[1].push_back({63, 0, -1, -1, -1, 0x0D, 0x00});
    return f.build();
}

// An instrument module written in the newest UNI layout, in UN06 and in
// the first APUN layout.
std::vector<Seed> uni_seeds() {
    kt::ModuleBuilder b(4);
    b.flags(MOD_FT_PERIODS | MOD_LINEAR_FREQ | MOD_INSTRUMENTS | MOD_NEW_NOTE_ACTIONS);
    b.speed(5).tempo(130).song_volume(110);
    b.order({0, 1, 0});
    const int p0 = b.pattern(32);
    const int p1 = b.pattern(16);
    const int s0 = b.sample(256, 8363, 60);
    const int s1 = b.sample(400, 22050, 48);
    b.sample_at(s0).flags = SMP_SIGNED | SMP_LOOP;
    b.sample_at(s0).loop_start = 0;
    b.sample_at(s0).loop_end = 256;
    b.sample_at(s1).flags = SMP_SIGNED;
    b.add_instrument();
    Instrument& i0 = b.instrument_at(0);
    i0.vol_env.flags = ENV_ON | ENV_SUSTAIN;
    i0.vol_env.num_points = 3;
    i0.vol_env.points[0] = {0, 64};
    i0.vol_env.points[1] = {8, 40};
    i0.vol_env.points[2] = {40, 0};
    i0.fadeout = 512;
    // The notes written below run from 36 to 66 and reach 60 on row 24, so both halves of this map
    // are used.
    for (int n = 0; n < NUM_NOTES; ++n) i0.sample_number[n] = static_cast<u16>(n < 60 ? s0 : s1);
    for (int row = 0; row < 32; row += 2) {
        b.note(p0, row, row % 4, static_cast<u8>(36 + row)).instrument(p0, row, row % 4, 1);
        // row is even here, so notes fall on channels 0 and 2 and effects on 1 and 3; no cell gets
        // both.
        b.effect(p0, row, (row + 1) % 4, OP_S3M_D, 0x0F);
    }
    b.note(p1, 0, 0, 50).instrument(p1, 0, 0, 1).effect(p1, 4, 0, OP_KEYOFF);
    b.effect(p1, 8, 1, OP_IT_S0, 0x91).effect(p1, 15, 2, OP_PT_E, 0x62);
    Module* m = b.compose();
    std::vector<Seed> out;
    if (m == nullptr) return out;
    const std::pair<const char*, int> formats[] = {
        {"uni_newest.uni", kestal_test::UNI_NEWEST},
        {"uni_un06.uni", kestal_test::UNI_UN06},
        {"uni_apun1.uni", kestal_test::UNI_APUN1},
    };
    for (const auto& [name, format] : formats) {
        kestal_test::UniWriter w;
        w.format = format;
        w.source_name = "seed";
        w.sample_data = {wave(256, 16), wave(800, 40)};
        out.push_back({name, &loader_uni, w.write(*m)});
    }
    // Freed only after the last write has used it. The seeds hold finished bytes and do not refer
    // to the module.
    kt::free_module(m);
    return out;
}

// A file that cannot be opened gives an empty result. That cannot equal a seed, because the test
// refuses empty seeds before it compares.
Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FuzzSeeds, GeneratedSeedsLoadAndAreCommitted) {
    std::vector<Seed> seeds = uni_seeds();
    seeds.push_back({"dsm_two_patterns.dsm", &loader_dsm, dsm_seed()});
    const fs::path folder = fs::path(KESTAL_SOURCE_DIR) / "fuzz" / "seeds";
    // The variable only has to exist: any value, even 0, selects writing.
    const bool write = std::getenv("KESTAL_WRITE_FUZZ_SEEDS") != nullptr;
    for (const Seed& s : seeds) {
        SCOPED_TRACE(s.name);
        ASSERT_FALSE(s.bytes.empty());
        kestal_test::LoaderRun run(*s.loader, s.bytes);
        // A fatal check ahead of the write, so bytes that do not load are not put in the folder.
        ASSERT_TRUE(run.loaded()) << "error " << run.error();
        EXPECT_GT(run.module().num_positions, 1);
        const fs::path path = folder / s.name;
        if (write) {
            // The temporary stream is closed at the end of the statement. It replaces an existing
            // file but does not create the folder.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.bytes.data()),
                                                         static_cast<std::streamsize>(s.bytes.size()));
        } else {
            EXPECT_TRUE(file_bytes(path) == s.bytes)
                << path << " is not what the builder makes: run this test with KESTAL_WRITE_FUZZ_SEEDS=1";
        }
    }
}

}  // namespace

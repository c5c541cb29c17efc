// libFuzzer entry point: every input runs the library through one whole life
// cycle. The bytes at the end of the input choose the output (driver, engine,
// rate, channels, sample width, interpolation, reverb, surround, reversal
// and pan separation) and a short script of control calls; the whole input,
// those bytes included, is then loaded through the loader framework (every
// registered loader gets to probe it), so seeds and corpus files, whose
// headers stand at offset 0, load as they are. What loads is played for a
// bounded number of updates with the script's calls between them (jumps,
// skips, mutes, pause, stop and restart, tempo and volume changes, sound
// effects, voice set-up and re-initialisation, with arguments over their
// whole range), its song length is measured, then it is freed, and the
// library is shut down before the next input.
//
// The plan byte also chooses how the input is read: through a file stream,
// from memory, or from memory behind a few bytes of something else (the
// module's offset 0 is then not the data's); every input also goes through
// the title-only load and the WAV sample reader.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kestal/context.h"
#include "kestal/core.h"
#include "kestal/loader.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/samples.h"

using namespace kestal;

namespace {

// The last four bytes of the input are the settings, the one before them
// the plan (script length, final updates, backward jumps), and up to
// kScriptSteps script bytes stand before that.
constexpr int kScriptSteps = 8;
// Updates played after the script; each script step plays one as well.
constexpr int kMaxFinalUpdates = 4;

constexpr std::uint16_t kRates[8] = {4000, 8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr const char* kDrivers[4] = {"nosound", "wav", "stdout", "nosound"};

// The bytes at the end of the input, read from the last one backwards;
// missing bytes read as zero.
class Trailer {
public:
    Trailer(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    std::uint8_t next() {
        if (left_ == 0) return 0;
        return data_[--left_];
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

// Every input starts from the settings a program starts with: those of a
// context just made, given to the default context the named variables reach.
void start_from_fresh_settings() {
    Context* fresh = ctx_create();
    if (fresh == nullptr) return;
    *ctx_vars(ctx_default()) = *ctx_vars(fresh);
    ctx_destroy(fresh);
}

void choose_settings(Trailer& t) {
    const std::uint8_t mode = t.next();
    const std::uint8_t output = t.next();
    const std::uint8_t effects = t.next();
    const std::uint8_t volumes = t.next();
    start_from_fresh_settings();
    std::uint16_t m = MODE_SOFT_SFX | MODE_SOFT_MUSIC;
    if (mode & 0x01) m |= MODE_HQ_MIXER;
    if (mode & 0x02) m |= MODE_STEREO;
    if (mode & 0x04) m |= MODE_16BIT;
    if (mode & 0x08) m |= MODE_INTERPOLATE;
    if (mode & 0x10) m |= MODE_SURROUND;
    if (mode & 0x20) m |= MODE_REVERSE;
    out_mode = m;
    out_frequency = kRates[output & 7];
    out_device = static_cast<std::uint16_t>(drv_find_by_alias(kDrivers[(output >> 3) & 3]));
    // Reverb (by far the costliest stage) in a quarter of the runs, up to 30:
    // above the engines' 15.
    out_reverb = static_cast<std::uint8_t>((effects & 0x30) == 0x30 ? (effects & 0x0F) * 2 : 0);
    out_pan_separation = static_cast<std::uint8_t>((effects >> 5) * 20);  // 0 to 140, held to 128
    out_volume = static_cast<std::uint8_t>((volumes & 0x0F) * 16);
    out_music_volume = static_cast<std::uint8_t>((volumes >> 4) * 16);
}

// One control call chosen by a script byte: the high nibble names the call,
// the low one is its argument.
void run_step(Module* module, std::uint8_t step, std::uint8_t wide) {
    const int arg = step & 0x0F;
    // A whole-range value from the next script byte, for the calls that take
    // more than a nibble.
    const auto full16 = static_cast<std::uint16_t>((wide << 8) | wide);
    switch (step >> 4) {
        case 0: play_skip_forward(); break;
        case 1: play_skip_back(); break;
        case 2: play_jump_to(arg & 8 ? full16 : static_cast<std::uint16_t>(arg * 3)); break;
        case 3: play_channels_mute(arg & 8 ? static_cast<int>(wide) * 257 - 32768 : arg); break;
        case 4: play_channels_unmute(arg); break;
        case 5: play_channels_toggle(arg); break;
        case 6: play_channels_mute(arg & 8 ? CHAN_RANGE_OUTSIDE : CHAN_RANGE_INSIDE, arg & 7, arg * 4); break;
        case 7: play_pause_toggle(); break;
        case 8: play_stop(); break;
        case 9: play_start(module); break;
        case 10:
            // A re-initialisation, possibly into the other engine.
            if (arg & 1) out_mode ^= MODE_HQ_MIXER;
            lib_reset(nullptr);
            break;
        case 11: play_set_ticks_per_row(arg & 8 ? full16 : static_cast<std::uint16_t>(arg * 2)); break;
        case 12: play_set_bpm(arg & 8 ? full16 : static_cast<std::uint16_t>(arg * 20)); break;
        case 13:
            play_set_song_volume(arg & 8 ? static_cast<std::int16_t>(full16)
                                         : static_cast<std::int16_t>(arg * 12 - 24));
            break;
        case 14: lib_set_num_voices(arg & 8 ? -1 : arg + 1, arg & 3); break;
        default:
            if (module->num_samples > 0) {
                lib_sfx_play(&module->samples[static_cast<std::uint32_t>(arg) % module->num_samples],
                             static_cast<std::uint32_t>(arg) * 64, static_cast<std::uint8_t>(arg & 1));
            }
            break;
    }
}

void play_with_script(Module* module, Trailer& t) {
    const std::uint8_t plan = t.next();
    const int steps = plan % (kScriptSteps + 1);
    const int final_updates = 1 + (plan >> 4) % kMaxFinalUpdates;
    module->loop_allowed = static_cast<std::uint8_t>((plan >> 3) & 1);
    play_start(module);
    for (int s = 0; s < steps; ++s) {
        const std::uint8_t step = t.next();
        run_step(module, step, t.next());
        lib_update();
    }
    for (int i = 0; i < final_updates && play_active() != 0; ++i) lib_update();
    play_stop();
    // The song-length walk from where playback stopped, bounded in time.
    play_song_length(module, 30.0);
}

// The module read from the input as the plan byte asks: through a file
// stream, from memory, or from memory behind (plan & 0x07) + 1 bytes of
// something else.
Module* load(const std::uint8_t* data, std::size_t size, std::uint8_t plan) {
    switch ((plan >> 6) & 3) {
        case 0: {
            // fmemopen wants a writable buffer even for reading.
            std::vector<std::uint8_t> copy(data, data + size);
            std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
            if (file == nullptr) return nullptr;
            Module* module = ldr_load_stream(file, 64, 0);
            std::fclose(file);
            return module;
        }
        case 1: {
            const std::size_t skip = (plan & 0x07) + 1u;
            std::vector<std::uint8_t> behind(skip, 0xA5);
            behind.insert(behind.end(), data, data + size);
            Reader* reader = rd_new_memory_reader(behind.data(), behind.size());
            if (reader == nullptr) return nullptr;
            Module* module = nullptr;
            if (reader->seek_to(reader, static_cast<s32>(skip), SEEK_SET) == 0)
                module = ldr_load_reader(reader, 64, 0);
            rd_free_reader(reader);
            return module;
        }
        default:
            return ldr_load_memory(data, size, 64, plan & 0x01);
    }
}

// The title-only load and the WAV sample reader over the same bytes.
void read_title_and_sample(const std::uint8_t* data, std::size_t size) {
    std::free(ldr_title_memory(data, size));
    Reader* reader = rd_new_memory_reader(data, size);
    if (reader == nullptr) return;
    if (Sample* sample = smp_load_wav_reader(reader); sample != nullptr) smp_free_sfx(sample);
    rd_free_reader(reader);
}

bool registered() {
    static const bool done = [] {
        drv_register_all();
        ldr_register_all();
        // The trace lines and the raw-sample driver go nowhere.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || !registered()) return 0;

    Trailer trailer(data, size);
    choose_settings(trailer);
    // The WAV writer writes where nothing is kept; the others take no name.
    const bool wav = out_device == drv_find_by_alias("wav");
    if (lib_init(wav ? "/dev/null" : nullptr) != 0) {
        lib_exit();
        return 0;
    }

    read_title_and_sample(data, size);
    // The plan byte (read again by play_with_script) also chooses the load.
    const std::uint8_t plan = size >= 5 ? data[size - 5] : 0;
    if (Module* module = load(data, size, plan); module != nullptr) {
        play_with_script(module, trailer);
        mod_free(module);
    }
    lib_exit();
    return 0;
}

// Songs as objects (see kestal/song.hpp): a context of its own with the
// silent driver, the module loaded into it, and the mixer writing into a
// scratch buffer that is converted into the caller's format.

#include "kestal/song.hpp"


#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/context.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/archive.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/mixer.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "mixer/hq.h"
#include "mixer/std.h"
#include "module/load.h"
#include "module/text.h"
#include "player/state.h"

namespace kestal {

namespace {

// Stereo 16-bit frames the mixer writes per step.
constexpr std::size_t kScratchFrames = 2048;
constexpr int kMaxVoices = 64;
constexpr double kLengthLimitSeconds = 3600.0;
// The loaders' scan_hidden for subsongs: keep the order list behind its end
// markers, the markers as end positions (the S3M, IT and ULT loaders).
constexpr int kScanHidden = -1;

// Frames left before the mixer's next tick starts (0: the next frame starts
// one, so the player's tick runs first).
u32 frames_to_tick(const Context& c) {
    if (c.vars->out_mode & MODE_HQ_MIXER) return c.mix_hq.tick_left / MIX_HQ_OVERSAMPLE;
    return c.mix_std.tick_left;
}

// The output mode a song's settings ask for.
u16 mode_of(const SongSettings& s) {
    u16 mode = MODE_16BIT | MODE_STEREO | MODE_SOFT_MUSIC;
    if (s.high_quality) mode |= MODE_HQ_MIXER;
    if (s.interpolation || s.high_quality) mode |= MODE_INTERPOLATE;
    if (s.surround) mode |= MODE_SURROUND;
    return mode;
}

// Repeats are passes of the sequencer: each one follows the jump back (or
// the restart position) where the song would end.
void apply_repeat(Module& m, int repeat) {
    m.loop_allowed = repeat < 0 ? 1 : 0;
    m.wrap_song = repeat < 0 ? 1 : 0;
    m.loop_passes = repeat > 0 ? repeat : 0;
}


// v / 32768 exactly, without a conversion instruction: the bits of 256.0f
// with the sample offset to 0..65535 in the low mantissa bits are
// 256 + (v + 32768) / 32768, since a unit in the last place of [256, 512)
// is 2^-15 (the sum and the difference below are exact).
inline float to_float(std::int16_t v) {
    const u32 bits = 0x43800000u | static_cast<u16>(static_cast<u16>(v) ^ 0x8000u);
    float f;
    std::memcpy(&f, &bits, sizeof f);  // std::bit_cast where every library has it
    return f - 257.0f;
}

// The loader and driver tables are registry records shared by every
// context: the first song registers them, once, whichever thread makes it
// (two threads making their first songs at once would otherwise both link
// the records).
void register_tables() {
    static const bool registered = [] {
        drv_register_all();
        if (ldr_first() == nullptr) ldr_register_all();
        return true;
    }();
    static_cast<void>(registered);
}

std::vector<std::byte> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SongError(ERR_FILE_OPEN);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](char b) { return std::byte(b); });
    return out;
}

std::vector<std::byte> read_stream(std::istream& in) {
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](char b) { return std::byte(b); });
    return out;
}

// Every name of the list is a registered loader's type name.
bool formats_known(const std::vector<std::string>& formats) {
    const auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    for (const std::string& name : formats) {
        bool found = false;
        for (const Loader* l = ldr_first(); l != nullptr && !found; l = l->next)
            found = l->type != nullptr && lower(l->type) == lower(name);
        if (!found) return false;
    }
    return true;
}

bool settings_valid(const SongSettings& s) {
    return s.rate >= RATE_MIN && s.rate <= RATE_MAX && s.separation >= 0 && s.separation <= 128 &&
           s.gain >= 0 && s.gain <= 128 && s.reverb >= 0 && s.reverb <= 15 && s.repeat >= -1;
}

}  // namespace

SongError::SongError(int code) : std::runtime_error(err_text(code)), code_(code) {}

Song::Song(std::span<const std::byte> bytes, const SongSettings& settings, const LoadOptions& options)
    : file_(bytes.begin(), bytes.end()), settings_(settings), options_(options) {
    open();
}

Song::Song(const std::string& path, const SongSettings& settings, const LoadOptions& options)
    : file_(read_file(path)), settings_(settings), options_(options) {
    open();
}

Song::Song(std::istream& in, const SongSettings& settings, const LoadOptions& options)
    : file_(read_stream(in)), settings_(settings), options_(options) {
    open();
}

Song::Song(std::span<const std::byte> bytes, const std::string& member, const SongSettings& settings,
           const LoadOptions& options)
    : file_(bytes.begin(), bytes.end()), member_(member), settings_(settings), options_(options) {
    open();
}

Song::~Song() { close(); }

Song::Song(Song&& other) noexcept
    : file_(std::move(other.file_)),
      member_(std::move(other.member_)),
      settings_(other.settings_),
      options_(std::move(other.options_)),
      header_title_(std::move(other.header_title_)),
      header_type_(std::move(other.header_type_)),
      context_(std::exchange(other.context_, nullptr)),
      module_(std::exchange(other.module_, nullptr)),
      frames_done_(other.frames_done_),
      buffered_(other.buffered_),
      buffer_at_(other.buffer_at_),
      ended_(other.ended_),
      selected_(other.selected_),
      tempo_factor_(other.tempo_factor_),
      pitch_factor_(other.pitch_factor_),
      hidden_(other.hidden_),
      next_subsong_(other.next_subsong_),
      claimed_(std::move(other.claimed_)),
      subsongs_(std::move(other.subsongs_)),
      scratch_(std::move(other.scratch_)) {}

Song& Song::operator=(Song&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::move(other.file_);
        member_ = std::move(other.member_);
        settings_ = other.settings_;
        options_ = std::move(other.options_);
        header_title_ = std::move(other.header_title_);
        header_type_ = std::move(other.header_type_);
        context_ = std::exchange(other.context_, nullptr);
        module_ = std::exchange(other.module_, nullptr);
        frames_done_ = other.frames_done_;
        buffered_ = other.buffered_;
        buffer_at_ = other.buffer_at_;
        ended_ = other.ended_;
        selected_ = other.selected_;
        tempo_factor_ = other.tempo_factor_;
        pitch_factor_ = other.pitch_factor_;
        hidden_ = other.hidden_;
        next_subsong_ = other.next_subsong_;
        claimed_ = std::move(other.claimed_);
        subsongs_ = std::move(other.subsongs_);
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

void Song::open(bool scan_hidden) {
    if (!settings_valid(settings_)) throw SongError(ERR_MIXING_PARAMETERS);
    register_tables();
    if (!formats_known(options_.formats)) throw SongError(ERR_MIXING_PARAMETERS);
    if (scratch_ == nullptr && !options_.header_only)
        scratch_ = std::make_unique<std::int16_t[]>(2 * kScratchFrames);

    context_ = ctx_create();
    if (context_ == nullptr) throw SongError(ERR_NO_MEMORY);
    context_->loading.formats = options_.formats;
    if (options_.header_only) {
        // No mixer, driver or module: the header's title and format only.
        int failure = ERR_NONE;
        {
            ContextScope scope(context_);
            HeaderInfo header;
            if (ldr_read_header(file_.data(), file_.size(), header)) {
                header_title_ = std::move(header.title);
                header_type_ = header.loader_type;
            } else {
                failure = vars().lib_error != ERR_NONE ? vars().lib_error : ERR_MODULE_FORMAT;
            }
        }
        if (failure != ERR_NONE) {
            close();
            throw SongError(failure);
        }
        frames_done_ = 0;
        buffered_ = 0;
        ended_ = true;
        return;
    }
    int failure = ERR_NONE;
    {
        ContextScope scope(context_);
        ContextVars& v = *ctx_vars(context_);
        v.out_mode = mode_of(settings_);
        v.out_volume = static_cast<u8>(settings_.gain);
        v.out_pan_separation = static_cast<u8>(settings_.separation);
        v.out_reverb = static_cast<u8>(settings_.reverb);
        v.out_device = drv_find_by_alias("nosound");
        ctx_set_rate(context_, settings_.rate);
        if (lib_init(nullptr) != 0) {
            failure = v.lib_error != ERR_NONE ? v.lib_error : ERR_DEVICE_INIT;
        } else {
            const int hidden = scan_hidden || (hidden_ && selected_ != kWholeSong) ? kScanHidden : 0;
            module_ = member_.empty()
                          ? ldr_load_memory(file_.data(), file_.size(), kMaxVoices, hidden)
                          : ldr_load_member_memory(file_.data(), file_.size(), member_.c_str(), kMaxVoices, hidden);
            if (module_ == nullptr) {
                failure = v.lib_error != ERR_NONE ? v.lib_error : ERR_MODULE_FORMAT;
            } else {
                apply_repeat(*module_, settings_.repeat);
                play_start(module_);
            }
        }
    }
    if (failure != ERR_NONE) {
        close();
        throw SongError(failure);
    }
    frames_done_ = 0;
    buffered_ = 0;
    buffer_at_ = 0;
    ended_ = false;
    apply_factors();
    start_selection();
}

// Puts the freshly started song at the start of the selected subsong.
void Song::start_selection() {
    if (selected_ == kWholeSong || module_ == nullptr) return;
    const std::vector<SubsongInfo> all = subsongs();
    const int first = selected_ == kAllSubsongs ? 0 : selected_;
    next_subsong_ = selected_ == kAllSubsongs ? 1 : static_cast<int>(all.size());
    ContextScope scope(context_);
    // The rows every subsong to be played plays, marked by subsong (found
    // here, so that moving on to the next one while rendering only moves
    // the mark).
    claimed_ = std::make_shared<ClaimedRows>();
    const std::size_t marked = selected_ == kAllSubsongs ? all.size() : static_cast<std::size_t>(first);
    if (marked > 0) play_find_subsongs(module_, kLengthLimitSeconds, marked, claimed_.get());
    claimed_->before = static_cast<std::size_t>(first);
    if (module_->history != nullptr) {
        module_->history->end_on_replay = 1;
        module_->history->claimed = claimed_.get();
    }
    // The first row start goes to the subsong's first position.
    module_->position = static_cast<s16>(all[static_cast<std::size_t>(first)].first_order);
}

std::vector<SubsongInfo> Song::subsongs() const {
    if (subsongs_.empty() && options_.header_only) subsongs_.push_back({0, 0.0});
    if (subsongs_.empty()) {
        const LoadOptions same_formats{.formats = options_.formats};
        Song fresh(std::span<const std::byte>(file_), member_, SongSettings{.rate = settings_.rate}, same_formats);
        // Sequences behind the order list's end markers: the loaders keep
        // them when asked to scan past the markers. Only a list that was cut
        // at an end marker is taken that way (a loader may read other
        // positions as well then, such as the unused entries of a MOD).
        Song hidden(std::span<const std::byte>(file_), member_, SongSettings{.rate = settings_.rate}, same_formats);
        hidden.close();
        bool hidden_loaded = true;
        try {
            hidden.open(true);
        } catch (const SongError&) {
            hidden_loaded = false;  // the list as loaded is all there is
        }
        const Module& w = *fresh.module_;
        hidden_ = hidden_loaded && hidden.module_->num_positions > w.num_positions &&
                  hidden.module_->positions != nullptr && hidden.module_->positions[w.num_positions] == ORDER_END;
        Song& walked = hidden_ ? hidden : fresh;
        ContextScope scope(walked.context_);
        for (const SubsongSpan& span : play_find_subsongs(walked.module_, kLengthLimitSeconds))
            subsongs_.push_back({span.first_position, span.seconds});
        if (subsongs_.empty()) subsongs_.push_back({0, play_song_length(walked.module_, kLengthLimitSeconds)});
    }
    return subsongs_;
}

int Song::subsong_count() const { return static_cast<int>(subsongs().size()); }

void Song::select_subsong(int index) {
    if (index < kAllSubsongs || index >= subsong_count()) throw SongError(ERR_MIXING_PARAMETERS);
    std::vector<int> muted_channels;
    for (int ch = 0; ch < channels(); ++ch)
        if (muted(ch)) muted_channels.push_back(ch);
    selected_ = index;
    close();
    open();
    for (const int ch : muted_channels) mute(ch, true);
}

void Song::close() noexcept {
    if (context_ == nullptr) return;
    {
        ContextScope scope(context_);
        if (module_ != nullptr) {
            play_stop();
            mod_free(module_);
            module_ = nullptr;
        }
    }
    ctx_destroy(context_);
    context_ = nullptr;
}

// Mixes up to `frames` (at most kScratchFrames) stereo frames into `out`;
// the song's context must be current. A step never crosses the start of a
// tick: a step that starts one runs the player's tick first, and when that
// tick found the song's end nothing is mixed and the song ends there, so the
// end falls on the same frame however the caller slices.
std::size_t Song::render_frames(std::int16_t* out, std::size_t frames) {
    if (ended_ || frames == 0) return 0;
    Context& c = *context_;
    u32 n = static_cast<u32>(std::min(frames, kScratchFrames));
    // A song that is not played for ever ends where its duration does: at
    // the hour an endless one is cut at.
    if (settings_.repeat >= 0) {
        const auto limit = static_cast<std::uint64_t>(kLengthLimitSeconds * settings_.rate);
        if (frames_done_ >= limit) {
            ended_ = true;
            return 0;
        }
        n = static_cast<u32>(std::min<std::uint64_t>(n, limit - frames_done_));
    }
    const bool tick_starts = frames_to_tick(c) == 0;
    if (tick_starts) {
        // The tick starts as the mixer would start it (the player's tick,
        // then the tick's length), so that its first frame is mixed in one
        // step with the rest of it.
        const PlayerHook hook = c.vars->out_player_hook;
        if (hook != nullptr) hook();
        if (c.vars->out_mode & MODE_HQ_MIXER)
            c.mix_hq.tick_left = mix_hq_tick_frames(c.mix_hq);
        else
            c.mix_std.tick_left = mix_std_tick_frames(c.mix_std);
    }
    if (tick_starts && play_active() == 0) {
        if (selected_ == kAllSubsongs && next_subsong_ < static_cast<int>(subsongs_.size())) {
            // The next subsong starts afresh with the next frame (the rest
            // of the tick that found the end is not played), and ends where
            // it reaches a row one before it plays.
            if (claimed_) claimed_->before = static_cast<std::size_t>(next_subsong_);
            play_jump_to(0);
            module_->position = static_cast<s16>(subsongs_[static_cast<std::size_t>(next_subsong_)].first_order);
            module_->loop_passes = settings_.repeat > 0 ? settings_.repeat : 0;
            ++next_subsong_;
            c.mix_std.tick_left = 0;
            c.mix_hq.tick_left = 0;
            return 0;
        }
        ended_ = true;
        return 0;
    }
    n = std::min(n, frames_to_tick(c));
    mix_write_bytes(out, n * 4);
    frames_done_ += n;
    return n;
}

// Mixes the rest of the current tick into the scratch buffer (from the
// tick's start when the next frame starts one; at most kScratchFrames), so
// that a caller asking for a few frames at a time costs one mixer step a
// tick, not one a request. The buffer never reaches into the next tick:
// the player's state, and what mute, solo and the settings change, stay
// those of the frames handed out. Returns the frames buffered (0 at the
// song's end).
std::size_t Song::fill_scratch() {
    std::size_t have = 0;
    buffer_at_ = 0;
    while (have < kScratchFrames && !ended_) {
        const std::size_t n = render_frames(scratch_.get() + 2 * have, kScratchFrames - have);
        have += n;
        // The next frame starts a tick (or the next subsong): stop here.
        if (have > 0 && frames_to_tick(*context_) == 0) break;
    }
    buffered_ = have;
    return have;
}

std::size_t Song::render(std::int16_t* out, std::size_t frames, int channels) {
    if ((channels != 1 && channels != 2) || (out == nullptr && frames > 0))
        throw SongError(ERR_OUTPUT_FORMAT);
    if (context_ == nullptr) return 0;
    ContextScope scope(context_);
    std::size_t done = 0;
    while (done < frames) {
        if (buffered_ == 0 && fill_scratch() == 0) break;
        const std::size_t n = std::min(buffered_, frames - done);
        const std::int16_t* s = scratch_.get() + 2 * buffer_at_;
        if (channels == 2) {
            std::copy_n(s, 2 * n, out + 2 * done);
        } else {
            for (std::size_t k = 0; k < n; ++k)
                out[done + k] = static_cast<std::int16_t>((s[2 * k] + s[2 * k + 1]) / 2);
        }
        buffer_at_ += n;
        buffered_ -= n;
        done += n;
    }
    return done;
}

std::size_t Song::render(float* out, std::size_t frames, int channels) {
    if ((channels != 1 && channels != 2) || (out == nullptr && frames > 0))
        throw SongError(ERR_OUTPUT_FORMAT);
    if (context_ == nullptr) return 0;
    ContextScope scope(context_);
    constexpr float kScale = 1.0f / 32768.0f;
    std::size_t done = 0;
    while (done < frames) {
        if (buffered_ == 0 && fill_scratch() == 0) break;
        const std::size_t n = std::min(buffered_, frames - done);
        const std::int16_t* s = scratch_.get() + 2 * buffer_at_;
        if (channels == 2) {
            float* o = out + 2 * done;
            for (std::size_t k = 0; k < 2 * n; ++k) o[k] = to_float(s[k]);
        } else {
            for (std::size_t k = 0; k < n; ++k)
                out[done + k] = (static_cast<float>(s[2 * k]) + s[2 * k + 1]) * (0.5f * kScale);
        }
        buffer_at_ += n;
        buffered_ -= n;
        done += n;
    }
    return done;
}

double Song::duration() const {
    if (options_.header_only) return 0.0;
    const LoadOptions same_formats{.formats = options_.formats};
    if (selected_ != kWholeSong) {
        // The walk of every selected subsong with its passes.
        const std::vector<SubsongInfo> all = subsongs();
        const int first = selected_ == kAllSubsongs ? 0 : selected_;
        const int last = selected_ == kAllSubsongs ? static_cast<int>(all.size()) - 1 : selected_;
        double sum = 0.0;
        for (int i = first; i <= last; ++i) {
            Song fresh(std::span<const std::byte>(file_), member_,
                       SongSettings{.rate = settings_.rate, .repeat = settings_.repeat < 0 ? 0 : settings_.repeat},
                       same_formats);
            fresh.subsongs_ = all;
            fresh.hidden_ = hidden_;
            fresh.select_subsong(i);
            ContextScope scope(fresh.context_);
            sum += play_song_length(fresh.module_, kLengthLimitSeconds);
        }
        return sum;
    }
    // The walk runs from the playback state it is given: a fresh copy of the
    // song at its start, so the answer does not change as the song plays.
    Song fresh(std::span<const std::byte>(file_), member_,
               SongSettings{.rate = settings_.rate, .repeat = settings_.repeat < 0 ? 0 : settings_.repeat},
               same_formats);
    ContextScope scope(fresh.context_);
    return play_song_length(fresh.module_, kLengthLimitSeconds);
}

double Song::position() const { return static_cast<double>(frames_done_ - buffered_) / settings_.rate; }

void Song::seek(double seconds) {
    if (!(seconds > 0.0)) seconds = 0.0;
    // No duration is longer than the hour a song is cut at; the bound also
    // keeps the frame count in range (and an endless song from an endless
    // silent render).
    seconds = std::min(seconds, kLengthLimitSeconds);
    const auto target = static_cast<std::uint64_t>(seconds * settings_.rate);
    // Muted channels stay muted across the reload.
    std::vector<int> muted_channels;
    for (int ch = 0; ch < channels(); ++ch)
        if (muted(ch)) muted_channels.push_back(ch);
    close();
    open();
    for (const int ch : muted_channels) mute(ch, true);
    ContextScope scope(context_);
    while (frames_done_ < target && !ended_)
        render_frames(scratch_.get(),
                      static_cast<std::size_t>(std::min<std::uint64_t>(target - frames_done_, kScratchFrames)));
}

int Song::order_count() const { return module_ ? module_->num_positions : 0; }

bool Song::seek_order(int order) {
    if (module_ == nullptr || order < 0 || order >= module_->num_positions) return false;
    const std::uint64_t was = frames_done_ - buffered_;  // the frames handed out
    seek(0.0);
    {
        ContextScope scope(context_);
        // A tick's start reads its row: the walk mixes that tick's first
        // frame as a step of its own and stops on it when the row is the
        // position's; before the first frame no row has been read.
        while (!ended_) {
            const bool tick_starts = frames_to_tick(*context_) == 0;
            render_frames(scratch_.get(), tick_starts ? 1 : kScratchFrames);
            if (tick_starts && frames_done_ > 0 && module_->playing_position == order) break;
        }
        if (!ended_) return true;
    }
    // Half a frame more, so that the seek's rounding down lands on it.
    seek((static_cast<double>(was) + 0.5) / settings_.rate);
    return false;
}

std::string Song::title() const {
    if (options_.header_only) return header_title_;
    return module_ ? mod_text_utf8(*module_, module_->title, false) : std::string();
}
std::string Song::format() const {
    if (options_.header_only) return header_type_;
    return module_ ? mod_text_utf8(*module_, module_->type_name, false) : std::string();
}
std::string Song::tracker() const {
    // Indexed by Module.rules (RULES_*).
    static constexpr const char* kTrackers[RULES_COUNT] = {
        "",           "ProTracker", "SoundTracker", "Scream Tracker 2", "Scream Tracker 3",
        "FastTracker 2", "Impulse Tracker", "Imago Orpheus", "OctaMED", "Oktalyzer",
        "Composer 669", "MultiTracker", "Farandole Composer", "UltraTracker", "General DigiMusic",
        "DSMI", "DSIK", "Galaxy", "DigiBooster Pro", "Digital Tracker", "PolyTracker"};
    static_assert(std::all_of(std::begin(kTrackers) + 1, std::end(kTrackers),
                              [](const char* name) { return name != nullptr && name[0] != '\0'; }),
                  "every rule set but the generic one names its tracker");
    if (module_ == nullptr || module_->rules >= RULES_COUNT) return std::string();
    return kTrackers[module_->rules];
}

std::string Song::message() const { return module_ ? mod_text_utf8(*module_, module_->comment, true) : std::string(); }

std::vector<std::string> Song::instrument_names() const {
    std::vector<std::string> out;
    if (module_ == nullptr || module_->instruments == nullptr) return out;
    for (u16 i = 0; i < module_->num_instruments; ++i) out.push_back(mod_text_utf8(*module_, module_->instruments[i].name, false));
    return out;
}

std::vector<std::string> Song::sample_names() const {
    std::vector<std::string> out;
    if (module_ == nullptr || module_->samples == nullptr) return out;
    for (u16 i = 0; i < module_->num_samples; ++i) out.push_back(mod_text_utf8(*module_, module_->samples[i].name, false));
    return out;
}

std::string Song::format_type() const {
    if (options_.header_only) return header_type_;
    if (module_ == nullptr || module_->text == nullptr || module_->text->loader_type == nullptr) return std::string();
    return module_->text->loader_type;
}

std::vector<std::string> Song::format_types() {
    register_tables();
    std::vector<std::string> out;
    for (const Loader* l = ldr_first(); l != nullptr; l = l->next)
        if (l->type != nullptr) out.emplace_back(l->type);
    return out;
}

int Song::channels() const { return module_ ? module_->num_channels : 0; }

SongState Song::state() const {
    SongState s;
    if (module_ == nullptr) return s;
    const Module& m = *module_;
    s.order = m.playing_position < 0 ? 0 : m.playing_position;
    if (m.positions != nullptr && s.order < m.num_positions) s.pattern = m.positions[s.order];
    s.row = m.playing_row;
    s.speed = m.speed;
    s.tempo = m.bpm;
    ContextScope scope(context_);
    const int voices = ctx_vars(context_)->out_num_voices;
    for (int k = 0; k < voices; ++k)
        if (mix_voice_stopped(static_cast<u8>(k)) == 0) ++s.voices;
    return s;
}

void Song::mute(int channel, bool muted) {
    if (module_ == nullptr || channel < 0 || channel >= module_->num_channels) return;
    ContextScope scope(context_);
    if (muted)
        play_channels_mute(channel);
    else
        play_channels_unmute(channel);
}

std::vector<ChannelLevel> Song::channel_levels() const {
    std::vector<ChannelLevel> out(static_cast<std::size_t>(channels()));
    if (module_ == nullptr) return out;
    ContextScope scope(context_);
    for (int ch = 0; ch < module_->num_channels; ++ch) {
        const u8 c = static_cast<u8>(ch);
        const int voice = play_channel_voice_index(c);
        // A channel that never played a note has no voice of its own.
        if (module_->channels == nullptr || module_->channels[ch].voice == nullptr) continue;
        if (voice < 0 || voice > 127 || play_channel_is_muted(c) != 0) continue;
        const s8 v = static_cast<s8>(voice);
        if (lib_voice_stopped(v) != 0) continue;
        const float volume = std::min(1.0f, static_cast<float>(lib_voice_get_volume(v)) / 256.0f);
        const u32 pan = lib_voice_get_panning(v);
        // Surround plays on both sides alike.
        const float right = pan > 255 ? 0.5f : static_cast<float>(pan) / 255.0f;
        out[static_cast<std::size_t>(ch)] = {volume * (1.0f - right), volume * right};
    }
    return out;
}

void Song::solo(int channel) {
    if (module_ == nullptr || channel < kNoSolo || channel >= module_->num_channels) return;
    for (int ch = 0; ch < module_->num_channels; ++ch) mute(ch, channel != kNoSolo && ch != channel);
}

namespace {
constexpr double kFactorMin = 0.25;
constexpr double kFactorMax = 4.0;
}  // namespace

void Song::set_tempo_factor(double factor) {
    if (!(factor >= kFactorMin && factor <= kFactorMax)) throw SongError(ERR_MIXING_PARAMETERS);
    tempo_factor_ = factor;
    apply_factors();
}

void Song::set_pitch_factor(double factor) {
    if (!(factor >= kFactorMin && factor <= kFactorMax)) throw SongError(ERR_MIXING_PARAMETERS);
    pitch_factor_ = factor;
    apply_factors();
}


void Song::set_settings(const SongSettings& settings) {
    if (!settings_valid(settings)) throw SongError(ERR_MIXING_PARAMETERS);
    const bool reload = settings.rate != settings_.rate || settings.high_quality != settings_.high_quality;
    if (reload) {
        const double at = position();
        settings_ = settings;
        seek(at);
        return;
    }
    settings_ = settings;
    if (context_ == nullptr || module_ == nullptr) return;
    ContextScope scope(context_);
    ContextVars& v = *ctx_vars(context_);
    const u16 mode = mode_of(settings_);
    v.out_mode = mode;
    // The engines check the mode a request starts with against their own.
    context_->mix_std.mode = mode;
    context_->mix_hq.mode = mode;
    v.out_volume = static_cast<u8>(settings_.gain);
    v.out_pan_separation = static_cast<u8>(settings_.separation);
    v.out_reverb = static_cast<u8>(settings_.reverb);
    apply_repeat(*module_, settings_.repeat);
}

void Song::apply_factors() {
    if (context_ == nullptr) return;
    context_->tempo_factor = static_cast<u32>(tempo_factor_ * Context::kFactorOne + 0.5);
    context_->pitch_factor = static_cast<u32>(pitch_factor_ * Context::kFactorOne + 0.5);
}

bool Song::muted(int channel) const {
    if (module_ == nullptr || channel < 0 || channel >= module_->num_channels) return false;
    ContextScope scope(context_);
    return play_channel_is_muted(static_cast<u8>(channel)) != 0;
}

}  // namespace kestal

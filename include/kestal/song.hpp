// Songs as objects: load a module from bytes, a file or a stream, and render
// it into the caller's buffer, with its text in UTF-8 and settings that may
// change as it plays.
//
//     kestal::Song song(bytes, {.rate = 48000});
//     std::vector<float> out(2 * 48000 * 10);
//     song.render(out.data(), 48000 * 10);
//
// Every song has a context of its own (kestal/context.h): its settings, its
// mixer and its playing module are shared with nothing else, so two songs
// play at once and different songs may be used from different threads at
// the same time. One song is used by one thread at a time (the caller's lock
// otherwise); Song::format_types() may be called from any thread. Load
// options (LoadOptions) choose the formats tried and can ask for the header
// only. Errors are reported by throwing SongError, which carries the
// library's error code (kestal/error.h) and its text; no other call throws
// except std::bad_alloc when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestal/export.h"

namespace kestal {

struct Context;
struct Module;
struct ClaimedRows;

// A failed load or an impossible request: code() is one of the ERR_ codes of
// kestal/error.h, what() its text.
class KESTAL_API SongError : public std::runtime_error {
public:
    explicit SongError(int code);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// How a song renders: given when the song is made (Song's constructors),
// changed while it plays with Song::set_settings.
struct SongSettings {
    std::uint32_t rate = 44100;     // Hz, 8000..192000
    bool high_quality = false;      // the 4x-oversampling engine
    bool interpolation = true;      // linear interpolation (always on in high quality)
    int separation = 128;           // stereo separation 0..128
    int gain = 128;                 // master volume 0..128
    int reverb = 0;                 // 0..15
    bool surround = true;           // surround panning audible as out-of-phase stereo
    // 0 plays the song once, skipping backward jumps that would repeat it;
    // N >= 1 plays it N + 1 times: where the song would end (a jump back to
    // rows already played, or the end of the order list) it goes on, taking
    // the jump or starting again at the restart position, N times;
    // -1 plays it for ever.
    int repeat = 0;
};

// What a load tries and how much of the file it reads.
struct LoadOptions {
    // The formats to try, by their type names (those Song::format_types()
    // lists and Song::format_type() answers, such as "IT" or "Standard
    // module"), compared without regard to case; empty tries every format. Data none of them takes fails to load (ERR_MODULE_FORMAT); a
    // name no format has is refused (ERR_MIXING_PARAMETERS).
    std::vector<std::string> formats = {};
    // Reads only the header, for fast scanning: title() and format_type()
    // answer as after a full load, format() answers format_type(); the song
    // has no channels, instruments, samples or message, renders nothing,
    // lasts 0 s and has one subsong.
    bool header_only = false;
};

// What a display shows of a song as it plays.
struct SongState {
    int order = 0;    // order position whose row was last read
    int pattern = 0;  // pattern at that position
    int row = 0;
    int speed = 0;    // ticks per row
    int tempo = 0;    // beats per minute
    int voices = 0;   // voices sounding
};

// One subsong: an independent sequence of the order list.
struct SubsongInfo {
    int first_order = 0;    // the order position it starts at
    double duration = 0.0;  // seconds, one pass
};

// How loud a channel plays, left and right, 0..1.
struct ChannelLevel {
    float left = 0.0f;
    float right = 0.0f;
};

// A loaded module with its own context, ready to render.
//
// Thread safety: a Song may be used from any thread, one at a time. The
// calls make the song's context current on the calling thread for their
// duration and restore the previous one.
class KESTAL_API Song {
public:
    // Loads a module from bytes (copied: the caller's buffer may go away),
    // a file path, or everything a stream still holds. Throws SongError with
    // the loader's error code when no format accepts the data, or when the
    // settings are out of range (ERR_MIXING_PARAMETERS).
    // `options` chooses the formats tried and whether only the header is
    // read (LoadOptions).
    explicit Song(std::span<const std::byte> bytes, const SongSettings& settings = {},
                  const LoadOptions& options = {});
    explicit Song(const std::string& path, const SongSettings& settings = {}, const LoadOptions& options = {});
    explicit Song(std::istream& in, const SongSettings& settings = {}, const LoadOptions& options = {});
    // Loads the module that the archive member `member` holds (a name as
    // ldr_members_memory lists it, kestal/archive.h) from the archive in
    // `bytes` (copied); an empty `member` loads as the first constructor
    // does. Throws SongError(ERR_MODULE_FORMAT) when there is no such member,
    // else as the first constructor.
    Song(std::span<const std::byte> bytes, const std::string& member, const SongSettings& settings,
         const LoadOptions& options = {});
    ~Song();
    Song(Song&& other) noexcept;
    Song& operator=(Song&& other) noexcept;
    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;

    // Renders up to `frames` frames into `out`: interleaved stereo (channels
    // = 2) or mono (channels = 1, the mean of left and right), 16-bit or
    // float (-1..1). The buffer holds frames * channels values and stays the
    // caller's. Returns the frames written: fewer than asked once the song
    // has ended (0 after that); a song not played for ever ends at the
    // latest after an hour, where duration() cuts an endless one. The bytes do not depend on how the caller
    // slices its requests: the song mixes the rest of the current tick at
    // once and hands it out over as many calls as it takes, so small
    // requests cost no more mixing than large ones. Throws
    // SongError(ERR_OUTPUT_FORMAT) for a
    // channel count other than 1 or 2 or a null buffer with frames > 0.
    std::size_t render(std::int16_t* out, std::size_t frames, int channels = 2);
    std::size_t render(float* out, std::size_t frames, int channels = 2);

    // The length of the song in seconds, all its passes (the sequencer's
    // walk to the song's end without mixing; an endless song answers the hour it is cut at).
    double duration() const;
    // The time rendered so far, in seconds (frames / rate).
    double position() const;
    // Puts the song where a render from the start is at `seconds` (held to
    // 0..duration, and to an hour for a song played for ever): the song is rendered silently from its start up to that
    // frame, so sequencer state, effect memories, sounding notes and the
    // mixer's state are exactly those of the render from the start. Costs
    // the time of rendering up to `seconds` without output.
    void seek(double seconds);

    // Subsongs: the order list split into independent sequences, numbered
    // from 0 in the order of their first positions. The first starts at
    // position 0; each next one at the first position holding a pattern
    // that no earlier one reaches (positions behind an end marker, or parts
    // of the list only a jump of their own leads around). A subsong ends at
    // the first jump back to a row it has played. Found on the first call
    // by walking the sequencer (no mixing) and kept; a module always has at
    // least one.
    std::vector<SubsongInfo> subsongs() const;
    int subsong_count() const;
    // Plays subsong `index` on its own from its start (index >= 0), or all
    // of them back to back (kAllSubsongs: each starts, with the song's
    // initial speed, tempo and volume, on the frame after the previous one
    // ended). The song rewinds: position() is 0 and the repeat count applies
    // to the selection. Until the first call the song plays its order list
    // as the library's other interfaces do. Throws
    // SongError(ERR_MIXING_PARAMETERS) for an index out of range.
    static constexpr int kAllSubsongs = -1;
    void select_subsong(int index);
    // The selection made by select_subsong; kWholeSong before any.
    static constexpr int kWholeSong = -2;
    int subsong() const { return selected_; }

    // The positions in the order list (those the loader kept).
    int order_count() const;
    // Puts the song where a render from the start (of the selection) first
    // reaches order position `order`, as seek() does: rendered silently up
    // to and including the first frame of that position's first row, so
    // position() and state() are those of that render. Answers false, with
    // the song where it was, when `order` is out of range or the selection
    // ends without reaching it (found at the cost of rendering it all).
    bool seek_order(int order);

    // Metadata in UTF-8, decoded from the bytes the file holds with the
    // character set of its format (code page 437 for the DOS trackers, ISO
    // 8859-1 for the others; README's library section lists each format).
    // Names keep bytes from 0x80 up, trailing ones too; control bytes show
    // as '.'. The message's line breaks are "\n" (CR, CR LF and LF of the
    // file, and the ends of fixed-width lines). Empty when the module has
    // no such text.
    std::string title() const;
    std::string format() const;
    // The type name of the format that read the song (LoadOptions::formats).
    std::string format_type() const;
    // The type names of every format the library reads, in the order loads
    // try them. Thread safe.
    static std::vector<std::string> format_types();
    // The tracker whose playback rules the song follows (empty when none).
    std::string tracker() const;
    std::string message() const;
    std::vector<std::string> instrument_names() const;
    std::vector<std::string> sample_names() const;
    int channels() const;

    // The live state after the last render.
    SongState state() const;
    // The level of every channel after the last render: the volume the
    // player gives its voice (0..1, before the master gain) split by the
    // voice's panning; 0 for a
    // channel whose voice is silent, stopped or muted. It follows the
    // voice's volume and panning as the song plays, not the amplitude of
    // the sample under it.
    std::vector<ChannelLevel> channel_levels() const;
    // Mutes or unmutes a channel (0-based); out of range is ignored.
    void mute(int channel, bool muted);
    bool muted(int channel) const;
    // Solo: mutes every channel but `channel` and unmutes it; kNoSolo
    // unmutes every channel. Out of range is ignored.
    static constexpr int kNoSolo = -1;
    void solo(int channel);

    // Tempo and pitch as written scaled by a factor (1.0 = as written),
    // 0.25..4; they act from the next tick. The tempo factor changes how long the song plays, not
    // duration() (the length as written). Kept across seek and
    // select_subsong. Throws SongError(ERR_MIXING_PARAMETERS) out of range.
    void set_tempo_factor(double factor);
    void set_pitch_factor(double factor);
    double tempo_factor() const { return tempo_factor_; }
    double pitch_factor() const { return pitch_factor_; }

    const SongSettings& settings() const { return settings_; }
    // Changes the settings of the song as it plays, from the next render.
    // They act from the next tick: frames of the current tick already mixed
    // are handed out as they were (and gain and separation wait for the
    // player to set its voices again at that tick); a new repeat count counts from now (N more passes after the
    // one playing; -1 for ever, 0 none) and does not bring back a song that
    // has ended. A new rate or engine reloads the song at its position, as
    // seek(position()) does, at the cost of rendering silently up to there.
    // Throws SongError(ERR_MIXING_PARAMETERS) for settings out of range
    // (the song keeps its settings then).
    void set_settings(const SongSettings& settings);
    const LoadOptions& load_options() const { return options_; }

private:
    // Loads and starts the song; scan_hidden loads past the order list's
    // end markers (as does a selected subsong of a song that has them).
    void open(bool scan_hidden = false);
    void close() noexcept;
    void start_selection();
    std::size_t render_frames(std::int16_t* out, std::size_t frames);
    std::size_t fill_scratch();

    std::vector<std::byte> file_;
    std::string member_;  // the archive member loaded ("" for the first module)
    SongSettings settings_;
    LoadOptions options_;
    // With header_only: what the header told (UTF-8 title, format type).
    std::string header_title_;
    std::string header_type_;
    Context* context_ = nullptr;
    Module* module_ = nullptr;
    std::uint64_t frames_done_ = 0;  // frames mixed
    // Frames of the current tick mixed into scratch_ and not handed out
    // yet, from frame buffer_at_ on.
    std::size_t buffered_ = 0;
    std::size_t buffer_at_ = 0;
    bool ended_ = false;
    int selected_ = kWholeSong;
    double tempo_factor_ = 1.0;
    double pitch_factor_ = 1.0;
    void apply_factors();
    mutable bool hidden_ = false;  // loaded past the order list's end markers (subsongs)
    int next_subsong_ = 0;  // with kAllSubsongs: the subsong after the one playing
    // The rows the subsongs play, marked by subsong: the one playing ends
    // where it reaches a row of one before it. Shared with the module's
    // history, which only reads it.
    std::shared_ptr<ClaimedRows> claimed_;
    mutable std::vector<SubsongInfo> subsongs_;  // empty until found
    std::unique_ptr<std::int16_t[]> scratch_;  // kScratchFrames stereo frames
};

}  // namespace kestal

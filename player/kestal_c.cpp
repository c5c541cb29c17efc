// The C interface (kestal/kestal.h): a handle owns a Song and the strings it
// has handed out; every exception of the song interface becomes an error
// code on the handle or through the load's int*.

#include "kestal/kestal.h"

#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestal/error.h"
#include "kestal/song.hpp"

// Wraps the C++ Song in plain C functions that take a handle. Loading converts the C records to
// SongSettings and LoadOptions, then builds Song and handle together inside load(). Later calls
// answer a null handle with a fallback value before they touch the song; those that go through
// guarded() also set or clear last_error, while the others leave it as it was. Returned text
// passes through keep(), which parks it in the handle so that the C caller gets a pointer without
// owning anything.
struct kestal_song {
    explicit kestal_song(kestal::Song&& s) : song(std::move(s)) {}
    kestal::Song song;
    // Describes the latest guarded call only: a success resets it to ERR_NONE, so it has to be
    // read before the next such call.
    int last_error = kestal::ERR_NONE;
    // The strings most recently returned, one per function.
    std::string title, tracker, format, format_type, message, instrument, sample;
};

namespace {

// A null record gives the defaults of SongSettings. Flags count as on for any nonzero int.
kestal::SongSettings to_song_settings(const kestal_settings* s) {
    kestal::SongSettings out;
    if (s == nullptr) return out;
    out.rate = s->rate;
    out.high_quality = s->high_quality != 0;
    out.interpolation = s->interpolation != 0;
    out.separation = s->separation;
    out.gain = s->gain;
    out.reverb = s->reverb;
    out.surround = s->surround != 0;
    out.repeat = s->repeat;
    return out;
}

// The load options of the C record: the comma-separated format names, each
// without the spaces around it.
kestal::LoadOptions to_load_options(const kestal_load_options* o) {
    kestal::LoadOptions out;
    if (o == nullptr) return out;
    out.header_only = o->header_only != 0;
    // Null formats keep the list LoadOptions starts with; header_only has been taken over by then.
    if (o->formats == nullptr) return out;
    const std::string list(o->formats);
    std::size_t start = 0;
    // Runs while start is at most the size, so the piece after the last comma is handled too. For
    // "xm, it" (size 6) the first comma is at 2 and gives "xm"; start becomes 3, the piece 3 to 6
    // loses its space and gives "it", and start 7 ends the loop.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::size_t a = start, b = end;
        while (a < b && list[a] == ' ') ++a;
        while (b > a && list[b - 1] == ' ') --b;
        // Empty or all-space pieces are dropped, so "xm,,it" gives two names and an empty string
        // none.
        if (b > a) out.formats.push_back(list.substr(a, b - a));
        start = end + 1;
    }
    return out;
}

// Makes a handle from a song the callable makes; the error code goes to
// `error` (when not null) either way.
template <typename Make>
kestal_song* load(Make make, int* error) {
    int code = kestal::ERR_NONE;
    kestal_song* song = nullptr;
    try {
        // If make() throws, nothing is assigned: song stays null and the catch blocks only have to
        // choose a code.
        song = new kestal_song(make());
    } catch (const kestal::SongError& e) {
        code = e.code();
    } catch (const std::bad_alloc&) {
        code = kestal::ERR_NO_MEMORY;
    } catch (...) {
        // Whatever else is thrown, from a memory load as well, is reported as ERR_FILE_OPEN.
        code = kestal::ERR_FILE_OPEN;
    }
    if (error != nullptr) *error = code;
    return song;
}

// Runs a call of the song interface, recording its failure on the handle.
// Returns false when it threw.
template <typename Call>
bool guarded(kestal_song* song, Call call) {
    try {
        call();
        // Reached only when the call returned normally. After a throw, a result the lambda was to
        // assign keeps the fallback its caller gave it.
        song->last_error = kestal::ERR_NONE;
        return true;
    } catch (const kestal::SongError& e) {
        song->last_error = e.code();
    } catch (const std::bad_alloc&) {
        song->last_error = kestal::ERR_NO_MEMORY;
    }
    return false;
}

// The pointer stays valid until the same slot is filled again or the handle is freed. Each string
// function has a slot of its own, so a title and a format can be held at the same time.
const char* keep(std::string& slot, std::string text) {
    slot = std::move(text);
    return slot.c_str();
}

// One body for both sample types; the type of `out` picks the overload of Song::render. The result
// is 0 for a null handle and for a failed render; kestal_last_error tells them apart, with -1 for
// the null handle.
template <typename Out>
std::size_t render(kestal_song* song, Out* out, std::size_t frames, int channels) {
    if (song == nullptr) return 0;
    std::size_t done = 0;
    guarded(song, [&] { done = song->song.render(out, frames, channels); });
    return done;
}

}  // namespace

extern "C" {

// Gives the same values a load uses when its settings are null, as both come from a
// default-constructed SongSettings.
void kestal_settings_default(kestal_settings* settings) {
    if (settings == nullptr) return;
    const kestal::SongSettings d;
    settings->rate = d.rate;
    settings->high_quality = d.high_quality ? 1 : 0;
    settings->interpolation = d.interpolation ? 1 : 0;
    settings->separation = d.separation;
    settings->gain = d.gain;
    settings->reverb = d.reverb;
    settings->surround = d.surround ? 1 : 0;
    settings->repeat = d.repeat;
}

void kestal_load_options_default(kestal_load_options* options) {
    if (options == nullptr) return;
    options->formats = nullptr;
    options->header_only = 0;
}

kestal_song* kestal_load_memory_with(const void* data, size_t size, const kestal_settings* settings,
                                     const kestal_load_options* options, int* error) {
    // Null data is refused only with a nonzero size. Null with size 0 goes on as an empty span,
    // and the Song constructor decides what to make of it.
    if (data == nullptr && size > 0) {
        if (error != nullptr) *error = kestal::ERR_MODULE_FORMAT;
        return nullptr;
    }
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(data), data == nullptr ? 0 : size);
    const kestal::SongSettings s = to_song_settings(settings);
    // The options are converted inside the lambda, so that running out of memory while the format
    // list is built also becomes an error code.
    return load([&] { return kestal::Song(bytes, s, to_load_options(options)); }, error);
}

kestal_song* kestal_load_file_with(const char* path, const kestal_settings* settings,
                                   const kestal_load_options* options, int* error) {
    if (path == nullptr) {
        if (error != nullptr) *error = kestal::ERR_FILE_OPEN;
        return nullptr;
    }
    const kestal::SongSettings s = to_song_settings(settings);
    // The path string is built inside the lambda for the same reason: its allocation can throw.
    return load([&] { return kestal::Song(std::string(path), s, to_load_options(options)); }, error);
}

kestal_song* kestal_load_memory(const void* data, size_t size, const kestal_settings* settings, int* error) {
    return kestal_load_memory_with(data, size, settings, nullptr, error);
}

kestal_song* kestal_load_file(const char* path, const kestal_settings* settings, int* error) {
    return kestal_load_file_with(path, settings, nullptr, error);
}

// A null handle is fine, as delete ignores it. Strings handed out by this handle die with it.
void kestal_free(kestal_song* song) { delete song; }

size_t kestal_render_float(kestal_song* song, float* out, size_t frames, int channels) {
    return render(song, out, frames, channels);
}

size_t kestal_render_int16(kestal_song* song, int16_t* out, size_t frames, int channels) {
    return render(song, out, frames, channels);
}

// The reverse of to_song_settings. A flag set with any nonzero value reads back as 1.
int kestal_get_settings(const kestal_song* song, kestal_settings* settings) {
    if (song == nullptr || settings == nullptr) return -1;
    const kestal::SongSettings& s = song->song.settings();
    settings->rate = s.rate;
    settings->high_quality = s.high_quality ? 1 : 0;
    settings->interpolation = s.interpolation ? 1 : 0;
    settings->separation = s.separation;
    settings->gain = s.gain;
    settings->reverb = s.reverb;
    settings->surround = s.surround ? 1 : 0;
    settings->repeat = s.repeat;
    return 0;
}

// Replaces the whole record, so to change one field, fetch the current settings first and pass
// them back with that field altered.
int kestal_set_settings(kestal_song* song, const kestal_settings* settings) {
    if (song == nullptr || settings == nullptr) return -1;
    const kestal::SongSettings s = to_song_settings(settings);
    return guarded(song, [&] { song->song.set_settings(s); }) ? 0 : -1;
}

double kestal_duration(kestal_song* song) {
    if (song == nullptr) return -1.0;
    double seconds = -1.0;
    guarded(song, [&] { seconds = song->song.duration(); });
    return seconds;
}

double kestal_position(const kestal_song* song) { return song != nullptr ? song->song.position() : -1.0; }

int kestal_seek(kestal_song* song, double seconds) {
    if (song == nullptr) return -1;
    return guarded(song, [&] { song->song.seek(seconds); }) ? 0 : -1;
}

int kestal_subsong_count(kestal_song* song) {
    if (song == nullptr) return 0;
    int count = 0;
    guarded(song, [&] { count = song->song.subsong_count(); });
    return count;
}

double kestal_subsong_duration(kestal_song* song, int index) {
    if (song == nullptr || index < 0) return -1.0;
    double seconds = -1.0;
    guarded(song, [&] {
        // The full list is fetched on each call. An index past its end gives -1.0 with last_error
        // at ERR_NONE, since nothing threw.
        const std::vector<kestal::SubsongInfo> all = song->song.subsongs();
        if (static_cast<std::size_t>(index) < all.size()) seconds = all[static_cast<std::size_t>(index)].duration;
    });
    return seconds;
}

// The index is not checked here; a SongError that Song throws for it becomes -1, with the code in
// last_error.
int kestal_select_subsong(kestal_song* song, int index) {
    if (song == nullptr) return -1;
    return guarded(song, [&] { song->song.select_subsong(index); }) ? 0 : -1;
}

const char* kestal_title(kestal_song* song) {
    return song != nullptr ? keep(song->title, song->song.title()) : nullptr;
}

const char* kestal_tracker(kestal_song* song) {
    return song != nullptr ? keep(song->tracker, song->song.tracker()) : nullptr;
}

const char* kestal_format(kestal_song* song) {
    return song != nullptr ? keep(song->format, song->song.format()) : nullptr;
}

const char* kestal_format_type(kestal_song* song) {
    return song != nullptr ? keep(song->format_type, song->song.format_type()) : nullptr;
}

const char* kestal_message(kestal_song* song) {
    return song != nullptr ? keep(song->message, song->song.message()) : nullptr;
}

int kestal_instrument_count(const kestal_song* song) {
    return song != nullptr ? static_cast<int>(song->song.instrument_names().size()) : 0;
}

const char* kestal_instrument_name(kestal_song* song, int index) {
    if (song == nullptr || index < 0) return nullptr;
    // A local copy of the list, so moving one name out of it leaves the song's own names alone.
    std::vector<std::string> names = song->song.instrument_names();
    if (static_cast<std::size_t>(index) >= names.size()) return nullptr;
    // One slot serves all indexes: a loop over the instruments must copy each name before asking
    // for the next.
    return keep(song->instrument, std::move(names[static_cast<std::size_t>(index)]));
}

int kestal_sample_count(const kestal_song* song) {
    return song != nullptr ? static_cast<int>(song->song.sample_names().size()) : 0;
}

const char* kestal_sample_name(kestal_song* song, int index) {
    if (song == nullptr || index < 0) return nullptr;
    std::vector<std::string> names = song->song.sample_names();
    if (static_cast<std::size_t>(index) >= names.size()) return nullptr;
    return keep(song->sample, std::move(names[static_cast<std::size_t>(index)]));
}

int kestal_channels(const kestal_song* song) { return song != nullptr ? song->song.channels() : 0; }

int kestal_get_state(const kestal_song* song, kestal_state* state) {
    if (song == nullptr || state == nullptr) return -1;
    // Taken once, so that all fields copied below belong to the same state.
    const kestal::SongState s = song->song.state();
    state->order = s.order;
    state->pattern = s.pattern;
    state->row = s.row;
    state->speed = s.speed;
    state->tempo = s.tempo;
    state->voices = s.voices;
    return 0;
}

int kestal_mute(kestal_song* song, int channel, int muted) {
    // The null test has to come first, because the range test reads the song. A refused channel
    // does not change last_error.
    if (song == nullptr || channel < 0 || channel >= song->song.channels()) return -1;
    song->song.mute(channel, muted != 0);
    return 0;
}

int kestal_channel_level(const kestal_song* song, int channel, float* left, float* right) {
    if (song == nullptr || channel < 0 || channel >= song->song.channels()) return -1;
    // Copied by value, so it outlives the list it is taken from. The index relies on
    // channel_levels() having an entry for each channel below channels().
    const kestal::ChannelLevel level = song->song.channel_levels()[static_cast<std::size_t>(channel)];
    if (left != nullptr) *left = level.left;
    if (right != nullptr) *right = level.right;
    return 0;
}

int kestal_solo(kestal_song* song, int channel) {
    // Unlike kestal_mute, -1 passes this check and reaches Song::solo unchanged.
    if (song == nullptr || channel < -1 || channel >= song->song.channels()) return -1;
    song->song.solo(channel);
    return 0;
}

// The factor's range is left to Song; a SongError from it gives -1 here.
int kestal_set_tempo_factor(kestal_song* song, double factor) {
    if (song == nullptr) return -1;
    return guarded(song, [&] { song->song.set_tempo_factor(factor); }) ? 0 : -1;
}

int kestal_set_pitch_factor(kestal_song* song, double factor) {
    if (song == nullptr) return -1;
    return guarded(song, [&] { song->song.set_pitch_factor(factor); }) ? 0 : -1;
}

int kestal_muted(const kestal_song* song, int channel) {
    return song != nullptr && song->song.muted(channel) ? 1 : 0;
}

// A failed load leaves no handle to ask, so its code comes only through the load's int*.
int kestal_last_error(const kestal_song* song) { return song != nullptr ? song->last_error : -1; }

const char* kestal_last_error_text(const kestal_song* song) {
    // A null handle gives an empty string, not null, so the result can be printed directly.
    return song != nullptr ? kestal::err_text(song->last_error) : "";
}

// Needs no handle, which makes it the way to put a failed load's code into words.
const char* kestal_error_text(int code) { return kestal::err_text(code); }

}  // extern "C"

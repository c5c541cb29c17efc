/* The C interface: songs behind an opaque handle, for C programs and for
 * bindings from other languages. It wraps the song objects of
 * kestal/song.hpp and keeps their rules:
 *
 *     kestal_song* song = kestal_load_memory(bytes, size, NULL, NULL);
 *     size_t frames = kestal_render_float(song, buffer, 48000 * 10, 2);
 *     kestal_free(song);
 *
 * Every handle has a context of its own, so different handles may be used
 * from different threads at the same time; one handle is used by one thread
 * at a time (the caller's lock otherwise). kestal_error_text may be called
 * from any thread at any time. No function throws or aborts: failures are
 * reported by return values and by kestal_last_error on the handle. Error
 * codes are those of kestal/error.h (0 = no error).
 *
 * Strings a function returns belong to the handle (or, for
 * kestal_error_text, to the library) and stay valid until the handle is
 * freed or, for the metadata, until the next call of the same function on
 * the handle. The caller never frees them. */
#ifndef KESTAL_KESTAL_H
#define KESTAL_KESTAL_H

#include <stddef.h>
#include <stdint.h>

#include "kestal/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded song. Made by kestal_load_memory or kestal_load_file, released by
 * kestal_free. */
typedef struct kestal_song kestal_song;

/* How a song renders: given at load, changed with kestal_set_settings.
 * kestal_settings_default fills in the defaults listed here. */
typedef struct kestal_settings {
    uint32_t rate;     /* Hz, 8000..192000 (44100) */
    int high_quality;  /* nonzero: the 4x-oversampling engine (0) */
    int interpolation; /* nonzero: linear interpolation (1) */
    int separation;    /* stereo separation 0..128 (128) */
    int gain;          /* master volume 0..128 (128) */
    int reverb;        /* 0..15 (0) */
    int surround;      /* nonzero: surround panning as out-of-phase stereo (1) */
    /* 0 plays the song once with backward jumps skipped; N >= 1 plays it
     * N + 1 times with backward jumps taken; -1 plays it for ever (0). */
    int repeat;
} kestal_settings;

/* What a load tries and how much it reads (kestal/song.hpp's LoadOptions).
 * kestal_load_options_default fills in the defaults listed here. */
typedef struct kestal_load_options {
    /* The formats to try: type names (those kestal_format_type answers,
     * such as "IT" or "Standard module") separated by commas, compared
     * without regard to case and to spaces around the commas; null or ""
     * tries every format (null). A name no format has fails the load with
     * ERR_MIXING_PARAMETERS; data none of them takes with ERR_MODULE_FORMAT.
     * Read during the load call only. */
    const char* formats;
    /* nonzero: read only the header, for fast scanning: the title and the
     * format's type name (which kestal_format then answers too); the song
     * has no channels, names or message, renders nothing, lasts 0 s and has
     * one subsong (0). */
    int header_only;
} kestal_load_options;

/* What a display shows of a song as it plays, after the last render. */
typedef struct kestal_state {
    int order;   /* order position whose row was last read */
    int pattern; /* pattern at that position */
    int row;
    int speed;   /* ticks per row */
    int tempo;   /* beats per minute */
    int voices;  /* voices sounding */
} kestal_state;

/* Fills `settings` (not null) with the defaults. Thread safe. */
KESTAL_API void kestal_settings_default(kestal_settings* settings);

/* Loads a song from `size` bytes at `data` (copied: the caller's buffer may
 * go away after the call) or from the file at `path`. `settings` may be null
 * for the defaults. Returns the new handle, owned by the caller (release it
 * with kestal_free), or null on failure; then the error code is written to
 * `*error` when `error` is not null (ERR_MIXING_PARAMETERS for settings out
 * of range, ERR_FILE_OPEN for a file that cannot be read, a loader's code
 * for data no format accepts). On success `*error` becomes 0. Thread safe:
 * loads on different threads run at the same time. */
KESTAL_API kestal_song* kestal_load_memory(const void* data, size_t size, const kestal_settings* settings,
                                           int* error);
KESTAL_API kestal_song* kestal_load_file(const char* path, const kestal_settings* settings, int* error);

/* Fills `options` (not null) with the defaults. Thread safe. */
KESTAL_API void kestal_load_options_default(kestal_load_options* options);
/* kestal_load_memory and kestal_load_file with load options; `options` may
 * be null for the defaults (which is what the plain calls use). */
KESTAL_API kestal_song* kestal_load_memory_with(const void* data, size_t size, const kestal_settings* settings,
                                                const kestal_load_options* options, int* error);
KESTAL_API kestal_song* kestal_load_file_with(const char* path, const kestal_settings* settings,
                                              const kestal_load_options* options, int* error);

/* Releases a handle and every string it returned. Null is ignored. */
KESTAL_API void kestal_free(kestal_song* song);

/* Renders up to `frames` frames into `out`: interleaved stereo (channels 2)
 * or mono (channels 1), float in -1..1 or 16-bit. `out` holds
 * frames * channels values and stays the caller's. Returns the frames
 * written, fewer than asked once the song has ended (0 after that). The
 * output does not depend on how the caller slices its requests. Returns 0
 * and sets the last error to ERR_OUTPUT_FORMAT for a channel count other
 * than 1 or 2 or a null `out` with frames > 0; a null song answers 0. */
KESTAL_API size_t kestal_render_float(kestal_song* song, float* out, size_t frames, int channels);
KESTAL_API size_t kestal_render_int16(kestal_song* song, int16_t* out, size_t frames, int channels);

/* The settings the song was loaded with, copied to `*settings`. Returns 0,
 * or -1 for a null argument. */
KESTAL_API int kestal_get_settings(const kestal_song* song, kestal_settings* settings);

/* Changes the settings of the song as it plays, from the next render (see
 * Song::set_settings: a new rate or engine reloads the song at its
 * position). Returns 0, or -1 for a null argument or settings out of range
 * (last error ERR_MIXING_PARAMETERS; the song keeps its settings). */
KESTAL_API int kestal_set_settings(kestal_song* song, const kestal_settings* settings);

/* The length of the song in seconds, repeats included (an endless song
 * answers the hour it is cut at); -1 for a null song or on failure. */
KESTAL_API double kestal_duration(kestal_song* song);
/* The time rendered so far in seconds; -1 for a null song. */
KESTAL_API double kestal_position(const kestal_song* song);
/* Puts the song where a render from the start is at `seconds` (held to the
 * song's length). Costs the time of rendering up to there without output.
 * Returns 0, or -1 on failure (the last error says why). */
KESTAL_API int kestal_seek(kestal_song* song, double seconds);

/* Subsongs: the independent sequences of the order list, numbered from 0 in
 * the order of their first positions (kestal/song.hpp says how they are
 * found). kestal_subsong_count answers at least 1 (0 for a null song or on
 * failure); kestal_subsong_duration the length of one pass of subsong
 * `index` in seconds (-1 out of range). kestal_select_subsong plays subsong
 * `index` on its own, or with index -1 all of them back to back, from the
 * start (position 0); returns 0, or -1 for a null song or an index out of
 * range (last error ERR_MIXING_PARAMETERS). */
KESTAL_API int kestal_subsong_count(kestal_song* song);
KESTAL_API double kestal_subsong_duration(kestal_song* song, int index);
KESTAL_API int kestal_select_subsong(kestal_song* song, int index);

/* Metadata: UTF-8 text, empty when the module has none; null only for a
 * null song. Valid until the next call of the same function on the handle
 * or kestal_free. */
KESTAL_API const char* kestal_title(kestal_song* song);
KESTAL_API const char* kestal_tracker(kestal_song* song);
KESTAL_API const char* kestal_format(kestal_song* song);
/* The type name of the format that read the song (kestal_load_options). */
KESTAL_API const char* kestal_format_type(kestal_song* song);
KESTAL_API const char* kestal_message(kestal_song* song);
/* The number of instruments or samples, and the name of the one at `index`
 * (0-based); an index out of range answers null. The name stays valid until
 * the next call of the same function on the handle or kestal_free. */
KESTAL_API int kestal_instrument_count(const kestal_song* song);
KESTAL_API const char* kestal_instrument_name(kestal_song* song, int index);
KESTAL_API int kestal_sample_count(const kestal_song* song);
KESTAL_API const char* kestal_sample_name(kestal_song* song, int index);
/* The number of channels of the module (0 for a null song). */
KESTAL_API int kestal_channels(const kestal_song* song);

/* The live state after the last render, copied to `*state`. Returns 0, or
 * -1 for a null argument. */
KESTAL_API int kestal_get_state(const kestal_song* song, kestal_state* state);

/* The level of a channel after the last render, left and right 0..1 (see
 * Song::channel_levels): written to *left and *right (either may be null).
 * Returns 0, or -1 for a null song or a channel out of range. */
KESTAL_API int kestal_channel_level(const kestal_song* song, int channel, float* left, float* right);

/* Solo: mutes every channel but `channel`; -1 unmutes every channel. Returns
 * 0, or -1 for a null song or a channel out of range. */
KESTAL_API int kestal_solo(kestal_song* song, int channel);

/* Tempo and pitch as written scaled by a factor, 0.25..4 (1 = as written).
 * Returns 0, or -1 for a null song or a factor out of range (last error
 * ERR_MIXING_PARAMETERS). */
KESTAL_API int kestal_set_tempo_factor(kestal_song* song, double factor);
KESTAL_API int kestal_set_pitch_factor(kestal_song* song, double factor);

/* Mutes (muted nonzero) or unmutes a channel (0-based). Returns 0, or -1
 * for a null song or a channel out of range. */
KESTAL_API int kestal_mute(kestal_song* song, int channel, int muted);
/* 1 when the channel is muted, 0 when not or out of range. */
KESTAL_API int kestal_muted(const kestal_song* song, int channel);

/* The code of the last failure on the handle (0 when the last call that can
 * fail succeeded) and its text; a null song answers -1 and an empty
 * text. The text is owned by the library. */
KESTAL_API int kestal_last_error(const kestal_song* song);
KESTAL_API const char* kestal_last_error_text(const kestal_song* song);

/* The fixed text of any error code (a text saying the code is unknown for
 * one the library does not have). Never null, owned by the library. */
KESTAL_API const char* kestal_error_text(int code);

#ifdef __cplusplus
}
#endif

#endif /* KESTAL_KESTAL_H */

// Shared pieces of the kestal command-line player: mixing settings, library
// set-up, module loading with a readable reason, and small formatting helpers.
#pragma once

#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/module.h"

using namespace kestal;

namespace kestal_tool {

// Exit statuses.
inline constexpr int EXIT_ALL_DONE = 0;
inline constexpr int EXIT_SOME_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

// The voices a module may use, as the render tool asks for.
inline constexpr int MAX_VOICES = 64;
// A song that has not ended after this long is treated as endless.
inline constexpr double SONG_LIMIT_SECONDS = 3600.0;

struct MixSettings {
    int rate = 44100;
    bool rate_given = false;
    int bits = 16;
    bool mono = false;
    bool hq = false;
    bool no_interpolation = false;
    int reverb = 0;
    int separation = 128;
    bool surround = false;
    int volume = 128;
};

struct PlaySettings {
    int repeat = 0;       // the song plays repeat + 1 times
    int start = 0;        // order position to start at
};

// Writes the settings into the library's output settings (before lib_init).
void apply_mix_settings(const MixSettings& mix);

// Registers the library's drivers and loaders and the tool's own drivers.
void register_everything();

// Number of module formats this build reads (the registered loaders).
int format_count();

// Initialises the library on the driver with this alias; on failure `error`
// holds the reason.
bool open_output(const char* alias, std::string& error);

// Loads a module with the tool's voice limit; on failure `error` holds the
// reason (a file that no loader reads gets the "not a module" text). The
// trace prints are off for the whole tool.
Module* load_module(const std::string& path, std::string& error);

// Seconds the song lasts from the module's current state, played once with
// backward jumps disabled; rand() is reseeded afterwards so that a render
// made next draws the same numbers as one made in a fresh process.
double song_length_once(Module* module);

// Sets up repeats and the start position after play_start; answers the song
// time (in seconds) at which playback stops, or a negative value with
// `error` set when the start position is beyond the song.
double prepare_playback(Module* module, const PlaySettings& play, std::string& error);

// Short name of the file's format ("MOD", "S3M", "XM", ...): the type of
// the loader that reads it.
std::string format_name(const std::string& path);

// "m:ss" (or "h:mm:ss"); with tenths when asked.
std::string format_time(double seconds, bool tenths = false);

// True when this process was asked to stop (Ctrl-C, termination).
bool interrupted();
// Installs the handlers that set the flag above.
void install_interrupt_handlers();

// One line on standard error: "FILE: reason".
void report(const std::string& file, const std::string& reason);

// Sub-commands.
struct InputFile {
    std::string path;      // as found
    std::string relative;  // path below the folder given (or the file name)
};
// Expands folders (with `recursive`); a folder without it is reported and
// counted in `refused`.
std::vector<InputFile> collect_inputs(const std::vector<std::string>& args, bool recursive, int& refused);

}  // namespace kestal_tool

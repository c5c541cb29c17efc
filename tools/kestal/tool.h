// Shared pieces of the kestal command-line player: mixing settings, library
// set-up, module loading with a readable reason, and small formatting helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/song.hpp"

using namespace kestal;

namespace kestal_tool {

// Exit statuses. A run stopped by a signal exits with 128 plus the signal's
// number, as the shell reports it: 130 for SIGINT (Ctrl-C), 143 for SIGTERM,
// 129 for SIGHUP (interrupted_status()).
inline constexpr int EXIT_ALL_DONE = 0;
inline constexpr int EXIT_SOME_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_SIGNAL_BASE = 128;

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
    int repeat = 0;             // the song plays repeat + 1 times; -1 for ever
    int start = 0;              // order position to start at
    double start_time = -1.0;   // seconds to start at (negative: not given)
    double end_time = -1.0;     // song time in seconds to end at (negative: not given)
    int subsong = Song::kWholeSong;  // subsong to play (from 0), or the whole order list
    bool all_subsongs = false;  // render: one output per subsong
};

// The song settings of these mixing settings and repeat count.
SongSettings song_settings(const MixSettings& mix, int repeat);

// Loads an input as a song: a file, an input that cannot seek (read into
// memory once, as load_module does) or an archive member named
// ARCHIVE:MEMBER. Empty, with `error` holding the reason as load_module
// words it, when the input is no module. Inputs larger than
// MAX_STREAMED_INPUT_BYTES are refused. Not thread-safe (the copies of
// streamed inputs are shared).
std::unique_ptr<Song> load_song(const std::string& path, const SongSettings& settings, std::string& error);

// Puts a freshly loaded song where `play` asks: the subsong, then the order
// position or the start time. False with `error` set when the subsong, the
// position or the time is beyond the song.
bool place_song(Song& song, const PlaySettings& play, std::string& error);

// Registers the library's drivers and loaders and the tool's own drivers.
void register_everything();

// Number of module formats this build reads (the registered loaders).
int format_count();

// Initialises the library on the driver with this alias; on failure `error`
// holds the reason.
bool open_output(const char* alias, std::string& error);

// Loads a module with the tool's voice limit; on failure `error` holds the
// reason (a file that no loader reads gets the "not a module" text). The
// trace prints are off for the whole tool. An input that cannot seek (a FIFO,
// a character device, a process substitution) is read into memory once, up
// to MAX_STREAMED_INPUT_BYTES, and every later load or probe of the same path
// reads that copy.
Module* load_module(const std::string& path, std::string& error);

// The largest input read from a pipe or device.
inline constexpr unsigned long long MAX_STREAMED_INPUT_BYTES = 256ull << 20;

// Short name of the file's format ("MOD", "S3M", "XM", ...): the type of
// the loader that reads it (an input that cannot seek is probed in the copy
// load_module made of it).
std::string format_name(const std::string& path);

// "m:ss" (or "h:mm:ss"); with tenths when asked.
std::string format_time(double seconds, bool tenths = false);

// True when this process was asked to stop (Ctrl-C, termination, hang-up).
bool interrupted();
// The signal that asked it to stop (0 when none did).
int interrupt_signal();
// The exit status of a run stopped by that signal: 128 plus its number.
int interrupted_status();
// Installs the handlers that set the flag above (SIGINT, SIGTERM, SIGHUP).
void install_interrupt_handlers();

// The text as UTF-8: valid UTF-8 is kept as it is, and every byte that is
// not part of a valid UTF-8 sequence is read as the Latin-1 (ISO 8859-1)
// character of that value, so that no name, message or file name is lost.
std::string to_utf8(const std::string& text);

// printf to standard output, keeping the reason of the first failed write.
[[gnu::format(printf, 1, 2)]] void print_out(const char* format, ...);
// Flushes standard output; false (with "kestal: cannot write standard
// output: REASON" on standard error) when anything written to it was lost.
bool finish_standard_output();

// One line on standard error: "FILE: reason".
void report(const std::string& file, const std::string& reason);

// Sub-commands.
struct InputFile {
    std::string path;      // as found
    std::string relative;  // path below the folder given, as walked (or the file name)
};
// Expands folders (with `recursive`); a folder without it is reported and
// counted in `refused`. Links are followed to files but named as walked: a
// link's relative path is the link's own, never its target's.
std::vector<InputFile> collect_inputs(const std::vector<std::string>& args, bool recursive, int& refused);

}  // namespace kestal_tool

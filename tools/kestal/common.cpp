/*
 * Turns command-line arguments into loaded, positioned songs and carries the results and errors
 * back to the terminal. collect_inputs expands folders and archives into paths, some of the form
 * archive:member. load_song, load_module and format_name split such a path again, or pass a plain
 * one through library_path so that pipes can be read more than once. Signal handlers only set
 * flags, which the reading loops here test through interrupted(). print_out remembers the first
 * write error, and finish_standard_output reports it at the end of a command.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "kestal/archive.h"
#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/player.h"
#include "tools/kestal/tool.h"

using namespace kestal;

namespace fs = std::filesystem;

namespace kestal_tool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_signal = 0;

// Runs in signal context, so it does nothing but store into the two sig_atomic_t flags. A second
// signal replaces the number of the first.
void on_signal(int signal_number) {
    g_interrupted = 1;
    g_signal = signal_number;
}

// Inputs that cannot seek, read once into an anonymous in-memory file: the
// path given maps to /proc/self/fd/N of that file, which the library opens
// (and seeks) like any other file. The descriptors live as long as the
// process (children of a batch inherit them).
std::map<std::string, std::string>& streamed_inputs() {
    // Maps the path as given to its /proc/self/fd/N alias. A pipe can be drained only once, so
    // load_song, load_module and format_name on the same path must all find the one copy here.
    static std::map<std::string, std::string> copies;
    return copies;
}

// The path the library reads for `path`: the path itself for files that can
// seek (and for paths that do not exist: the load reports that), else the
// in-memory copy. Empty with `error` set when the input cannot be read.
std::string library_path(const std::string& path, std::string& error) {
    struct stat st {};
    // A failed stat also returns the path unchanged, which leaves the error message to the code
    // that opens it.
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return path;
    auto& copies = streamed_inputs();
    if (const auto found = copies.find(path); found != copies.end()) return found->second;
    // O_NOCTTY keeps a terminal given as input from becoming the controlling terminal. O_CLOEXEC
    // keeps this descriptor out of children, unlike the copy below, which is made without a
    // close-on-exec flag.
    const int in = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return {};
    }
    const int copy = memfd_create("kestal-input", 0);
    if (copy < 0) {
        error = std::string("cannot keep a copy of an input that cannot seek: ") + std::strerror(errno);
        close(in);
        return {};
    }
    char buffer[65536];
    unsigned long long total = 0;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        // A read broken off by a signal is retried unless that signal asked the run to stop. In
        // that case EINTR falls through to the error below, so a silent pipe cannot hold up the
        // exit.
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n < 0) {
            error = std::string("cannot read: ") + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        total += static_cast<unsigned long long>(n);
        // Checked before the block is written, so the copy never grows past the limit. An input of
        // exactly the limit is accepted.
        if (total > MAX_STREAMED_INPUT_BYTES) {
            error = "an input that cannot seek is read into memory, and this one is larger than " +
                    std::to_string(MAX_STREAMED_INPUT_BYTES >> 20) + " MB";
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // stored.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(copy, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::string("cannot keep a copy of an input that cannot seek: ") + std::strerror(errno);
                break;
            }
            done += w;
        }
        // The break in the write loop leaves only that loop; this one ends the reading as well.
        if (!error.empty()) break;
    }
    close(in);
    if (!error.empty()) {
        close(copy);
        return {};
    }
    // The copy stays open on purpose, because the alias is valid only while its descriptor is.
    // Opening the alias starts at offset 0, so the copy needs no rewinding after the writes.
    std::string alias = "/proc/self/fd/" + std::to_string(copy);
    copies.emplace(path, alias);
    return alias;
}

}  // namespace

void register_everything() {
    drv_register_all();
    ldr_register_all();
    out_trace = 0;
}

int format_count() {
    int n = 0;
    for (Loader* l = ldr_first(); l != nullptr; l = l->next) ++n;
    return n;
}

// Selects the driver by alias and starts the library on it. After true the caller has to end with
// lib_exit, as info_command does; after false there is nothing to play on and error holds the
// reason.
bool open_output(const char* alias, std::string& error) {
    out_device = drv_find_by_alias(alias);
    if (out_device == 0) {
        error = std::string("no output driver \"") + alias + "\"";
        return false;
    }
    // Cleared first so that the text below describes this start and not an earlier failure.
    lib_error = ERR_NONE;
    if (lib_init(nullptr) != 0) {
        error = err_text(lib_error);
        return false;
    }
    return true;
}

namespace {

// "archive.zip:song.mod": the archive and its member, when `path` names no
// file itself but what comes before its last colon is a file.
bool split_member(const std::string& path, std::string& archive, std::string& member) {
    std::error_code ec;
    const std::size_t colon = path.rfind(':');
    // An existing file whose own name contains a colon wins over the archive reading. For
    // "a.zip:song.mod" the colon is at 5, which gives "a.zip" and "song.mod". A colon at either
    // end leaves one part empty and is refused. The two outputs mean something only when the
    // result is true.
    if (colon == std::string::npos || colon == 0 || colon + 1 == path.size() || fs::exists(path, ec)) return false;
    archive = path.substr(0, colon);
    member = path.substr(colon + 1);
    return fs::is_regular_file(archive, ec);
}

// The input files an argument gives: an archive of several modules gives
// one `archive:member` input for each.
void add_input(std::vector<InputFile>& inputs, const std::string& path, const std::string& name) {
    // A newline-separated list that this function must free. A null list gives no names, and the
    // path is then added as it stands.
    char* members = ldr_members_file(path.c_str());
    std::vector<std::string> names;
    for (const char* line = members; line != nullptr && *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        // The last name may lack a newline, so its length then runs to the terminator. Each name
        // is copied into a string, which lets the list be freed before the names are used.
        names.emplace_back(line, end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line));
        line = end != nullptr ? end + 1 : nullptr;
    }
    std::free(members);
    // An archive with a single module keeps its plain path, so its output and messages carry the
    // archive's own name.
    if (names.size() < 2) {
        inputs.push_back({path, name});
        return;
    }
    for (const std::string& member : names) inputs.push_back({path + ":" + member, name + ":" + member});
}

}  // namespace

// Returns a module that the caller releases with mod_free, or null with error set. Member paths
// are tried first, then folders are refused, and what remains is loaded through library_path.
Module* load_module(const std::string& path, std::string& error) {
    std::error_code ec;
    if (std::string archive, member; split_member(path, archive, member)) {
        Module* module = ldr_load_member_file(archive.c_str(), member.c_str(), MAX_VOICES, 0);
        if (module == nullptr) error = lib_error == ERR_MODULE_FORMAT ? "no module member " + member : err_text(lib_error);
        return module;
    }
    if (fs::is_directory(path, ec)) {
        error = "is a folder (add -R to read the modules in it)";
        return nullptr;
    }
    const std::string source = library_path(path, error);
    if (source.empty()) return nullptr;
    // Cleared so that a value left by an earlier call is not appended to the file-open message.
    errno = 0;
    Module* module = ldr_load_file(source.c_str(), MAX_VOICES, 0);
    if (module != nullptr) return module;
    // Both codes are saved at once, since the calls below may overwrite them.
    const int code = lib_error;
    const int os_error = errno;
    if (code == ERR_FILE_OPEN) {
        error = err_text(code);
        if (os_error != 0) error += std::string(" (") + std::strerror(os_error) + ")";
        return nullptr;
    }
    // A loader may itself give up with this code on a damaged file of its
    // own format; only a file no loader claims is "not a module".
    if (code == ERR_MODULE_FORMAT && ldr_probe_file(source.c_str()) == nullptr) {
        error = "not a module in any of the " + std::to_string(format_count()) + " formats this build reads";
        return nullptr;
    }
    error = err_text(code);
    return nullptr;
}

// Translates the command-line settings into the library's. Interpolation is stored the other way
// round here, and the volume becomes the gain. The sample width and the mono choice are not passed
// on.
SongSettings song_settings(const MixSettings& mix, int repeat) {
    SongSettings s;
    s.rate = static_cast<std::uint32_t>(mix.rate);
    s.high_quality = mix.hq;
    s.interpolation = !mix.no_interpolation;
    s.separation = mix.separation;
    s.gain = mix.volume;
    s.reverb = mix.reverb;
    s.surround = mix.surround;
    s.repeat = repeat;
    return s;
}

namespace {

// The bytes of a file, at most MAX_STREAMED_INPUT_BYTES; false with `error`
// set when it cannot be read or is larger.
bool read_bytes(const std::string& path, std::vector<std::byte>& bytes, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string(err_text(ERR_FILE_OPEN)) + " (" + std::strerror(errno) + ")";
        return false;
    }
    bytes.clear();
    std::string failure;
    std::byte buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n < 0) {
            failure = std::string("cannot read: ") + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        // Tested before the block is appended, so the vector never holds more than the limit.
        if (bytes.size() + static_cast<std::size_t>(n) > MAX_STREAMED_INPUT_BYTES) {
            failure = "larger than " + std::to_string(MAX_STREAMED_INPUT_BYTES >> 20) + " MB, more than any module holds";
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(fd);
    if (failure.empty()) return true;
    error = failure;
    return false;
}

}  // namespace

// Reads the whole file and builds a Song from the bytes, turning a SongError into null with error
// set. For a member path the bytes are those of the whole archive, and the member's name tells
// Song which part to take.
std::unique_ptr<Song> load_song(const std::string& path, const SongSettings& settings, std::string& error) {
    std::error_code ec;
    std::vector<std::byte> bytes;
    if (std::string archive, member; split_member(path, archive, member)) {
        if (!read_bytes(archive, bytes, error)) return nullptr;
        try {
            return std::make_unique<Song>(std::span<const std::byte>(bytes), member, settings);
        } catch (const SongError& e) {
            error = e.code() == ERR_MODULE_FORMAT ? "no module member " + member : e.what();
            return nullptr;
        }
    }
    if (fs::is_directory(path, ec)) {
        error = "is a folder (add -R to read the modules in it)";
        return nullptr;
    }
    const std::string source = library_path(path, error);
    // On an empty source library_path has already set error; otherwise read_bytes sets it. A pipe
    // is read here from its in-memory copy, so a later load of the same path sees the same bytes.
    if (source.empty() || !read_bytes(source, bytes, error)) return nullptr;
    try {
        return std::make_unique<Song>(std::span<const std::byte>(bytes), settings);
    } catch (const SongError& e) {
        // A loader may itself give up with this code on a damaged file of
        // its own format; only a file no loader claims is "not a module".
        if (e.code() == ERR_MODULE_FORMAT && ldr_probe_file(source.c_str()) == nullptr)
            error = "not a module in any of the " + std::to_string(format_count()) + " formats this build reads";
        else
            error = e.what();
        return nullptr;
    }
}

// Applies the subsong first, then the order position, then the time. The order matters, because
// the time is added to wherever the earlier steps left the song. On false the song may already
// have been moved by one of them.
bool place_song(Song& song, const PlaySettings& play, std::string& error) {
    if (play.subsong != Song::kWholeSong) {
        const int count = song.subsong_count();
        // The command line can refuse only negative numbers, since the count is known once the
        // song is loaded. With 2 subsongs, 0 and 1 pass and 2 is refused.
        if (play.subsong < 0 || play.subsong >= count) {
            error = "subsong " + std::to_string(play.subsong) + " is beyond the song's " + std::to_string(count) +
                    (count == 1 ? " subsong (numbered from 0)" : " subsongs (numbered from 0)");
            return false;
        }
        song.select_subsong(play.subsong);
    }
    if (play.start != 0) {
        if (play.start < 0 || play.start >= song.order_count()) {
            error = "start position " + std::to_string(play.start) + " is beyond the song's " +
                    std::to_string(song.order_count()) + " positions";
            return false;
        }
        // An order position can be within the list and still be skipped by the song's own jumps,
        // so a failed seek has its own message.
        if (!song.seek_order(play.start)) {
            error = "start position " + std::to_string(play.start) + " is never reached by the song";
            return false;
        }
    }
    if (play.start_time > 0) {
        const double length = song.duration();
        // A song repeated for ever (repeat -1) has no end to start beyond, so the check applies
        // only from 0 up.
        if (play.start_time >= length && song.settings().repeat >= 0) {
            error = "start time " + format_time(play.start_time, true) + " is beyond the song's length of " +
                    format_time(length, true);
            return false;
        }
        // With --start landing at 12 s, a start time of 5 seeks to 17 s.
        song.seek(song.position() + play.start_time);
    }
    return true;
}

// Names the format by probing the file without loading it. Whatever goes wrong gives "unknown",
// and the reason is dropped, since load_song and load_module report it.
std::string format_name(const std::string& path) {
    std::string error;
    if (std::string archive, member; split_member(path, archive, member)) {
        const Loader* loader = ldr_probe_member_file(archive.c_str(), member.c_str(), nullptr);
        if (loader == nullptr || loader->type == nullptr) return "unknown";
        const std::string type = loader->type;
        return type.find("module") != std::string::npos ? "MOD" : type;
    }
    const std::string source = library_path(path, error);
    const Loader* loader = source.empty() ? nullptr : ldr_probe_file(source.c_str());
    if (loader == nullptr || loader->type == nullptr) return "unknown";
    // The two module loaders name their variant; the format is MOD.
    const std::string type = loader->type;
    return type.find("module") != std::string::npos ? "MOD" : type;
}

// Gives M:SS below an hour and H:MM:SS from there on, with negative times shown as zero. With
// tenths, 3725.5 becomes 1:02:05.5.
std::string format_time(double seconds, bool tenths) {
    if (seconds < 0) seconds = 0;
    const long whole = static_cast<long>(seconds);
    char text[48];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    // The tenths are cut, not rounded: 59.96 gives 0:59.9. Rounding would turn 9.6 into 10 and
    // print two digits after the point.
    if (tenths) {
        const std::size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof text - used, ".%d",
                      static_cast<int>((seconds - static_cast<double>(whole)) * 10.0));
    }
    return text;
}

bool interrupted() { return g_interrupted != 0; }

int interrupt_signal() { return g_signal; }

// The fallback to SIGINT covers a status asked for while no signal number is stored. Ctrl-C gives
// 130.
int interrupted_status() { return EXIT_SIGNAL_BASE + (g_signal != 0 ? g_signal : SIGINT); }

// Keeps well-formed UTF-8 as it is and reads every other byte as Latin-1, so the result is valid
// UTF-8 whatever comes in.
std::string to_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Writes one byte from 0x80 up as two: 0xE9 becomes 0xC3 0xA9.
    auto latin1 = [&out](unsigned char b) {
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
    };
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here (no overlong
        // forms, no surrogates, nothing above U+10FFFF), or 0.
        std::size_t length = 0;
        // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a
        // sequence, so these keep length 0.
        if (b >= 0xC2 && b <= 0xDF) length = 2;
        else if (b >= 0xE0 && b <= 0xEF) length = 3;
        else if (b >= 0xF0 && b <= 0xF4) length = 4;
        // A sequence cut off by the end of the text is not valid, and this test also keeps the
        // loop below from reading past the end.
        bool valid = length != 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
        if (valid && length >= 3) {
            const unsigned char second = bytes[i + 1];
            if (b == 0xE0 && second < 0xA0) valid = false;   // overlong
            if (b == 0xED && second > 0x9F) valid = false;   // surrogate
            if (b == 0xF0 && second < 0x90) valid = false;   // overlong
            if (b == 0xF4 && second > 0x8F) valid = false;   // above U+10FFFF
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is consumed, so the next is judged afresh: 0xE9 0x41 becomes 0xC3 0xA9
            // 0x41, and the letter survives.
            latin1(b);
            ++i;
        }
    }
    return out;
}

namespace {
// The first error seen on standard output, or 0. Later errors do not replace it, as the first one
// names the cause.
int g_stdout_errno = 0;
}  // namespace

void print_out(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // Cleared so that a failure which sets no errno is recorded as EIO and not as some older
    // error.
    errno = 0;
    const int written = std::vfprintf(stdout, format, args);
    va_end(args);
    if ((written < 0 || std::ferror(stdout) != 0) && g_stdout_errno == 0) g_stdout_errno = errno != 0 ? errno : EIO;
}

// Has to be called after the last print_out. Output is buffered, so a full disk may show up only
// at this flush, and the exit status depends on the answer.
bool finish_standard_output() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed && g_stdout_errno == 0) g_stdout_errno = errno != 0 ? errno : EIO;
    if (flushed && std::ferror(stdout) == 0 && g_stdout_errno == 0) return true;
    std::fprintf(stderr, "kestal: cannot write standard output: %s\n",
                 std::strerror(g_stdout_errno != 0 ? g_stdout_errno : EIO));
    return false;
}

void install_interrupt_handlers() {
    // The zeroed sa_flags leave out SA_RESTART, so a blocked read returns EINTR and the reading
    // loops get to test interrupted().
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void report(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), reason.c_str());
    std::fflush(stderr);
}

// Expands the arguments in the order given. A folder that cannot be opened is reported and added
// to refused, and the others are still read. Without recursive a folder is passed on as an input,
// and loading it gives the message about -R.
std::vector<InputFile> collect_inputs(const std::vector<std::string>& args, bool recursive, int& refused) {
    std::vector<InputFile> inputs;
    for (const std::string& arg : args) {
        std::error_code ec;
        if (recursive && fs::is_directory(arg, ec)) {
            std::vector<InputFile> found;
            fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec), end;
            if (ec) {
                report(arg, ec.message());
                ++refused;
                continue;
            }
            for (; it != end; it.increment(ec)) {
                if (ec) break;
                // A separate code, so that one entry whose type cannot be read is skipped without
                // ending the walk.
                std::error_code type_ec;
                if (!it->is_regular_file(type_ec)) continue;
                // Named from the path as walked: resolving links here would
                // name a linked file after its target, outside the tree.
                add_input(found, it->path().string(), it->path().lexically_relative(arg).string());
            }
            // Folder order is up to the file system; sorting makes the inputs the same from run to
            // run. Only the files of this folder are sorted, so the arguments keep their order.
            std::sort(found.begin(), found.end(),
                      [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else {
            // Only regular files are searched for members. Pipes, missing paths and archive:member
            // arguments go in untouched, since opening a pipe here would use up its data before
            // the load.
            if (fs::is_regular_file(arg, ec)) add_input(inputs, arg, fs::path(arg).filename().string());
            else inputs.push_back({arg, fs::path(arg).filename().string()});
        }
    }
    return inputs;
}

}  // namespace kestal_tool

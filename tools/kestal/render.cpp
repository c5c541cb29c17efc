#include "tools/kestal/render.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/song.hpp"

using namespace kestal;

namespace fs = std::filesystem;

namespace kestal_tool {

namespace {

constexpr OutputFormat ALL_FORMATS[] = {
    {"wav", "WAV", SF_FORMAT_WAV, SF_FORMAT_PCM_16, SF_FORMAT_PCM_U8},
    {"flac", "FLAC", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, SF_FORMAT_PCM_S8},
    {"ogg", "Ogg Vorbis", SF_FORMAT_OGG, SF_FORMAT_VORBIS, SF_FORMAT_VORBIS},
    {"opus", "Opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, SF_FORMAT_OPUS},
    {"mp3", "MP3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_MPEG_LAYER_III},
};

// Opus encodes only these rates; it takes 48000 unless told otherwise.
constexpr int OPUS_RATES[] = {8000, 12000, 16000, 24000, 48000};

// Also a batch child's exit status.
enum class Outcome { Rendered = 0, Refused = 1, Failed = 2, Interrupted = 3 };

struct Result {
    Outcome outcome = Outcome::Rendered;
    std::string reason;
};

// Where one input goes: its output paths (the mix and, with stems, one per
// channel), written under temporary names and renamed when complete.
struct Job {
    std::string input;
    std::string output;         // "-" for standard output
    bool make_folders = false;  // an output named below -d (or here): its folders are made
};

std::optional<OutputFormat> find_format(const std::string& name) {
    for (const OutputFormat& f : available_formats())
        if (name == f.name) return f;
    return std::nullopt;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Where a render writes: a libsndfile handle, or standard output. The song
// renders signed 16-bit stereo; `wide` false writes unsigned 8-bit (the high
// byte), `floats` 32-bit float (-1..1); a mono output gets the mean of the
// two channels, taken on the samples as written (rounded down).
struct Encoder {
    SNDFILE* file = nullptr;
    bool raw = false;
    bool wide = true;
    bool mono = false;
    // Float samples: the float output, and the lossy encoders (libsndfile
    // 1.2's MP3 encoder garbles 16-bit integer writes).
    bool floats = false;
    std::vector<u8> bytes;
    std::vector<u8> mono_bytes;
    std::vector<short> shorts;
    std::vector<float> float_samples;
    std::string failure;  // why the last write failed
};

bool write_all(int fd, const u8* bytes, u32 count) {
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<u32>(n);
    }
    return true;
}

// Stereo frames to mono frames of the same format: the mean of left and
// right, rounded down.
void downmix(const u8* bytes, u32 count, bool wide, std::vector<u8>& out) {
    if (wide) {
        out.resize(count / 2);
        for (u32 i = 0, o = 0; i + 3 < count; i += 4, o += 2) {
            const int left = static_cast<s16>(static_cast<u16>(bytes[i] | bytes[i + 1] << 8));
            const int right = static_cast<s16>(static_cast<u16>(bytes[i + 2] | bytes[i + 3] << 8));
            const auto mean = static_cast<u16>(static_cast<s16>((left + right) >> 1));
            out[o] = static_cast<u8>(mean & 0xFF);
            out[o + 1] = static_cast<u8>(mean >> 8);
        }
    } else {
        // Unsigned 8-bit: the offset of 128 is the same in both channels.
        out.resize(count / 2);
        for (u32 i = 0, o = 0; i + 1 < count; i += 2, ++o)
            out[o] = static_cast<u8>((static_cast<unsigned>(bytes[i]) + bytes[i + 1]) >> 1);
    }
}

// libsndfile's text of its last failure ("System error : TEXT." carries
// the system's text), without its decoration.
std::string sndfile_reason(SNDFILE* file) {
    std::string text = sf_strerror(file);
    constexpr std::string_view prefix = "System error : ";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    if (text.ends_with('.')) text.pop_back();
    return text;
}

// The reason of a failed write: the system's text, else libsndfile's.
std::string system_reason(int error_number, SNDFILE* file) {
    if (error_number != 0) return std::strerror(error_number);
    return file != nullptr ? sndfile_reason(file) : "unknown reason";
}

// Writes `frames` stereo frames of the song's output.
bool deliver(Encoder& enc, const s16* stereo, std::size_t frames) {
    // The output's bytes: signed 16-bit little-endian or unsigned 8-bit.
    const std::size_t values = 2 * frames;
    enc.bytes.resize(values * (enc.wide ? 2 : 1));
    for (std::size_t i = 0; i < values; ++i) {
        const auto v = static_cast<u16>(stereo[i]);
        if (enc.wide) {
            enc.bytes[2 * i] = static_cast<u8>(v & 0xFF);
            enc.bytes[2 * i + 1] = static_cast<u8>(v >> 8);
        } else {
            enc.bytes[i] = static_cast<u8>((v >> 8) ^ 0x80);
        }
    }
    const u8* bytes = enc.bytes.data();
    auto count = static_cast<u32>(enc.bytes.size());
    if (enc.mono) {
        downmix(bytes, count, enc.wide, enc.mono_bytes);
        bytes = enc.mono_bytes.data();
        count = static_cast<u32>(enc.mono_bytes.size());
    }
    const u32 samples = enc.wide ? count / 2 : count;
    enc.shorts.resize(samples);
    for (u32 i = 0; i < samples; ++i)
        enc.shorts[i] = enc.wide ? static_cast<short>(static_cast<u16>(bytes[2 * i] | bytes[2 * i + 1] << 8))
                                 : static_cast<short>((static_cast<int>(bytes[i]) - 128) * 256);
    if (enc.floats) {
        enc.float_samples.resize(samples);
        for (u32 i = 0; i < samples; ++i) enc.float_samples[i] = static_cast<float>(enc.shorts[i]) / 32768.0f;
    }
    errno = 0;
    if (enc.raw) {
        if (enc.floats) {
            // 32-bit float, little-endian.
            enc.bytes.resize(4 * static_cast<std::size_t>(samples));
            for (u32 i = 0; i < samples; ++i) {
                u32 bits = 0;
                std::memcpy(&bits, &enc.float_samples[i], sizeof bits);
                for (int b = 0; b < 4; ++b) enc.bytes[4 * i + static_cast<u32>(b)] = static_cast<u8>(bits >> (8 * b));
            }
            bytes = enc.bytes.data();
            count = static_cast<u32>(enc.bytes.size());
        }
        if (write_all(STDOUT_FILENO, bytes, count)) return true;
        enc.failure = system_reason(errno, nullptr);
        return false;
    }
    const bool ok =
        enc.floats ? sf_write_float(enc.file, enc.float_samples.data(), samples) == static_cast<sf_count_t>(samples)
                   : sf_write_short(enc.file, enc.shorts.data(), samples) == static_cast<sf_count_t>(samples);
    if (!ok) enc.failure = system_reason(errno, enc.file);
    return ok;
}
// The progress display on standard error.
class Progress {
public:
    Progress(bool shown, std::string label, double total)
        : shown_(shown), label_(std::move(label)), total_(total), started_(std::chrono::steady_clock::now()) {}

    void update(double song_seconds, bool final_update = false) {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!final_update && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double wall = std::chrono::duration<double>(now - started_).count();
        const double fraction = total_ > 0 ? std::min(song_seconds / total_, 1.0) : 1.0;
        constexpr int width = 24;
        const int filled = static_cast<int>(fraction * width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '-');
        char speed[32] = "";
        if (wall > 0.01) std::snprintf(speed, sizeof speed, "%6.1fx", song_seconds / wall);
        std::fprintf(stderr, "\r%s [%s] %3d%%  %s / %s  %s\033[K", label_.c_str(), bar.c_str(),
                     static_cast<int>(fraction * 100.0), format_time(song_seconds).c_str(),
                     format_time(total_).c_str(), speed);
        if (final_update) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    bool shown_;
    std::string label_;
    double total_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_{};
};

// Temporary files: ".NAME.kestal-HOST-PID.part" beside the file they become
// (NAME cut to fit the folder's name length). A run that is killed leaves
// its temporary behind; a later run writing into the same folder removes
// those of its own host whose process no longer exists.
constexpr const char* TEMP_MARK = ".kestal-";
constexpr const char* TEMP_SUFFIX = ".part";
constexpr std::size_t NAME_LIMIT = 255;

std::string host_name() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host = name;
    for (char& c : host)
        if (c == '/' || c == '.') c = '_';
    return host;
}

std::string temporary_name(const std::string& final_path) {
    const fs::path p(final_path);
    const std::string tail = std::string(TEMP_MARK) + host_name() + "-" + std::to_string(getpid()) + TEMP_SUFFIX;
    std::string name = p.filename().string();
    if (1 + name.size() + tail.size() > NAME_LIMIT) name.resize(NAME_LIMIT > tail.size() + 1 ? NAME_LIMIT - tail.size() - 1 : 1);
    return (p.parent_path() / ("." + name + tail)).string();
}

// Removes the temporaries of dead processes of this host from `folder`.
void remove_stale_temporaries(const fs::path& folder) {
    const std::string own_host = std::string(TEMP_MARK) + host_name() + "-";
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 2 || name[0] != '.' || !name.ends_with(TEMP_SUFFIX)) continue;
        const std::size_t mark = name.rfind(own_host);
        if (mark == std::string::npos || mark == 0) continue;
        const std::string digits = name.substr(mark + own_host.size(),
                                               name.size() - mark - own_host.size() - std::strlen(TEMP_SUFFIX));
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code type_ec;
        if (!it->is_symlink(type_ec) && it->is_regular_file(type_ec)) fs::remove(it->path(), type_ec);
    }
}

// Where an output's data ends up.
struct Destination {
    std::string final_path;  // the file written (a link's target, followed)
    bool in_place = false;   // not a regular file: opened and written directly
};

// Finds where `output` is written: a regular file (or none yet) is written
// under a temporary name beside it and renamed; a link is followed to its
// target, existing or not; a device, a FIFO or any other node that is not a
// regular file is written in place. A folder that does not exist is made
// when `make_folders` (the outputs of -d), else refused.
bool resolve_destination(const std::string& output, bool make_folders, Destination& d, std::string& error) {
    struct stat st {};
    if (stat(output.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = "cannot write " + output + ": is a folder";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            d = {output, true};
            return true;
        }
        std::error_code ec;
        const fs::path target = fs::is_symlink(output, ec) ? fs::canonical(output, ec) : fs::path(output);
        if (ec) {
            error = "cannot write " + output + ": " + ec.message();
            return false;
        }
        d = {target.string(), false};
        return true;
    }
    if (errno != ENOENT) {
        error = "cannot write " + output + ": " + std::strerror(errno);
        return false;
    }
    // Nothing there yet, or a link to nothing yet: follow the links.
    fs::path p(output);
    for (int depth = 0;; ++depth) {
        struct stat link {};
        if (lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        if (depth == 40) {
            error = "cannot write " + output + ": " + std::strerror(ELOOP);
            return false;
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) {
            error = "cannot write " + output + ": " + ec.message();
            return false;
        }
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        if (!make_folders || fs::exists(folder, ec)) {
            error = "cannot write " + output + ": the folder " + folder.string() + " does not exist";
            if (fs::exists(folder, ec)) error = "cannot write " + output + ": " + folder.string() + " is not a folder";
            return false;
        }
        // Folders of the mirrored tree appear only for outputs that are made.
        fs::create_directories(folder, ec);
        if (ec) {
            error = "cannot write " + output + ": cannot make the folder " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    d = {p.string(), false};
    return true;
}

// An open output: libsndfile writes to `sound_fd` (a temporary file, the
// node itself, or a spool for a node that cannot seek, copied to `node_fd`
// once complete).
struct OpenOutput {
    Destination where;
    std::string temp;
    int node_fd = -1;
    std::FILE* spool = nullptr;
    int sound_fd = -1;
};

bool open_destination(const std::string& output, const Destination& where, OpenOutput& out, std::string& error) {
    out.where = where;
    if (!where.in_place) {
        remove_stale_temporaries(fs::path(where.final_path).parent_path());
        out.temp = temporary_name(where.final_path);
        out.sound_fd = open(out.temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (out.sound_fd < 0) {
            error = "cannot write " + output + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // A FIFO's open waits for its reader (a signal ends the wait).
    out.node_fd = open(where.final_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (out.node_fd < 0) {
        error = "cannot write " + output + ": " + std::strerror(errno);
        return false;
    }
    if (lseek(out.node_fd, 0, SEEK_CUR) >= 0) {
        out.sound_fd = out.node_fd;
        return true;
    }
    // The sound file's header is completed at the end: a node that cannot
    // seek gets the finished file.
    out.spool = std::tmpfile();
    if (out.spool == nullptr) {
        error = "cannot write " + output + ": no temporary space: " + std::strerror(errno);
        close(out.node_fd);
        out.node_fd = -1;
        return false;
    }
    out.sound_fd = fileno(out.spool);
    return true;
}

// Completes an output after sf_close: renames the temporary, or copies the
// spool to the node. Removes the temporary when `keep` is false.
bool close_destination(const std::string& output, OpenOutput& out, bool keep, std::string& error) {
    bool ok = true;
    if (out.spool != nullptr) {
        if (keep) {
            std::rewind(out.spool);
            char buffer[65536];
            for (;;) {
                const std::size_t n = std::fread(buffer, 1, sizeof buffer, out.spool);
                if (n == 0) break;
                errno = 0;
                if (!write_all(out.node_fd, reinterpret_cast<const u8*>(buffer), static_cast<u32>(n))) {
                    error = "cannot write " + output + ": " + system_reason(errno, nullptr);
                    ok = false;
                    break;
                }
            }
        }
        std::fclose(out.spool);
        out.spool = nullptr;
    }
    if (out.node_fd >= 0) {
        if (close(out.node_fd) != 0 && ok && keep) {
            error = "cannot write " + output + ": " + std::strerror(errno);
            ok = false;
        }
        out.node_fd = -1;
    }
    if (!out.temp.empty()) {
        std::error_code ec;
        if (keep) {
            fs::rename(out.temp, out.where.final_path, ec);
            if (ec) {
                error = "cannot write " + output + ": " + ec.message();
                ok = false;
            }
        }
        if (!keep || !ok) fs::remove(out.temp, ec);
    }
    return ok;
}

// Title, tracker and song message as the tags of an encoded output (WAV
// stays plain: its bytes are the render and a header).
void write_tags(SNDFILE* file, const OutputFormat& format, const Song& song) {
    if (format.major == SF_FORMAT_WAV) return;
    auto set = [file](int which, const std::string& text) {
        if (!text.empty()) sf_set_string(file, which, to_utf8(text).c_str());
    };
    set(SF_STR_TITLE, song.title());
    set(SF_STR_SOFTWARE, song.format());
    set(SF_STR_COMMENT, song.message());
}

// Frames rendered per step.
constexpr std::size_t RENDER_FRAMES = 4096;

// One pass over the song: the full mix, or only `solo_channel` (0-based),
// of the whole song or subsong `subsong`.
Result render_pass(const RenderOptions& options, const OutputFormat& format, const std::string& input,
                   const std::string& output, bool make_folders, int solo_channel, int subsong,
                   const std::string& label) {
    Result result;
    std::string error;
    std::unique_ptr<Song> song = load_song(input, song_settings(options.mix, options.play.repeat), error);
    if (song == nullptr) return {Outcome::Refused, error};
    PlaySettings play = options.play;
    if (subsong != Song::kWholeSong) play.subsong = subsong;
    if (!place_song(*song, play, error)) return {Outcome::Refused, error};
    if (play.end_time >= 0 && play.end_time <= song->position())
        return {Outcome::Refused, "end time " + format_time(play.end_time, true) + " is not after the start at " +
                                      format_time(song->position(), true)};
    if (solo_channel >= 0) song->solo(solo_channel);
    auto give_up = [&](Outcome outcome, const std::string& reason) {
        return Result{interrupted() ? Outcome::Interrupted : outcome, interrupted() ? "interrupted" : reason};
    };

    const bool raw = output == "-";
    Encoder enc;
    enc.raw = raw;
    enc.wide = options.mix.bits == 16;
    enc.mono = options.mix.mono;
    // --float is a sample format of WAV and raw output; FLAC keeps its
    // integers (libsndfile would scale floats to them by 32767).
    const bool float_output = options.float_samples && (raw || format.major == SF_FORMAT_WAV);
    enc.floats = float_output || format.subtype16 != SF_FORMAT_PCM_16;
    OpenOutput out;
    if (!raw) {
        Destination where;
        if (!resolve_destination(output, make_folders, where, error)) return give_up(Outcome::Failed, error);
        if (!open_destination(output, where, out, error)) return give_up(Outcome::Failed, error);
        SF_INFO info{};
        info.samplerate = options.mix.rate;
        info.channels = options.mix.mono ? 1 : 2;
        info.format = format.major | (float_output ? SF_FORMAT_FLOAT : enc.wide ? format.subtype16 : format.subtype8);
        // libsndfile closes a temporary file's descriptor; the node's and the
        // spool's are closed by close_destination.
        enc.file = sf_open_fd(out.sound_fd, SFM_WRITE, &info, where.in_place ? SF_FALSE : SF_TRUE);
        if (enc.file == nullptr) {
            error = std::string("cannot write ") + output + ": " + sndfile_reason(nullptr);
            if (!where.in_place) close(out.sound_fd);
            std::string ignored;
            close_destination(output, out, false, ignored);
            return give_up(Outcome::Failed, error);
        }
        write_tags(enc.file, format, *song);
    }
    const std::string shown = raw ? std::string("standard output") : output;

    // The output runs from where the song was put to its end, to the end
    // time, or for SONG_LIMIT_SECONDS at most.
    const auto rate = static_cast<std::uint64_t>(options.mix.rate);
    const std::uint64_t first = static_cast<std::uint64_t>(std::llround(song->position() * static_cast<double>(rate)));
    std::uint64_t last = first + static_cast<std::uint64_t>(SONG_LIMIT_SECONDS) * rate;
    if (options.play.end_time >= 0 && options.play.end_time * static_cast<double>(rate) < static_cast<double>(last))
        last = static_cast<std::uint64_t>(std::llround(options.play.end_time * static_cast<double>(rate)));
    const double start_seconds = static_cast<double>(first) / static_cast<double>(rate);
    double total = options.play.repeat < 0 ? SONG_LIMIT_SECONDS : song->duration();
    total = std::min(total, static_cast<double>(last) / static_cast<double>(rate)) - start_seconds;
    Progress progress(!options.quiet && isatty(STDERR_FILENO) != 0, label, total);
    std::vector<s16> frames(2 * RENDER_FRAMES);
    std::uint64_t at = first;
    bool ended = false;
    bool ok = true;
    while (at < last && !interrupted()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(RENDER_FRAMES, last - at));
        const std::size_t got = song->render(frames.data(), want);
        if (got > 0 && !(ok = deliver(enc, frames.data(), got))) break;
        at += got;
        if (got < want) {
            ended = true;
            break;
        }
        progress.update(static_cast<double>(at - first) / static_cast<double>(rate));
    }
    if (!ok)
        result = {Outcome::Failed, "cannot write " + shown + ": " + enc.failure};
    else if (interrupted())
        result = {Outcome::Interrupted, "interrupted"};
    else
        progress.update(static_cast<double>(at - first) / static_cast<double>(rate), true);
    // The song object itself ends an endless song at the hour.
    const bool cut = !ended || song->position() >= SONG_LIMIT_SECONDS;
    if (result.outcome == Outcome::Rendered && cut && options.play.end_time < 0)
        report(input, "the song does not end; stopped after " + format_time(SONG_LIMIT_SECONDS));

    if (!raw) {
        errno = 0;
        if (sf_close(enc.file) != 0 && result.outcome == Outcome::Rendered)
            result = {Outcome::Failed, "cannot finish " + output + ": " + system_reason(errno, nullptr)};
        if (!close_destination(output, out, result.outcome == Outcome::Rendered, error) &&
            result.outcome == Outcome::Rendered)
            result = {Outcome::Failed, error};
    }
    if (interrupted() && result.outcome != Outcome::Rendered) result = {Outcome::Interrupted, "interrupted"};
    return result;
}

// NAME.EXT with a suffix before the extension: NAME-SUFFIX.EXT.
std::string suffixed_name(const std::string& output, const char* suffix) {
    const fs::path p(output);
    return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
}

std::string stem_name(const std::string& output, int channel) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-ch%02d", channel + 1);
    return suffixed_name(output, suffix);
}

std::string subsong_name(const std::string& output, int subsong) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-sub%02d", subsong);
    return suffixed_name(output, suffix);
}

// The same file by identity (links included) or by path once resolved,
// whether or not the output exists yet.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec)) return true;
    const fs::path ca = fs::weakly_canonical(a, ec);
    if (ec) return false;
    const fs::path cb = fs::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

// One output of a job: the song or one of its subsongs, the mix or a stem.
struct Part {
    std::string output;
    int subsong = Song::kWholeSong;
    int channel = -1;  // a stem's channel
    std::string label;
};

// Renders one input: refuses outputs that would overwrite an input, then the
// mix and, with stems, one file per channel, for the song or, with
// --all-subsongs, for each of its subsongs.
Result render_job(const RenderOptions& options, const OutputFormat& format, const Job& job,
                  const std::vector<std::string>& all_inputs) {
    const std::string name = fs::path(job.input).filename().string();
    std::vector<Part> parts;
    {
        // The channel and subsong counts come from a load of their own,
        // before anything is written.
        int channels = 0;
        int subsongs = 1;
        if (options.stems || options.play.all_subsongs) {
            std::string error;
            std::unique_ptr<Song> song = load_song(job.input, song_settings(options.mix, 0), error);
            if (song == nullptr) return {Outcome::Refused, error};
            channels = song->channels();
            if (options.play.all_subsongs) subsongs = song->subsong_count();
        }
        for (int s = 0; s < subsongs; ++s) {
            const bool several = subsongs > 1;
            const std::string mix = several ? subsong_name(job.output, s) : job.output;
            char sub[16] = "";
            if (several) std::snprintf(sub, sizeof sub, " sub%02d", s);
            const int selection = several ? s : options.play.subsong;
            parts.push_back({mix, selection, -1, name + sub});
            if (!options.stems) continue;
            for (int c = 0; c < channels; ++c) {
                char label[32];
                std::snprintf(label, sizeof label, "%s ch%02d", sub, c + 1);
                parts.push_back({stem_name(mix, c), selection, c, name + label});
            }
        }
    }
    if (job.output != "-") {
        for (const Part& part : parts)
            for (const std::string& in : all_inputs)
                if (same_file(part.output, in)) return {Outcome::Refused, "refusing to write over the input file " + in};
    }
    Result r;
    for (const Part& part : parts) {
        r = render_pass(options, format, job.input, part.output, job.make_folders, part.channel, part.subsong,
                        part.label);
        if (r.outcome != Outcome::Rendered) break;
    }
    return r;
}
struct Running {
    pid_t pid;
    int pipe_fd;
    std::string input;
};

std::string read_all(int fd) {
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

void on_child_ended(int) {}

// One child process per file (the library's state is process-wide), at most
// `jobs` at a time; each child reports its outcome by its exit status and
// its reason through a pipe. A SIGINT, SIGTERM or SIGHUP to this process is
// passed on to every running child, which stops and removes its temporary
// file; once all have ended the summary names what finished. The signals
// stay blocked except while waiting (sigsuspend), so none is missed between
// a check and the wait.
int run_batch(const RenderOptions& options, const OutputFormat& format, const std::vector<Job>& jobs,
              const std::vector<std::string>& all_inputs, int refused_before) {
    const int parallel = std::max(1, options.jobs);
    std::vector<Running> running;
    int rendered = 0;
    std::vector<std::pair<std::string, std::string>> refused, failed;
    std::vector<std::string> stopped;
    std::size_t next = 0;

    struct sigaction child_action {}, previous_child {};
    child_action.sa_handler = on_child_ended;
    sigemptyset(&child_action.sa_mask);
    sigaction(SIGCHLD, &child_action, &previous_child);
    sigset_t watched, previous_mask;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&watched, sig);
    sigprocmask(SIG_BLOCK, &watched, &previous_mask);
    sigset_t waiting_mask = previous_mask;
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigdelset(&waiting_mask, sig);

    auto settle = [&](const Running& r, int status) {
        std::string reason = read_all(r.pipe_fd);
        close(r.pipe_fd);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == static_cast<int>(Outcome::Rendered))
            ++rendered;
        else if (code == static_cast<int>(Outcome::Refused))
            refused.emplace_back(r.input, reason);
        else if (code == static_cast<int>(Outcome::Interrupted))
            stopped.push_back(r.input);
        else if (WIFSIGNALED(status))
            failed.emplace_back(r.input, std::string("stopped by signal ") + std::to_string(WTERMSIG(status)));
        else
            failed.emplace_back(r.input, reason);
    };
    // Every child that has ended; true when any had.
    auto reap = [&]() {
        bool any = false;
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            any = true;
            auto it = std::find_if(running.begin(), running.end(), [pid](const Running& r) { return r.pid == pid; });
            if (it == running.end()) continue;
            settle(*it, status);
            running.erase(it);
        }
        return any;
    };

    bool forwarded = false;
    for (;;) {
        while (next < jobs.size() && static_cast<int>(running.size()) < parallel && !interrupted()) {
            const Job& job = jobs[next++];
            int fds[2];
            if (pipe(fds) != 0) {
                failed.emplace_back(job.input, "cannot start a process");
                continue;
            }
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                close(fds[0]);
                close(fds[1]);
                failed.emplace_back(job.input, "cannot start a process");
                continue;
            }
            if (pid == 0) {
                close(fds[0]);
                sigaction(SIGCHLD, &previous_child, nullptr);
                sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
                RenderOptions child = options;
                child.quiet = true;
                const Result r = render_job(child, format, job, all_inputs);
                write_all(fds[1], reinterpret_cast<const u8*>(r.reason.data()), static_cast<u32>(r.reason.size()));
                close(fds[1]);
                std::fflush(nullptr);
                _exit(static_cast<int>(r.outcome));
            }
            close(fds[1]);
            running.push_back({pid, fds[0], job.input});
        }
        if (interrupted() && !forwarded) {
            for (const Running& r : running) kill(r.pid, interrupt_signal());
            forwarded = true;
        }
        if (reap()) continue;
        if (running.empty()) break;
        sigsuspend(&waiting_mask);
    }
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGCHLD, &previous_child, nullptr);

    std::fprintf(stderr, "rendered %d, refused %zu, failed %zu", rendered,
                 refused.size() + static_cast<std::size_t>(refused_before), failed.size());
    if (interrupted())
        std::fprintf(stderr, ", interrupted %zu, not started %zu", stopped.size(), jobs.size() - next);
    std::fprintf(stderr, "\n");
    for (const auto& [file, reason] : refused) std::fprintf(stderr, "  refused %s: %s\n", file.c_str(), reason.c_str());
    for (const auto& [file, reason] : failed) std::fprintf(stderr, "  failed %s: %s\n", file.c_str(), reason.c_str());
    for (const std::string& file : stopped) std::fprintf(stderr, "  interrupted %s\n", file.c_str());
    if (interrupted()) return interrupted_status();
    return refused.empty() && failed.empty() && refused_before == 0 && next == jobs.size() ? EXIT_ALL_DONE
                                                                                           : EXIT_SOME_FAILED;
}

// A suffix keeps apart inputs whose outputs would share a name (two
// song.mod from different folders): the first keeps the name, each later
// one gets "-2", "-3", ... before the extension, skipping names that any
// input has as its own. Prints one line for each output so renamed.
void keep_outputs_apart(std::vector<Job>& jobs) {
    std::set<std::string> natural, taken;
    for (const Job& job : jobs) natural.insert(job.output);
    for (Job& job : jobs) {
        if (taken.insert(job.output).second) continue;
        const fs::path p(job.output);
        const std::string stem = (p.parent_path() / p.stem()).string();
        const std::string ext = p.extension().string();
        for (int n = 2;; ++n) {
            const std::string candidate = stem + "-" + std::to_string(n) + ext;
            if (natural.count(candidate) == 0 && taken.insert(candidate).second) {
                report(job.input, "its output name is another input's; written as " + candidate);
                job.output = candidate;
                break;
            }
        }
    }
}

}  // namespace

std::vector<OutputFormat> available_formats() {
    std::vector<OutputFormat> found;
    for (const OutputFormat& f : ALL_FORMATS) {
        SF_INFO info{};
        info.samplerate = f.subtype16 == SF_FORMAT_OPUS ? 48000 : 44100;
        info.channels = 2;
        info.format = f.major | f.subtype16;
        if (sf_format_check(&info) != 0) found.push_back(f);
    }
    return found;
}

int render_command(RenderOptions options) {
    if (!options.output.empty() && !options.directory.empty()) {
        std::fprintf(stderr, "kestal: -o and -d cannot be used together\n");
        return EXIT_USAGE;
    }
    // The format: -f, else the extension of -o, else WAV.
    std::string chosen = lower(options.format);
    if (chosen.empty() && !options.output.empty() && options.output != "-") {
        const std::string ext = lower(fs::path(options.output).extension().string());
        if (!ext.empty()) chosen = ext.substr(1);
        if (!find_format(chosen)) {
            std::fprintf(stderr, "kestal: %s: unknown output format \"%s\" (use -f)\n", options.output.c_str(),
                         chosen.c_str());
            return EXIT_USAGE;
        }
    }
    if (chosen.empty()) chosen = "wav";
    const std::optional<OutputFormat> format = find_format(chosen);
    if (!format) {
        std::fprintf(stderr, "kestal: output format \"%s\" is not offered by this build\n", chosen.c_str());
        return EXIT_USAGE;
    }
    if (format->subtype16 == SF_FORMAT_OPUS) {
        if (!options.mix.rate_given) options.mix.rate = 48000;
        if (std::find(std::begin(OPUS_RATES), std::end(OPUS_RATES), options.mix.rate) == std::end(OPUS_RATES)) {
            std::fprintf(stderr, "kestal: Opus takes only 8000, 12000, 16000, 24000 or 48000 Hz\n");
            return EXIT_USAGE;
        }
    }
    if (options.output == "-" && options.stems) {
        std::fprintf(stderr, "kestal: --stems needs files, not standard output\n");
        return EXIT_USAGE;
    }
    if (options.output == "-" && options.play.all_subsongs) {
        std::fprintf(stderr, "kestal: --all-subsongs needs files, not standard output\n");
        return EXIT_USAGE;
    }
    if (options.float_samples && options.mix.bits != 16) {
        std::fprintf(stderr, "kestal: --float and --bits 8 cannot be used together\n");
        return EXIT_USAGE;
    }
    if (options.play.end_time >= 0 && options.play.start_time >= 0 && options.play.end_time <= options.play.start_time) {
        std::fprintf(stderr, "kestal: --end-time must be later than --start-time\n");
        return EXIT_USAGE;
    }

    int refused_before = 0;
    const std::vector<InputFile> inputs = collect_inputs(options.inputs, options.recursive, refused_before);
    bool any_folder = false;
    for (const std::string& arg : options.inputs) {
        std::error_code ec;
        if (options.recursive && fs::is_directory(arg, ec)) any_folder = true;
    }
    const bool batch = any_folder || inputs.size() > 1;
    if (batch && !options.output.empty()) {
        std::fprintf(stderr, "kestal: -o takes one input file; use -d DIR for several\n");
        return EXIT_USAGE;
    }
    std::vector<std::string> all_inputs;
    for (const InputFile& in : inputs) all_inputs.push_back(in.path);
    std::vector<Job> jobs;
    const fs::path dir = options.directory.empty() ? fs::path(".") : fs::path(options.directory);
    for (const InputFile& in : inputs) {
        std::string out = options.output;
        const bool named_here = out.empty();
        if (named_here) out = (dir / (in.relative + "." + format->name)).lexically_normal().string();
        jobs.push_back({in.path, out, named_here});
    }
    keep_outputs_apart(jobs);
    if (jobs.empty()) {
        if (batch) std::fprintf(stderr, "rendered 0, refused %d, failed 0\n", refused_before);
        return refused_before > 0 ? EXIT_SOME_FAILED : EXIT_ALL_DONE;
    }

    if (!batch) {
        const Result r = render_job(options, *format, jobs.front(), all_inputs);
        if (r.outcome != Outcome::Rendered) report(jobs.front().input, r.reason);
        if (interrupted()) return interrupted_status();
        return r.outcome == Outcome::Rendered ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
    }
    if (options.jobs <= 0) options.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return run_batch(options, *format, jobs, all_inputs, refused_before);
}

}  // namespace kestal_tool

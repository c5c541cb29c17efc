#include "tools/kestal/render.h"

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <system_error>
#include <thread>

#include "kestal/core.h"
#include "kestal/error.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "tools/kestal/capture_driver.h"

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

enum class Outcome { Rendered = 0, Refused = 1, Failed = 2 };

struct Result {
    Outcome outcome = Outcome::Rendered;
    std::string reason;
};

// Where one input goes: its output paths (the mix and, with stems, one per
// channel), written under temporary names and renamed when complete.
struct Job {
    std::string input;
    std::string output;  // "-" for standard output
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

// Where the sink writes: a libsndfile handle, or standard output. Each
// buffer is held back until the next one arrives, so that the last one can
// be cut where the song ends.
struct Encoder {
    SNDFILE* file = nullptr;
    bool raw = false;
    bool wide = true;
    // libsndfile 1.2's MP3 encoder garbles 16-bit integer writes; the lossy
    // encoders are given floats.
    bool floats = false;
    u32 frame_bytes = 4;
    std::vector<u8> held;
    std::vector<short> shorts;
    std::vector<float> float_samples;
    u64 bytes_written = 0;
};

bool write_all(int fd, const u8* bytes, u32 count) {
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<u32>(n);
    }
    return true;
}

bool deliver(Encoder& enc, const u8* bytes, u32 count) {
    enc.bytes_written += count;
    if (enc.raw) return write_all(STDOUT_FILENO, bytes, count);
    // The mixer's output: signed 16-bit little-endian or unsigned 8-bit.
    const u32 samples = enc.wide ? count / 2 : count;
    enc.shorts.resize(samples);
    for (u32 i = 0; i < samples; ++i)
        enc.shorts[i] = enc.wide ? static_cast<short>(static_cast<u16>(bytes[2 * i] | bytes[2 * i + 1] << 8))
                                 : static_cast<short>((static_cast<int>(bytes[i]) - 128) * 256);
    if (enc.floats) {
        enc.float_samples.resize(samples);
        for (u32 i = 0; i < samples; ++i) enc.float_samples[i] = static_cast<float>(enc.shorts[i]) / 32768.0f;
        return sf_write_float(enc.file, enc.float_samples.data(), samples) == static_cast<sf_count_t>(samples);
    }
    return sf_write_short(enc.file, enc.shorts.data(), samples) == static_cast<sf_count_t>(samples);
}

bool encode(const u8* bytes, u32 count, void* context) {
    auto* enc = static_cast<Encoder*>(context);
    bool ok = true;
    if (!enc->held.empty()) ok = deliver(*enc, enc->held.data(), static_cast<u32>(enc->held.size()));
    enc->held.assign(bytes, bytes + count);
    return ok;
}

// Writes what is held, up to `total_bytes` of output in all.
bool finish(Encoder& enc, u64 total_bytes) {
    if (enc.held.empty()) return true;
    u64 room = total_bytes > enc.bytes_written ? total_bytes - enc.bytes_written : 0;
    room = std::min<u64>(room, enc.held.size());
    room -= room % enc.frame_bytes;
    const bool ok = room == 0 || deliver(enc, enc.held.data(), static_cast<u32>(room));
    enc.held.clear();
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

std::string temporary_name(const std::string& output) {
    const fs::path p(output);
    return (p.parent_path() / ("." + p.filename().string() + ".kestal-" + std::to_string(getpid()) + ".part")).string();
}

// One pass over the song: the full mix, or only `solo_channel` (0-based).
Result render_pass(const RenderOptions& options, const OutputFormat& format, const std::string& input,
                   const std::string& output, int solo_channel, const std::string& label) {
    Result result;
    std::string error;
    if (!open_output("capture", error)) return {Outcome::Failed, error};
    Module* module = load_module(input, error);
    if (module == nullptr) {
        lib_exit();
        return {Outcome::Refused, error};
    }

    const bool raw = output == "-";
    const std::string temp = raw ? std::string() : temporary_name(output);
    Encoder enc;
    enc.raw = raw;
    enc.wide = options.mix.bits == 16;
    enc.floats = format.subtype16 != SF_FORMAT_PCM_16;
    enc.frame_bytes = (enc.wide ? 2u : 1u) * (options.mix.mono ? 1u : 2u);
    if (!raw) {
        // Folders of the mirrored tree appear only for outputs that are made.
        std::error_code ec;
        const fs::path parent = fs::path(output).parent_path();
        if (!parent.empty()) fs::create_directories(parent, ec);
        SF_INFO info{};
        info.samplerate = out_frequency;
        info.channels = options.mix.mono ? 1 : 2;
        info.format = format.major | (enc.wide ? format.subtype16 : format.subtype8);
        enc.file = sf_open(temp.c_str(), SFM_WRITE, &info);
        if (enc.file == nullptr) {
            result = {Outcome::Failed, std::string("cannot write ") + output + ": " + sf_strerror(nullptr)};
            mod_free(module);
            lib_exit();
            return result;
        }
    }

    play_start(module);
    double target = prepare_playback(module, options.play, error);
    if (target < 0) {
        result = {Outcome::Refused, error};
    } else {
        if (solo_channel >= 0)
            for (int c = 0; c < module->num_channels; ++c)
                if (c != solo_channel) play_channels_mute(c);
        capture_set_sink(encode, &enc);
        Progress progress(!options.quiet && isatty(STDERR_FILENO) != 0, label, target);
        const double target_units = target * 1024.0;
        while (play_active() != 0 && static_cast<double>(module->song_time) < target_units && !interrupted()) {
            lib_update();
            if (capture_failed()) break;
            progress.update(module->song_time / 1024.0);
        }
        // The output ends with the song (or the repeats asked for), to the
        // frame.
        const double played = std::min(module->song_time / 1024.0, target);
        const u64 total_bytes = static_cast<u64>(std::ceil(played * out_frequency)) * enc.frame_bytes;
        if (!capture_failed() && !interrupted() && !finish(enc, total_bytes))
            result = {Outcome::Failed, "cannot write " + (raw ? std::string("standard output") : output)};
        else if (capture_failed())
            result = {Outcome::Failed, "cannot write " + (raw ? std::string("standard output") : output)};
        else if (interrupted())
            result = {Outcome::Failed, "interrupted"};
        else
            progress.update(module->song_time / 1024.0, true);
        if (result.outcome == Outcome::Rendered && play_active() != 0 && target >= SONG_LIMIT_SECONDS)
            report(input, "the song does not end; stopped after " + format_time(target));
        capture_set_sink(nullptr, nullptr);
    }
    play_stop();
    mod_free(module);
    lib_exit();

    if (!raw) {
        if (sf_close(enc.file) != 0 && result.outcome == Outcome::Rendered)
            result = {Outcome::Failed, "cannot finish " + output};
        std::error_code ec;
        if (result.outcome == Outcome::Rendered) {
            fs::rename(temp, output, ec);
            if (ec) result = {Outcome::Failed, "cannot write " + output + ": " + ec.message()};
        }
        if (result.outcome != Outcome::Rendered) fs::remove(temp, ec);
    }
    return result;
}

std::string stem_name(const std::string& output, int channel) {
    const fs::path p(output);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-ch%02d", channel + 1);
    return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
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

// Renders one input: refuses outputs that would overwrite an input, then the
// mix and, with stems, one file per channel.
Result render_job(const RenderOptions& options, const OutputFormat& format, const Job& job,
                  const std::vector<std::string>& all_inputs) {
    std::vector<std::string> outputs{job.output};
    int channels = 0;
    if (options.stems) {
        // The channel count comes from a load of its own, before anything is
        // written.
        std::string error;
        if (!open_output("capture", error)) return {Outcome::Failed, error};
        Module* module = load_module(job.input, error);
        if (module == nullptr) {
            lib_exit();
            return {Outcome::Refused, error};
        }
        channels = module->num_channels;
        mod_free(module);
        lib_exit();
        for (int c = 0; c < channels; ++c) outputs.push_back(stem_name(job.output, c));
    }
    if (job.output != "-") {
        for (const std::string& out : outputs)
            for (const std::string& in : all_inputs)
                if (same_file(out, in)) return {Outcome::Refused, "refusing to write over the input file " + in};
    }
    const std::string name = fs::path(job.input).filename().string();
    Result r = render_pass(options, format, job.input, job.output, -1, name);
    for (int c = 0; c < channels && r.outcome == Outcome::Rendered; ++c) {
        char label[32];
        std::snprintf(label, sizeof label, " ch%02d", c + 1);
        r = render_pass(options, format, job.input, outputs[static_cast<std::size_t>(c) + 1], c, name + label);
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

// One child process per file (the library's state is process-wide), at most
// `jobs` at a time; each child reports its outcome by its exit status and
// its reason through a pipe.
int run_batch(const RenderOptions& options, const OutputFormat& format, const std::vector<Job>& jobs,
              const std::vector<std::string>& all_inputs, int refused_before) {
    const int parallel = std::max(1, options.jobs);
    std::vector<Running> running;
    int rendered = 0;
    std::vector<std::pair<std::string, std::string>> refused, failed;
    std::size_t next = 0;

    auto reap_one = [&]() {
        int status = 0;
        const pid_t pid = wait(&status);
        if (pid <= 0) return false;
        auto it = std::find_if(running.begin(), running.end(), [pid](const Running& r) { return r.pid == pid; });
        if (it == running.end()) return true;
        std::string reason = read_all(it->pipe_fd);
        close(it->pipe_fd);
        if (WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(Outcome::Rendered)) {
            ++rendered;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(Outcome::Refused)) {
            refused.emplace_back(it->input, reason);
        } else {
            if (WIFSIGNALED(status)) {
                reason = std::string("stopped by signal ") + std::to_string(WTERMSIG(status));
                report(it->input, reason);
            }
            failed.emplace_back(it->input, reason);
        }
        running.erase(it);
        return true;
    };

    while (next < jobs.size() || !running.empty()) {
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
                report(job.input, "cannot start a process");
                failed.emplace_back(job.input, "cannot start a process");
                continue;
            }
            if (pid == 0) {
                close(fds[0]);
                RenderOptions child = options;
                child.quiet = true;
                const Result r = render_job(child, format, job, all_inputs);
                if (r.outcome != Outcome::Rendered) report(job.input, r.reason);
                write_all(fds[1], reinterpret_cast<const u8*>(r.reason.data()), static_cast<u32>(r.reason.size()));
                close(fds[1]);
                std::fflush(nullptr);
                _exit(static_cast<int>(r.outcome));
            }
            close(fds[1]);
            running.push_back({pid, fds[0], job.input});
        }
        if (running.empty()) break;
        if (!reap_one()) break;
    }

    std::fprintf(stderr, "rendered %d, refused %zu, failed %zu\n", rendered,
                 refused.size() + static_cast<std::size_t>(refused_before), failed.size());
    for (const auto& [file, reason] : refused) std::fprintf(stderr, "  refused %s: %s\n", file.c_str(), reason.c_str());
    for (const auto& [file, reason] : failed) std::fprintf(stderr, "  failed %s: %s\n", file.c_str(), reason.c_str());
    if (interrupted()) return EXIT_INTERRUPTED;
    return refused.empty() && failed.empty() && refused_before == 0 && next == jobs.size() ? EXIT_ALL_DONE
                                                                                           : EXIT_SOME_FAILED;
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
    apply_mix_settings(options.mix);

    std::vector<std::string> all_inputs;
    for (const InputFile& in : inputs) all_inputs.push_back(in.path);
    std::vector<Job> jobs;
    const fs::path dir = options.directory.empty() ? fs::path(".") : fs::path(options.directory);
    for (const InputFile& in : inputs) {
        std::string out = options.output;
        if (out.empty()) out = (dir / (in.relative + "." + format->name)).lexically_normal().string();
        jobs.push_back({in.path, out});
    }
    if (jobs.empty()) {
        if (batch) std::fprintf(stderr, "rendered 0, refused %d, failed 0\n", refused_before);
        return refused_before > 0 ? EXIT_SOME_FAILED : EXIT_ALL_DONE;
    }

    if (!batch) {
        const Result r = render_job(options, *format, jobs.front(), all_inputs);
        if (r.outcome != Outcome::Rendered) report(jobs.front().input, r.reason);
        if (interrupted()) return EXIT_INTERRUPTED;
        return r.outcome == Outcome::Rendered ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
    }
    if (options.jobs <= 0) options.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return run_batch(options, *format, jobs, all_inputs, refused_before);
}

}  // namespace kestal_tool

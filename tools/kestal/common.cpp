#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kestal/core.h"
#include "kestal/drivers.h"
#include "kestal/error.h"
#include "kestal/loader.h"
#include "kestal/player.h"
#include "tools/kestal/capture_driver.h"
#include "tools/kestal/sdl_driver.h"
#include "tools/kestal/tool.h"

using namespace kestal;

namespace fs = std::filesystem;

namespace kestal_tool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

}  // namespace

void apply_mix_settings(const MixSettings& mix) {
    out_frequency = static_cast<u16>(mix.rate);
    u16 mode = MODE_SOFT_SFX | MODE_SOFT_MUSIC;
    if (mix.bits == 16) mode |= MODE_16BIT;
    if (!mix.mono) mode |= MODE_STEREO;
    if (mix.hq) mode |= MODE_HQ_MIXER;
    if (!mix.no_interpolation) mode |= MODE_INTERPOLATE;
    if (mix.surround) mode |= MODE_SURROUND;
    out_mode = mode;
    out_reverb = static_cast<u8>(mix.reverb);
    out_pan_separation = static_cast<u8>(mix.separation);
    out_volume = static_cast<u8>(mix.volume);
}

void register_everything() {
    drv_register_all();
    drv_register(&sdl_driver);
    drv_register(&capture_driver);
    ldr_register_all();
    out_trace = 0;
}

int format_count() {
    int n = 0;
    for (Loader* l = ldr_first(); l != nullptr; l = l->next) ++n;
    return n;
}

bool open_output(const char* alias, std::string& error) {
    out_device = drv_find_by_alias(alias);
    if (out_device == 0) {
        error = std::string("no output driver \"") + alias + "\"";
        return false;
    }
    lib_error = ERR_NONE;
    if (lib_init(nullptr) != 0) {
        error = err_text(lib_error);
        return false;
    }
    return true;
}

Module* load_module(const std::string& path, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        error = "is a folder (add -R to read the modules in it)";
        return nullptr;
    }
    errno = 0;
    Module* module = ldr_load_file(path.c_str(), MAX_VOICES, 0);
    if (module != nullptr) return module;
    const int code = lib_error;
    const int os_error = errno;
    if (code == ERR_FILE_OPEN) {
        error = err_text(code);
        if (os_error != 0) error += std::string(" (") + std::strerror(os_error) + ")";
        return nullptr;
    }
    // A loader may itself give up with this code on a damaged file of its
    // own format; only a file no loader claims is "not a module".
    if (code == ERR_MODULE_FORMAT && ldr_probe_file(path.c_str()) == nullptr) {
        error = "not a module in any of the " + std::to_string(format_count()) + " formats this build reads";
        return nullptr;
    }
    error = err_text(code);
    return nullptr;
}

double song_length_once(Module* module) {
    const int loop_allowed = module->loop_allowed;
    const int wrap_song = module->wrap_song;
    module->loop_allowed = 0;
    module->wrap_song = 0;
    const double seconds = play_song_length(module, SONG_LIMIT_SECONDS);
    module->loop_allowed = loop_allowed;
    module->wrap_song = wrap_song;
    std::srand(1);
    return seconds;
}

double prepare_playback(Module* module, const PlaySettings& play, std::string& error) {
    if (play.start < 0 || play.start >= module->num_positions) {
        error = "start position " + std::to_string(play.start) + " is beyond the song's " +
                std::to_string(module->num_positions) + " positions";
        return -1.0;
    }
    if (play.start > 0) play_jump_to(static_cast<u16>(play.start));
    const double once = song_length_once(module);
    if (play.repeat <= 0) {
        module->loop_allowed = 0;
        module->wrap_song = 0;
        return once;
    }
    // Repeats: backward jumps are taken and the order list wraps, for as many
    // times the song's single length.
    module->loop_allowed = 1;
    module->wrap_song = 1;
    return std::min(once * (play.repeat + 1), SONG_LIMIT_SECONDS);
}

std::string format_name(const std::string& path) {
    const Loader* loader = ldr_probe_file(path.c_str());
    if (loader == nullptr || loader->type == nullptr) return "unknown";
    // The two module loaders name their variant; the format is MOD.
    const std::string type = loader->type;
    return type.find("module") != std::string::npos ? "MOD" : type;
}

std::string format_time(double seconds, bool tenths) {
    if (seconds < 0) seconds = 0;
    const long whole = static_cast<long>(seconds);
    char text[48];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    if (tenths) {
        const std::size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof text - used, ".%d",
                      static_cast<int>((seconds - static_cast<double>(whole)) * 10.0));
    }
    return text;
}

bool interrupted() { return g_interrupted != 0; }

void install_interrupt_handlers() {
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
                std::error_code type_ec;
                if (!it->is_regular_file(type_ec)) continue;
                found.push_back({it->path().string(), fs::relative(it->path(), arg, type_ec).string()});
            }
            std::sort(found.begin(), found.end(),
                      [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else {
            inputs.push_back({arg, fs::path(arg).filename().string()});
        }
    }
    return inputs;
}

}  // namespace kestal_tool

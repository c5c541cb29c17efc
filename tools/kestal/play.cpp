// The play sub-command: live output through the SDL driver. On a terminal a
// status line and single keys; otherwise each file plays once to its end.

#include <SDL.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestal/core.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "tools/kestal/commands.h"
#include "tools/kestal/sdl_driver.h"
#include "tools/kestal/tool.h"

using namespace kestal;

namespace fs = std::filesystem;

namespace kestal_tool {

namespace {

// Audio kept queued ahead of the device.
constexpr double QUEUE_AHEAD_SECONDS = 0.12;

// The terminal in single-key mode; restored on every way out, including
// exit() and a fatal signal's default action being replaced by ours.
struct Terminal {
    bool active = false;
    termios saved{};
};
Terminal g_terminal;

void restore_terminal() {
    if (!g_terminal.active) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved);
    std::fputs("\r\033[K\033[?25h", stdout);
    std::fflush(stdout);
    g_terminal.active = false;
}

bool enter_key_mode() {
    if (tcgetattr(STDIN_FILENO, &g_terminal.saved) != 0) return false;
    termios raw = g_terminal.saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    g_terminal.active = true;
    std::atexit(restore_terminal);
    std::fputs("\033[?25l", stdout);
    return true;
}

enum class Key { None, Quit, Pause, Back, Forward, NextFile, PrevFile, VolumeUp, VolumeDown, Channel };

// One key from the terminal, without waiting; `channel` is set for 1..9, 0.
Key read_key(int& channel) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return Key::None;
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1) return Key::None;
    switch (c) {
        case 'q': case 'Q': return Key::Quit;
        case ' ': return Key::Pause;
        case 'n': return Key::NextFile;
        case 'p': return Key::PrevFile;
        case '+': case '=': return Key::VolumeUp;
        case '-': case '_': return Key::VolumeDown;
        case '\033': {
            char seq[2] = {0, 0};
            if (poll(&p, 1, 20) <= 0 || read(STDIN_FILENO, &seq[0], 1) != 1) return Key::None;
            if (poll(&p, 1, 20) <= 0 || read(STDIN_FILENO, &seq[1], 1) != 1) return Key::None;
            if (seq[0] == '[' && seq[1] == 'C') return Key::Forward;
            if (seq[0] == '[' && seq[1] == 'D') return Key::Back;
            return Key::None;
        }
        default:
            if (c >= '1' && c <= '9') {
                channel = c - '1';
                return Key::Channel;
            }
            if (c == '0') {
                channel = 9;
                return Key::Channel;
            }
            return Key::None;
    }
}

int terminal_width() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
}

std::string meter(int peak) {
    constexpr int width = 10;
    const int filled = peak * width / 32768 + (peak > 0 ? 1 : 0);
    std::string s(static_cast<std::size_t>(std::min(filled, width)), '|');
    s.append(static_cast<std::size_t>(width - std::min(filled, width)), ' ');
    return "[" + s + "]";
}

// The muted channels as numbers from 1, comma-separated ("1,2,12").
std::string muted_channels(const Module* m) {
    std::string muted;
    for (int c = 0; c < m->num_channels; ++c)
        if (play_channel_is_muted(static_cast<u8>(c)) != 0) muted += (muted.empty() ? "" : ",") + std::to_string(c + 1);
    return muted;
}

// The status line fits the terminal: the file name and title keep at least
// NAME_ROOM columns (all of them when shorter), and the level meter, the
// volume, the tempo and the row are left out, in that order, to make room.
constexpr int NAME_ROOM = 28;

void show_status(const std::string& file, const Module* m, double total, bool paused) {
    char text[96];
    const int position = m->position < m->num_positions ? m->position : m->num_positions - 1;
    std::snprintf(text, sizeof text, " %02d/%02d", position, m->num_positions);
    const std::string where = text;
    std::snprintf(text, sizeof text, " r%02d", m->row);
    const std::string row = text;
    const std::string times = "  " + format_time(m->song_time / 1024.0) + "/" + format_time(total);
    std::snprintf(text, sizeof text, "  %d/%d", m->bpm, m->speed);
    const std::string tempo = text;
    const std::string volume = "  vol " + std::to_string(out_volume);
    const std::string level = " " + meter(sdl_last_peak());
    const std::string muted = muted_channels(m);
    const std::string tail = std::string(paused ? " PAUSED" : "") + (muted.empty() ? "" : " mute " + muted);

    std::string name = file;
    if (m->title != nullptr && m->title[0] != '\0') name += " \"" + std::string(m->title) + "\"";
    const int width = terminal_width();
    const int wanted = std::min<int>(static_cast<int>(name.size()), NAME_ROOM);
    // Parts that may be left out, last one first.
    bool show_row = true, show_tempo = true, show_volume = true, show_level = true;
    bool* droppable[] = {&show_level, &show_volume, &show_tempo, &show_row};
    std::string right;
    for (std::size_t dropped = 0;; ++dropped) {
        right = where + (show_row ? row : "") + times + (show_tempo ? tempo : "") + (show_volume ? volume : "") +
                (show_level ? level : "") + tail;
        if (width - 1 - static_cast<int>(right.size()) >= wanted || dropped == std::size(droppable)) break;
        *droppable[dropped] = false;
    }
    const int room = width - 1 - static_cast<int>(right.size());
    if (room < static_cast<int>(name.size())) name = room > 3 ? name.substr(0, static_cast<std::size_t>(room - 3)) + "..." : "";
    std::printf("\r%s%s\033[K", name.c_str(), right.c_str());
    std::fflush(stdout);
}

enum class After { Next, Previous, Quit };

After play_one(const std::string& path, const PlayOptions& options, bool keys, int index, int count, bool& failed) {
    std::string error;
    Module* module = load_module(path, error);
    if (module == nullptr) {
        if (keys) std::printf("\r\033[K");
        report(path, error);
        failed = true;
        return After::Next;
    }
    play_start(module);
    const double total = prepare_playback(module, options.play, error);
    if (total < 0) {
        report(path, error);
        failed = true;
        play_stop();
        mod_free(module);
        return After::Next;
    }
    const std::string label =
        (count > 1 ? "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " : std::string()) +
        fs::path(path).filename().string();
    const double ahead = QUEUE_AHEAD_SECONDS * sdl_bytes_per_second();
    const double stop_units = total * 1024.0;
    // The device takes the song to its end and no further: the bytes from
    // the current song time to the stop time, in whole frames.
    const u32 frame_bytes = sdl_bytes_per_second() / static_cast<u32>(out_frequency);
    auto limit_to_song = [&]() {
        const double seconds = std::max(0.0, total - module->song_time / 1024.0);
        sdl_limit_output(static_cast<s64>(std::ceil(seconds * out_frequency)) * frame_bytes);
    };
    limit_to_song();
    After after = After::Next;
    bool ended = false;
    unsigned refresh = 0;
    while (!interrupted()) {
        const bool paused = play_is_paused() != 0;
        if (!ended && !paused) {
            while (sdl_queued_bytes() < ahead && play_active() != 0 && module->song_time < stop_units) lib_update();
            ended = play_active() == 0 || module->song_time >= stop_units;
        }
        if (ended && sdl_queued_bytes() == 0) break;
        if (keys) {
            int channel = 0;
            const Key key = read_key(channel);
            if (key == Key::Quit) {
                after = After::Quit;
                break;
            }
            if (key == Key::NextFile) break;
            if (key == Key::PrevFile) {
                after = After::Previous;
                break;
            }
            if (key == Key::Pause) {
                play_pause_toggle();
                sdl_hold(play_is_paused() != 0);
            }
            if (key == Key::Forward || key == Key::Back) {
                if (key == Key::Forward) play_skip_forward(); else play_skip_back();
                sdl_clear_queue();
                limit_to_song();
                ended = false;
            }
            if (key == Key::Channel) play_channels_toggle(channel);
            if (key == Key::VolumeUp) out_volume = static_cast<u8>(std::min(128, out_volume + 8));
            if (key == Key::VolumeDown) out_volume = static_cast<u8>(std::max(0, out_volume - 8));
            // About twenty refreshes a second, and at once after a key.
            if (key != Key::None || ++refresh % 5 == 0) show_status(label, module, total, play_is_paused() != 0);
        }
        SDL_Delay(10);
    }
    sdl_clear_queue();
    sdl_hold(false);
    sdl_limit_output(-1);
    play_stop();
    mod_free(module);
    if (keys) std::printf("\r\033[K");
    if (interrupted()) return After::Quit;
    return after;
}

}  // namespace

int play_command(const PlayOptions& options) {
    apply_mix_settings(options.mix);
    int refused = 0;
    const std::vector<InputFile> inputs = collect_inputs(options.inputs, false, refused);
    std::string error;
    if (!open_output("sdl", error)) {
        report("kestal", error + " (" + sdl_error_text() + ")");
        return EXIT_SOME_FAILED;
    }
    const bool keys = isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0 && enter_key_mode();
    bool failed = false;
    int i = 0;
    while (i >= 0 && i < static_cast<int>(inputs.size())) {
        const After after = play_one(inputs[static_cast<std::size_t>(i)].path, options, keys, i,
                                     static_cast<int>(inputs.size()), failed);
        if (after == After::Quit) break;
        i += after == After::Previous ? (i > 0 ? -1 : 0) : 1;
    }
    restore_terminal();
    lib_exit();
    if (interrupted()) return interrupted_status();
    return failed ? EXIT_SOME_FAILED : EXIT_ALL_DONE;
}

}  // namespace kestal_tool

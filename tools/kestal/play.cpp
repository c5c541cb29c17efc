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
#include <memory>
#include <string>
#include <vector>

#include "kestal/core.h"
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

enum class Key {
    None, Quit, Pause, Back, Forward, NextOrder, PrevOrder, NextSubsong, PrevSubsong,
    NextFile, PrevFile, VolumeUp, VolumeDown, Channel
};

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
        case '>': case '.': return Key::NextSubsong;
        case '<': case ',': return Key::PrevSubsong;
        case '\033': {
            char seq[2] = {0, 0};
            if (poll(&p, 1, 20) <= 0 || read(STDIN_FILENO, &seq[0], 1) != 1) return Key::None;
            if (poll(&p, 1, 20) <= 0 || read(STDIN_FILENO, &seq[1], 1) != 1) return Key::None;
            if (seq[0] == '[' && seq[1] == 'C') return Key::Forward;
            if (seq[0] == '[' && seq[1] == 'D') return Key::Back;
            if (seq[0] == '[' && seq[1] == 'A') return Key::NextOrder;
            if (seq[0] == '[' && seq[1] == 'B') return Key::PrevOrder;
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
std::string muted_channels(const Song& song) {
    std::string muted;
    for (int c = 0; c < song.channels(); ++c)
        if (song.muted(c)) muted += (muted.empty() ? "" : ",") + std::to_string(c + 1);
    return muted;
}

// The status line fits the terminal: the file name and title keep at least
// NAME_ROOM columns (all of them when shorter), and the level meter, the
// volume, the tempo and the row are left out, in that order, to make room.
constexpr int NAME_ROOM = 28;

// What the status line shows besides the song's own state.
struct Shown {
    double total = 0.0;  // the length of what plays (one pass with --repeat -1)
    int subsongs = 1;
    int volume = 128;
    bool paused = false;
};

void show_status(const std::string& file, const Song& song, const Shown& shown) {
    char text[96];
    const SongState state = song.state();
    const int orders = song.order_count();
    const int position = std::min(state.order, std::max(orders - 1, 0));
    std::snprintf(text, sizeof text, " %02d/%02d", position, orders);
    const std::string where = text;
    std::snprintf(text, sizeof text, " r%02d", state.row);
    const std::string row = text;
    const std::string times = "  " + format_time(song.position()) + "/" + format_time(shown.total);
    std::snprintf(text, sizeof text, "  %d/%d", state.tempo, state.speed);
    const std::string tempo = text;
    const std::string volume = "  vol " + std::to_string(shown.volume);
    const std::string level = " " + meter(sdl_last_peak());
    const std::string muted = muted_channels(song);
    std::string subsong;
    if (shown.subsongs > 1) {
        const int playing = song.subsong() >= 0 ? song.subsong() : 0;
        subsong = " sub " + std::to_string(playing) + "/" + std::to_string(shown.subsongs);
    }
    const std::string tail = subsong + (shown.paused ? " PAUSED" : "") + (muted.empty() ? "" : " mute " + muted);

    std::string name = file;
    const std::string title = to_utf8(song.title());
    if (!title.empty()) name += " \"" + title + "\"";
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

// Frames rendered per step of the queue.
constexpr std::size_t PLAY_FRAMES = 1024;
// How far left and right move.
constexpr double SEEK_STEP_SECONDS = 10.0;

enum class After { Next, Previous, Quit };

After play_one(const std::string& path, const PlayOptions& options, bool keys, int index, int count, bool& failed) {
    std::string error;
    // The volume keys scale the song's output from the volume it was made
    // with (a song made silent is made at full volume and scaled).
    SongSettings settings = song_settings(options.mix, options.play.repeat);
    if (settings.gain == 0) settings.gain = 128;
    std::unique_ptr<Song> song = load_song(path, settings, error);
    if (song == nullptr || !place_song(*song, options.play, error)) {
        if (keys) std::printf("\r\033[K");
        report(path, error);
        failed = true;
        return After::Next;
    }
    const std::string label =
        (count > 1 ? "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " : std::string()) +
        fs::path(path).filename().string();
    Shown shown;
    shown.total = song->duration();
    shown.subsongs = keys ? song->subsong_count() : 1;
    shown.volume = options.mix.volume;
    const double ahead = QUEUE_AHEAD_SECONDS * sdl_bytes_per_second();
    std::vector<s16> frames(2 * PLAY_FRAMES);
    After after = After::Next;
    bool ended = false;
    unsigned refresh = 0;
    // A move: what is queued goes, and the song plays on from where it is.
    // A song put back at its start has read no row yet: its first frame is
    // queued at once, so that the status names the position it starts at
    // also while paused.
    auto moved = [&]() {
        sdl_clear_queue();
        ended = false;
        if (song->position() == 0.0) sdl_push(frames.data(), song->render(frames.data(), 1));
    };
    while (!interrupted()) {
        if (!ended && !shown.paused) {
            while (sdl_queued_bytes() < ahead) {
                const std::size_t got = song->render(frames.data(), PLAY_FRAMES);
                if (shown.volume != settings.gain)
                    for (std::size_t k = 0; k < 2 * got; ++k)
                        frames[k] = static_cast<s16>(frames[k] * shown.volume / settings.gain);
                sdl_push(frames.data(), got);
                if (got < PLAY_FRAMES) {
                    ended = true;
                    break;
                }
            }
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
                shown.paused = !shown.paused;
                sdl_hold(shown.paused);
            }
            if (key == Key::Forward) {
                // Forward, the song renders on silently from where it is (the
                // same frames as a seek, which renders from the start).
                auto left = static_cast<std::size_t>(SEEK_STEP_SECONDS * options.mix.rate);
                for (std::size_t n = 1; left > 0 && n > 0; left -= n)
                    n = song->render(frames.data(), std::min(left, PLAY_FRAMES));
                moved();
            }
            if (key == Key::Back) {
                song->seek(std::max(0.0, song->position() - SEEK_STEP_SECONDS));
                moved();
            }
            if (key == Key::NextOrder || key == Key::PrevOrder) {
                const int target = song->state().order + (key == Key::NextOrder ? 1 : -1);
                // A position the song never reaches leaves it where it was.
                if (song->seek_order(target)) moved();
            }
            if (key == Key::NextSubsong || key == Key::PrevSubsong) {
                const int playing = song->subsong() >= 0 ? song->subsong() : 0;
                const int target = playing + (key == Key::NextSubsong ? 1 : -1);
                if (target >= 0 && target < shown.subsongs) {
                    song->select_subsong(target);
                    shown.total = song->duration();
                    moved();
                }
            }
            if (key == Key::Channel) song->mute(channel, !song->muted(channel));
            if (key == Key::VolumeUp) shown.volume = std::min(128, shown.volume + 8);
            if (key == Key::VolumeDown) shown.volume = std::max(0, shown.volume - 8);
            // About twenty refreshes a second, and at once after a key.
            if (key != Key::None || ++refresh % 5 == 0) show_status(label, *song, shown);
        }
        SDL_Delay(10);
    }
    sdl_clear_queue();
    sdl_hold(false);
    if (keys) std::printf("\r\033[K");
    if (interrupted()) return After::Quit;
    return after;
}

}  // namespace

int play_command(const PlayOptions& options) {
    int refused = 0;
    const std::vector<InputFile> inputs = collect_inputs(options.inputs, false, refused);
    std::string error;
    if (!sdl_open(static_cast<u32>(options.mix.rate), error)) {
        report("kestal", error);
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
    sdl_close();
    if (interrupted()) return interrupted_status();
    return failed ? EXIT_SOME_FAILED : EXIT_ALL_DONE;
}

}  // namespace kestal_tool

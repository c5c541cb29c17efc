// kestal: plays, renders and describes tracker music modules.
//
//   kestal play FILE...               live playback (SDL2)
//   kestal render FILE... [-o OUT | -d DIR]
//   kestal info FILE... [--json]
//   kestal list                       formats and drivers of this build
//
// Exit status: 0 when every file succeeded, 1 when any was refused or failed,
// 2 for a usage error, 128 + N when signal N stopped the run.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "kestal/archive.h"
#include "kestal/core.h"
#include "kestal/loader.h"
#include "tools/kestal/commands.h"
#include "tools/kestal/render.h"
#include "tools/kestal/tool.h"

using namespace kestal;

namespace kestal_tool {

// Prints what the registered loaders, drivers and encoders offer, walking the library's linked
// lists. register_everything must have run first, or the lists have nothing to show. The status
// depends only on whether the text could be written.
int list_command() {
    print_out("Formats:\n");
    for (Loader* l = ldr_first(); l != nullptr; l = l->next) print_out("  %-22s %s\n", l->type, l->description);
    print_out("Archives and containers:\n  %s\n", ldr_container_list_text());
    print_out("Drivers:\n");
    int number = 1;
    // The number counts places in the driver list from 1, and a driver without an alias gets a
    // blank column so that the versions stay aligned.
    for (Driver* d = drv_first(); d != nullptr; d = d->next, ++number)
        print_out("  %2d  %-10s %s\n", number, d->alias != nullptr ? d->alias : "", d->version);
    print_out("Output formats (render):");
    for (const OutputFormat& f : available_formats()) print_out(" %s", f.name);
    print_out("\n");
    return finish_standard_output() ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
}

namespace {

// Options shared by play and render.
void add_mix_options(CLI::App* cmd, MixSettings& mix, PlaySettings& play) {
    // A function in place of a plain variable, because rate_given has to record that the user
    // chose the rate. It lets an explicit --rate 44100 be told from no --rate at all.
    cmd->add_option_function<int>(
           "-r,--rate",
           [&mix](int hz) {
               mix.rate = hz;
               mix.rate_given = true;
           },
           "output rate in Hz (default 44100)")
        ->check(CLI::Range(8000, 192000));
    cmd->add_flag("--hq", mix.hq, "high-quality mixing engine (four times oversampling)");
    cmd->add_flag("--no-interpolation", mix.no_interpolation, "resample without interpolation");
    cmd->add_option("--reverb", mix.reverb, "reverb amount 0-15 (default 0)")->check(CLI::Range(0, 15));
    cmd->add_option("--separation", mix.separation, "stereo separation 0-128 (default 128)")
        ->check(CLI::Range(0, 128));
    cmd->add_flag("--surround", mix.surround, "mix voices panned to surround as surround");
    cmd->add_option("--volume", mix.volume, "master volume 0-128 (default 128)")->check(CLI::Range(0, 128));
    // The parser refuses anything outside -1 to 1000. The -1 is also what makes place_song skip
    // its check of the start time against the song's length.
    cmd->add_option("--repeat", play.repeat,
                    "play the song N+1 times, taking the jump back or restarting where it would end; -1 for ever "
                    "(default: once, backward jumps off)")
        ->check(CLI::Range(-1, 1000));
    // Only negative values can be refused before a song is loaded; place_song checks the upper end
    // against each song.
    cmd->add_option("--start", play.start,
                    "order position to start at, as a play from the start first reaches it (default 0)")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--start-time", play.start_time,
                    "seconds to start at (after --start POS when both are given), as a play from the start has it")
        ->check(CLI::NonNegativeNumber);
    // Left alone when the option is absent, so the field keeps its initial value. Here too
    // place_song checks the number against the song's count.
    cmd->add_option("--subsong", play.subsong, "play subsong N on its own (numbered from 0; info lists them)")
        ->check(CLI::NonNegativeNumber);
}

// Joins the names of the available encoders with commas for the help text, so the help follows
// what this build can write. The separator is left out before the first name.
std::string format_list() {
    std::string names;
    for (const OutputFormat& f : available_formats()) names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

}  // namespace

}  // namespace kestal_tool

// Registers the library's parts, describes the command line, parses it and hands the filled
// options to one command, whose result is the exit status. The option structs are declared before
// the parse and stay alive until the command returns, as the parser holds references into them.
int main(int argc, char** argv) {
    using namespace kestal_tool;
    register_everything();
    // Installed before a command starts, so a signal during the first load already sets the flags
    // and does not end the process on the spot.
    install_interrupt_handlers();

    CLI::App app{"kestal: plays, renders and describes tracker music modules"};
    // Exactly one sub-command is required, which is what lets the last return below stand for list
    // without a test.
    app.require_subcommand(1, 1);
    app.set_help_all_flag("--help-all", "help for every sub-command");
    app.footer(
        "Exit status: 0 when every file succeeded, 1 when any was refused or failed (or standard\n"
        "output could not be written), 2 for a usage error, 128 + the signal's number when a signal\n"
        "stopped the run (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).");

    PlayOptions play;
    CLI::App* play_cmd = app.add_subcommand("play", "play modules on the default audio output");
    // A missing file argument is a parse error, so play_command always gets at least one input.
    // Whether the file exists is not checked here but when it is loaded.
    play_cmd->add_option("files", play.inputs, "module files")->required();
    add_mix_options(play_cmd, play.mix, play.play);
    play_cmd->footer(
        "Keys: space pause, left/right back/forward 10 seconds, up/down next/previous order position,\n"
        "< and > previous/next subsong, n/p next/previous file, 1-9 and 0 mute channels 1-10,\n"
        "+/- volume, q quit. The status line shows the order position, the row, the time played\n"
        "and the song's length (of the subsong playing, when one is chosen), tempo and speed.");

    RenderOptions render;
    CLI::App* render_cmd = app.add_subcommand("render", "render modules to sound files");
    render_cmd->add_option("files", render.inputs, "module files or folders")->required();
    render_cmd->add_option("-o,--output", render.output, "output file; - writes raw PCM to standard output");
    render_cmd->add_option("-d,--directory", render.directory, "folder for the outputs (default: current folder)");
    // The list is built while the options are set up, so available_formats runs on each start,
    // whichever sub-command is chosen.
    render_cmd->add_option("-f,--format", render.format,
                           "output format: " + format_list() + " (default: from the output's extension, else wav)");
    // Only the two listed widths pass; a value such as 24 ends as a usage error before any file is
    // opened.
    render_cmd->add_option("--bits", render.mix.bits, "bits per sample of WAV, FLAC and raw output, 8 or 16 (default 16)")
        ->check(CLI::IsMember({8, 16}));
    // Belongs to render alone, like --bits: play shares the MixSettings type but leaves these
    // fields at their defaults.
    render_cmd->add_flag("--mono", render.mix.mono, "one output channel: the mean of left and right");
    render_cmd->add_flag("--float", render.float_samples,
                         "32-bit float samples (WAV and raw output; FLAC keeps 16 or 8 bits and Ogg Vorbis, Opus "
                         "and MP3 their own encodings)");
    // Must come before --all-subsongs below, whose excludes looks up --subsong by name; CLI11
    // throws if that option has not been added yet.
    add_mix_options(render_cmd, render.mix, render.play);
    // Zero is refused here, while --start-time accepts it: an end at 0 would leave nothing to
    // render.
    render_cmd->add_option("--end-time", render.play.end_time,
                           "song time in seconds to end at (the song's own clock: --start-time 10 --end-time 20 "
                           "renders 10 s)")
        ->check(CLI::PositiveNumber);
    // Asking for one subsong and for all of them contradict each other, so the parser refuses the
    // pair.
    render_cmd->add_flag("--all-subsongs", render.play.all_subsongs,
                         "one output per subsong, NAME-subNN.EXT numbered from 00 (a song without subsongs: "
                         "NAME.EXT)")
        ->excludes("--subsong");
    render_cmd->add_flag("--stems", render.stems, "also one file per channel, NAME-chNN.EXT");
    render_cmd->add_flag("-q,--quiet", render.quiet, "no progress display");
    render_cmd->add_flag("-R,--recursive", render.recursive, "read folders and everything below them");
    // Zero and negative counts are refused, so a given value always allows at least one render.
    render_cmd->add_option("-j,--jobs", render.jobs, "files rendered at once (default: the number of cores)")
        ->check(CLI::PositiveNumber);
    render_cmd->footer(
        "Outputs are named INPUT.EXT (song.mod -> song.mod.wav) in -d DIR (made when missing), below it\n"
        "the path as walked from a folder given with -R (links are named as the link). When two inputs\n"
        "would share an output, each later one gets -2, -3, ... before the extension (song.mod-2.wav).\n"
        "-o FILE needs its folder to exist.\n"
        "A regular file is written as .NAME.kestal-HOST-PID.part beside it and renamed when complete;\n"
        "a link is written through to its target; a device or FIFO is written in place. A run that is\n"
        "killed leaves its .part file; the next run writing into that folder removes those of its host\n"
        "whose process is gone. A signal to a batch stops every render and removes their .part files.\n"
        "Inputs that cannot seek (FIFOs) are read into memory first. Encoded outputs carry the title,\n"
        "the tracker and the song message as tags.\n"
        "Raw output (-o -) is interleaved signed 16-bit little-endian (unsigned 8-bit with --bits 8,\n"
        "32-bit float little-endian with --float). Rates run from 8000 to 192000 Hz (Opus: 8000, 12000,\n"
        "16000, 24000 or 48000). --start-time and --end-time count the song's own time, as a render\n"
        "from its start (or its subsong's start) has it; --repeat -1 renders an endless song for an hour.");

    InfoOptions info;
    CLI::App* info_cmd = app.add_subcommand(
        "info", "describe modules: texts in UTF-8, instruments, samples, the length and the subsongs with theirs");
    // Folders pass the parser even without -R; they are refused later, one by one, with a hint to
    // add it.
    info_cmd->add_option("files", info.inputs, "module files or folders")->required();
    info_cmd->add_flag("--json", info.json, "one JSON object per file (an array for several)");
    info_cmd->add_flag("-R,--recursive", info.recursive, "read folders and everything below them");

    // No pointer is kept, since this sub-command has no options and is reached by elimination
    // below.
    app.add_subcommand("list", "the module formats and output drivers of this build");

    try {
        // Fills the option structs but runs no command; that waits until the whole line is known
        // to be valid.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a request for help as a ParseError too. exit prints the help or the
        // message and returns 0 for help, so --help ends as success, while the library's various
        // error codes all become EXIT_USAGE.
        const int code = app.exit(e);
        return code == 0 ? EXIT_ALL_DONE : EXIT_USAGE;
    }

    // A sub-command tests true when it was named on the command line. Only one can be, so the
    // order of these tests does not matter.
    if (*play_cmd) return play_command(play);
    if (*render_cmd) return render_command(render);
    if (*info_cmd) return info_command(info);
    return list_command();
}

// The render sub-command: files or folders to WAV, FLAC, Ogg Vorbis, Opus or
// MP3 through libsndfile, or raw PCM to standard output; stems; batch mode.
#pragma once

#include <string>
#include <vector>

#include "tools/kestal/tool.h"

using namespace kestal;

namespace kestal_tool {

struct OutputFormat {
    const char* name;       // as given to -f and used as the extension
    const char* label;      // for --help
    int major;              // libsndfile container
    int subtype16;          // libsndfile encoding for 16-bit output
    int subtype8;           // libsndfile encoding for 8-bit output
};

// The formats libsndfile can write on this system.
std::vector<OutputFormat> available_formats();

struct RenderOptions {
    std::vector<std::string> inputs;
    std::string output;      // -o
    std::string directory;   // -d
    std::string format;      // -f
    MixSettings mix;
    PlaySettings play;
    bool float_samples = false;  // --float: 32-bit float WAV (and raw output)
    bool stems = false;
    bool quiet = false;
    bool recursive = false;
    int jobs = 0;
};

int render_command(RenderOptions options);

}  // namespace kestal_tool

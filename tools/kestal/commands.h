// The sub-commands other than render, with their options.
#pragma once

#include <string>
#include <vector>

#include "tools/kestal/tool.h"

using namespace kestal;

namespace kestal_tool {

struct InfoOptions {
    std::vector<std::string> inputs;
    bool json = false;
    bool recursive = false;
};

struct PlayOptions {
    std::vector<std::string> inputs;
    MixSettings mix;
    PlaySettings play;
};

int info_command(const InfoOptions& options);
int play_command(const PlayOptions& options);
int list_command();

}  // namespace kestal_tool

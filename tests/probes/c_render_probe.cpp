// Renders a module through the C interface to standard output as raw 16-bit
// stereo little-endian frames, in requests of a given size (the block size
// the web player's audio thread asks for is 128):
//
//     kestal-c-render-probe MODULE [FRAMES_PER_CALL] [--surround]
//
// The JavaScript package's corpus check holds its WebAssembly renders
// against this program's bytes. Exit status 1 when the module does not load
// (the library's text on standard error), 2 for a malformed command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestal/kestal.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: kestal-c-render-probe MODULE [FRAMES_PER_CALL] [--surround]\n");
        return 2;
    }
    std::size_t block = 128;
    bool surround = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--surround") == 0) {
            surround = true;
            continue;
        }
        const long n = std::strtol(argv[i], nullptr, 10);
        if (n < 1 || n > 65536) {
            std::fprintf(stderr, "frames per call must be 1..65536\n");
            return 2;
        }
        block = static_cast<std::size_t>(n);
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    kestal_settings settings;
    kestal_settings_default(&settings);
    settings.surround = surround ? 1 : 0;
    int error = 0;
    kestal_song* song = kestal_load_memory(bytes.data(), bytes.size(), &settings, &error);
    if (song == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], kestal_error_text(error));
        return 1;
    }
    std::vector<std::int16_t> frames(block * 2);
    std::vector<unsigned char> out(block * 4);
    for (;;) {
        const std::size_t got = kestal_render_int16(song, frames.data(), block, 2);
        for (std::size_t i = 0; i < got * 2; ++i) {
            const auto v = static_cast<std::uint16_t>(frames[i]);
            out[2 * i] = static_cast<unsigned char>(v & 0xFF);
            out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        if (got > 0 && std::fwrite(out.data(), 4, got, stdout) != got) break;
        if (got < block) break;
    }
    kestal_free(song);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

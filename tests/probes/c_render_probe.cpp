// Renders a module through the C interface to standard output as raw 16-bit
// stereo little-endian frames, in requests of a given size (the block size
// the web player's audio thread asks for is 128):
//
//     kestal-c-render-probe MODULE [FRAMES_PER_CALL] [--surround] [--max-frames N]
//
// --max-frames stops after N frames (the web check's bound on endless
// songs; the WebAssembly side stops at the same frame). --time writes the
// nanoseconds spent inside the render calls to standard error as
// "render-ns N" (the web check's speed comparison).
// The JavaScript package's corpus check holds its WebAssembly renders
// against this program's bytes. Exit status 1 when the module does not load
// (the library's text on standard error), 2 for a malformed command line.
#include <chrono>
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
    if (argc < 2 || argc > 7) {
        std::fprintf(stderr, "usage: kestal-c-render-probe MODULE [FRAMES_PER_CALL] [--surround] [--max-frames N] [--time]\n");
        return 2;
    }
    std::size_t block = 128;
    bool surround = false;
    bool timed = false;
    unsigned long long limit = ~0ull;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--surround") == 0) {
            surround = true;
            continue;
        }
        if (std::strcmp(argv[i], "--time") == 0) {
            timed = true;
            continue;
        }
        if (std::strcmp(argv[i], "--max-frames") == 0 && i + 1 < argc) {
            char* end = nullptr;
            limit = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != 0) {
                std::fprintf(stderr, "--max-frames needs a number\n");
                return 2;
            }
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
    unsigned long long done = 0;
    std::chrono::steady_clock::duration render_time{};
    while (done < limit) {
        const std::size_t want = limit - done < block ? static_cast<std::size_t>(limit - done) : block;
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t got = kestal_render_int16(song, frames.data(), want, 2);
        render_time += std::chrono::steady_clock::now() - t0;
        done += got;
        for (std::size_t i = 0; i < got * 2; ++i) {
            const auto v = static_cast<std::uint16_t>(frames[i]);
            out[2 * i] = static_cast<unsigned char>(v & 0xFF);
            out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        if (got > 0 && std::fwrite(out.data(), 4, got, stdout) != got) break;
        if (got < want) break;
    }
    kestal_free(song);
    if (timed)
        std::fprintf(stderr, "render-ns %lld\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(render_time).count()));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

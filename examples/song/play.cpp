// Load a module and render 10 s of float stereo at 48 kHz through the C++
// song interface; prints the frames rendered.
//
//   kestal-play-cpp <module>
#include <cstdio>
#include <exception>
#include <vector>

#include <kestal/song.hpp>

int main(int argc, char** argv) try {
    if (argc < 2) return 2;
    kestal::Song song(std::string(argv[1]), {.rate = 48000});
    std::vector<float> out(2 * 48000 * 10);
    const std::size_t frames = song.render(out.data(), 48000 * 10);
    std::printf("frames: %zu\n", frames);
    return frames > 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argc > 1 ? argv[1] : "", e.what());
    return 1;
}

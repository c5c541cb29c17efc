// Renders a composed module through the song object and measures how loud
// each stretch of it plays: the tool for tests that tell a note heard from a
// note silenced (a key off, an instrument number alone, a loop's repeat).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestal/song.hpp"
#include "kestal/types.h"
#include "tests/support/file_bytes.h"

namespace kestal_test {

// The root mean square of the song's mono mix (0..1) over consecutive
// stretches of `frames_per_step` frames at 44100 Hz, `steps` of them (fewer
// when the song ends sooner). Throws kestal::SongError when no loader takes
// the bytes.
inline std::vector<double> step_loudness(const std::vector<kestal::u8>& bytes, std::size_t frames_per_step,
                                         std::size_t steps) {
    const std::vector<std::byte> data = as_bytes(bytes);
    kestal::Song song{std::span<const std::byte>(data)};
    std::vector<std::int16_t> pcm(frames_per_step * 2);
    std::vector<double> out;
    for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t got = song.render(pcm.data(), frames_per_step, 2);
        if (got == 0) break;
        double sum = 0.0;
        for (std::size_t f = 0; f < got; ++f) {
            const double mono = (pcm[2 * f] + pcm[2 * f + 1]) / 65536.0;
            sum += mono * mono;
        }
        out.push_back(std::sqrt(sum / static_cast<double>(got)));
    }
    return out;
}

// The (order position, row) pairs the song plays, one per row of
// `frames_per_row` frames (each read in the middle of its row), until the
// song ends or `limit` rows have played. Throws kestal::SongError when no
// loader takes the bytes.
inline std::vector<std::pair<int, int>> played_rows(const std::vector<kestal::u8>& bytes,
                                                    std::size_t frames_per_row, std::size_t limit) {
    const std::vector<std::byte> data = as_bytes(bytes);
    kestal::Song song{std::span<const std::byte>(data)};
    std::vector<std::int16_t> pcm(frames_per_row * 2);
    std::vector<std::pair<int, int>> out;
    if (song.render(pcm.data(), frames_per_row / 2, 2) == 0) return out;
    while (out.size() < limit) {
        const kestal::SongState st = song.state();
        out.emplace_back(st.order, st.row);
        if (song.render(pcm.data(), frames_per_row, 2) < frames_per_row) break;
    }
    return out;
}

// Frames of one row at `speed` ticks per row and `tempo` beats per minute
// (a tick lasts 2.5 / tempo seconds), at 44100 Hz.
constexpr std::size_t row_frames(unsigned speed, unsigned tempo) { return 44100u * 5u * speed / (2u * tempo); }

}  // namespace kestal_test

// Which rows a song plays: marker channels show, tick by tick, the row the
// note pass read, so that a test can compare the whole row sequence.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "support/module_builder.h"
#include "player/passes.h"

using namespace kestal;

namespace rowtrace {

using Visit = std::pair<int, int>;  // (pattern, row)

// Two marker channels after the effect channels: the first plays note = row,
// the second note = pattern, so that the note pass shows which row it read
// (effects may already have moved Module.row by the end of the tick). There
// are no samples on them, so they do not sound.
inline constexpr int kMarker = 2;

inline void mark(kt::ModuleBuilder& b, int pattern, int rows) {
    for (int r = 0; r < rows; ++r) {
        b.note(pattern, r, kMarker, static_cast<u8>(r));
        b.note(pattern, r, kMarker + 1, static_cast<u8>(pattern));
    }
}

// The rows read (as (pattern, row)), tick by tick, until the song ends or
// `limit` ticks pass; `ended` tells which.
inline std::vector<Visit> play_rows(Module* m, int limit, bool* ended) {
    std::vector<Visit> out;
    *ended = false;
    for (int i = 0; i < limit; ++i) {
        play_handle_tick();
        if (play_active() == 0) {
            *ended = true;
            break;
        }
        if (m->tick == 0) {
            out.emplace_back(m->channels[kMarker + 1].row_note, m->channels[kMarker].row_note);
        }
    }
    return out;
}

inline std::vector<Visit> rows_of(int pattern, int first, int last) {
    std::vector<Visit> v;
    for (int r = first; r <= last; ++r) {
        v.emplace_back(pattern, r);
    }
    return v;
}

inline std::vector<Visit> concat(std::initializer_list<std::vector<Visit>> parts) {
    std::vector<Visit> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace rowtrace

// Facts about the whole song that the rules of some trackers depend on,
// found once when playback is prepared by reading every pattern's rows.

#include <algorithm>
#include <array>

#include "kestal/module.h"
#include "kestal/player.h"
#include "kestal/track.h"
#include "module/track_reader.h"
#include "player/state.h"

namespace kestal {

namespace {

// What the speed and tempo commands (OP_PT_F) of one row hold.
struct RowSpeedTempo {
    bool speed = false;  // a command below the tempo threshold (not 0)
    bool tempo = false;  // a command at or above it
};

// Reads the OP_PT_F operands of the row entry the reader stands on into
// `row`, and raises `highest` to the largest of them.
void read_speed_tempo(RowSpeedTempo& row, u8& highest, u16 threshold) {
    for (u8 op = trk_get_byte(); op != OP_END; op = trk_get_byte()) {
        if (op >= OP_COUNT) return;  // not an opcode: the rest cannot be read in step
        if (op != OP_PT_F) {
            trk_skip_opcode();
            continue;
        }
        const u8 x = trk_get_byte();
        highest = std::max(highest, x);
        if (x >= threshold)
            row.tempo = true;
        else if (x != 0)
            row.speed = true;
    }
}

}  // namespace

SongTempoFacts play_scan_speed_tempo(const Module& m) {
    SongTempoFacts facts{};
    if (m.pattern_rows == nullptr || m.pattern_tracks == nullptr || m.tracks == nullptr) return facts;
    const u16 threshold = m.extended_speed != 0 ? m.tempo_threshold : 0xFFFF;
    for (u32 p = 0; p < m.num_patterns; ++p) {
        const u16 rows = m.pattern_rows[p];
        // One cursor per channel, so that each track is walked once.
        std::array<TrackCursor, MAX_CHANNELS> cursors{};
        for (u16 r = 0; r < rows; ++r) {
            RowSpeedTempo row;
            for (u32 c = 0; c < m.num_channels && c < MAX_CHANNELS; ++c) {
                const u16 t = m.pattern_tracks[p * m.num_channels + c];
                if (t >= m.num_tracks || m.tracks[t] == nullptr) continue;
                u8* entry = trk_find_row_from(m.tracks[t], r, &cursors[c]);
                if (entry == nullptr) continue;
                trk_set_row(entry);
                read_speed_tempo(row, facts.highest_command, threshold);
            }
            if (row.speed && row.tempo) facts.speed_and_tempo_row = 1;
        }
    }
    trk_set_row(nullptr);
    return facts;
}

void play_decide_vblank_timing(Module* m) {
    if (m == nullptr || m->vblank_candidate == 0 || m->history == nullptr) return;
    PlayHistory& h = *m->history;
    h.vblank_speeds = 0;
    const SongTempoFacts& facts = h.tempo_facts;
    // Without a tempo command both readings are the same song.
    if (facts.highest_command >= VBLANK_HIGHEST_COMMAND || facts.highest_command < m->tempo_threshold ||
        facts.speed_and_tempo_row != 0)
        return;
    // The song played once, as its commands time it and then with every
    // command a speed (an hour at most each).
    constexpr double limit = 3600.0;
    const int loop_allowed = m->loop_allowed;
    const int wrap_song = m->wrap_song;
    m->loop_allowed = 0;
    m->wrap_song = 0;
    const double timed = play_song_length(m, limit);
    if (timed >= VBLANK_MIN_SECONDS) {
        h.vblank_speeds = 1;
        const double vblank = play_song_length(m, limit);
        if (!(vblank >= 0.0 && vblank < timed)) h.vblank_speeds = 0;
    }
    m->loop_allowed = loop_allowed;
    m->wrap_song = wrap_song;
}

}  // namespace kestal

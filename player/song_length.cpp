// Song length without mixing: the sequencer runs on a copy of the module's
// playback state inside a context of its own, so the length follows playback
// exactly and nothing the caller owns is touched.

#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#include "core/context.h"
#include "kestal/error.h"
#include "kestal/module.h"
#include "kestal/player.h"
#include "player/state.h"

namespace kestal {

namespace {

// Where `p` points into the array [from, from + count), the same element of
// `to`; empty otherwise.
template <typename T>
T* rebase(T* p, const T* from, T* to, std::size_t count) {
    if (p == nullptr || from == nullptr || to == nullptr) return nullptr;
    if (std::less<const T*>{}(p, from) || !std::less<const T*>{}(p, from + count)) return nullptr;
    return to + (p - from);
}

// A module's playback state that the walk may change as it likes: the module
// record (its loaded data, tracks, instruments and samples, shared and only
// read), its channels, voices and play history copied, and every pointer
// between them moved onto the copies.
class PlaybackCopy {
public:
    bool make(const Module& from) {
        module_ = from;
        module_.channels = nullptr;
        module_.voices = nullptr;
        module_.history = nullptr;
        if (from.channels != nullptr && from.num_channels > 0) {
            channels_.reset(new (std::nothrow) ChannelState[from.num_channels]);
            if (!channels_) return false;
            std::copy_n(from.channels, from.num_channels, channels_.get());
            module_.channels = channels_.get();
        }
        if (from.voices != nullptr) {
            voices_.reset(new (std::nothrow) VoiceState[PLAY_VOICE_SLOTS]);
            if (!voices_) return false;
            std::copy_n(from.voices, PLAY_VOICE_SLOTS, voices_.get());
            module_.voices = voices_.get();
        }
        if (from.history != nullptr && !copy_history(from)) return false;

        const std::size_t channels = module_.channels != nullptr ? from.num_channels : 0;
        for (std::size_t c = 0; c < channels; ++c) {
            ChannelState& ch = channels_[c];
            ch.voice = rebase(ch.voice, from.voices, module_.voices, PLAY_VOICE_SLOTS);
            ch.carry_voice = rebase(ch.carry_voice, from.voices, module_.voices, PLAY_VOICE_SLOTS);
        }
        if (module_.voices != nullptr) {
            for (int v = 0; v < PLAY_VOICE_SLOTS; ++v)
                voices_[v].owner = rebase(voices_[v].owner, from.channels, module_.channels, channels);
        }
        return true;
    }

    Module& module() { return module_; }

private:
    bool copy_history(const Module& from) {
        const PlayHistory& h = *from.history;
        history_.reset(new (std::nothrow) PlayHistory(h));
        if (!history_) return false;
        history_->row_start = nullptr;
        history_->rows = nullptr;
        history_->claimed_rows = nullptr;
        if (h.row_start != nullptr) {
            const std::size_t entries = from.num_positions > 0 ? static_cast<std::size_t>(from.num_positions) : 1;
            row_start_.reset(new (std::nothrow) u32[entries]);
            if (!row_start_) return false;
            std::copy_n(h.row_start, entries, row_start_.get());
            history_->row_start = row_start_.get();
            if (h.rows != nullptr) {
                // The whole pool, so the walk can hand out what is left of
                // it; only the bits handed out so far are copied.
                const std::size_t bytes = play_history_bytes(from);
                rows_.reset(new (std::nothrow) u8[bytes]());
                if (!rows_) return false;
                std::copy_n(h.rows, std::min<std::size_t>(bytes, h.used_bits / 8 + 1), rows_.get());
                history_->rows = rows_.get();
            }
            if (h.claimed_rows != nullptr) {
                const std::size_t bytes = play_history_bytes(from);
                claimed_.reset(new (std::nothrow) u8[bytes]());
                if (!claimed_) return false;
                std::copy_n(h.claimed_rows, std::min<std::size_t>(bytes, h.used_bits / 8 + 1), claimed_.get());
                history_->claimed_rows = claimed_.get();
            }
        }
        module_.history = history_.get();
        return true;
    }

    Module module_{};
    std::unique_ptr<ChannelState[]> channels_;
    std::unique_ptr<VoiceState[]> voices_;
    std::unique_ptr<PlayHistory> history_;
    std::unique_ptr<u32[]> row_start_;
    std::unique_ptr<u8[]> rows_;
    std::unique_ptr<u8[]> claimed_;
};

// The walk's context was never given a driver, so there is nothing to shut
// down: releasing it releases its record.
struct ReleaseWalkContext {
    void operator()(Context* c) const { ctx_destroy(c); }
};

// Runs the sequencer to the song's end; every order position it plays is
// set in `reached` when given (num_positions entries).
void walk(Module& m, double limit_seconds, std::vector<bool>* reached = nullptr) {
    ContextVars& v = vars();
    v.out_trace = 0;
    // No music voice: the note, voice and envelope passes have nothing to
    // do, no voice operation is made, and the song's time follows the
    // sequencer alone.
    v.out_music_voices = 0;
    v.play_module = &m;
    m.suspended = 0;

    const double limit_units = limit_seconds > 0 ? limit_seconds * 1024.0 : 0.0;
    while (play_active() != 0 && static_cast<double>(m.song_time) < limit_units) {
        const u32 time = m.song_time;
        const u16 remainder = m.time_remainder;
        const u16 tick = m.tick;
        const u16 row = m.row;
        const s16 position = m.position;
        play_handle_tick();
        if (reached != nullptr && m.playing_position >= 0 && m.playing_position < m.num_positions)
            (*reached)[static_cast<std::size_t>(m.playing_position)] = true;
        // A tick that changes nothing (a module the tick handler refuses to
        // play) would never end.
        if (m.song_time == time && m.time_remainder == remainder && m.tick == tick && m.row == row &&
            m.position == position)
            break;
    }
    v.play_module = nullptr;
}

}  // namespace

double play_song_length(Module* module, double limit_seconds) {
    if (module == nullptr) return -1.0;
    std::unique_ptr<PlaybackCopy> copy(new (std::nothrow) PlaybackCopy);
    std::unique_ptr<Context, ReleaseWalkContext> context(ctx_create());
    if (!copy || !context || !copy->make(*module)) {
        vars().lib_error = ERR_NO_MEMORY;
        return -1.0;
    }
    {
        const ContextScope scope(context.get());
        walk(copy->module(), limit_seconds);
    }
    return static_cast<double>(copy->module().song_time) / 1024.0;
}

std::vector<SubsongSpan> play_find_subsongs(Module* module, double limit_seconds, std::size_t max_count,
                                            ClaimedRows* claimed) {
    std::vector<SubsongSpan> out;
    if (module == nullptr || module->num_positions <= 0) return out;
    std::unique_ptr<Context, ReleaseWalkContext> context(ctx_create());
    if (!context) {
        vars().lib_error = ERR_NO_MEMORY;
        return out;
    }
    const auto count = static_cast<std::size_t>(module->num_positions);
    std::vector<bool> reached(count, false);
    const auto playable = [module](std::size_t p) {
        const u16 entry = module->positions != nullptr ? module->positions[p] : ORDER_END;
        return entry != ORDER_END && entry < module->num_patterns;
    };
    // The rows the subsongs found so far play: each next one ends where it
    // reaches one of them.
    ClaimedRows own;
    ClaimedRows& earlier = claimed != nullptr ? *claimed : own;
    std::size_t start = 0;
    while (start < count && out.size() < max_count) {
        std::unique_ptr<PlaybackCopy> copy(new (std::nothrow) PlaybackCopy);
        if (!copy || !copy->make(*module)) {
            vars().lib_error = ERR_NO_MEMORY;
            return {};
        }
        Module& m = copy->module();
        m.loop_allowed = 0;
        m.wrap_song = 0;
        m.loop_passes = 0;
        earlier.before = out.size();
        if (m.history != nullptr) {
            m.history->end_on_replay = 1;
            m.history->claimed = &earlier;
        }
        // The first row start goes to the subsong's first position.
        m.position = static_cast<s16>(start);
        reached[start] = true;
        {
            const ContextScope scope(context.get());
            walk(m, limit_seconds, &reached);
        }
        play_claim_rows(m, earlier, out.size());
        out.push_back({static_cast<int>(start), static_cast<double>(m.song_time) / 1024.0});
        // A walk cut at the limit has not seen where its sequence goes: the
        // positions it did not reach yet are not known to be apart from it.
        if (limit_seconds > 0 && static_cast<double>(m.song_time) >= limit_seconds * 1024.0) break;
        while (start < count && (reached[start] || !playable(start))) ++start;
    }
    return out;
}

}  // namespace kestal

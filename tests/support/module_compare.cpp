/*
 * Compares two modules field by field and describes the first difference, or returns an empty
 * string when there is none. module_difference() walks the structure, the compare functions extend
 * a path label for each field, and one Diff object passed through them keeps the first mismatch.
 * The order matters: header fields and counts are settled first, because the later tables are
 * walked with the counts of the first module. Tables and tracks are compared by content, not by
 * address.
 */
#include "support/module_compare.h"

#include <cstring>
#include <sstream>

#include "kestal/track.h"

using namespace kestal;

namespace kestal_test {

namespace {

// Collects the first difference; later checks are skipped once one is found.
class Diff {
public:
    template <typename T>
    void value(const std::string& what, const T& a, const T& b) {
        if (!found_.empty() || a == b) return;
        std::ostringstream out;
        // The unary plus promotes small integers, so a u8 of 65 prints as 65 and not as the letter
        // A.
        out << what << ": " << +a << " != " << +b;
        found_ = out.str();
    }
    void text(const std::string& what, const char* a, const char* b) {
        if (!found_.empty()) return;
        // Two null texts are equal, but null and an empty text are not: that pair is reported as
        // "(none)" against "". strcmp runs only when both pointers are set.
        if ((a == nullptr) != (b == nullptr) || (a != nullptr && std::strcmp(a, b) != 0)) {
            found_ = what + ": \"" + (a != nullptr ? a : "(none)") + "\" != \"" + (b != nullptr ? b : "(none)") + "\"";
        }
    }
    // Looks only at whether each pointer is null, since equal modules hold their tables at
    // different addresses.
    void present(const std::string& what, const void* a, const void* b) {
        if (!found_.empty() || (a == nullptr) == (b == nullptr)) return;
        found_ = what + ": present in one module only";
    }
    template <typename T>
    void array(const std::string& what, const T* a, const T* b, std::size_t count) {
        present(what, a, b);
        // If just one side is null, present() has already recorded it; if both are, the arrays
        // count as equal. Otherwise both need at least `count` elements, as nothing here can check
        // their size.
        if (a == nullptr || b == nullptr) return;
        for (std::size_t i = 0; i < count && found_.empty(); ++i) value(what + "[" + std::to_string(i) + "]", a[i], b[i]);
    }
    bool same() const { return found_.empty(); }
    const std::string& found() const { return found_; }

private:
    std::string found_;
};

// Bytes of a track up to and including its terminator (a header byte of 0
// or, in a damaged stream, an entry of length 0).
std::size_t track_length(const u8* track) {
    // The low five bits of a header byte give the length of its entry, the header included. For 23
    // xx xx 00 the walk goes from 0 to 3, meets the 0 and returns 4. A header such as 0x20 has
    // length 0 and ends the walk, which would otherwise stay on that byte forever.
    std::size_t at = 0;
    while (track[at] != 0 && (track[at] & 0x1F) != 0) at += track[at] & 0x1F;
    return at + 1;
}

void compare_envelope(Diff& d, const std::string& what, const Envelope& a, const Envelope& b) {
    d.value(what + ".flags", a.flags, b.flags);
    d.value(what + ".num_points", a.num_points, b.num_points);
    d.value(what + ".sustain_start", a.sustain_start, b.sustain_start);
    d.value(what + ".sustain_end", a.sustain_end, b.sustain_end);
    d.value(what + ".loop_start", a.loop_start, b.loop_start);
    d.value(what + ".loop_end", a.loop_end, b.loop_end);
    // All slots are compared, not just the first num_points, so a leftover value in an unused slot
    // counts as a difference.
    for (int i = 0; i < MAX_ENV_POINTS; ++i) {
        d.value(what + ".points[" + std::to_string(i) + "].pos", a.points[i].pos, b.points[i].pos);
        d.value(what + ".points[" + std::to_string(i) + "].value", a.points[i].value, b.points[i].value);
    }
}

// The label `w` names the instrument, and each helper adds its part, giving for example
// "instruments[2].sample_note[48]: 48 != 47".
void compare_instrument(Diff& d, const std::string& w, const Instrument& a, const Instrument& b) {
    d.text(w + ".name", a.name, b.name);
    d.value(w + ".flags", a.flags, b.flags);
    d.array(w + ".sample_number", a.sample_number, b.sample_number, NUM_NOTES);
    d.array(w + ".sample_note", a.sample_note, b.sample_note, NUM_NOTES);
    d.value(w + ".nna_type", a.nna_type, b.nna_type);
    d.value(w + ".dup_check_action", a.dup_check_action, b.dup_check_action);
    d.value(w + ".dup_check_type", a.dup_check_type, b.dup_check_type);
    d.value(w + ".global_volume", a.global_volume, b.global_volume);
    d.value(w + ".fadeout", a.fadeout, b.fadeout);
    d.value(w + ".panning", a.panning, b.panning);
    d.value(w + ".pitch_pan_separation", a.pitch_pan_separation, b.pitch_pan_separation);
    d.value(w + ".pitch_pan_center", a.pitch_pan_center, b.pitch_pan_center);
    d.value(w + ".random_volume", a.random_volume, b.random_volume);
    d.value(w + ".random_panning", a.random_panning, b.random_panning);
    compare_envelope(d, w + ".vol_env", a.vol_env, b.vol_env);
    compare_envelope(d, w + ".pan_env", a.pan_env, b.pan_env);
    compare_envelope(d, w + ".pitch_env", a.pitch_env, b.pitch_env);
    d.value(w + ".filter_cutoff", a.filter_cutoff, b.filter_cutoff);
    d.value(w + ".filter_resonance", a.filter_resonance, b.filter_resonance);
}

void compare_sample(Diff& d, const std::string& w, const Sample& a, const Sample& b) {
    d.text(w + ".name", a.name, b.name);
    d.value(w + ".panning", a.panning, b.panning);
    d.value(w + ".speed", a.speed, b.speed);
    d.value(w + ".volume", a.volume, b.volume);
    d.value(w + ".in_flags", a.in_flags, b.in_flags);
    d.value(w + ".flags", a.flags, b.flags);
    d.value(w + ".length", a.length, b.length);
    d.value(w + ".loop_start", a.loop_start, b.loop_start);
    d.value(w + ".loop_end", a.loop_end, b.loop_end);
    d.value(w + ".sustain_start", a.sustain_start, b.sustain_start);
    d.value(w + ".sustain_end", a.sustain_end, b.sustain_end);
    d.value(w + ".global_volume", a.global_volume, b.global_volume);
    d.value(w + ".vib_flags", a.vib_flags, b.vib_flags);
    d.value(w + ".vib_type", a.vib_type, b.vib_type);
    d.value(w + ".vib_sweep", a.vib_sweep, b.vib_sweep);
    d.value(w + ".vib_depth", a.vib_depth, b.vib_depth);
    d.value(w + ".vib_rate", a.vib_rate, b.vib_rate);
    d.value(w + ".div_factor", a.div_factor, b.div_factor);
    d.value(w + ".seek_pos", a.seek_pos, b.seek_pos);
    // Only whether a handle is set is compared. Its number is handed out by the driver and may
    // differ between modules that are otherwise equal.
    d.value(w + ".handle >= 0", a.handle >= 0, b.handle >= 0);
}

}  // namespace

std::string module_difference(const Module& a, const Module& b) {
    Diff d;
    d.text("title", a.title, b.title);
    d.text("type_name", a.type_name, b.type_name);
    d.text("comment", a.comment, b.comment);
    d.value("flags", a.flags, b.flags);
    d.value("rules", a.rules, b.rules);
    d.value("num_channels", a.num_channels, b.num_channels);
    d.value("num_voices", a.num_voices, b.num_voices);
    d.value("num_positions", a.num_positions, b.num_positions);
    d.value("num_patterns", a.num_patterns, b.num_patterns);
    d.value("num_instruments", a.num_instruments, b.num_instruments);
    d.value("num_samples", a.num_samples, b.num_samples);
    d.value("num_tracks", a.num_tracks, b.num_tracks);
    d.value("restart_position", a.restart_position, b.restart_position);
    d.value("initial_speed", a.initial_speed, b.initial_speed);
    d.value("initial_tempo", a.initial_tempo, b.initial_tempo);
    d.value("initial_volume", a.initial_volume, b.initial_volume);
    d.value("tempo_threshold", a.tempo_threshold, b.tempo_threshold);
    d.array("panning", a.panning, b.panning, MAX_CHANNELS);
    d.array("channel_volume", a.channel_volume, b.channel_volume, MAX_CHANNELS);
    d.array("channel_muted", a.channel_muted, b.channel_muted, MAX_CHANNELS);
    // The tables below are sized by the counts of `a`. Going on with unequal counts could read
    // past the end of a table in `b`.
    if (!d.same()) return d.found();

    d.array("positions", a.positions, b.positions, a.num_positions);
    // The pattern tables hold one more pattern than declared (the empty one
    // the framework adds).
    const std::size_t patterns = static_cast<std::size_t>(a.num_patterns) + 1;
    d.array("pattern_rows", a.pattern_rows, b.pattern_rows, patterns);
    d.array("pattern_tracks", a.pattern_tracks, b.pattern_tracks, patterns * a.num_channels);
    d.present("tracks", a.tracks, b.tracks);
    // The null tests are needed besides present(), because two missing tables are no difference
    // and would otherwise be indexed here.
    for (u32 t = 0; t < a.num_tracks && d.same() && a.tracks != nullptr && b.tracks != nullptr; ++t) {
        const std::string what = "tracks[" + std::to_string(t) + "]";
        d.present(what, a.tracks[t], b.tracks[t]);
        if (a.tracks[t] == nullptr || b.tracks[t] == nullptr) continue;
        const std::size_t length = track_length(a.tracks[t]);
        // Lengths have to be compared before contents. Once a mismatch is recorded, array() reads
        // no elements, so a shorter track in `b` is not read past its end.
        d.value(what + " length", length, track_length(b.tracks[t]));
        d.array(what, a.tracks[t], b.tracks[t], length);
    }
    d.present("instruments", a.instruments, b.instruments);
    // A module can have a count of instruments without a table: compose() sets num_instruments to
    // the number of samples in that case. The null tests keep the loop from running then.
    for (u32 i = 0; i < a.num_instruments && d.same() && a.instruments != nullptr && b.instruments != nullptr; ++i) {
        compare_instrument(d, "instruments[" + std::to_string(i) + "]", a.instruments[i], b.instruments[i]);
    }
    d.present("samples", a.samples, b.samples);
    for (u32 s = 0; s < a.num_samples && d.same() && a.samples != nullptr && b.samples != nullptr; ++s) {
        compare_sample(d, "samples[" + std::to_string(s) + "]", a.samples[s], b.samples[s]);
    }
    return d.found();
}

}  // namespace kestal_test

// Tracker quirks: where the trackers disagree on what a row means, the player
// asks one set of bits. The low 16 bits are the module's MOD_* flags (the same
// values); the bits above are the peculiarities of the tracker whose rules the
// module follows (Module.rules), resolved by one table. The set is read from
// the module each time, so a change of its flags or rules takes effect at once.
// Internal header.
#pragma once

#include "kestal/module.h"
#include "kestal/types.h"

namespace kestal {

using Quirks = u64;

// --- order and pattern sequencing ---
// A pattern loop's jump back is taken before a jump or break on the same row;
// the jump or break acts once the loop has run out.
inline constexpr Quirks QUIRK_LOOP_BEFORE_JUMP = 1u << 16;
// The next pattern loop starts on the row after the one that ended a loop,
// so that loops in a row chain.
inline constexpr Quirks QUIRK_LOOPS_CHAIN = 1u << 17;
// One pattern loop for the whole pattern (kept in the first channel's state).
inline constexpr Quirks QUIRK_PATTERN_WIDE_LOOP = 1u << 18;
// The loop start stays the row the next pattern starts at.
inline constexpr Quirks QUIRK_LOOP_START_BREAKS = 1u << 19;
// The first pattern delay of a row counts, not the last.
inline constexpr Quirks QUIRK_FIRST_PATTERN_DELAY = 1u << 20;
// Tempo 31 plays (one below PLAY_MIN_TEMPO).
inline constexpr Quirks QUIRK_TEMPO_31 = 1u << 21;

// --- notes and instruments ---
// A note value above the note range fades the note out.
inline constexpr Quirks QUIRK_NOTE_FADE = 1u << 22;
// A note of an instrument or sample that does not exist plays silence (the
// number is remembered), instead of the previous one.
inline constexpr Quirks QUIRK_MISSING_INSTRUMENT_SILENT = 1u << 23;
// An instrument number alone restores the playing sample's volume and
// panning and restarts the envelopes, and waits for the next note; a note
// alone plays the instrument last named, restarts the sample only, and its
// fade-out and auto-vibrato run on with the envelopes.
inline constexpr Quirks QUIRK_INSTRUMENT_WAITS_FOR_NOTE = 1u << 24;
// An instrument number alone that selects another sample starts it at the
// channel's current note.
inline constexpr Quirks QUIRK_INSTRUMENT_SWITCHES_SAMPLE = 1u << 25;
// A note delayed past the end of its row never plays.
inline constexpr Quirks QUIRK_LATE_DELAY_DROPS_NOTE = 1u << 26;
// A sample offset at or past the end of the sample silences the note.
inline constexpr Quirks QUIRK_OFFSET_PAST_END_SILENT = 1u << 27;
// An envelope position command is carried out by the voice update, after
// the envelopes' restart on the same tick.
inline constexpr Quirks QUIRK_LATE_ENVELOPE_POSITION = 1u << 28;
// A key fade acts once, on its tick of the row counted across the repeats of
// a pattern delay; without a volume envelope it silences the channel volume.
inline constexpr Quirks QUIRK_KEY_FADE_ON_ROW_TICK = 1u << 29;

// --- effects ---
// Impulse-style effects: the global volume is set on the first tick only (at
// most 0x80) and its slide keeps a memory per channel; volume 255 cuts the
// note and keeps the channel volume; the tremor runs on every tick; the
// volume column's pitch slides use four times their operand with the pitch
// slides' memory; tone portamento forgets a target once reached and, without
// MOD_COMPAT_GXX, shares the pitch slides' memory.
inline constexpr Quirks QUIRK_IMPULSE_EFFECTS = Quirks{1} << 30;

// --- more sequencing ---
// A pattern loop's start row is kept across pattern changes; only the
// song's start resets it.
inline constexpr Quirks QUIRK_LOOP_START_KEPT = Quirks{1} << 31;
// A jump in a channel to the right of a looping channel wins over the loop
// (with QUIRK_LOOP_BEFORE_JUMP); a jump to its left or a break loses.
inline constexpr Quirks QUIRK_LATER_JUMP_BEATS_LOOP = Quirks{1} << 32;
// A loop that would start (a count given while the channel has none
// running) is not started while another channel's loop runs, and a loop
// that has run out leaves its start where it was.
inline constexpr Quirks QUIRK_SOLO_LOOPS = Quirks{1} << 33;

// --- more notes and effects ---
// The tremor is a running count-down of on and off ticks that notes and new
// operands do not restart; it counts only while the channel has a sample.
inline constexpr Quirks QUIRK_TREMOR_COUNTDOWN = Quirks{1} << 34;
// A delayed note plays again on every repeat of a pattern delay.
inline constexpr Quirks QUIRK_DELAY_REPEATS_NOTE = Quirks{1} << 35;
// A note under tone portamento keeps the key off and fade-out of the note
// it slides from (except with MOD_COMPAT_GXX and an instrument number).
inline constexpr Quirks QUIRK_PORTA_KEEPS_KEY = Quirks{1} << 36;
// The volume column's tone portamento with a tone portamento effect on the
// same row: the effect is ignored, the column's speed doubles and becomes
// the memory.
inline constexpr Quirks QUIRK_DOUBLE_TONE_PORTA = Quirks{1} << 37;

// --- envelopes ---
// An instrument number without a note restarts the playing instrument's
// envelopes.
inline constexpr Quirks QUIRK_INSTRUMENT_RESTARTS_ENVELOPES = Quirks{1} << 38;
// The envelopes stand still on the first tick of a row (they count the
// row's other ticks only).
inline constexpr Quirks QUIRK_ENVELOPES_SKIP_ROW_START = Quirks{1} << 39;
// --- speed and tempo ---
// A speed command sets the tempo back to 125 and a tempo command the speed
// back to 6, unless some row of the song holds both.
inline constexpr Quirks QUIRK_SPEED_TEMPO_RESET = Quirks{1} << 40;
// A note that its sample's relative note moves out of the note range is
// ignored: the row plays as if it had no note.
inline constexpr Quirks QUIRK_NOTE_RANGE_CHECKED = Quirks{1} << 41;
// The tremor steps a running count of on and off ticks (x + 1 and y + 1) on
// the ticks after a row's first. An instrument number (not on a row whose
// effect is a key off) or a delayed note's tick starts the count afresh, and
// the next tremor row takes it up with the on phase. A channel the tremor
// silenced stays silent, also on rows without tremor, until then. A key off
// effect on the first tick without a volume envelope leaves the row's own
// volume or instrument volume heard.
inline constexpr Quirks QUIRK_HELD_TREMOR = Quirks{1} << 42;
// Envelope points are exact: a sustain holds and a loop goes back only when
// the position stands exactly on the sustain point or the loop's end point
// (so a position set past them runs on); a loop of length 0 never loops,
// nor does a loop whose end is the sustain point once the key is up.
inline constexpr Quirks QUIRK_EXACT_ENVELOPE_POINTS = Quirks{1} << 43;

// --- Scream Tracker 2 timing ---
// The speed command's operand is the whole tempo byte: its high nibble the
// speed, its low nibble a fine part that with the speed sets the tick's
// length (st2_fine_tempo, player/tempo.h); the tempo is a fine tempo and
// is not held to PLAY_MIN_TEMPO.
inline constexpr Quirks QUIRK_ST2_TEMPO = Quirks{1} << 44;
// A position jump waits until the pattern ends (its last row is played or a
// break leaves it) and then leads to its position, at the break's row.
inline constexpr Quirks QUIRK_JUMP_AT_PATTERN_END = Quirks{1} << 45;

// --- pitch ---
// The fine slides add to the frequency instead of the period: each step is
// QUIRK_FREQUENCY_STEP_HZ (four units of 1/1024 of the tracker's 38587 Hz
// output rate, rounded), and the steps add up over the rows they are on.
inline constexpr Quirks QUIRK_FREQUENCY_FINE_SLIDES = Quirks{1} << 47;
inline constexpr u32 QUIRK_FREQUENCY_STEP_HZ = 151;
// A retrigger's operand is how many times the note plays in its row, at
// evenly spaced ticks, not the ticks between plays.
inline constexpr Quirks QUIRK_RETRIGGER_COUNT_PER_ROW = Quirks{1} << 48;

// The pitch slides (effects 1 and 2) slide on every tick of the row, the
// first one included.
inline constexpr Quirks QUIRK_SLIDES_ON_EVERY_TICK = Quirks{1} << 49;

// An instrument number without a note leaves the channel's pitch where its
// slides took it (the note's period is set by notes only).
inline constexpr Quirks QUIRK_INSTRUMENT_KEEPS_PITCH = Quirks{1} << 50;

// A pattern loop that has run out leaves its start where it was: the next
// loop command without a start of its own goes back there too.
inline constexpr Quirks QUIRK_FINISHED_LOOP_KEEPS_START = Quirks{1} << 51;

// Played once with backward jumps disabled, the whole song goes on after
// its end with the order positions it has not reached, each later sequence
// up to the rows already played.
inline constexpr Quirks QUIRK_PLAYS_LATER_SEQUENCES = Quirks{1} << 52;

// The quirks of each rule set (RULES_*).
inline constexpr Quirks RULE_QUIRKS[RULES_COUNT] = {
    /* RULES_GENERIC        */ 0,
    /* RULES_PROTRACKER     */ QUIRK_FINISHED_LOOP_KEEPS_START,
    /* RULES_SOUNDTRACKER   */ 0,
    /* RULES_SCREAMTRACKER2 */ QUIRK_ST2_TEMPO | QUIRK_JUMP_AT_PATTERN_END | QUIRK_PLAYS_LATER_SEQUENCES,
    /* RULES_SCREAMTRACKER3 */ QUIRK_LOOP_BEFORE_JUMP | QUIRK_LOOPS_CHAIN | QUIRK_PATTERN_WIDE_LOOP,
    /* RULES_FASTTRACKER2   */ QUIRK_LOOP_START_BREAKS | QUIRK_MISSING_INSTRUMENT_SILENT |
        QUIRK_INSTRUMENT_WAITS_FOR_NOTE | QUIRK_OFFSET_PAST_END_SILENT | QUIRK_LATE_ENVELOPE_POSITION |
        QUIRK_KEY_FADE_ON_ROW_TICK | QUIRK_DOUBLE_TONE_PORTA | QUIRK_NOTE_RANGE_CHECKED | QUIRK_HELD_TREMOR |
        QUIRK_EXACT_ENVELOPE_POINTS,
    /* RULES_IMPULSETRACKER */ QUIRK_LOOP_BEFORE_JUMP | QUIRK_LOOPS_CHAIN | QUIRK_FIRST_PATTERN_DELAY |
        QUIRK_TEMPO_31 | QUIRK_NOTE_FADE | QUIRK_MISSING_INSTRUMENT_SILENT | QUIRK_INSTRUMENT_SWITCHES_SAMPLE |
        QUIRK_LATE_DELAY_DROPS_NOTE | QUIRK_IMPULSE_EFFECTS | QUIRK_LOOP_START_KEPT | QUIRK_LATER_JUMP_BEATS_LOOP |
        QUIRK_TREMOR_COUNTDOWN | QUIRK_DELAY_REPEATS_NOTE | QUIRK_PORTA_KEEPS_KEY,
    /* RULES_IMAGO          */ QUIRK_LOOP_BEFORE_JUMP | QUIRK_LATER_JUMP_BEATS_LOOP | QUIRK_SOLO_LOOPS |
        QUIRK_LOOP_START_KEPT,
    /* RULES_OCTAMED        */ QUIRK_INSTRUMENT_RESTARTS_ENVELOPES | QUIRK_ENVELOPES_SKIP_ROW_START |
        QUIRK_SLIDES_ON_EVERY_TICK | QUIRK_INSTRUMENT_KEEPS_PITCH,
    /* RULES_OKTALYZER      */ 0,
    /* RULES_COMPOSER669    */ 0,
    /* RULES_MULTITRACKER   */ QUIRK_SPEED_TEMPO_RESET,
    /* RULES_FARANDOLE      */ QUIRK_FREQUENCY_FINE_SLIDES | QUIRK_RETRIGGER_COUNT_PER_ROW,
    /* RULES_ULTRATRACKER   */ QUIRK_MISSING_INSTRUMENT_SILENT,
    /* RULES_DIGIMUSIC      */ 0,
    /* RULES_DSMI           */ 0,
    /* RULES_DSIK           */ 0,
    /* RULES_GALAXY         */ 0,
    // FastTracker 2's, but a key off silences a note without volume
    // envelope until the next note, and an instrument number alone sets its
    // volume as in ProTracker without bringing a silenced note back.
    /* RULES_DIGIBOOSTER_PRO */ QUIRK_LOOP_START_BREAKS | QUIRK_MISSING_INSTRUMENT_SILENT |
        QUIRK_OFFSET_PAST_END_SILENT | QUIRK_LATE_ENVELOPE_POSITION | QUIRK_DOUBLE_TONE_PORTA |
        QUIRK_NOTE_RANGE_CHECKED | QUIRK_HELD_TREMOR | QUIRK_EXACT_ENVELOPE_POINTS,
    // ProTracker's, with Impulse Tracker's pattern loops: the loop goes back
    // before a break on its row (a position jump in a channel to its right
    // wins), loops chain, and the start is kept across patterns.
    /* RULES_DIGITAL_TRACKER */ QUIRK_LOOP_BEFORE_JUMP | QUIRK_LOOPS_CHAIN | QUIRK_LOOP_START_KEPT |
        QUIRK_LATER_JUMP_BEATS_LOOP,
    // Scream Tracker 3's effects with loops of each channel's own that
    // chain, their start kept across patterns.
    /* RULES_POLYTRACKER    */ QUIRK_LOOPS_CHAIN | QUIRK_LOOP_START_KEPT,
};

constexpr bool rule_quirks_above_flags() {
    for (const Quirks q : RULE_QUIRKS)
        if ((q & 0xFFFFu) != 0) return false;
    return true;
}
static_assert(rule_quirks_above_flags(), "a rule set's quirks must not reuse the bits of the MOD_* flags");

// The pattern loops of files whose writer ran them its own way
// (Module.writer_loops): every channel has its own loop, one loop runs at a
// time, and a loop's start stays where it was, after the loop and across
// pattern changes.
inline constexpr Quirks WRITER_LOOP_QUIRKS =
    QUIRK_LOOP_BEFORE_JUMP | QUIRK_LATER_JUMP_BEATS_LOOP | QUIRK_SOLO_LOOPS | QUIRK_LOOP_START_KEPT;
inline constexpr Quirks WRITER_LOOP_DROPS = QUIRK_LOOPS_CHAIN | QUIRK_PATTERN_WIDE_LOOP | QUIRK_LOOP_START_BREAKS;

// The module's quirk set: its flags and its rule set's quirks (a rule set
// the table does not know has none), with the writer's loop rules.
constexpr Quirks play_quirks(const Module& module) {
    Quirks rules = module.rules < RULES_COUNT ? RULE_QUIRKS[module.rules] : 0;
    if (module.writer_loops != 0) rules = (rules & ~WRITER_LOOP_DROPS) | WRITER_LOOP_QUIRKS;
    return static_cast<Quirks>(module.flags) | rules;
}

// True when the module's quirk set has any of the bits of `quirk`.
constexpr bool play_has_quirk(const Module& module, Quirks quirk) { return (play_quirks(module) & quirk) != 0; }

}  // namespace kestal

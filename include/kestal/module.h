// The in-memory model of a loaded module: module, instruments, envelopes and
// samples, with their flag sets.
#pragma once

#include "kestal/export.h"

#include "kestal/types.h"

namespace kestal {

struct ChannelState;
struct VoiceState;
struct PlayHistory;

// Module flags.
inline constexpr u16 MOD_FT_PERIODS = 0x0001;
inline constexpr u16 MOD_LINEAR_FREQ = 0x0002;
inline constexpr u16 MOD_INSTRUMENTS = 0x0004;
inline constexpr u16 MOD_NEW_NOTE_ACTIONS = 0x0008;
inline constexpr u16 MOD_SLIDE_TICK0 = 0x0010;
inline constexpr u16 MOD_CARRY_SLIDES = 0x0020;
inline constexpr u16 MOD_WIDE_TEMPO = 0x0040;
inline constexpr u16 MOD_STRICT_END = 0x0080;
inline constexpr u16 MOD_ARP_MEMORY = 0x0100;
inline constexpr u16 MOD_ZERO_RETRIG = 0x0200;
inline constexpr u16 MOD_OWN_PANNING = 0x0400;
// Tone portamento keeps a memory of its own and restarts the envelopes of a
// note with an instrument number (Impulse Tracker's "compatible Gxx"); clear,
// it shares the memory of the pitch slides and never restarts them.
inline constexpr u16 MOD_COMPAT_GXX = 0x0800;

// The tracker whose playback rules a module follows (`Module.rules`). Where
// trackers disagree on what a row means (how pattern loops nest, when a key-off
// acts, what a sample offset past the end does), the player asks this field and
// nothing else. Every loader sets it; a module composed in code keeps the
// zero default, which applies no tracker's peculiarities.
inline constexpr u8 RULES_GENERIC = 0;
inline constexpr u8 RULES_PROTRACKER = 1;      // 31-instrument MOD and its multichannel kin
inline constexpr u8 RULES_SOUNDTRACKER = 2;    // 15-instrument MOD
inline constexpr u8 RULES_SCREAMTRACKER2 = 3;  // STM
inline constexpr u8 RULES_SCREAMTRACKER3 = 4;  // S3M, STX
inline constexpr u8 RULES_FASTTRACKER2 = 5;    // XM
inline constexpr u8 RULES_IMPULSETRACKER = 6;  // IT
inline constexpr u8 RULES_IMAGO = 7;           // IMF
inline constexpr u8 RULES_OCTAMED = 8;         // MED
inline constexpr u8 RULES_OKTALYZER = 9;       // OKT
inline constexpr u8 RULES_COMPOSER669 = 10;    // 669
inline constexpr u8 RULES_MULTITRACKER = 11;   // MTM
inline constexpr u8 RULES_FARANDOLE = 12;      // FAR
inline constexpr u8 RULES_ULTRATRACKER = 13;   // ULT
inline constexpr u8 RULES_DIGIMUSIC = 14;      // GDM
inline constexpr u8 RULES_DSMI = 15;           // AMF
inline constexpr u8 RULES_DSIK = 16;           // DSM
inline constexpr u8 RULES_GALAXY = 17;         // J2B (AMFF and AM)
inline constexpr u8 RULES_DIGIBOOSTER_PRO = 18;  // DBM
inline constexpr u8 RULES_DIGITAL_TRACKER = 19;  // DTM
inline constexpr u8 RULES_POLYTRACKER = 20;      // PTM
inline constexpr u8 RULES_COUNT = 21;

// Instrument flags.
inline constexpr u8 INS_OWN_PAN = 0x01;
inline constexpr u8 INS_PITCH_PAN = 0x02;

// New note actions, duplicate check types and actions.
inline constexpr u8 NA_CUT = 0;
inline constexpr u8 NA_CONTINUE = 1;
inline constexpr u8 NA_OFF = 2;
inline constexpr u8 NA_FADE = 3;
inline constexpr u8 DC_OFF = 0;
inline constexpr u8 DC_NOTE = 1;
inline constexpr u8 DC_SAMPLE = 2;
inline constexpr u8 DC_INSTRUMENT = 3;
inline constexpr u8 DA_CUT = 0;
inline constexpr u8 DA_OFF = 1;
inline constexpr u8 DA_FADE = 2;

// Envelope flags.
inline constexpr u8 ENV_ON = 0x01;
inline constexpr u8 ENV_SUSTAIN = 0x02;
inline constexpr u8 ENV_LOOP = 0x04;
inline constexpr u8 ENV_END_FADE = 0x08;
// A new note of the same instrument continues the envelope where the previous
// note had it.
inline constexpr u8 ENV_CARRY = 0x10;
// The pitch envelope drives the resonant filter's cutoff instead of the pitch.
inline constexpr u8 ENV_FILTER = 0x20;

// Instrument filter settings: bit 7 set means a note of the instrument sets
// the channel's cutoff (resonance) to the low seven bits.
inline constexpr u8 INS_FILTER_SET = 0x80;

// Sample flags; those of SMP_FORMAT_MASK describe stored data.
inline constexpr u16 SMP_16BIT = 0x0001;
// Two channels stored one after the other, the left channel's frames first;
// the pipeline delivers their mixdown as one channel.
inline constexpr u16 SMP_STEREO = 0x0002;
inline constexpr u16 SMP_SIGNED = 0x0004;
inline constexpr u16 SMP_BIG_ENDIAN = 0x0008;
inline constexpr u16 SMP_DELTA = 0x0010;
inline constexpr u16 SMP_IT_PACKED = 0x0020;
// 4-bit differences through a 16-entry table stored ahead of the data, two
// frames a byte (8-bit frames only).
inline constexpr u16 SMP_ADPCM4 = 0x0040;
// An Ogg Vorbis stream stands in place of the frames.
inline constexpr u16 SMP_VORBIS = 0x0080;
// Byte differences as variable-length codes in a bit stream (lowest bit
// first) that a u32 byte count precedes; 16-bit frames store their low byte
// as eight plain bits ahead of the code of the high byte's difference.
inline constexpr u16 SMP_VLC_DELTA = 0x8000;
inline constexpr u16 SMP_FORMAT_MASK = 0x80FF;
inline constexpr u16 SMP_LOOP = 0x0100;
inline constexpr u16 SMP_BIDI = 0x0200;
inline constexpr u16 SMP_REVERSE = 0x0400;
inline constexpr u16 SMP_SUSTAIN = 0x0800;
inline constexpr u16 SMP_OWN_PAN = 0x1000;
inline constexpr u16 SMP_UST_LOOP = 0x2000;
// The sustain loop runs forward and backward.
inline constexpr u16 SMP_SUSTAIN_BIDI = 0x4000;
// A flag of the loop a voice is given (lib_sample_loop sets it for a sample
// whose bidi_reflect_end is set; it shares its bit with SMP_VLC_DELTA, which
// only describes stored data and never reaches a voice): a ping-pong turn at
// the loop's end reflects about the end itself, the position just past the
// loop plays once on the way back, so a cycle is 2L frames (without the flag
// the last frame plays twice and a cycle is 2L - 1).
inline constexpr u16 SMP_BIDI_REFLECT_END = 0x8000;

// Panning values.
inline constexpr s16 PAN_LEFT = 0;
inline constexpr s16 PAN_CENTER = 128;
inline constexpr s16 PAN_RIGHT = 255;
inline constexpr s16 PAN_SURROUND = 512;

inline constexpr int MAX_CHANNELS = 64;
inline constexpr int NUM_NOTES = 120;
inline constexpr int MAX_ENV_POINTS = 32;
// Marks the end of the song in an order list.
inline constexpr u16 ORDER_END = 0xFFFF;

struct EnvPoint {
    s16 pos;
    s16 value;
};

struct Envelope {
    u8 flags;
    u8 num_points;
    u8 sustain_start;
    u8 sustain_end;
    u8 loop_start;
    u8 loop_end;
    EnvPoint points[MAX_ENV_POINTS];
};

struct Instrument {
    char* name;
    u8 flags;
    u16 sample_number[NUM_NOTES];
    u8 sample_note[NUM_NOTES];
    u8 nna_type;
    u8 dup_check_action;
    u8 dup_check_type;
    u8 global_volume;
    u16 fadeout;
    s16 panning;
    u8 pitch_pan_separation;
    u8 pitch_pan_center;
    u8 random_volume;
    u8 random_panning;
    Envelope vol_env;
    Envelope pan_env;
    Envelope pitch_env;
    u8 filter_cutoff;     // INS_FILTER_SET | 0-127, or 0 = leave the channel's
    u8 filter_resonance;  // INS_FILTER_SET | 0-127, or 0 = leave the channel's
};

struct Sample {
    s16 panning;
    u32 speed;
    u8 volume;
    u16 in_flags;
    u16 flags;
    u32 length;
    u32 loop_start;
    u32 loop_end;
    u32 sustain_start;
    u32 sustain_end;
    u8 global_volume;
    u8 vib_flags;
    u8 vib_type;
    u8 vib_sweep;
    u8 vib_depth;
    u8 vib_rate;
    char* name;
    u8 div_factor;
    u32 seek_pos;
    s16 handle;
    // Semitones the instruments' note maps add for this sample (XM); 0 for
    // formats without them.
    s8 relative_note;
    // 1 when a ping-pong turn at the loop's end reflects about the end itself
    // (SMP_BIDI_REFLECT_END on the voice).
    u8 bidi_reflect_end;
    // An FM instrument instead of sample data (SAMPLE_FM_*): played on the FM
    // synthesiser with the operator settings below; 0 for a sampled sound.
    u8 fm_kind;
    // The two operators' settings as S3M stores them: characteristics,
    // levels, attack/decay, sustain/release and wave of the modulator then
    // the carrier (bytes 0-9, each pair modulator first), feedback and
    // connection (byte 10), unused (byte 11).
    u8 fm_patch[12];
};

// Sample.fm_kind values.
inline constexpr u8 SAMPLE_FM_NONE = 0;
inline constexpr u8 SAMPLE_FM_MELODIC = 1;

struct ModuleText;

struct Module {
    // Filled by the loaders.
    char* title;
    char* type_name;
    char* comment;
    u16 flags;
    u8 rules;  // RULES_*: the tracker whose playback rules apply
    u8 num_channels;
    u8 num_voices;
    u16 num_positions;
    u16 num_patterns;
    u16 num_instruments;
    u16 num_samples;
    Instrument* instruments;
    Sample* samples;
    // Playback state.
    u8 real_channels;
    u8 total_channels;
    u16 restart_position;
    u8 initial_speed;
    u16 initial_tempo;
    // Below initial_tempo: its fraction in 1/65536 BPM (0 for a whole tempo).
    u16 initial_tempo_fraction;
    // 1: the file's signature is one that trackers timed by the vertical
    // blank also wrote ("M.K."); the player decides from the whole song,
    // when playback is prepared, whether every speed command is a speed.
    u8 vblank_candidate;
    // 1: the file's writer ran pattern loops its own way (told by the
    // loader from the header): one loop at a time, each channel its own,
    // and a loop's start stays where it was.
    u8 writer_loops;
    u8 initial_volume;
    u16 panning[MAX_CHANNELS];
    u8 channel_volume[MAX_CHANNELS];
    u8 channel_muted[MAX_CHANNELS];  // 1 = the file marks the channel muted; it starts muted
    u16 bpm;
    // Below bpm: the tempo's fraction in 1/65536 BPM, which only a tracker
    // that times ticks finer than a whole BPM sets (0 for a whole tempo).
    u16 bpm_fraction;
    u16 speed;
    s16 volume;
    int extended_speed;
    int pan_enabled;
    int wrap_song;
    int loop_allowed;
    // With loop_allowed 0: how many times the song still goes on where it
    // would end (a jump back to a row already played, the end of the order
    // list, pattern loops that repeat for ever), taking the jump or starting
    // again at the restart position as a new pass. 0 for a single pass.
    int loop_passes;
    int fade_last_pattern;
    u16 row;
    s16 position;
    u32 song_time;
    s16 relative_speed;
    u16 num_tracks;
    u8** tracks;
    u16* pattern_tracks;
    u16* pattern_rows;
    u16* positions;
    int suspended;
    u16 num_rows;
    u16 tick;
    u16 time_remainder;
    ChannelState* channels;
    VoiceState* voices;
    u8 global_slide;
    u8 row_advance_skip;
    u16 pattern_break;
    u8 pattern_delay;
    u8 pattern_delay_count;
    s16 position_jump;
    u16 tempo_threshold;
    // The order position and row whose notes the current row start read
    // (`position` and `row` may already name a jump's target).
    s16 playing_position;
    u16 playing_row;
    // What has been played since the song's start (player-owned).
    PlayHistory* history;
    // The text as the file holds it, for UTF-8 decoding (owned; set by the
    // load, empty for a module built by hand).
    ModuleText* text;
};

// Releases a module and everything it owns; empty is ignored. The framework's
// record under construction is only cleared, never released.
KESTAL_API void mod_free(Module* module);

}  // namespace kestal

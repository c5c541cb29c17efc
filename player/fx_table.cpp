// The effect dispatch table and the waveform helpers shared by the vibrato,
// tremolo and panbrello handlers.
#include "player/fx.h"

#include "kestal/player.h"
#include "kestal/track.h"

namespace kestal {

int fx_none(u16, u16, ChannelState*, Module*, i16) {
    trk_skip_opcode();
    return 0;
}

u16 fx_wave_pt(i8 phase, u8 waveform) {
    // Arithmetic shift of the phase, then the 32-step index.
    const unsigned q = static_cast<unsigned>((phase >> 2) & 31);
    switch (waveform & 3) {
    case 0:
        return VIBRATO_SINE[q];
    case 1: {
        const u16 ramp = static_cast<u16>((q * 8) & 255);
        return phase < 0 ? static_cast<u16>(255 - ramp) : ramp;
    }
    case 2:
        return 255;
    default:
        return static_cast<u16>(fx_random(256));
    }
}

u16 fx_wave_it(i8 phase, u8 waveform) {
    // Square and ramp trade places relative to the ProTracker numbering.
    switch (waveform & 3) {
    case 1:
        return fx_wave_pt(phase, 2);
    case 2:
        return fx_wave_pt(phase, 1);
    default:
        return fx_wave_pt(phase, waveform & 3);
    }
}

constexpr FxHandler fx_dispatch[OP_COUNT] = {
    fx_none,                    // OP_END
    fx_none,                    // OP_NOTE: read by the note pass
    fx_none,                    // OP_INSTRUMENT: read by the note pass
    fx_pt_arpeggio,             // OP_PT_0
    fx_pt_porta_up,             // OP_PT_1
    fx_pt_porta_down,           // OP_PT_2
    fx_pt_tone_porta,           // OP_PT_3
    fx_pt_vibrato,              // OP_PT_4
    fx_pt_tone_porta_volslide,  // OP_PT_5
    fx_pt_vibrato_volslide,     // OP_PT_6
    fx_pt_tremolo,              // OP_PT_7
    fx_pt_panning,              // OP_PT_8
    fx_pt_sample_offset,        // OP_PT_9
    fx_pt_volslide,             // OP_PT_A
    fx_pt_position_jump,        // OP_PT_B
    fx_pt_set_volume,           // OP_PT_C
    fx_pt_pattern_break,        // OP_PT_D
    fx_pt_extended,             // OP_PT_E
    fx_pt_speed_tempo,          // OP_PT_F
    fx_s3m_speed,               // OP_S3M_A
    fx_s3m_volslide,            // OP_S3M_D
    fx_s3m_slide_down,          // OP_S3M_E
    fx_s3m_slide_up,            // OP_S3M_F
    fx_s3m_tremor,              // OP_S3M_I
    fx_s3m_retrig,              // OP_S3M_Q
    fx_s3m_tremolo,             // OP_S3M_R
    fx_s3m_tempo,               // OP_S3M_T
    fx_s3m_fine_vibrato,        // OP_S3M_U
    fx_key_off,                 // OP_KEYOFF
    fx_key_fade,                // OP_KEYFADE
    fx_volume_column,           // OP_VOLCOL
    fx_pt_vibrato,              // OP_XM_4
    fx_xm_vibrato_volslide,     // OP_XM_6
    fx_xm_volslide,             // OP_XM_A
    fx_xm_fine_porta_up,        // OP_XM_E1
    fx_xm_fine_porta_down,      // OP_XM_E2
    fx_xm_fine_vol_up,          // OP_XM_EA
    fx_xm_fine_vol_down,        // OP_XM_EB
    fx_xm_global_volume,        // OP_XM_G
    fx_xm_global_volslide,      // OP_XM_H
    fx_xm_envelope_position,    // OP_XM_L
    fx_xm_panslide,             // OP_XM_P
    fx_xm_xfine_porta_up,       // OP_XM_X1
    fx_xm_xfine_porta_down,     // OP_XM_X2
    fx_it_tone_porta,           // OP_IT_G
    fx_it_vibrato,              // OP_IT_H
    fx_it_tremor,               // OP_IT_I
    fx_it_channel_volume,       // OP_IT_M
    fx_it_channel_volslide,     // OP_IT_N
    fx_it_panslide,             // OP_IT_P
    fx_it_tempo_slide,          // OP_IT_T
    fx_it_fine_vibrato,         // OP_IT_U
    fx_it_global_volslide,      // OP_IT_W
    fx_it_panbrello,            // OP_IT_Y
    fx_it_filter,               // OP_IT_Z
    fx_it_s_command,            // OP_IT_S0
    fx_ult_offset,              // OP_ULT_9
    fx_med_tempo,               // OP_MED_SPEED
    fx_med_retrig_half,         // OP_MED_F1
    fx_med_delay_half,          // OP_MED_F2
    fx_med_retrig_third,        // OP_MED_F3
    fx_okt_arpeggio,            // OP_OKT_ARP
};

}  // namespace kestal

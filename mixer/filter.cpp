// Coefficients of the voices' resonant low-pass filter (see mixer/filter.h).

#include "mixer/filter.h"

#include <cmath>
#include <numbers>

namespace kestal {

void mix_filter_set(VoiceFilter& f, u8 cutoff, u8 resonance) {
    if (cutoff > MIX_FILTER_MAX) cutoff = MIX_FILTER_MAX;
    if (resonance > MIX_FILTER_MAX) resonance = MIX_FILTER_MAX;
    if (f.cutoff != cutoff || f.resonance != resonance) f.rate = 0;
    f.cutoff = cutoff;
    f.resonance = resonance;
    f.active = (cutoff < MIX_FILTER_OPEN_CUTOFF || resonance > 0) ? 1 : 0;
}

void mix_filter_reset(VoiceFilter& f) {
    f.y1 = 0.0f;
    f.v = 0.0f;
}

double mix_filter_frequency(u8 cutoff) {
    return 110.0 * std::pow(2.0, 0.25 + static_cast<double>(cutoff) / 24.0);
}

double mix_filter_damping(u8 resonance) {
    return std::pow(10.0, -(24.0 / 128.0) * static_cast<double>(resonance) / 20.0);
}

void mix_filter_prepare(VoiceFilter& f, u32 rate) {
    if (!f.active || rate == 0 || f.rate == rate) return;
    f.rate = rate;
    // The cutoff is held just below half the mixing rate, where the
    // discretised filter is still stable.
    double freq = mix_filter_frequency(f.cutoff);
    const double nyquist = static_cast<double>(rate) / 2.0;
    if (freq > nyquist * 0.98) freq = nyquist * 0.98;
    const double w = 2.0 * std::numbers::pi * freq / static_cast<double>(rate);
    const double damp = mix_filter_damping(f.resonance);
    double d = (1.0 - 2.0 * damp) * w;
    if (d > 2.0) d = 2.0;
    d = (2.0 * damp - d) / w;
    const double e = 1.0 / (w * w);
    const double a = 1.0 / (1.0 + d + e);
    // c = -e a, so 1 + c = (1 + d + e - e) a: computed without the
    // cancellation near 1.
    f.a = static_cast<float>(a);
    f.r = static_cast<float>((1.0 + d) * a);
}

}  // namespace kestal

// The mixer front end: every mix_ operation forwards, arguments unchanged, to
// the engine operation bound in its slot of the context's dispatch table.

#include "kestal/mixer.h"

#include "core/context.h"
#include "kestal/core.h"
#include "mixer/hq.h"
#include "mixer/state.h"
#include "mixer/std.h"

namespace kestal {

MixStd& mix_std_state(Context& context) { return context.mix_std; }
MixHq& mix_hq_state(Context& context) { return context.mix_hq; }

// One slot of an engine table: the operation run on the context's record of
// that engine.
#define KESTAL_ENGINE_SLOT(engine, mix, Result, Params, Args)                        \
    .mix = +[] KESTAL_OP_PREPEND(Context& c, Params) -> Result {                    \
        return mix_##engine##_##mix KESTAL_OP_PREPEND(c.mix_##engine, Args);        \
    },
#define KESTAL_STD_SLOT(mix, slot, Result, Neutral, Params, Args) \
    KESTAL_ENGINE_SLOT(std, mix, Result, Params, Args)
#define KESTAL_HQ_SLOT(mix, slot, Result, Neutral, Params, Args) \
    KESTAL_ENGINE_SLOT(hq, mix, Result, Params, Args)

constexpr MixEngineOps mix_std_ops = {KESTAL_MIXER_OPS(KESTAL_STD_SLOT)};
constexpr MixEngineOps mix_hq_ops = {KESTAL_MIXER_OPS(KESTAL_HQ_SLOT)};

// At the start only init and shutdown are bound, to the standard engine;
// mix_init binds the rest.
constexpr MixEngineOps initial_table() {
    MixEngineOps ops{};
    ops.init = mix_std_ops.init;
    ops.shutdown = mix_std_ops.shutdown;
    return ops;
}
constexpr MixEngineOps mix_initial_ops = initial_table();

#undef KESTAL_HQ_SLOT
#undef KESTAL_STD_SLOT
#undef KESTAL_ENGINE_SLOT

int mix_select_engine(Context& context) {
    const u16 mode = context.vars->out_mode;
    context.mix_engine = (mode & MODE_HQ_MIXER) ? &mix_hq_ops : &mix_std_ops;
    return mode & MODE_HQ_MIXER;
}

int mix_select_engine() { return mix_select_engine(ctx()); }

// Both forms of each operation: the context's bound engine, or the neutral
// value when its slot is empty.
#define KESTAL_MIX_FORWARD(mix, slot, Result, Neutral, Params, Args)         \
    Result mix_##mix KESTAL_OP_PREPEND(Context& context, Params) {          \
        const MixEngineOps& ops = *context.mix_engine;                      \
        if (ops.mix != nullptr) return ops.mix KESTAL_OP_PREPEND(context, Args); \
        return Result(Neutral);                                             \
    }                                                                       \
    Result mix_##mix Params { return mix_##mix KESTAL_OP_PREPEND(ctx(), Args); }
KESTAL_MIXER_OPS(KESTAL_MIX_FORWARD)
#undef KESTAL_MIX_FORWARD

}  // namespace kestal

// The life-cycle state of the current context and the calls of a driver's
// operations, for the library's own code and its tests.
//
// Internal header.
#pragma once

#include "core/context.h"
#include "kestal/core.h"

namespace kestal {

// The calling thread's current context's life-cycle record.
inline LifeState& lib_state() { return ctx().life; }

// For each driver operation (kestal/driver_ops.h), drv_has_<slot>(driver)
// tells whether the driver provides it in either version, and
// drv_<slot>(context, driver, arguments...) calls it: the DriverOps slot with
// the context when the driver has one, else the record's own slot. The
// caller checks drv_has_<slot> first wherever an operation is optional.
#define KESTAL_DRIVER_CALL(mix, slot, Result, Neutral, Params, Args)                           \
    inline bool drv_has_##slot(const Driver& d) {                                            \
        return (d.ops != nullptr && d.ops->slot != nullptr) || d.slot != nullptr;             \
    }                                                                                        \
    inline Result drv_##slot KESTAL_OP_PREPEND(Context& c,                                   \
                                               KESTAL_OP_PREPEND(const Driver& d, Params)) {  \
        if (d.ops != nullptr && d.ops->slot != nullptr)                                      \
            return d.ops->slot KESTAL_OP_PREPEND(c, Args);                                   \
        return d.slot Args;                                                                  \
    }
KESTAL_DRIVER_OPS(KESTAL_DRIVER_CALL)
#undef KESTAL_DRIVER_CALL

}  // namespace kestal

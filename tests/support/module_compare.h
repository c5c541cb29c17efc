// Compares two loaded modules field by field: every value a loader stores
// (counts, flags, speeds, panning and volumes, order list, pattern tables),
// the texts, every instrument and sample record and every track's bytes.
#pragma once

#include <string>

#include "kestal/module.h"

namespace kestal_test {

// The first difference between the two modules, described for a failure
// message ("samples[3].loop_end: 120 != 118"), or "" when they are the same.
// Sample handles are compared by whether the sample was loaded, since the
// driver numbers them as it goes.
std::string module_difference(const kestal::Module& a, const kestal::Module& b);

}  // namespace kestal_test

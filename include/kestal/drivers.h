// The built-in output drivers, in registration order.
#pragma once

#include "kestal/core.h"

extern Driver nosound_driver;
extern Driver stdout_driver;
extern Driver wav_driver;

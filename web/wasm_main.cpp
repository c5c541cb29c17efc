// The WebAssembly module's one source of its own: it only pulls in the C
// interface (kestal/kestal.h), whose functions the link exports by name. The
// host (web/src/kestal.js) owns every handle and every buffer it passes in.
#include "kestal/kestal.h"

// Channel discovery, unpacking and conversion of IT patterns: the last phase
// of the IT loader.
#pragma once

#include "kestal/types.h"
#include "loaders/s3m_it_common.h"

namespace kestal {

inline constexpr int IT_MAX_ROWS = 256;
inline constexpr int IT_CHANNELS = 64;

// Loader state shared between the IT loader and its pattern phase; allocated
// by the loader's init and freed by its cleanup.
extern S3mCell* it_pattern_cells;  // IT_MAX_ROWS x IT_CHANNELS cells, row-major
extern u8* it_channel_mask;        // IT_CHANNELS masks, kept across patterns
extern S3mCell* it_last_cell;      // IT_CHANNELS remembered cells, kept across patterns
extern u32* it_pattern_offsets;    // file offset of every pattern, 0 = empty
extern int it_old_effects;
extern u16 it_track_count;

int it_scan_channels(u32 rows);
int it_read_pattern(u32 rows);
u8* it_convert_track(const S3mCell* first, u32 rows);

// Discovers the channels, then unpacks and converts every pattern into
// ldr_module's tracks. Answers 1 on success.
int it_load_patterns();

}  // namespace kestal

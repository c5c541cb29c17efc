// Channel discovery, unpacking and conversion of IT patterns: the last phase
// of the IT loader.
#pragma once

#include <array>
#include <vector>

#include "kestal/types.h"
#include "loaders/s3m_it_common.h"
#include "module/load.h"

namespace kestal {

inline constexpr int IT_MAX_ROWS = 256;
inline constexpr int IT_CHANNELS = 64;

// What the pattern phase of one IT load works with.
struct ItPatterns {
    // IT_MAX_ROWS x IT_CHANNELS cells, row-major.
    std::vector<S3mCell> cells = std::vector<S3mCell>(static_cast<std::size_t>(IT_MAX_ROWS) * IT_CHANNELS);
    std::array<u8, IT_CHANNELS> channel_mask{};   // kept across patterns
    std::array<S3mCell, IT_CHANNELS> last_cell{};  // kept across patterns
    const u32* pattern_offsets = nullptr;          // file offset of every pattern, 0 = empty
    bool old_effects = false;
    u16 track_count = 0;
};

// Marks the channels the pattern at the reader uses in channel_remap; false
// with ERR_LOAD_PATTERN when the data ends first.
bool it_scan_channels(Load& ld, S3mItState& st, ItPatterns& it, u32 rows);
// Unpacks the pattern at the reader and appends its tracks to the module.
bool it_read_pattern(Load& ld, S3mItState& st, ItPatterns& it, u32 rows);
u8* it_convert_track(S3mItState& st, Module& m, const ItPatterns& it, const S3mCell* first, u32 rows);

// Discovers the channels, then unpacks and converts every pattern into the
// module's tracks.
bool it_load_patterns(Load& ld, S3mItState& st, ItPatterns& it);

}  // namespace kestal

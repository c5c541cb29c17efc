// The packings of Digital Symphony data (internal to its loader; tests
// reach them here). Both unpackers read at the load's reader and leave it
// at the next 32-bit word counted from where the packed words begin; they
// never read beyond the data and never write more than they are asked for.
#pragma once

#include <vector>

#include "kestal/types.h"
#include "module/load.h"

namespace kestal {

// An 8-bit logarithmic value (bit 0 the sign, then four bits of mantissa
// and three of exponent) as a 16-bit linear one.
constexpr s16 dsym_log_to_linear(u8 v) {
    const int mantissa = (v >> 1) & 0x0F;
    const int exponent = (v >> 5) & 0x07;
    const int size = (((16 + mantissa) << exponent) - 16) * 8;
    return static_cast<s16>((v & 1) != 0 ? -size : size);
}
static_assert(dsym_log_to_linear(0) == 0 && dsym_log_to_linear(0xFE) == 31616 && dsym_log_to_linear(0xFF) == -31616,
              "the logarithmic scale");


// The 16-bit little-endian linear frames of 8-bit logarithmic ones.
std::vector<u8> dsym_log_to_linear16(const std::vector<u8>& log);

// Decodes an LZW block (9- to 13-bit codes, lowest bit first; 256 restarts
// the table, 257 ends the block) into exactly `limit` bytes, zero-filled
// past what the codes give. False when the codes are invalid or the data
// ends before the end code (the bytes decoded so far are kept).
bool dsym_lzw_unpack(Load& ld, u32 limit, std::vector<u8>& out);

// Decodes `frames` unsigned 8-bit frames of the adaptive difference coding:
// the run length byte, the first frame in 8 bits, then per frame a field
// whose low bit is the difference's sign and the other bits its size; a
// zero field widens the fields by one bit, and `run length` narrow fields
// in a row (top bit clear) narrow them by one. Frames the data does not
// hold repeat the last one.
void dsym_sigma_unpack(Load& ld, u32 frames, std::vector<u8>& out);

}  // namespace kestal

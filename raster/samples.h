// Grid samples as stored: two's-complement 16-bit values, two bytes each, in
// the grid's byte order (big-endian unless its header says otherwise).
//
// Offers:
// - NodataRule / nodata_rule: which stored pattern marks a missing sample.
//   The no-data value is a 32-bit number, so one outside -32768..32767 can
//   never equal a sample: such a rule matches nothing, in the scan and in the
//   conversion alike;
// - host_is_little_endian / stored_words_swapped: for the row kernels, which
//   copy each stored sample whole into a 16-bit word so that the compiler can
//   vectorise the loop: whether that word then holds the sample or the sample
//   with its two bytes swapped.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/records.h"

// Whether this host keeps the low byte of a 16-bit word first in memory.
// Asked of the bytes themselves, so it holds on any host; compilers fold it to
// a constant.
inline bool host_is_little_endian() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// A stored sample copied whole into a 16-bit word (memcpy) holds the sample
// when the grid's byte order is the host's, and the sample with its two bytes
// swapped when it is not.
inline bool stored_words_swapped(ByteOrder order) {
    return (order == ByteOrder::little_endian) != host_is_little_endian();
}

struct NodataRule {
    bool matches_any = false;   // false when the value lies outside 16 bits
    std::uint16_t bits = 0;     // the stored pattern it matches
};

inline NodataRule nodata_rule(std::int32_t nodata) {
    NodataRule rule;
    rule.matches_any = nodata >= -32768 && nodata <= 32767;
    rule.bits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(nodata));
    return rule;
}

// Grid samples as stored: two's-complement 16-bit values, two bytes each, in
// the grid's byte order (big-endian unless its header says otherwise).
//
// Offers:
// - sample_bits / decode_sample: one stored sample as its 16-bit pattern or
//   as a value widened to 32 bits, built from single bytes so that the code
//   reads the same on any host;
// - NodataRule / nodata_rule: which stored pattern marks a missing sample.
//   The no-data value is a 32-bit number, so one outside -32768..32767 can
//   never equal a sample: such a rule matches nothing, in the scan and in the
//   conversion alike.
#pragma once

#include <cstdint>

#include "common/records.h"

inline std::uint16_t sample_bits(const unsigned char* p, ByteOrder order) {
    return order == ByteOrder::big_endian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                                          : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

inline std::int32_t decode_sample(const unsigned char* p, ByteOrder order = ByteOrder::big_endian) {
    return static_cast<std::int16_t>(sample_bits(p, order));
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

inline bool is_nodata(std::uint16_t bits, const NodataRule& rule) {
    return rule.matches_any && bits == rule.bits;
}

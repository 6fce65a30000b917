// Decimal numbers typed by people (in a header file or at a prompt) may be
// longer than 32 bits. They are accumulated with a saturating magnitude and
// clamped to the nearest 32-bit value, so no input can overflow.
//
// Offers DecimalAccumulator with add_decimal_digit and clamped_value, the
// C locale's character classes is_c_space and is_decimal_digit, and
// parse_whole_number for a number given as a whole command-line argument,
// parse_decimal_number for a decimal fraction given the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

struct DecimalAccumulator {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool any_digit = false;
};

inline bool is_c_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_decimal_digit(int c) { return c >= '0' && c <= '9'; }

inline void add_decimal_digit(DecimalAccumulator& acc, int c) {
    acc.any_digit = true;
    // Anything past 2^32 clamps the same way; stop growing well before
    // the 64-bit magnitude could wrap.
    if (acc.magnitude <= (std::uint64_t{1} << 40))
        acc.magnitude = acc.magnitude * 10 + static_cast<std::uint64_t>(c - '0');
}

inline std::int32_t clamped_value(const DecimalAccumulator& acc) {
    if (acc.negative) {
        if (acc.magnitude >= std::uint64_t{1} << 31) return INT32_MIN;
        return -static_cast<std::int32_t>(acc.magnitude);
    }
    if (acc.magnitude > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(acc.magnitude);
}

// A whole command-line argument as a number: an optional sign, then one or
// more digits, and nothing else (no blanks, no fraction, no base prefix).
// Clamped to 32 bits like every other number. False, leaving `value` alone,
// for anything else.
inline bool parse_whole_number(const char* text, std::int32_t& value) {
    DecimalAccumulator acc;
    const char* p = text;
    if (*p == '+' || *p == '-') {
        acc.negative = *p == '-';
        ++p;
    }
    for (; *p != '\0'; ++p) {
        if (!is_decimal_digit(static_cast<unsigned char>(*p))) return false;
        add_decimal_digit(acc, static_cast<unsigned char>(*p));
    }
    if (!acc.any_digit) return false;
    value = clamped_value(acc);
    return true;
}

// A whole text as a decimal number: an optional sign, digits with an
// optional fraction (".5" and "5." too), an optional exponent, nothing else:
// no blanks, no hexadecimal, no "inf" or "nan". False, leaving `value`
// alone, for anything else or a number beyond the double range. The tool
// never changes the C locale, so the decimal point is ".".
inline bool parse_decimal_number(const char* text, double& value) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    bool digits = false;
    while (is_decimal_digit(static_cast<unsigned char>(*p))) ++p, digits = true;
    if (*p == '.') {
        ++p;
        while (is_decimal_digit(static_cast<unsigned char>(*p))) ++p, digits = true;
    }
    if (!digits) return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!is_decimal_digit(static_cast<unsigned char>(*p))) return false;
        while (is_decimal_digit(static_cast<unsigned char>(*p))) ++p;
    }
    if (*p != '\0') return false;
    const double v = std::strtod(text, nullptr);
    if (!std::isfinite(v)) return false;
    value = v;
    return true;
}

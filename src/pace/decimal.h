// Exact decimals for the rates and factors a user types (--pps 0.5, --speed 2.5), and their
// parser. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kor {

// A non-negative number held as units / scale, so that 0.1 or 2.5 stay exact through the
// schedule arithmetic where a double would drift over hours of messages. The parser keeps
// scale a power of ten without trailing zeros in units, so equal values compare equal.
struct decimal {
    // Nine decimals: a nanosecond of a second.
    static constexpr uint64_t MAX_SCALE = 1000000000;
    // Whole digits are limited so that units fits 64 bits at the finest scale.
    static constexpr uint64_t MAX_WHOLE = 9999999999;

    uint64_t units = 0;
    uint64_t scale = 1;

    bool positive() const { return units > 0; }
    // scale in 1..MAX_SCALE: the range the schedule arithmetic is proven for.
    bool valid() const { return scale >= 1 && scale <= MAX_SCALE; }
    // floor(value * unit) for unit >= 0, saturating at INT64_MAX: "1.5" times NS_PER_S.
    int64_t times(int64_t unit) const;
    double to_double() const;
    // The nearest value with at most nine decimals; negative or NaN give 0, values past
    // MAX_WHOLE saturate there.
    static decimal from_double(double v);

    friend bool operator==(const decimal&, const decimal&) = default;
};

// Digits with an optional point and fraction ("12", "0.5", ".5", "2."): at most MAX_WHOLE
// and nine decimals, no sign, no exponent, no blanks. Returns false, with the reason in
// `error` and `out` untouched, for anything else.
bool parse_decimal(std::string_view text, decimal& out, std::string& error);

}  // namespace kor

/*
 * Parses and converts decimals held as an integer over a scale. The parser gathers whole and
 * fraction digits separately, joins them over one power of ten and reduces the result, as
 * from_double does with its rounded value.
 */
#include "pace/decimal.h"

#include <cmath>
#include <limits>

namespace kor {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr int64_t INT64_TOP = std::numeric_limits<int64_t>::max();

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

decimal normalised(uint64_t units, uint64_t scale) {
    // 250/100 becomes 25/10; stopping at scale 1 also ends the loop for zero, which becomes 0/1.
    while (scale > 1 && units % 10 == 0) {
        units /= 10;
        scale /= 10;
    }
    return decimal{units, scale};
}

}  // namespace

int64_t decimal::times(int64_t unit) const {
    if (unit <= 0 || scale == 0) {
        return 0;
    }
    // Multiplying first in 128 bits keeps the fraction until the one division: 15/10 times 1000 is
    // 1500.
    const u128 v = static_cast<u128>(units) * static_cast<uint64_t>(unit) / scale;
    return v > static_cast<u128>(INT64_TOP) ? INT64_TOP : static_cast<int64_t>(v);
}

double decimal::to_double() const {
    return static_cast<double>(units) / static_cast<double>(scale == 0 ? 1 : scale);
}

decimal decimal::from_double(double v) {
    if (!(v > 0)) {  // also NaN
        return decimal{};
    }
    if (v >= static_cast<double>(MAX_WHOLE)) {
        return decimal{MAX_WHOLE, 1};
    }
    // A positive v below half a billionth rounds to zero, so the result can fail positive().
    return normalised(static_cast<uint64_t>(std::llround(v * static_cast<double>(MAX_SCALE))),
                      MAX_SCALE);
}

bool parse_decimal(std::string_view text, decimal& out, std::string& error) {
    uint64_t whole = 0;
    uint64_t fraction = 0;
    uint64_t scale = 1;
    size_t digits = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after every digit, so whole cannot wrap however long the text is.
        if (whole > decimal::MAX_WHOLE) {
            error =
                "too large (at most " + std::to_string(decimal::MAX_WHOLE) + "): " + quoted(text);
            return false;
        }
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // Tested before the digit is taken, so a tenth decimal is refused even when it is a
            // zero.
            if (scale == decimal::MAX_SCALE) {
                error = "more than 9 decimals: " + quoted(text);
                return false;
            }
            fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
            scale *= 10;
        }
    }
    // digits counts both sides of the point: ".5" and "2." pass, "." alone does not. Leftover text
    // such as the "e3" of "1e3" fails on i.
    if (digits == 0 || i != text.size()) {
        error = "not a decimal number: " + quoted(text);
        return false;
    }
    out = normalised(whole * scale + fraction, scale);
    return true;
}

}  // namespace kor

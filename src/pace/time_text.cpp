#include "pace/time_text.h"

#include <ctime>
#include <limits>

#include "base/clock.h"
#include "pace/decimal.h"

namespace kor {

namespace {

__extension__ using i128 = __int128;

constexpr int64_t INT64_TOP = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_BOTTOM = std::numeric_limits<int64_t>::min();

int64_t saturate(i128 v) {
    return v > INT64_TOP ? INT64_TOP : v < INT64_BOTTOM ? INT64_BOTTOM : static_cast<int64_t>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns false every time, so a parser can set the reason and leave in one return statement.
bool fail(std::string& error, const std::string& reason, std::string_view text) {
    error = reason + ": \"" + std::string(text) + "\"";
    return false;
}

bool fail_not_a_time(std::string& error, std::string_view text) {
    return fail(error,
                "not a time (seconds such as 90.5, Unix seconds such as 1772443800.25, or "
                "ISO 8601 such as 2026-03-02T09:30:00.250Z)",
                text);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Count years from March, so that a leap day is the last day of its year and shifts no later
    // month. January and February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are lowered first to get the floor. An era
    // is 400 years, or 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The 153/5 term yields the days before a month counted from March: 0 for March, 31 for April,
    // 306 for January.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 on this scale: era 4 gives 584388 and day 135080
    // within it makes up the rest, so that date returns 0.
    return era * 146097 + doe - 719468;
}

// m must be 1 to 12, as it indexes the table. The century rule makes 2000 a leap year and 1900
// not.
int64_t days_in_month(int64_t y, int64_t m) {
    static constexpr int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Reads through an ISO 8601 text left to right.
class cursor {
public:
    explicit cursor(std::string_view s) : s_(s) {}

    // Exactly `n` digits as a number.
    bool digits(size_t n, int64_t& value) {
        // i_ never passes the end, so this subtraction cannot wrap.
        if (s_.size() - i_ < n) {
            return false;
        }
        value = 0;
        for (size_t k = 0; k < n; ++k) {
            if (!is_digit(s_[i_ + k])) {
                return false;
            }
            value = value * 10 + (s_[i_ + k] - '0');
        }
        // The position moves only once all n digits are read; after a failure it is unchanged,
        // though value may hold a partial number.
        i_ += n;
        return true;
    }
    // Consumes the character only on a match, so alternatives can be tried in turn with ||.
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool take_digit(int64_t& value) {
        if (i_ < s_.size() && is_digit(s_[i_])) {
            value = s_[i_++] - '0';
            return true;
        }
        return false;
    }
    bool at_end() const { return i_ == s_.size(); }

private:
    // A view only: the text must outlive the cursor.
    std::string_view s_;
    size_t i_ = 0;
};

bool parse_iso(std::string_view text, int64_t& epoch_ns, std::string& error) {
    cursor c(text);
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
        !c.digits(2, day) || !(c.take('T') || c.take('t') || c.take(' ')) || !c.digits(2, hour) ||
        !c.take(':') || !c.digits(2, minute)) {
        return fail_not_a_time(error, text);
    }
    int64_t fraction_ns = 0;
    if (c.take(':')) {
        if (!c.digits(2, second)) {
            return fail_not_a_time(error, text);
        }
        if (c.take('.') || c.take(',')) {
            int64_t scale = NS_PER_S;
            int64_t digit = 0;
            if (!c.take_digit(digit)) {
                return fail_not_a_time(error, text);
            }
            // Each digit is worth a tenth of the one before: ".25" adds 2 * 10^8 and 5 * 10^7,
            // giving 250,000,000 ns. After nine digits scale is 1, and a tenth would be worth less
            // than a nanosecond.
            do {
                if (scale == 1) {
                    return fail(error, "more than 9 decimals", text);
                }
                scale /= 10;
                fraction_ns += digit * scale;
            } while (c.take_digit(digit));
        }
    }
    int64_t offset_s = 0;
    if (!(c.take('Z') || c.take('z'))) {
        const bool east = c.take('+');
        if (!east && !c.take('-')) {
            // Text that simply stops here is a good time lacking its zone and gets its own hint;
            // other characters make it no time at all.
            return c.at_end()
                       ? fail(error, "no time zone (add Z or an offset such as +01:00)", text)
                       : fail_not_a_time(error, text);
        }
        int64_t zone_hours = 0;
        int64_t zone_minutes = 0;
        if (!c.digits(2, zone_hours)) {
            return fail_not_a_time(error, text);
        }
        // Hours alone are a complete offset, but a colon must be followed by two minute digits.
        if (!c.at_end()) {
            c.take(':');  // +HH:MM or +HHMM
            if (!c.digits(2, zone_minutes)) {
                return fail_not_a_time(error, text);
            }
        }
        if (zone_hours > 23 || zone_minutes > 59) {
            return fail(error, "time zone offset out of range", text);
        }
        // The offset is later subtracted to reach UTC: 10:30 at +01:00 becomes 09:30.
        offset_s = (zone_hours * 3600 + zone_minutes * 60) * (east ? 1 : -1);
    }
    if (!c.at_end()) {
        return fail_not_a_time(error, text);
    }
    if (month < 1 || month > 12) {
        return fail(error, "month out of range", text);
    }
    // Relies on the month check above, which keeps the table lookup within bounds.
    if (day < 1 || day > days_in_month(year, month)) {
        return fail(error, "day out of range", text);
    }
    // A leap second written as 60 is refused too.
    if (hour > 23 || minute > 59 || second > 59) {
        return fail(error, "time of day out of range", text);
    }
    // Each field is range-checked above, so the time of day cannot overflow 64 bits.
    const int64_t time_of_day_s = hour * 3600 + minute * 60 + second - offset_s;
    // Four-digit years reach 9999, far more nanoseconds than 64 bits hold, so the range is tested
    // before narrowing.
    const i128 seconds =
        static_cast<i128>(days_from_civil(year, month, day)) * 86400 + time_of_day_s;
    const i128 ns = seconds * NS_PER_S + fraction_ns;
    // Tested after the zone is applied: 1970-01-01T00:00+01:00 is an hour before the epoch and is
    // refused.
    if (ns < 0 || ns > INT64_TOP) {
        return fail(error, "out of range (1970 to 2262)", text);
    }
    epoch_ns = static_cast<int64_t>(ns);
    return true;
}

}  // namespace

int64_t time_text::resolve(int64_t first_capture_ns) const {
    return absolute ? ns : saturate(static_cast<i128>(first_capture_ns) + ns);
}

bool parse_time_text(std::string_view text, time_text& out, std::string& error) {
    if (text.empty()) {
        return fail(error, "an empty time", text);
    }
    // A date starts with four digits and a dash; anything else must be a number.
    if (text.size() > 4 && text[4] == '-') {
        // Parsed into a local, so that a failure leaves the caller's value alone.
        int64_t epoch_ns = 0;
        if (!parse_iso(text, epoch_ns, error)) {
            return false;
        }
        out = time_text{true, epoch_ns};
        return true;
    }
    decimal seconds;
    std::string why;
    if (!parse_decimal(text, seconds, why)) {
        // Digits and one point: the number's own reason (too many decimals, too large) says
        // more than the list of forms.
        size_t points = 0;
        bool numeric = true;
        for (const char ch : text) {
            points += ch == '.' ? 1U : 0U;
            numeric = numeric && (is_digit(ch) || ch == '.');
        }
        // Text with a sign, a letter or a second point falls through to the list of accepted
        // forms.
        if (numeric && points <= 1) {
            error = why;
            return false;
        }
        return fail_not_a_time(error, text);
    }
    const int64_t ns = seconds.times(NS_PER_S);
    if (ns == INT64_TOP) {
        return fail(error, "out of range (Unix seconds up to 9223372036)", text);
    }
    // The division drops the fraction: 999999999.9 is still an offset, 1000000000 is Unix time.
    out = time_text{seconds.units / seconds.scale >= UNIX_TIME_FROM_S, ns};
    return true;
}

bool parse_absolute_time(std::string_view text, int64_t& epoch_ns, std::string& error) {
    time_text t;
    if (!parse_time_text(text, t, error)) {
        return false;
    }
    // A small number such as "90" parses well but is only an offset, which has no meaning without
    // an input.
    if (!t.absolute) {
        return fail(error,
                    "not an absolute time (Unix seconds from 1000000000 on, or ISO 8601 such as "
                    "2026-03-02T09:30:00.250Z)",
                    text);
    }
    epoch_ns = t.ns;
    return true;
}

bool capture_window::contains(int64_t capture_ns, int64_t first_capture_ns) const {
    // With a first message at 1000 s, a window from 10 to 20 keeps 1010 s and drops 1020 s.
    if (from && capture_ns < from->resolve(first_capture_ns)) {
        return false;
    }
    return !(to && capture_ns >= to->resolve(first_capture_ns));
}

std::string format_utc_time(int64_t epoch_ns) {
    // Floor division: an instant before the epoch keeps a fraction in [0, 1) s.
    int64_t seconds = epoch_ns / 1'000'000'000;
    int64_t fraction = epoch_ns % 1'000'000'000;
    if (fraction < 0) {
        fraction += 1'000'000'000;
        --seconds;
    }
    const auto t = static_cast<time_t>(seconds);
    tm parts{};
    char text[64] = {};
    if (gmtime_r(&t, &parts) == nullptr ||
        strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
        return std::to_string(seconds) + "s";
    }
    std::string out = text;
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, 9 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + "Z";
}

int64_t mono_from_real(int64_t real_ns, int64_t real_now_ns, int64_t mono_now_ns) {
    // The distance from now carries over: a start 60 s ahead, with the monotonic clock at 500 s,
    // gives 560 s. A start already past gives an instant before mono_now_ns.
    return saturate(static_cast<i128>(mono_now_ns) + real_ns - real_now_ns);
}

}  // namespace kor

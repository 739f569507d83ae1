// The times a user types for --from, --to and --start-at, and the window of capture times
// that --from and --to select. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kor {

// A plain number of seconds from this value on is a Unix time, below it an offset into the
// input: 10^9 s after the epoch is September 2001, before any capture this tool replays,
// and 10^9 s into a capture is 31 years, longer than any capture runs.
inline constexpr int64_t UNIX_TIME_FROM_S = 1000000000;

struct time_text {
    bool absolute = false;  // ns counts from the epoch; otherwise from the input's first message
    int64_t ns = 0;

    // The instant, in ns since the epoch, for an input whose first message was captured at
    // `first_capture_ns` (saturating).
    int64_t resolve(int64_t first_capture_ns) const;

    friend bool operator==(const time_text&, const time_text&) = default;
};

// Seconds, decimal with up to nine decimals ("90", "0.25"): an offset into the input below
// UNIX_TIME_FROM_S, Unix time from there on ("1772443800.250"). Or ISO 8601 date and time
// with a zone, "2026-03-02T09:30:00.250Z" or "2026-03-02 10:30:00+01:00" (T, t or a blank
// between; seconds and fraction optional; zone Z, z, +HH:MM, +HHMM or +HH, or the same with
// -); a zone is required because local time would make the meaning depend on the machine.
// Returns false, with the reason in `error` and `out` untouched, for anything else.
bool parse_time_text(std::string_view text, time_text& out, std::string& error);

// As parse_time_text for an absolute time only (--start-at); `epoch_ns` since the epoch.
bool parse_absolute_time(std::string_view text, int64_t& epoch_ns, std::string& error);

// `epoch_ns` as ISO 8601 in UTC, "2026-03-02T09:30:00.25Z", with as many decimals as the
// instant needs (none for a whole second): a form --from, --to and --start-at accept.
std::string format_utc_time(int64_t epoch_ns);

// The capture times [from, to) that --from and --to select; an unset bound does not limit.
struct capture_window {
    std::optional<time_text> from;
    std::optional<time_text> to;

    bool limited() const { return from.has_value() || to.has_value(); }
    // Whether a message captured at `capture_ns` is inside, for an input whose first
    // message was captured at `first_capture_ns`.
    bool contains(int64_t capture_ns, int64_t first_capture_ns) const;
};

// The monotonic instant of the wall-clock instant `real_ns`, from one reading of each clock
// (`real_now_ns` on CLOCK_REALTIME, `mono_now_ns` on CLOCK_MONOTONIC) taken together, so a
// later step of the wall clock does not move a start already scheduled. Saturating.
int64_t mono_from_real(int64_t real_ns, int64_t real_now_ns, int64_t mono_now_ns);

}  // namespace kor

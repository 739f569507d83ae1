/*
 * Turns counter snapshots into report text. figures_between compares two snapshots and yields the
 * rates, lateness and time left that format_status_line and format_json_record print beside the
 * running totals of the later one, so it has to run before them. format_summary needs a single
 * snapshot and works out its own rates over the time spent sending. Pass progress and time left
 * both rest on sent_in_pass, which picks bytes or files as the measure, so the two agree on what a
 * pass is. The summary and the JSON record build their text through two small writers with the
 * same put calls, which lets put_counts serve both.
 */
#include "stats/report_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace kor {
namespace {

// The largest 64-bit value has 20 digits, so the buffer always suffices and the conversion's error
// code need not be looked at.
void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Fixed notation: std::to_chars never writes an exponent and ignores the locale.
void append_fixed(std::string& out, double v, int decimals) {
    // NaN and infinity have no form in JSON, and a negative rate or time has no meaning in a
    // report, so they are all written as 0.
    if (!std::isfinite(v) || v < 0) {
        v = 0;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out.append(buf, res.ptr);
}

double seconds(int64_t ns) { return static_cast<double>(ns) / static_cast<double>(NS_PER_S); }

double micros(uint64_t ns) { return static_cast<double>(ns) / static_cast<double>(NS_PER_US); }

// Megabits per second and messages per second over `span_ns`; 0 for an empty span.
double mbps_over(uint64_t bytes, int64_t span_ns) {
    // Bytes times 8 are bits; nanoseconds to seconds (10^9) and bits to megabits (10^6) leave a
    // factor of 1000. 1,250,000 bytes in 100,000,000 ns give 1,250,000 * 8 * 1000 / 100,000,000 =
    // 100 Mbit/s.
    if (span_ns <= 0) {
        return 0;
    }
    return static_cast<double>(bytes) * 8.0 * 1000.0 / static_cast<double>(span_ns);
}

// The count becomes a double before it is multiplied by a second's nanoseconds, since the product
// could overflow 64 bits as an integer. 500 messages in 250 ms give 2000 per second.
double per_second(uint64_t n, int64_t span_ns) {
    if (span_ns <= 0) {
        return 0;
    }
    return static_cast<double>(n) * static_cast<double>(NS_PER_S) / static_cast<double>(span_ns);
}

// Stops at 0 where an unsigned subtraction would wrap to a huge number and show up as an absurd
// rate.
uint64_t minus(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// key=value pairs separated by single spaces.
class kv_writer {
public:
    // The head needs no space at its end: begin puts one before every key, giving "summary:
    // passes=2 messages=10".
    explicit kv_writer(std::string head) : out_(std::move(head)) {}
    void put(const std::string& key, uint64_t v) {
        begin(key);
        append_uint(out_, v);
    }
    void put_fixed(const std::string& key, double v, int decimals) {
        begin(key);
        append_fixed(out_, v, decimals);
    }
    // The value goes out without quotes, so it must hold no space, or a reader that splits at
    // spaces would break the pair apart.
    void put_text(const std::string& key, const std::string& v) {
        begin(key);
        out_ += v;
    }
    // Moves the text out, so the writer is not to be used after this.
    std::string take() { return std::move(out_); }

private:
    void begin(const std::string& key) {
        out_ += ' ';
        out_ += key;
        out_ += '=';
    }
    std::string out_;
};

// A flat JSON object. Keys come from this file and skip_key, which keeps them to letters,
// digits and "_", so none needs escaping.
class json_writer {
public:
    void put(const std::string& key, uint64_t v) {
        begin(key);
        append_uint(out_, v);
    }
    void put_fixed(const std::string& key, double v, int decimals) {
        begin(key);
        append_fixed(out_, v, decimals);
    }
    void put_bool(const std::string& key, bool v) {
        begin(key);
        out_ += v ? "true" : "false";
    }
    void put_null(const std::string& key) {
        begin(key);
        out_ += "null";
    }
    // The value is inserted as it stands and must already be complete JSON, such as what another
    // json_writer's take returned.
    void put_raw(const std::string& key, const std::string& json) {
        begin(key);
        out_ += json;
    }
    // The opening brace is written by the first key, so an object without keys has to get both
    // braces here.
    std::string take() {
        out_ += out_.empty() ? "{}" : "}";
        return std::move(out_);
    }

private:
    // An empty buffer marks the first key, which opens the object; every later key is preceded by
    // a comma.
    void begin(const std::string& key) {
        out_ += out_.empty() ? "{\"" : ",\"";
        out_ += key;
        out_ += "\":";
    }
    std::string out_;
};

// The counts the summary and the records share, in the same order: skips by reason, errors,
// clients.
template <typename Writer>
void put_counts(Writer& w, const counters_snapshot& s, const report_context& context) {
    w.put("skipped", s.skipped_total());
    // Reasons that never occurred are left out in both formats, so a reader has to take a missing
    // skipped_ key as 0. The total above is written even when it is 0.
    for (size_t i = 0; i < MAX_SKIP_REASONS; ++i) {
        if (s.skipped[i] != 0) {
            w.put(skip_key(i, context.skip_reason_name), s.skipped[i]);
        }
    }
    w.put("send_errors", s.send_errors);
    w.put("partial_sends", s.partial_sends);
    w.put("clients", s.clients_accepted);
    w.put("clients_replaced", s.clients_replaced);
    w.put("clients_closed", s.clients_closed);
    w.put("clients_lost", s.clients_lost);
}

}  // namespace

namespace {

// Where sending stands in a pass and what a pass is, in bytes of input where their total is
// known, else in files; a total of 0 when neither is.
struct pass_measure {
    uint64_t done = 0;
    uint64_t total = 0;
};

// Bytes are preferred because they move within a file, while the file count moves only at a file's
// end. The part done is capped at the total, so the callers can subtract and divide without going
// past 100 %.
pass_measure sent_in_pass(const counters_snapshot& s) {
    if (s.pass_bytes_total != 0) {
        return {std::min(s.sent_pass_bytes, s.pass_bytes_total), s.pass_bytes_total};
    }
    if (s.pass_files_total == 1 && s.sent_pass_files == 0) {
        // One stream of unknown size (standard input, a pipe): counted in files it would
        // stand at 0 % until its end, whatever was sent.
        return {};
    }
    return {std::min(s.sent_pass_files, s.pass_files_total), s.pass_files_total};
}

// How far sending has come over the whole run, in the measure of a pass: the passes sent
// whole and the part of the one being sent.
uint64_t sent_in_run(const counters_snapshot& s, uint64_t pass_total) {
    // Every pass counts as pass_total, as each reads the same input. With a total of 1000, two
    // passes sent and 250 into the third, the run stands at 2250.
    const uint64_t whole = s.passes_sent * pass_total;
    // Once a pass is sent whole, sent_pass equals passes_sent while the position still stands at
    // that pass's end; adding it then would count the pass twice.
    return s.sent_pass > s.passes_sent ? whole + sent_in_pass(s).done : whole;
}

// Scales the time since the first send by what is left over what is done. Four planned passes of
// 1000 with 2250 done after 9 s leave 1750 * 9 / 2250 = 7 s. An endless run or an unknown total
// gives nullopt.
std::optional<double> time_left_of_passes(const counters_snapshot& now,
                                          const report_context& context) {
    const uint64_t total = sent_in_pass(now).total;
    if (context.passes_planned == 0 || total == 0) {
        return std::nullopt;
    }
    const uint64_t planned = context.passes_planned * total;
    const uint64_t done = sent_in_run(now, total);
    // Tested before the pace, so that a finished run says 0 and not "unknown"; it also keeps the
    // unsigned planned - done below from wrapping.
    if (done >= planned || now.passes_sent >= context.passes_planned) {
        return 0.0;
    }
    // The pace since the first send: the position moves in steps (a capture's every few
    // frames), which an interval's pace would turn into jumps.
    const int64_t span = now.mono_ns - static_cast<int64_t>(now.first_send_ns);
    // Without progress the division below would be by 0, and without a first send the span would
    // be measured from the clock's own zero.
    if (done == 0 || now.first_send_ns == 0 || span <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(planned - done) * seconds(span) / static_cast<double>(done);
}

// The sooner of the end of the planned passes and the end of --duration, which counts from
// the first send (an endless run with a duration has an end too).
std::optional<double> time_left(const counters_snapshot& now, const report_context& context) {
    const std::optional<double> of_passes = time_left_of_passes(now, context);
    // The duration counts from the first send, so until then it says nothing about the end and
    // only the passes can.
    if (context.duration_ns <= 0 || now.first_send_ns == 0) {
        return of_passes;
    }
    const int64_t since_first = now.mono_ns - static_cast<int64_t>(now.first_send_ns);
    // Held at 0 once the duration has run out. With a duration of 60 s and 20 s gone, 40 s are
    // left, which wins over passes that would need 70 s.
    const double of_duration = std::max(0.0, seconds(context.duration_ns - since_first));
    return of_passes ? std::min(*of_passes, of_duration) : of_duration;
}

}  // namespace

// Rates and lateness cover only what happened between the two snapshots; t_s and time_left_s
// depend on the later one alone. Two snapshots of the same instant give an interval and rates of
// 0, not a division by zero.
interval_figures figures_between(const counters_snapshot& earlier, const counters_snapshot& later,
                                 const report_context& context) {
    interval_figures f;
    const int64_t span = later.mono_ns - earlier.mono_ns;
    f.t_s = seconds(later.mono_ns - context.start_ns);
    f.interval_s = span > 0 ? seconds(span) : 0;
    f.mbps = mbps_over(minus(later.bytes, earlier.bytes), span);
    f.msgs_per_s = per_second(minus(later.messages, earlier.messages), span);
    // counts_between takes the later counts first, the reverse of this function's own parameters.
    const histogram_counts late = counts_between(later.lateness, earlier.lateness);
    f.late_count = late.total;
    f.late_p50_ns = late.percentile(0.50);
    f.late_p99_ns = late.percentile(0.99);
    f.late_max_ns = late.max;
    f.time_left_s = time_left(later, context);
    return f;
}

// nullopt keeps "not known" apart from 0 %: the status line then leaves the figure out and the
// JSON record writes null.
std::optional<double> pass_progress_pct(const counters_snapshot& s) {
    const pass_measure m = sent_in_pass(s);
    if (m.total == 0) {
        return std::nullopt;
    }
    if (m.done >= m.total) {
        return 100.0;
    }
    return static_cast<double>(m.done) * 100.0 / static_cast<double>(m.total);
}

// The total alone picks the unit, so both numbers can be compared at a glance: 1,500,000 of
// 20,000,000 gives "1.5/20.0 MB", and 50,000 of the same total "0.1/20.0 MB".
std::string format_position(uint64_t done, uint64_t total) {
    static constexpr char UNITS[][3] = {"kB", "MB", "GB", "TB"};
    std::string out;
    if (total < 1000) {
        append_uint(out, done);
        out += '/';
        append_uint(out, total);
        return out + " B";
    }
    double scale = 1000;
    size_t unit = 0;
    // Moves up a unit while the total would reach 1000 in the present one. The bound on unit comes
    // first and stops at TB, so a still larger total is written as a large number of TB.
    while (unit + 1 < std::size(UNITS) && static_cast<double>(total) >= scale * 1000) {
        scale *= 1000;
        ++unit;
    }
    append_fixed(out, static_cast<double>(done) / scale, 1);
    out += '/';
    append_fixed(out, static_cast<double>(total) / scale, 1);
    out += ' ';
    return out + UNITS[unit];
}

// Shows at most two units, choosing them after rounding up: 59.2 becomes 60 and reads "1m00s".
// From an hour on the seconds are dropped, so 3725 s (1 h, 2 min, 5 s) reads "1h02m".
std::string format_time_left(double seconds_left) {
    if (!std::isfinite(seconds_left) || seconds_left < 0) {
        seconds_left = 0;
    }
    // Rounded up: a second and a half left is not "1s".
    const double whole = std::ceil(seconds_left);
    std::string out;
    if (whole < 60) {
        append_uint(out, static_cast<uint64_t>(whole));
        return out + 's';
    }
    const double limit = 1e12;  // beyond any run anyone waits for; keeps the cast defined
    const auto s = static_cast<uint64_t>(std::min(whole, limit));
    // Pads the smaller unit to two digits, so that 185 s reads "3m05s" and not "3m5s". It is given
    // values below 60 only.
    auto two = [&out](uint64_t v) {
        if (v < 10) {
            out += '0';
        }
        append_uint(out, v);
    };
    if (s < 3600) {
        append_uint(out, s / 60);
        out += 'm';
        two(s % 60);
        return out + 's';
    }
    append_uint(out, s / 3600);
    out += 'h';
    two(s / 60 % 60);
    return out + 'm';
}

// Works without a name function, or with one that returns null or an empty name: reason 7 then
// becomes "skipped_reason7". A name such as "Bad-Length" becomes "skipped_bad_length". Names that
// differ only in case or punctuation would end up with the same key.
std::string skip_key(size_t reason, skip_reason_name_fn names) {
    const char* name = names != nullptr ? names(reason) : nullptr;
    std::string key = "skipped_";
    if (name == nullptr || *name == '\0') {
        key += "reason";
        append_uint(key, reason);
        return key;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        // Compares with explicit ranges, since tolower and isalnum follow the locale. Bytes
        // outside ASCII fall through to "_", one for each byte.
        if (c >= 'A' && c <= 'Z') {
            key += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            key += c;
        } else {
            key += '_';
        }
    }
    return key;
}

// Two times are reported: duration_s runs from the start to this snapshot, send_s is the span the
// rates are divided by. Started at 10 s, first send at 12 s, last at 17 s and snapshot at 20 s,
// duration_s is 10 and send_s is 5.
std::string format_summary(const counters_snapshot& end, const report_context& context) {
    const int64_t duration = end.mono_ns - context.start_ns;
    // Rates over the time messages were going out, so waiting for a client or for the stop
    // after the last pass does not dilute them; the run's duration when that is unknown.
    int64_t span = duration;
    // Needs two different send times; with equal ones the span would be 0 and both rates would
    // come out as 0.
    if (end.first_send_ns != 0 && end.last_send_ns > end.first_send_ns) {
        span = static_cast<int64_t>(end.last_send_ns - end.first_send_ns);
    } else if (end.first_send_ns != 0 &&
               static_cast<int64_t>(end.last_send_ns) > context.start_ns) {
        // Everything went out in one batch: up to it, and not the wait for the stop after it.
        span = static_cast<int64_t>(end.last_send_ns) - context.start_ns;
    }
    kv_writer kv("summary:");
    kv.put("passes", end.passes_sent);
    kv.put("messages", end.messages);
    kv.put("bytes", end.bytes);
    kv.put_fixed("duration_s", duration > 0 ? seconds(duration) : 0, 3);
    kv.put_fixed("send_s", span > 0 ? seconds(span) : 0, 3);
    kv.put_fixed("mbps", mbps_over(end.bytes, span), 3);
    kv.put_fixed("msgs_per_s", per_second(end.messages, span), 3);
    // Percentiles over all the lateness held in the snapshot, unlike the status line's, which
    // cover one interval. An unpaced run leaves the keys out.
    if (context.paced) {
        kv.put_fixed("late_p50_us", micros(end.lateness.percentile(0.50)), 3);
        kv.put_fixed("late_p99_us", micros(end.lateness.percentile(0.99)), 3);
        kv.put_fixed("late_max_us", micros(end.lateness.max), 3);
    }
    put_counts(kv, end, context);
    // Rare events: named only when they happened.
    if (end.fanout_drops != 0) {
        kv.put("fanout_drops", end.fanout_drops);
    }
    if (end.time_backwards != 0) {
        kv.put("time_backwards", end.time_backwards);
    }
    if (end.schedule_shifts != 0) {
        kv.put("schedule_shifts", end.schedule_shifts);
        kv.put_fixed("schedule_shift_s", seconds(static_cast<int64_t>(end.schedule_shift_ns)), 3);
    }
    if (end.damaged_inputs != 0) {
        kv.put("damaged_inputs", end.damaged_inputs);
    }
    if (end.unacked_bytes != 0) {
        kv.put("unacked_bytes", end.unacked_bytes);
    }
    if (end.unmapped_dropped != 0) {
        kv.put("unmapped_dropped", end.unmapped_dropped);
    }
    if (end.destination_limit_dropped != 0) {
        kv.put("destination_limit_dropped", end.destination_limit_dropped);
    }
    if (end.empty_datagrams != 0) {
        kv.put("empty_datagrams", end.empty_datagrams);
    }
    // TCP reassembly, when it ran.
    if (end.tcp_directions != 0) {
        kv.put("tcp_directions", end.tcp_directions);
        kv.put("tcp_dropped_bytes", end.tcp_dropped_bytes);
        kv.put("tcp_out_of_order", end.tcp_out_of_order);
        kv.put("tcp_holes", end.tcp_holes);
        kv.put("tcp_missing_bytes", end.tcp_missing_bytes);
        kv.put("tcp_conflicts", end.tcp_conflicts);
    }
    // An empty std::function marks a run without destinations; calling it would throw.
    if (context.destinations) {
        kv.put("destinations", context.destinations().size());
    }
    // Unlike the rare events above, these are written even at 0, so that a run with fault rules
    // shows that a rule did nothing. The seed is written with them.
    if (context.faults) {
        kv.put("seed", context.faults->seed);
        kv.put("fault_dropped", end.fault_dropped);
        kv.put("fault_duplicated", end.fault_duplicated);
        kv.put("fault_reordered", end.fault_reordered);
        kv.put("fault_delayed", end.fault_delayed);
        kv.put("fault_disconnects", end.fault_disconnects);
    }
    return kv.take();
}

// Takes the list by value because sorting reorders it; the caller's copy keeps its order. With
// fewer than `top` destinations all are listed, and with none the result is empty.
std::string format_destination_lines(std::vector<destination_figures> destinations, size_t top) {
    // Most messages first; equal counts keep the order the destinations appeared in.
    std::stable_sort(destinations.begin(), destinations.end(),
                     [](const auto& a, const auto& b) { return a.messages > b.messages; });
    std::string out;
    for (size_t i = 0; i < destinations.size() && i < top; ++i) {
        kv_writer kv("summary-destination:");
        kv.put_text("address", destinations[i].name);
        kv.put("messages", destinations[i].messages);
        kv.put("bytes", destinations[i].bytes);
        kv.put("send_errors", destinations[i].send_errors);
        // Fault counts appear only for a destination under fault rules, so their absence means "no
        // rules" and not "no faults".
        if (destinations[i].faulted) {
            kv.put("fault_dropped", destinations[i].fault_dropped);
            kv.put("fault_duplicated", destinations[i].fault_duplicated);
            kv.put("fault_reordered", destinations[i].fault_reordered);
            kv.put("fault_delayed", destinations[i].fault_delayed);
        }
        out += kv.take() + "\n";
    }
    return out;
}

// Keeps the order given and lists every destination, without the sorting and the limit of
// format_destination_lines. An empty list gives "{}".
std::string format_destinations_json(const std::vector<destination_figures>& destinations) {
    std::string out = "{";
    for (const destination_figures& d : destinations) {
        // The opening brace is the one character present before the first entry, so a longer text
        // means an entry precedes this one and a comma is due.
        if (out.size() > 1) {
            out += ',';
        }
        json_writer one;
        one.put("messages", d.messages);
        one.put("bytes", d.bytes);
        one.put("send_errors", d.send_errors);
        if (d.faulted) {
            one.put("fault_dropped", d.fault_dropped);
            one.put("fault_duplicated", d.fault_duplicated);
            one.put("fault_reordered", d.fault_reordered);
            one.put("fault_delayed", d.fault_delayed);
        }
        // Destination names are addresses and ports: nothing in them needs escaping.
        out += "\"" + d.name + "\":" + one.take();
    }
    return out + "}";
}

// The " | " between the parts is also where fit_to_width cuts, so the order of the parts is their
// order of importance, and no part may contain that separator itself. A first part can read
// "stats: 12.0s pass 2/4 25.0% 1.5/6.0 MB 7s left".
std::string format_status_line(const counters_snapshot& now, const interval_figures& figures,
                               const report_context& context) {
    std::string line = "stats: ";
    append_fixed(line, figures.t_s, 1);
    line += 's';
    // 0 means that no message's position is known yet, so there is no pass to name.
    if (now.sent_pass != 0) {
        line += " pass ";
        append_uint(line, now.sent_pass);
        if (context.passes_planned != 0) {
            line += '/';
            append_uint(line, context.passes_planned);
        }
    }
    if (const auto pct = pass_progress_pct(now)) {
        line += ' ';
        append_fixed(line, *pct, 1);
        line += '%';
    }
    // Shown only for a total in bytes; a pass measured in files has its per cent alone. The cap
    // matches the one in sent_in_pass, so the position and the per cent cannot disagree.
    if (now.pass_bytes_total != 0) {
        line += ' ';
        line += format_position(std::min(now.sent_pass_bytes, now.pass_bytes_total),
                                now.pass_bytes_total);
    }
    if (figures.time_left_s) {
        line += ' ';
        line += format_time_left(*figures.time_left_s);
        line += " left";
    }
    line += " | ";
    append_fixed(line, figures.mbps, 3);
    line += " Mbit/s ";
    append_fixed(line, figures.msgs_per_s, 1);
    line += " msg/s";
    if (context.paced) {
        // Zeros here would read as perfect timing, when in fact nothing paced was sent in the
        // interval.
        if (figures.late_count == 0) {
            line += " | late -";
        } else {
            line += " | late p50 ";
            append_fixed(line, micros(figures.late_p50_ns), 1);
            line += " p99 ";
            append_fixed(line, micros(figures.late_p99_ns), 1);
            line += " max ";
            append_fixed(line, micros(figures.late_max_ns), 1);
            line += " us";
        }
    }
    line += " | ";
    // From here on the figures are totals held in the snapshot, while the rates and lateness
    // before them belong to the interval.
    append_uint(line, now.messages);
    line += " msgs ";
    append_uint(line, now.bytes);
    line += " bytes | skipped ";
    append_uint(line, now.skipped_total());
    line += " errors ";
    append_uint(line, now.send_errors);
    line += " clients ";
    append_uint(line, now.clients_accepted);
    return line;
}

// Progress, position and time left are written as null when unknown, so those keys are in every
// record. Counts that are written only when they are not 0 are missing instead, and a reader must
// allow for both.
std::string format_json_record(const counters_snapshot& now, const interval_figures& figures,
                               const report_context& context, bool final_record) {
    json_writer json;
    json.put_fixed("t", figures.t_s, 3);
    json.put_fixed("unix_s", seconds(now.real_ns), 3);
    json.put_fixed("interval_s", figures.interval_s, 3);
    json.put_bool("final", final_record);
    json.put("pass", now.sent_pass);
    json.put("passes", now.passes_sent);
    if (const auto pct = pass_progress_pct(now)) {
        json.put_fixed("progress_pct", *pct, 1);
    } else {
        json.put_null("progress_pct");
    }
    if (now.pass_bytes_total != 0) {
        json.put("input_bytes", std::min(now.sent_pass_bytes, now.pass_bytes_total));
        json.put("input_bytes_total", now.pass_bytes_total);
    } else {
        json.put_null("input_bytes");
        json.put_null("input_bytes_total");
    }
    if (figures.time_left_s) {
        json.put_fixed("time_left_s", *figures.time_left_s, 3);
    } else {
        json.put_null("time_left_s");
    }
    // The reader's own figures: it runs ahead of the sender by up to the hand-off's queue.
    json.put("read_pass", now.pass);
    json.put("read_passes", now.passes);
    json.put("read_bytes", now.pass_bytes_done);
    json.put("messages", now.messages);
    json.put("bytes", now.bytes);
    json.put_fixed("mbps", figures.mbps, 3);
    json.put_fixed("msgs_per_s", figures.msgs_per_s, 3);
    // The lateness keys follow whether or not the run is paced, so this flag is what tells a
    // measured 0 from no measurement.
    json.put_bool("paced", context.paced);
    json.put_fixed("late_p50_us", micros(figures.late_p50_ns), 3);
    json.put_fixed("late_p99_us", micros(figures.late_p99_ns), 3);
    json.put_fixed("late_max_us", micros(figures.late_max_ns), 3);
    put_counts(json, now, context);
    json.put("damaged_inputs", now.damaged_inputs);
    if (now.unacked_bytes != 0) {
        json.put("unacked_bytes", now.unacked_bytes);
    }
    if (now.destination_limit_dropped != 0) {
        json.put("destination_limit_dropped", now.destination_limit_dropped);
    }
    if (now.empty_datagrams != 0) {
        json.put("empty_datagrams", now.empty_datagrams);
    }
    if (context.destinations) {
        json.put_raw("destinations", format_destinations_json(context.destinations()));
    }
    if (context.faults) {
        // A nested object, so its keys do without the "fault_" prefix they carry in the summary.
        json_writer faults;
        faults.put("seed", context.faults->seed);
        faults.put("dropped", now.fault_dropped);
        faults.put("duplicated", now.fault_duplicated);
        faults.put("reordered", now.fault_reordered);
        faults.put("delayed", now.fault_delayed);
        faults.put("disconnects", now.fault_disconnects);
        // The rules' figures are optional: calling an empty std::function would throw
        // std::bad_function_call.
        if (context.faults->json) {
            faults.put_raw("rules", context.faults->json());
        }
        json.put_raw("faults", faults.take());
    }
    return json.take();
}

// Lengths are counted in bytes, which equal columns for ASCII text such as the status line's fixed
// words and numbers. "stats: 1.0s | 5.000 Mbit/s" is 26 long; for 20 columns it loses its last
// part and leaves "stats: 1.0s".
std::string fit_to_width(std::string line, size_t columns) {
    if (columns == 0) {
        return line;
    }
    static constexpr std::string_view SEPARATOR = " | ";
    // A line exactly as wide as the terminal is cut too, which keeps the last column free. Each
    // turn removes at least the separator, so the loop ends.
    while (line.size() >= columns) {
        const size_t last = line.rfind(SEPARATOR);
        if (last == std::string::npos) {
            break;
        }
        line.resize(last);
    }
    // Reached with a line still too long only when no separator is left. Columns is at least 1
    // here, so the subtraction cannot wrap; a width of 1 leaves an empty line.
    if (line.size() >= columns) {
        line.resize(columns - 1);
    }
    return line;
}

}  // namespace kor

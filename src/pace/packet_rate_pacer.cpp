#include "pace/packet_rate_pacer.h"

#include "base/clock.h"
#include "base/errors.h"

namespace kor {

namespace {

__extension__ using u128 = unsigned __int128;

}  // namespace

int64_t packet_rate_offset_ns(uint64_t index, const decimal& pps) {
    // index < 2^64 and NS_PER_S * scale <= 10^18 < 2^60: the product stays below 2^124.
    const u128 v =
        static_cast<u128>(index) * static_cast<uint64_t>(NS_PER_S) * pps.scale / pps.units;
    // Clamp before narrowing, since a huge index at a low rate exceeds 64 bits.
    return v > static_cast<u128>(LAST_DUE_NS) ? LAST_DUE_NS : static_cast<int64_t>(v);
}

packet_rate_pacer::packet_rate_pacer(const decimal& pps, const schedule_limits& limits,
                                     schedule_events* events)
    : pps_(pps), schedule_(limits, events) {
    if (!pps.positive() || !pps.valid()) {
        kor_throw_ex("packets per second must be greater than 0.");
    }
}

int64_t packet_rate_pacer::due_ns(const pace_input& msg, int64_t now_ns) {
    if (schedule_.opens_pass(msg)) {
        const int64_t tail_ns = index_ == 0 ? 0
                                            : packet_rate_offset_ns(index_, pps_) -
                                                  packet_rate_offset_ns(index_ - 1, pps_);
        schedule_.open_pass(now_ns, tail_ns);
        index_ = 0;
    }
    return schedule_.due_at(packet_rate_offset_ns(index_++, pps_), now_ns);
}

void packet_rate_pacer::sent(const pace_input& /*msg*/, int64_t sent_ns) {
    schedule_.sent(sent_ns);
}

}  // namespace kor

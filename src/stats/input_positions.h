// Where each queued message stands in the input, so that the sender can tell how far what it
// has sent has come: the reader notes the position of every message, keyed by its sequence
// number, before it queues it; the sender looks up the message it has just handed over. The
// figures a user reads (the pass, its per cent, the passes done) then follow what was sent,
// not what was read, which runs ahead by up to the hand-off's queue.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kor {

class input_positions {
public:
    // More than the messages between the reader and the sender can ever be (the hand-off's
    // queue and stage and the one in the reader's hand), so an entry is read before the
    // reader comes round to it again.
    static constexpr size_t SLOTS = 4096;

    struct position {
        uint64_t pass = 0;   // the pass, from 1; 0 for a message never noted
        uint64_t bytes = 0;  // bytes of the pass's input read up to the message's end
        uint64_t files = 0;  // files of the pass read to their end before it
    };

    // Reader (main thread): message `seq` (from 1, in queue order) stands at `p`.
    void note(uint64_t seq, const position& p) {
        slot& s = slots_[seq % SLOTS];
        s.pass.store(p.pass, std::memory_order_relaxed);
        s.bytes.store(p.bytes, std::memory_order_relaxed);
        s.files.store(p.files, std::memory_order_relaxed);
    }
    // Sender (poller thread), for a message it has taken from the queue: the queue's release
    // and acquire order the note before it.
    position at(uint64_t seq) const {
        const slot& s = slots_[seq % SLOTS];
        return {s.pass.load(std::memory_order_relaxed), s.bytes.load(std::memory_order_relaxed),
                s.files.load(std::memory_order_relaxed)};
    }

private:
    struct slot {
        std::atomic<uint64_t> pass{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> files{0};
    };
    std::array<slot, SLOTS> slots_{};
};

}  // namespace kor

// One message buffer and its shared handle. Filled by one thread before it is queued and
// never written afterwards, so any number of threads may read it then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kor {

inline constexpr size_t MAX_BUFFER_SIZE = 10240;

struct dataBuffer {
    dataBuffer() : length(0) { memset(buf, 0, sizeof(buf)); }
    dataBuffer(const dataBuffer&) = delete;
    dataBuffer& operator=(const dataBuffer&) = delete;

    uint64_t length;            // valid bytes at the start of buf
    char buf[MAX_BUFFER_SIZE];  // the payload
};

using data_t = std::shared_ptr<dataBuffer>;

}  // namespace kor

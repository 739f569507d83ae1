#include "base/debug_dump.h"

#include <cstdio>
#include <iostream>

namespace kor {

void debug_dump::binary_output(const char* buffer, size_t length) {
    std::cout << "seq: " << seq_ << std::endl;
    std::cout << "data length: " << length << std::endl;
    for (size_t i = 0; i < length; ++i) {
        printf("%02x ", static_cast<unsigned char>(buffer[i]));
        if ((i + 1) % 8 == 0) {
            std::cout << std::endl;
        }
    }
    std::cout << std::endl;
    std::cout << "=============================" << std::endl;
    ++seq_;
}

void debug_dump::fault_mark(const std::string& what) {
    std::cout << "fault: " << what << std::endl;
}

}  // namespace kor

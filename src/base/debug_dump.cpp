/*
 * Defines the debug switch and a hex dump whose sequence number is a plain function-local static,
 * so concurrent calls would race on it and could mix their lines.
 */
#include "base/debug_dump.h"

#include <cstdio>
#include <iostream>

namespace kor {

std::atomic<uint32_t> g_debug_mode{0};

void binary_output(char* buffer, size_t length) {
    static uint64_t seq = 1;
    std::cout << "seq: " << seq << std::endl;
    std::cout << "data length: " << length << std::endl;
    for (size_t i = 0; i < length; ++i) {
        printf("%02x ", static_cast<unsigned char>(buffer[i]));
        if ((i + 1) % 8 == 0) {
            std::cout << std::endl;
        }
    }
    std::cout << std::endl;
    std::cout << "=============================" << std::endl;
    ++seq;
}

}  // namespace kor

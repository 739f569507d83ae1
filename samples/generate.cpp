// Writes the bundled sample inputs: a plain market-data byte stream and a capture of the
// same messages as UDP datagrams to port 30001, written through libpcap's own dump functions.
//   generate <output-dir>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "support/capture_writer.h"

namespace {

// Both outputs loop over message(0) to message(399), so this one count keeps the byte stream and
// the capture holding the same messages.
constexpr int MESSAGES = 400;

std::string message(int seq) {
    static const char* const symbols[] = {"AAPL", "MSFT", "ESZ6", "NQZ6", "CLF7"};
    char line[128];
    // Prices are whole hundredths, split by / and % for printing. For seq 14, 14 * 37 = 518 and
    // 518 % 500 = 18, so bid is 10018: the line reads seq=000015, CLF7, bid=100.18, ask=100.21,
    // qty=600.
    const int bid = 10000 + (seq * 37) % 500;
    snprintf(line, sizeof(line), "MD|seq=%06d|sym=%s|bid=%d.%02d|ask=%d.%02d|qty=%d\n", seq + 1,
             symbols[seq % 5], bid / 100, bid % 100, (bid + 3) / 100, (bid + 3) % 100,
             100 * (1 + seq % 9));
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: generate <output-dir>" << std::endl;
        return 2;
    }
    const std::string dir = argv[1];
    try {
        const std::string data_path = dir + "/market_data.bin";
        std::ofstream data(data_path, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < MESSAGES; ++i) {
            data << message(i);
        }
        // Flushing before the test brings out errors of writes still in the buffer. The stream's
        // error state is sticky, so a failed open or an earlier failed write is caught here too.
        if (!data.flush()) {
            std::cerr << "cannot write " << data_path << std::endl;
            return 1;
        }

        const std::string pcap_path = dir + "/market_data.pcap";
        kor::test::capture_writer capture(pcap_path, DLT_EN10MB, 65535);
        kor::test::frame_options options;
        options.src_port = 30001;
        options.dst_port = 30001;
        for (int i = 0; i < MESSAGES; ++i) {
            capture.add(kor::test::udp_frame(message(i), options));
        }
        capture.close();
        std::cout << "wrote " << data_path << " and " << pcap_path << std::endl;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}

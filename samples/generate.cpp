// Writes the bundled sample inputs: a plain market-data byte stream and a capture of the
// same messages as UDP datagrams, written through libpcap's own dump functions.
//   generate <output-dir>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int MESSAGES = 400;

std::string message(int seq) {
    static const char* const symbols[] = {"AAPL", "MSFT", "ESZ6", "NQZ6", "CLF7"};
    char line[128];
    const int bid = 10000 + (seq * 37) % 500;
    snprintf(line, sizeof(line), "MD|seq=%06d|sym=%s|bid=%d.%02d|ask=%d.%02d|qty=%d\n", seq + 1,
             symbols[seq % 5], bid / 100, bid % 100, (bid + 3) / 100, (bid + 3) % 100,
             100 * (1 + seq % 9));
    return line;
}

uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Ethernet, a 20-byte IPv4 header and UDP from 10.0.0.1:30001 to 239.1.1.1:30001.
std::vector<uint8_t> udp_frame(const std::string& payload, uint16_t id) {
    const size_t udp_len = 8 + payload.size();
    const size_t ip_len = 20 + udp_len;
    std::vector<uint8_t> f(14 + ip_len, 0);
    const uint8_t mac[] = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(f.data(), mac, sizeof(mac));
    f[12] = 0x08;  // EtherType IPv4
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ip_len >> 8);
    ip[3] = static_cast<uint8_t>(ip_len);
    ip[4] = static_cast<uint8_t>(id >> 8);
    ip[5] = static_cast<uint8_t>(id);
    ip[8] = 16;  // TTL
    ip[9] = 17;  // UDP
    const uint8_t addrs[] = {10, 0, 0, 1, 239, 1, 1, 1};
    memcpy(ip + 12, addrs, sizeof(addrs));
    const uint16_t sum = checksum(ip, 20);
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
    uint8_t* udp = ip + 20;
    udp[0] = 0x75, udp[1] = 0x31;  // 30001
    udp[2] = 0x75, udp[3] = 0x31;
    udp[4] = static_cast<uint8_t>(udp_len >> 8);
    udp[5] = static_cast<uint8_t>(udp_len);
    memcpy(udp + 8, payload.data(), payload.size());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: generate <output-dir>" << std::endl;
        return 2;
    }
    const std::string dir = argv[1];

    const std::string data_path = dir + "/market_data.bin";
    std::ofstream data(data_path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < MESSAGES; ++i) {
        data << message(i);
    }
    if (!data.flush()) {
        std::cerr << "cannot write " << data_path << std::endl;
        return 1;
    }

    const std::string pcap_path = dir + "/market_data.pcap";
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = dead ? pcap_dump_open(dead, pcap_path.c_str()) : nullptr;
    if (dumper == nullptr) {
        std::cerr << "cannot write " << pcap_path << ": "
                  << (dead ? pcap_geterr(dead) : "pcap_open_dead failed") << std::endl;
        return 1;
    }
    for (int i = 0; i < MESSAGES; ++i) {
        const std::vector<uint8_t> frame = udp_frame(message(i), static_cast<uint16_t>(i));
        pcap_pkthdr header{};
        // One message every millisecond from a fixed start, so the file never changes.
        header.ts.tv_sec = 1797000000 + i / 1000;
        header.ts.tv_usec = (i % 1000) * 1000;
        header.caplen = static_cast<bpf_u_int32>(frame.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    std::cout << "wrote " << data_path << " and " << pcap_path << std::endl;
    return 0;
}

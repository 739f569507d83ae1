#include "cli/options.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/text.h"

namespace kor {

namespace {

// As atoi: leading blanks, one sign, decimal digits; 0 without digits. glibc's atoi is
// (int)strtol, which is also what keeps an overlong number from being undefined here.
int32_t atoi_like(const char* text) {
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

// --mbps: atof narrowed to single precision, times 10^6 in single precision, truncated.
// A negative or unrepresentable product has no meaning as a rate; it is clamped instead of
// being converted with undefined behaviour (negative and NaN: no pacing).
uint64_t mbps_to_bps(const char* text) {
    const auto mspeed = static_cast<float>(atof(text));
    const float bps = mspeed * 1000000.0f;
    if (!(bps > 0.0f)) {
        return 0;
    }
    if (bps >= 18446744073709551616.0f) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(bps);
}

bool is(const char* arg, const char* name) { return strcasecmp(arg, name) == 0; }

}  // namespace

std::string program_name(const char* argv0) {
    if (argv0 == nullptr) {
        return {};
    }
    std::string name(argv0);
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    return name;
}

parse_result parse_command_line(int argc, const char* const* argv) {
    parse_result r;
    settings& s = r.values;
    if (argc <= 1) {
        r.outcome = parse_outcome::help;
        return r;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (is(arg, "--help") || is(arg, "-h")) {
            s.printHelp = true;
            continue;
        }
        static constexpr const char* valued[] = {"--ip",      "--port",    "--filepath",
                                                 "--filetype", "--loopback", "--mbps",
                                                 "--preload", "--filter",  "--protocol",
                                                 "--device",  "--debug"};
        const char* name = nullptr;
        for (const char* candidate : valued) {
            if (is(arg, candidate)) {
                name = candidate;
                break;
            }
        }
        // An unknown argument, or a valued option with nothing after it, ends parsing.
        if (name == nullptr || i + 1 >= argc) {
            r.outcome = parse_outcome::param_error;
            r.bad_argument = arg;
            return r;
        }
        const char* value = argv[++i];
        const std::string option(name);
        if (option == "--ip") {
            s.in_ip = value;
        } else if (option == "--port") {
            // Widened with its sign: -1 becomes 18446744073709551615 in the address text.
            s.in_port = static_cast<uint64_t>(static_cast<int64_t>(atoi_like(value)));
        } else if (option == "--filepath") {
            s.in_file_path = value;
        } else if (option == "--filetype") {
            s.in_type = static_cast<uint32_t>(atoi_like(value));
        } else if (option == "--loopback") {
            s.loopback = static_cast<uint32_t>(atoi_like(value));
        } else if (option == "--mbps") {
            s.in_speed = mbps_to_bps(value);
        } else if (option == "--preload") {
            s.in_preload = static_cast<uint32_t>(atoi_like(value)) == 1;
        } else if (option == "--filter") {
            s.filter = value;
        } else if (option == "--protocol") {
            s.protocol = value;
        } else if (option == "--device") {
            s.device = value;
        } else if (option == "--debug") {
            s.debug = s.debug || atoi_like(value) != 0;
        }
    }
    if (s.printHelp) {
        r.outcome = parse_outcome::help;
    } else if (s.in_file_path.empty() || s.in_type > 1 || (s.in_type == 1 && s.filter.empty())) {
        r.outcome = parse_outcome::refused;
    }
    return r;
}

void outputHelpInfo(std::string progName) {
    std::cout << std::endl;
    std::cout << "Description for " << progName << ". " << "Version: 1.0.1" << std::endl;
    std::cout << "    --help            Prints this help blurb" << std::endl;
    std::cout << "    --ip              指定 ip 地址, 默认 127.0.0.1" << std::endl;
    std::cout << "    --port            指定端口号码, 默认 9089" << std::endl;
    std::cout << "    --filepath        指定回放文件路径." << std::endl;
    std::cout << "    --filetype        指定回放文件类型. 0: 行情数据文件; 1: pcap 文件. 默认 0"
              << std::endl;
    std::cout << "    --filter          如果 filetype 为 1, 需要设置过滤器. 和 tcpdump 抓包规则一致"
              << std::endl;
    std::cout << "    --loopback        是否循环回放数据. 0 表示无限循环, 非 0 表示循环次数. 默认为 1"
              << std::endl;
    std::cout << "    --mbps            流控 Mbps. 0 表示关闭流控. 默认 0" << std::endl;
    std::cout << "    --protocol        指定回放协议: tcp/upd. 默认 tcp" << std::endl;
    std::cout << "    --device          如果是 udp 组播回放, 可以使用该参数指定发送的网卡名"
              << std::endl;
    std::cout << "    --preload         是否预取. 提前将文件内容读取到内存中, 降低文件IO的性能损耗, "
                 "提升回放速度. 0: 否; 1: 是. 默认 0"
              << std::endl;
    std::cout << "    --debug           是否以 debug 模式运行. 0: 否; 1: 是. 默认 0" << std::endl;
}

std::string make_address(const settings& s) { return s.in_ip + ":" + std::to_string(s.in_port); }

void print_settings(const settings& s, const std::string& address) {
    std::cout << "address: " << address << std::endl;
    std::cout << "filepath: " << s.in_file_path << std::endl;
    std::cout << "filetype: " << s.in_type << std::endl;
    std::cout << "loopback: " << s.loopback << std::endl;
    std::cout << "in_speed: " << s.in_speed << std::endl;
    std::cout << "filter: " << s.filter << std::endl;
    std::cout << "protocol: " << s.protocol << std::endl;
    std::cout << "device: " << s.device << std::endl;
}

ProtocolType choose_protocol(std::string& protocol) {
    return to_lower(protocol) == "tcp" ? TCP : UDP;
}

}  // namespace kor

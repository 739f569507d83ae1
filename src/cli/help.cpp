#include "cli/help.h"

#include <charconv>
#include <iostream>
#include <string>

#ifndef REPLAY_SENDER_VERSION
#error "REPLAY_SENDER_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace kor {

namespace {

// The shortest text that reads back as the same double ("0.5", "2", "1e-07").
std::string decimal_text(double value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the documented signature; called once
void outputHelpInfo(std::string progName) {
    std::cout << std::endl;
    std::cout << "Description for " << progName << ". "
              << "Version: " REPLAY_SENDER_VERSION << std::endl;
    std::cout << "    --help            Prints this help blurb" << std::endl;
    std::cout << "    --ip              指定 ip 地址, 默认 127.0.0.1" << std::endl;
    std::cout << "    --port            指定端口号码, 默认 9089" << std::endl;
    std::cout << "    --filepath        指定回放文件路径." << std::endl;
    std::cout << "    --filetype        指定回放文件类型. 0: 行情数据文件; 1: pcap 文件. 默认 0"
              << std::endl;
    std::cout << "    --filter          如果 filetype 为 1, 需要设置过滤器. 和 tcpdump 抓包规则一致"
              << std::endl;
    std::cout
        << "    --loopback        是否循环回放数据. 0 表示无限循环, 非 0 表示循环次数. 默认为 1"
        << std::endl;
    std::cout << "    --mbps            流控 Mbps. 0 表示关闭流控. 默认 0" << std::endl;
    std::cout << "    --protocol        指定回放协议: tcp/upd. 默认 tcp" << std::endl;
    std::cout << "    --device          如果是 udp 组播回放, 可以使用该参数指定发送的网卡名"
              << std::endl;
    std::cout
        << "    --preload         是否预取. 提前将文件内容读取到内存中, 降低文件IO的性能损耗, "
           "提升回放速度. 0: 否; 1: 是. 默认 0"
        << std::endl;
    std::cout << "    --debug           是否以 debug 模式运行. 0: 否; 1: 是. 默认 0" << std::endl;
    std::cout << "    --version         打印程序名和版本号后退出" << std::endl;
    std::cout << "    --busy-poll       等待时是否忙等. 0: 否, 等待时休眠; 1: 是, 每次等待都自旋. "
                 "默认 0"
              << std::endl;
    std::cout << "    --fanout          是否向每个 tcp 客户端发送. 0: 否, 只发给最新连接的客户端; "
                 "1: 是, 每个客户端收到从其连接时起的完整数据流. 默认 0"
              << std::endl;
    std::cout << "    --exit-when-done  回放完成后是否退出. 0: 否, 等待停止信号; 1: 是, "
                 "最后一轮数据全部发送后退出, tcp 客户端收到 EOF. 默认 0"
              << std::endl;
    std::cout << "    --stats           每隔指定秒数在标准错误输出一行运行状态. 0 表示关闭. 默认 0"
              << std::endl;
    std::cout << "    --stats-file      指定统计文件路径, 以 JSON Lines 格式写入统计数据"
              << std::endl;
    std::cout << "    --chunk           行情数据文件的分块字节数, 1 到 65507. 默认 10240"
              << std::endl;
    std::cout << "    --ttl             指定 udp 组播的 TTL, 0 到 255. 默认 1" << std::endl;
    std::cout << "    --multicast-loop  udp 组播是否回送到本机. 0: 否; 1: 是. 默认 0" << std::endl;
    std::cout << "    --destination     udp 回放的目的地址. fixed: --ip 和 --port; capture: "
                 "每个报文发往抓包中的目的地址. 默认 fixed"
              << std::endl;
    std::cout << "    --map             目的地址映射规则 FROM=TO[,TO...], 可多次指定. 需要 "
                 "--destination capture"
              << std::endl;
    std::cout << "    --map-file        目的地址映射规则文件, 每行一条规则, # 开头为注释"
              << std::endl;
    std::cout << "    --unmapped        没有映射规则的目的地址. send: 照原地址发送; drop: 丢弃. "
                 "默认 send"
              << std::endl;
    std::cout << "    --list-destinations 列出抓包中的目的地址及其报文数和字节数后退出"
              << std::endl;
    std::cout << "    --speed           按抓包时间回放, 乘以该倍数. 1: 原速; 2: 两倍速; 0.5: 半速. "
                 "仅 pcap 文件"
              << std::endl;
    std::cout << "    --pps             流控, 每秒报文数, 可以是小数" << std::endl;
    std::cout << "    --loop-delay      两轮回放之间的间隔毫秒数. 默认 0" << std::endl;
    std::cout << "    --max-lateness    报文迟到超过该毫秒数时平移时间表, 不再集中补发. 默认不限"
              << std::endl;
    std::cout << "    --from            只回放抓包时间不早于该时间的报文: 相对首个报文的秒数, "
                 "Unix 秒数或 ISO 8601 时间"
              << std::endl;
    std::cout << "    --to              只回放抓包时间早于该时间的报文, 格式同 --from" << std::endl;
    std::cout << "    --duration        首个报文发出后运行的秒数" << std::endl;
    std::cout << "    --limit           发送的报文数上限" << std::endl;
    std::cout << "    --start-at        在该时刻发出首个报文: Unix 秒数或 ISO 8601 时间"
              << std::endl;
    std::cout << "    --reassemble      是否重组 pcap 中的 tcp 流. 0: 否, 按抓包逐段回放; 1: 是, "
                 "去掉重传并恢复顺序. 默认 1"
              << std::endl;
    std::cout
        << "    --fault           故障规则 [DEST/]KIND=VALUE, 可多次指定. drop=P: 按概率丢包; "
           "drop-burst=N@P: 连续丢 N 个; drop-at=I[,J...] 或 I-J: 丢指定序号; dup=P: 重复; "
           "reorder=P[:DEPTH]: 推后 DEPTH 个发送; delay=MS: 延迟毫秒数; tcp: "
           "disconnect-at=BYTES: 每个连接发送 BYTES 字节后断开"
        << std::endl;
    std::cout << "    --seed            故障规则的随机种子, 相同种子和输入得到相同故障. 默认随机"
              << std::endl;
}

std::string version_line() { return "replay_sender " REPLAY_SENDER_VERSION; }

void print_settings(const settings& s, const std::string& address) {
    std::cout << "address: " << address << std::endl;
    std::cout << "filepath: " << s.in_file_path << std::endl;
    std::cout << "filetype: " << s.in_type << std::endl;
    std::cout << "loopback: " << s.loopback << std::endl;
    std::cout << "in_speed: " << s.in_speed << std::endl;
    std::cout << "filter: " << s.filter << std::endl;
    std::cout << "protocol: " << s.protocol << std::endl;
    std::cout << "device: " << s.device << std::endl;
    std::cout << "busy_poll: " << int{s.busy_poll} << std::endl;
    std::cout << "fanout: " << int{s.fanout} << std::endl;
    std::cout << "exit_when_done: " << int{s.exit_when_done} << std::endl;
    std::cout << "stats: " << decimal_text(s.stats_seconds) << std::endl;
    std::cout << "stats_file: " << s.stats_file << std::endl;
    std::cout << "chunk: " << s.chunk_bytes << std::endl;
    std::cout << "ttl: " << s.multicast_ttl << std::endl;
    std::cout << "multicast_loop: " << int{s.multicast_loop} << std::endl;
    std::cout << "destination: " << (s.destination_capture ? "capture" : "fixed") << std::endl;
    std::cout << "map: " << s.map_rules.size() << " rule" << (s.map_rules.size() == 1 ? "" : "s")
              << (s.map_file.empty() ? "" : " and " + s.map_file) << std::endl;
    std::cout << "unmapped: " << (s.drop_unmapped ? "drop" : "send") << std::endl;
    std::cout << "speed: " << (s.speed ? decimal_text(s.speed->to_double()) : "") << std::endl;
    std::cout << "pps: " << (s.pps ? decimal_text(s.pps->to_double()) : "") << std::endl;
    std::cout << "loop_delay_ms: " << decimal_text(static_cast<double>(s.loop_delay_ns) / 1e6)
              << std::endl;
    std::cout << "max_lateness_ms: "
              << (s.max_lateness_ns == NO_LIMIT
                      ? std::string()
                      : decimal_text(static_cast<double>(s.max_lateness_ns) / 1e6))
              << std::endl;
    std::cout << "duration_s: "
              << (s.duration_ns == NO_LIMIT
                      ? std::string()
                      : decimal_text(static_cast<double>(s.duration_ns) / 1e9))
              << std::endl;
    std::cout << "limit: " << (s.limit == 0 ? std::string() : std::to_string(s.limit)) << std::endl;
    std::cout << "from: " << s.from_text << std::endl;
    std::cout << "to: " << s.to_text << std::endl;
    std::cout << "start_at: " << s.start_at_text << std::endl;
    std::cout << "reassemble: " << int{s.reassemble} << std::endl;
    std::string faults;
    for (const fault_rule& rule : s.faults) {
        faults += (faults.empty() ? "" : " ") + rule.text;
    }
    std::cout << "fault: " << faults << std::endl;
    std::cout << "seed: " << (s.seed ? std::to_string(*s.seed) : std::string()) << std::endl;
}

}  // namespace kor

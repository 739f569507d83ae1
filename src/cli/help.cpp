/*
 * Produces the program's own descriptive output: the option help, the version line and the
 * settings block. For the help, the environment's locale variables are reduced to one language,
 * which then selects one of two text columns in a single table of options. The settings block goes
 * straight from the settings structure to standard output as "name: value" lines, with numbers
 * that may have a fraction passed through one formatter. Nothing is kept between calls; the
 * language is worked out anew each time the help is printed.
 */
#include "cli/help.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#ifndef REPLAY_SENDER_VERSION
#error "REPLAY_SENDER_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace kor {

namespace {

// The shortest text that reads back as the same double ("0.5", "2", "1e-07").
std::string decimal_text(double value) {
    // to_chars ignores the locale, so the decimal separator is a point everywhere. It writes no
    // terminating zero, which is why the string is built from the returned end pointer. The
    // shortest form of a double takes at most 24 characters, well within the 64 here; the "?"
    // covers a reported error without reading a buffer whose contents are then unspecified.
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

// One line of the help: the option, its text as the tool was first written (what the C locale
// and Chinese locales show) and its English text.
struct help_line {
    // The rows point at string literals, which live as long as the program, so nothing is copied
    // or freed.
    const char* option;
    const char* original;
    const char* english;
};

// The language of a locale name ("zh_CN.UTF-8" -> "zh", "en" -> "en", "C" -> "C").
std::string_view language_of(std::string_view name) {
    // Cuts at the first territory, codeset or modifier mark. Without one, find_first_of gives npos
    // and substr keeps the whole name. "C.UTF-8" becomes "C" and so counts as the C locale below.
    // The result is a view into the caller's text and must not outlive it.
    return name.substr(0, name.find_first_of("_.@"));
}

// The text of the help in `language`, or nullopt when it has none of its own.
std::optional<help_language> known_language(std::string_view language) {
    // The match is exact and case-sensitive: "zh" is known, "ZH" or "zho" is not. The caller
    // decides what an unknown language means: the LANGUAGE list moves on to its next entry, while
    // the locale itself falls back to English.
    if (language == "zh") {
        return help_language::original;
    }
    if (language == "en") {
        return help_language::english;
    }
    return std::nullopt;
}

// Folds unset and empty into one case, so that a variable exported as "" does not hide the next
// one in the chain. The pointer returned is the argument itself, not a copy.
const char* non_empty(const char* value) {
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// Two steps: first the locale from the last three arguments, then the LANGUAGE list, which is
// consulted only if that locale is not C or POSIX. With lang "de_DE.UTF-8" and language
// "fr:zh_CN", "fr" has no text, "zh" has one, and the original text is chosen. With language
// unset, "de" is unknown and the answer is English. With all four unset the name is "C", which
// gives the original text.
help_language choose_help_language(const char* language, const char* lc_all,
                                   const char* lc_messages, const char* lang) {
    // The locale of messages, as setlocale(LC_MESSAGES, "") would name it.
    const char* locale = non_empty(lc_all);
    // The first non-empty value wins, in the order LC_ALL, LC_MESSAGES, LANG; a later variable is
    // looked at only while locale is still null.
    locale = locale != nullptr ? locale : non_empty(lc_messages);
    locale = locale != nullptr ? locale : non_empty(lang);
    const std::string_view name = locale != nullptr ? locale : "C";
    const std::string_view own = language_of(name);
    // gettext ignores LANGUAGE in the C locale, so scripts that set LC_ALL=C read the
    // original text whatever else is set.
    if (own == "C" || own == "POSIX") {
        // This return has to stay ahead of the LANGUAGE loop; after it, LANGUAGE=en would override
        // LC_ALL=C.
        return help_language::original;
    }
    // LANGUAGE is a list of preferences; the first with a text of its own wins.
    std::string_view wanted = non_empty(language) != nullptr ? language : "";
    // Takes one entry a turn from the front of the list. An empty entry, as in "fr::en", yields an
    // empty language, which is unknown and is passed over like "fr".
    while (!wanted.empty()) {
        const size_t colon = wanted.find(':');
        // For the last entry colon is npos, and substr(0, npos) takes all that is left.
        if (const auto known = known_language(language_of(wanted.substr(0, colon)))) {
            return *known;
        }
        // The npos case needs its own branch, since npos + 1 wraps to 0 and would restart the same
        // entry forever. A trailing colon is harmless: substr at exactly the end gives an empty
        // view, which ends the loop.
        wanted = colon == std::string_view::npos ? std::string_view() : wanted.substr(colon + 1);
    }
    // Every other language reads English, the language of the manual page and the README.
    return known_language(own).value_or(help_language::english);
}

help_language help_language_of_environment() {
    // Read on the main thread before any other starts, and nothing in this process sets the
    // environment.
    const auto variable = [](const char* name) {
        // Gives null for an unset variable, which choose_help_language accepts. The pointer refers
        // to the environment itself, so it is used at once and not stored.
        return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): see above
    };
    return choose_help_language(variable("LANGUAGE"), variable("LC_ALL"), variable("LC_MESSAGES"),
                                variable("LANG"));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the documented signature; called once
void outputHelpInfo(std::string progName) {
    // Settled once before printing, so all rows come out in the same language.
    const bool english = help_language_of_environment() == help_language::english;
    // The help lines in the order they are printed: the first twelve as the tool always had them,
    // the options added since after them. A new option is one row here.
    // clang-format off
    const help_line help_lines[] = {
    {"--help", "Prints this help blurb", "Prints this help blurb"},
    {"--ip", "指定 ip 地址, 默认 127.0.0.1", "Sets the IP address, default 127.0.0.1"},
    {"--port", "指定端口号码, 默认 9089", "Sets the port number, default 9089"},
    {"--filepath", "指定回放文件路径.", "Sets the path of the file to replay."},
    {"--filetype", "指定回放文件类型. 0: 行情数据文件; 1: pcap 文件. 默认 0", "Sets the kind of replay file. 0: market data file; 1: pcap file. Default 0"},
    {"--filter", "如果 filetype 为 1, 需要设置过滤器. 和 tcpdump 抓包规则一致", "If filetype is 1, a filter is needed. Same rules as tcpdump capture filters"},
    {"--loopback", "是否循环回放数据. 0 表示无限循环, 非 0 表示循环次数. 默认为 1", "Whether to replay in a loop. 0 loops forever, non-zero is the number of passes. Default 1"},
    {"--mbps", "流控 Mbps. 0 表示关闭流控. 默认 0", "Rate limit in Mbps. 0 switches rate limiting off. Default 0"},
    {"--protocol", "指定回放协议: tcp/upd. 默认 tcp", "Sets the replay protocol: tcp/udp. Default tcp"},
    {"--device", "如果是 udp 组播回放, 可以使用该参数指定发送的网卡名", "For UDP multicast replay, names the network device to send through"},
    {"--preload", "是否预取. 提前将文件内容读取到内存中, 降低文件IO的性能损耗, 提升回放速度. 0: 否; 1: 是. 默认 0", "Whether to preload. Reads the file contents into memory beforehand, cutting file I/O cost and raising replay speed. 0: no; 1: yes. Default 0"},
    {"--debug", "是否以 debug 模式运行. 0: 否; 1: 是. 默认 0", "Whether to run in debug mode. 0: no; 1: yes. Default 0"},
    {"--version", "打印程序名和版本号后退出", "Prints the program name and version, then exits"},
    {"--busy-poll", "等待时是否忙等. 0: 否, 等待时休眠; 1: 是, 每次等待都自旋. 默认 0", "Whether waits spin. 0: no, waits sleep; 1: yes, every wait spins. Default 0"},
    {"--fanout", "是否向每个 tcp 客户端发送. 0: 否, 只发给最新连接的客户端; 1: 是, 每个客户端收到从其连接时起的完整数据流. 默认 0", "Whether to send to every TCP client. 0: no, only to the newest client; 1: yes, each client gets the whole stream from when it connected. Default 0"},
    {"--exit-when-done", "回放完成后是否退出. 0: 否, 等待停止信号; 1: 是, 最后一轮数据全部发送后退出, tcp 客户端收到 EOF. 默认 0", "Whether to exit when the replay is done. 0: no, wait for a stop signal; 1: yes, exit once the last pass is all sent, TCP clients get EOF. Default 0"},
    {"--stats", "每隔指定秒数在标准错误输出一行运行状态. 0 表示关闭. 默认 0", "Writes a status line to standard error every so many seconds. 0 switches it off. Default 0"},
    {"--stats-file", "指定统计文件路径, 以 JSON Lines 格式写入统计数据", "Sets the statistics file path; statistics are written as JSON Lines"},
    {"--chunk", "行情数据文件的分块字节数, 1 到 65507. 默认 10240", "Bytes per chunk of a market data file, 1 to 65507. Default 10240"},
    {"--ttl", "指定 udp 组播的 TTL, 0 到 255. 默认 1", "Sets the TTL of UDP multicast, 0 to 255. Default 1"},
    {"--multicast-loop", "udp 组播是否回送到本机. 0: 否; 1: 是. 默认 0", "Whether UDP multicast is looped back to this host. 0: no; 1: yes. Default 0"},
    {"--destination", "udp 回放的目的地址. fixed: --ip 和 --port; capture: 每个报文发往抓包中的目的地址. 默认 fixed", "Destination of UDP replay. fixed: --ip and --port; capture: each message goes to its destination in the capture. Default fixed"},
    {"--map", "目的地址映射规则 FROM=TO[,TO...], 可多次指定. 需要 --destination capture", "Destination mapping rule FROM=TO[,TO...], may be given several times. Needs --destination capture"},
    {"--map-file", "目的地址映射规则文件, 每行一条规则, # 开头为注释", "File of destination mapping rules, one rule a line, # starts a comment"},
    {"--unmapped", "没有映射规则的目的地址. send: 照原地址发送; drop: 丢弃. 默认 send", "Destinations without a mapping rule. send: send to the captured address; drop: discard. Default send"},
    {"--list-destinations", "列出抓包中的目的地址及其报文数和字节数后退出", "Lists the capture's destinations with their message and byte counts, then exits"},
    {"--speed", "按抓包时间回放, 乘以该倍数. 1: 原速; 2: 两倍速; 0.5: 半速. 仅 pcap 文件", "Replays at the capture's timing, times this factor. 1: as captured; 2: twice as fast; 0.5: half speed. pcap files only"},
    {"--pps", "流控, 每秒报文数, 可以是小数", "Rate limit in messages per second, fractions allowed"},
    {"--loop-delay", "两轮回放之间的间隔毫秒数. 默认 0", "Milliseconds between two passes. Default 0"},
    {"--max-lateness", "报文迟到超过该毫秒数时平移时间表, 不再集中补发. 默认不限", "A message later than this many milliseconds shifts the schedule instead of a catch-up burst. Default unlimited"},
    {"--from", "只回放抓包时间不早于该时间的报文: 相对首个报文的秒数, Unix 秒数或 ISO 8601 时间", "Replays only messages captured at or after this time: seconds from the first message, Unix seconds or ISO 8601 time"},
    {"--to", "只回放抓包时间早于该时间的报文, 格式同 --from", "Replays only messages captured before this time, same forms as --from"},
    {"--duration", "首个报文发出后运行的秒数", "Seconds to run after the first message went out"},
    {"--limit", "发送的报文数上限", "Maximum number of messages to send"},
    {"--start-at", "在该时刻发出首个报文: Unix 秒数或 ISO 8601 时间", "Sends the first message at this instant: Unix seconds or ISO 8601 time"},
    {"--reassemble", "是否重组 pcap 中的 tcp 流. 0: 否, 按抓包逐段回放; 1: 是, 去掉重传并恢复顺序. 默认 1", "Whether to reassemble TCP streams in pcap files. 0: no, replay each segment as captured; 1: yes, drop retransmissions and restore order. Default 1"},
    {"--source", "udp 发送的本机源地址 ADDR[:PORT], IPv6 写作 [ADDR]:PORT. 默认由系统选择", "Local source address ADDR[:PORT] for UDP output, IPv6 written [ADDR]:PORT. Default: chosen by the system"},
    {"--hole-wait", "tcp 流缺段时等待重传的抓包时间毫秒数, 超时后跳过缺口. 默认 3000", "Milliseconds of capture time a TCP stream waits for a missing segment's retransmission before the gap is skipped. Default 3000"},
    {"--fault", "故障规则 [DEST/]KIND=VALUE, 可多次指定. drop=P: 按概率丢包; drop-burst=N@P: 连续丢 N 个; drop-at=I[,J...] 或 I-J: 丢指定序号; dup=P: 重复; reorder=P[:DEPTH]: 推后 DEPTH 个发送; delay=MS: 延迟毫秒数; tcp: disconnect-at=BYTES: 每个连接发送 BYTES 字节后断开", "Fault rule [DEST/]KIND=VALUE, may be given several times. drop=P: drop with probability P; drop-burst=N@P: drop N in a row; drop-at=I[,J...] or I-J: drop these message numbers; dup=P: send twice; reorder=P[:DEPTH]: send after the next DEPTH; delay=MS: delay by milliseconds; tcp: disconnect-at=BYTES: close each connection after BYTES bytes"},
    {"--seed", "故障规则的随机种子, 相同种子和输入得到相同故障. 默认随机", "Seed of the fault rules' draws: the same seed and input give the same faults. Default random"},
};
    // clang-format on
    std::cout << std::endl;
    // The version is joined to the text before it as adjacent string literals, so the macro must
    // expand to a quoted string, not a bare number.
    std::cout << "Description for " << progName << ". "
              << "Version: " REPLAY_SENDER_VERSION << std::endl;
    for (const help_line& line : help_lines) {
        // The option in a field of 18 columns; a longer one keeps a blank before its text.
        const std::string option = line.option;
        // "--ip" has 4 characters and gets 14 blanks. "--list-destinations" has 19 and gets one;
        // the size is tested first because 18 - 19 in unsigned arithmetic would ask for a huge
        // string.
        std::cout << "    " << option
                  << std::string(option.size() < 18 ? 18 - option.size() : 1, ' ')
                  << (english ? line.english : line.original) << std::endl;
    }
}

std::string version_line() { return "replay_sender " REPLAY_SENDER_VERSION; }

// The address comes from the caller as finished text; the other values are read from s. A setting
// that is absent or unlimited keeps its line with nothing after the colon, so the set of lines is
// the same for each run.
void print_settings(const settings& s, const std::string& address) {
    std::cout << "address: " << address << std::endl;
    std::cout << "filepath: " << s.in_file_path << std::endl;
    std::cout << "filetype: " << s.in_type << std::endl;
    std::cout << "loopback: " << s.loopback << std::endl;
    std::cout << "in_speed: " << s.in_speed << std::endl;
    std::cout << "filter: " << s.filter << std::endl;
    std::cout << "protocol: " << s.protocol << std::endl;
    std::cout << "device: " << s.device << std::endl;
    // int{} makes the switch print as 0 or 1 even if the stream has boolalpha set.
    std::cout << "busy_poll: " << int{s.busy_poll} << std::endl;
    std::cout << "fanout: " << int{s.fanout} << std::endl;
    std::cout << "exit_when_done: " << int{s.exit_when_done} << std::endl;
    // Streaming a double directly would round it to six significant digits, 1234567.5 becoming
    // 1.23457e+06; decimal_text keeps the exact value.
    std::cout << "stats: " << decimal_text(s.stats_seconds) << std::endl;
    std::cout << "stats_file: " << s.stats_file << std::endl;
    std::cout << "chunk: " << s.chunk_bytes << std::endl;
    std::cout << "ttl: " << s.multicast_ttl << std::endl;
    std::cout << "multicast_loop: " << int{s.multicast_loop} << std::endl;
    std::cout << "destination: " << (s.destination_capture ? "capture" : "fixed") << std::endl;
    // Gives "0 rules", "1 rule" or "2 rules and" followed by the map file's path. The number is
    // the size of map_rules; the file is only named here, not opened.
    std::cout << "map: " << s.map_rules.size() << " rule" << (s.map_rules.size() == 1 ? "" : "s")
              << (s.map_file.empty() ? "" : " and " + s.map_file) << std::endl;
    std::cout << "unmapped: " << (s.drop_unmapped ? "drop" : "send") << std::endl;
    // Presence is tested, not the value, so an unset factor prints as empty. The same goes for
    // pps.
    std::cout << "speed: " << (s.speed ? decimal_text(s.speed->to_double()) : "") << std::endl;
    std::cout << "pps: " << (s.pps ? decimal_text(s.pps->to_double()) : "") << std::endl;
    // Held in nanoseconds and shown in milliseconds. The cast comes before the division so that
    // the fraction survives: 1500000 prints as 1.5.
    std::cout << "loop_delay_ms: " << decimal_text(static_cast<double>(s.loop_delay_ns) / 1e6)
              << std::endl;
    // NO_LIMIT is a marker, not a duration, so it is caught before the conversion and printed as
    // empty instead of as a number of milliseconds.
    std::cout << "max_lateness_ms: "
              << (s.max_lateness_ns == NO_LIMIT
                      ? std::string()
                      : decimal_text(static_cast<double>(s.max_lateness_ns) / 1e6))
              << std::endl;
    // Divided by 1e9, since this line is in seconds where the two above are in milliseconds:
    // 2500000000 prints as 2.5.
    std::cout << "duration_s: "
              << (s.duration_ns == NO_LIMIT
                      ? std::string()
                      : decimal_text(static_cast<double>(s.duration_ns) / 1e9))
              << std::endl;
    // Zero stands for no limit and prints as empty.
    std::cout << "limit: " << (s.limit == 0 ? std::string() : std::to_string(s.limit)) << std::endl;
    std::cout << "from: " << s.from_text << std::endl;
    std::cout << "to: " << s.to_text << std::endl;
    std::cout << "start_at: " << s.start_at_text << std::endl;
    std::cout << "reassemble: " << int{s.reassemble} << std::endl;
    std::cout << "source: " << s.source << std::endl;
    std::cout << "hole_wait_ms: " << decimal_text(static_cast<double>(s.hole_wait_ns) / 1e6)
              << std::endl;
    std::string faults;
    for (const fault_rule& rule : s.faults) {
        // The blank goes in front of each rule except the first, so the list neither starts nor
        // ends with one. No rules leave the value empty.
        faults += (faults.empty() ? "" : " ") + rule.text;
    }
    std::cout << "fault: " << faults << std::endl;
    // A seed of 0 prints as "0" and an unset one as empty, so the two can be told apart.
    std::cout << "seed: " << (s.seed ? std::to_string(*s.seed) : std::string()) << std::endl;
}

}  // namespace kor

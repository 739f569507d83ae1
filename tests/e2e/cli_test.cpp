// The command line as users and scripts see it: exact help, --version, parameter errors,
// refused values and settings with their exit statuses, the settings block.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

// The lines, each ended by a newline.
std::string lines(std::initializer_list<std::string> each) {
    std::string text;
    for (const std::string& line : each) {
        // The last line gets its newline too, and an empty string gives an empty line, which is
        // how the help text below begins.
        text += line + "\n";
    }
    return text;
}

// The expected help, byte for byte; only the name in the header varies. A change to an option, its
// wording or the version in the program has to be repeated here. The order matters as well:
// HelpFollowsTheLocale takes the first three lines as the empty one, the header and --help, and
// expects --ip at index 3.
std::string help_for(const std::string& name) {
    // clang-format off
    return lines({
        "",
        "Description for " + name + ". Version: 1.0.1",
        "    --help            Prints this help blurb",
        "    --ip              指定 ip 地址, 默认 127.0.0.1",
        "    --port            指定端口号码, 默认 9089",
        "    --filepath        指定回放文件路径.",
        "    --filetype        指定回放文件类型. 0: 行情数据文件; 1: pcap 文件. 默认 0",
        "    --filter          如果 filetype 为 1, 需要设置过滤器. 和 tcpdump 抓包规则一致",
        "    --loopback        是否循环回放数据. 0 表示无限循环, 非 0 表示循环次数. 默认为 1",
        "    --mbps            流控 Mbps. 0 表示关闭流控. 默认 0",
        "    --protocol        指定回放协议: tcp/upd. 默认 tcp",
        "    --device          如果是 udp 组播回放, 可以使用该参数指定发送的网卡名",
        "    --preload         是否预取. 提前将文件内容读取到内存中, 降低文件IO的性能损耗, 提升回放速度. 0: 否; 1: 是. 默认 0",
        "    --debug           是否以 debug 模式运行. 0: 否; 1: 是. 默认 0",
        // The options added since, after the original ones.
        "    --version         打印程序名和版本号后退出",
        "    --busy-poll       等待时是否忙等. 0: 否, 等待时休眠; 1: 是, 每次等待都自旋. 默认 0",
        "    --fanout          是否向每个 tcp 客户端发送. 0: 否, 只发给最新连接的客户端; 1: 是, 每个客户端收到从其连接时起的完整数据流. 默认 0",
        "    --exit-when-done  回放完成后是否退出. 0: 否, 等待停止信号; 1: 是, 最后一轮数据全部发送后退出, tcp 客户端收到 EOF. 默认 0",
        "    --stats           每隔指定秒数在标准错误输出一行运行状态. 0 表示关闭. 默认 0",
        "    --stats-file      指定统计文件路径, 以 JSON Lines 格式写入统计数据",
        "    --chunk           行情数据文件的分块字节数, 1 到 65507. 默认 10240",
        "    --ttl             指定 udp 组播的 TTL, 0 到 255. 默认 1",
        "    --multicast-loop  udp 组播是否回送到本机. 0: 否; 1: 是. 默认 0",
        "    --destination     udp 回放的目的地址. fixed: --ip 和 --port; capture: 每个报文发往抓包中的目的地址. 默认 fixed",
        "    --map             目的地址映射规则 FROM=TO[,TO...], 可多次指定. 需要 --destination capture",
        "    --map-file        目的地址映射规则文件, 每行一条规则, # 开头为注释",
        "    --unmapped        没有映射规则的目的地址. send: 照原地址发送; drop: 丢弃. 默认 send",
        "    --list-destinations 列出抓包中的目的地址及其报文数和字节数后退出",
        "    --speed           按抓包时间回放, 乘以该倍数. 1: 原速; 2: 两倍速; 0.5: 半速. 仅 pcap 文件",
        "    --pps             流控, 每秒报文数, 可以是小数",
        "    --loop-delay      两轮回放之间的间隔毫秒数. 默认 0",
        "    --max-lateness    报文迟到超过该毫秒数时平移时间表, 不再集中补发. 默认不限",
        "    --from            只回放抓包时间不早于该时间的报文: 相对首个报文的秒数, Unix 秒数或 ISO 8601 时间",
        "    --to              只回放抓包时间早于该时间的报文, 格式同 --from",
        "    --duration        首个报文发出后运行的秒数",
        "    --limit           发送的报文数上限",
        "    --start-at        在该时刻发出首个报文: Unix 秒数或 ISO 8601 时间",
        "    --reassemble      是否重组 pcap 中的 tcp 流. 0: 否, 按抓包逐段回放; 1: 是, 去掉重传并恢复顺序. 默认 1",
        "    --source          udp 发送的本机源地址 ADDR[:PORT], IPv6 写作 [ADDR]:PORT. 默认由系统选择",
        "    --hole-wait       tcp 流缺段时等待重传的抓包时间毫秒数, 超时后跳过缺口. 默认 3000",
        "    --fault           故障规则 [DEST/]KIND=VALUE, 可多次指定. drop=P: 按概率丢包; drop-burst=N@P: 连续丢 N 个; drop-at=I[,J...] 或 I-J: 丢指定序号; dup=P: 重复; reorder=P[:DEPTH]: 推后 DEPTH 个发送; delay=MS: 延迟毫秒数; tcp: disconnect-at=BYTES: 每个连接发送 BYTES 字节后断开",
        "    --seed            故障规则的随机种子, 相同种子和输入得到相同故障. 默认随机",
    });
    // clang-format on
}

// Passed as the name the program is started under. The help header shows only its last path
// component, which is why these tests compare with help_for("replay_sender").
const char* const ARGV0 = "./bin/replay_sender";

TEST(CommandLine, PrintsHelpAndExitsZero) {
    // No arguments at all counts as asking for help, and the option is matched in either letter
    // case. The last set puts other options first, among them a path that should not exist: the
    // help still ends the program with status 0, and nothing is said about the file.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"-H"}, {"--help"}, {"--filepath", "/nonexistent", "--port", "1", "--HELP"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = run_binary(args, 20s, ARGV0);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 0);
        // The comparison is with the original text, so the program has to run under a messages
        // locale that selects it: C, POSIX or a Chinese one.
        EXPECT_EQ(r.out, help_for("replay_sender"));
        EXPECT_EQ(r.err, "");
    }
}

// Undoes lines(): the newline that ends the text adds no empty entry, while an empty line within
// it is kept. "\na\n" gives "" and "a".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> each;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        each.push_back(line);
    }
    return each;
}

// The option column of a help line: its indent, the option and the blanks after it.
std::string option_column(const std::string& line) {
    // The search starts at index 4, past the indent, and finds the blank after the option's name;
    // the next non-blank character begins the description. For --ip that is index 22, for the
    // longer --list-destinations 24. A line without a description gives npos, and substr then
    // returns the whole line, which the caller's size check relies on.
    const size_t text = line.find_first_not_of(' ', line.find(' ', 4));
    return line.substr(0, text);
}

// The help follows the locale of messages: the original text (byte for byte) in the C and
// POSIX locales and in Chinese ones, English in English and every other locale, with the
// same header, options, order and columns; LANGUAGE counts outside the C locale only. No
// locale needs to be installed for this.
TEST(CommandLine, HelpFollowsTheLocale) {
    using environment = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Serves twice: as the exact text expected in the C, POSIX and Chinese cases, and as the
    // pattern for line count and option columns in the English ones.
    const std::string original = help_for("replay_sender");
    // A variable with no value (nullopt) is to be absent from the program's environment, which is
    // not the same as set to an empty string. The flag english selects how the output is checked:
    // exact text when false, structure and ASCII when true.
    struct locale_case {
        environment env;
        bool english;
    };
    // LC_ALL goes before LC_MESSAGES, and that before LANG: POSIX in LC_ALL beats an English LANG,
    // and an English LC_MESSAGES beats a Chinese LANG. LANGUAGE is a list whose first entry
    // decides here, so zh_CN:en stays Chinese and en_US:zh_CN turns English. Under C.UTF-8 it is
    // not consulted, so "en" there changes nothing.
    const locale_case cases[] = {
        {{{"LC_ALL", "C"}}, false},
        {{{"LC_ALL", std::nullopt}, {"LANG", std::nullopt}}, false},
        {{{"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}, {"LANGUAGE", "en"}}, false},
        {{{"LC_ALL", "POSIX"}, {"LANG", "en_US.UTF-8"}}, false},
        {{{"LC_ALL", std::nullopt}, {"LANG", "zh_CN.UTF-8"}}, false},
        {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, false},
        {{{"LC_ALL", std::nullopt}, {"LANG", "en_US.UTF-8"}}, true},
        {{{"LC_ALL", std::nullopt}, {"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, true},
        {{{"LC_ALL", "de_DE.UTF-8"}}, true},
        {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANGUAGE", "en_US:zh_CN"}}, true},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.env) {
            // Spells out unset variables, so that a failure message tells them from empty ones.
            shown += " " + name + "=" + value.value_or("(unset)");
        }
        SCOPED_TRACE(shown);
        // The help is reached in two ways, by asking for it and through an unknown argument, and
        // both have to follow the locale.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--help"}, {"foo"}}) {
            SCOPED_TRACE(args[0]);
            const run_result r = run_binary_with_environment(args, c.env);
            ASSERT_TRUE(r.status.exited);
            EXPECT_EQ(r.status.code, args[0] == "--help" ? 0 : 2);
            // The error line is expected in the same English words in all the locales; only the
            // help after it changes language.
            const std::string prefix = args[0] == "--help" ? "" : "param error: foo\n";
            if (!c.english) {
                EXPECT_EQ(r.out, prefix + original);
                continue;
            }
            // Has to stop the test on failure: the substr below starts at prefix.size() and would
            // throw if the output were shorter than the prefix.
            ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
            const std::vector<std::string> want = lines_of(original);
            const std::vector<std::string> got = lines_of(r.out.substr(prefix.size()));
            // Also fatal, because the loop and the check of got[3] index both vectors by the
            // length of the original.
            ASSERT_EQ(got.size(), want.size()) << r.out;
            for (size_t i = 0; i < want.size(); ++i) {
                if (i < 3) {
                    // The empty line, the header and "--help" read the same in both.
                    EXPECT_EQ(got[i], want[i]);
                    continue;
                }
                // Compares indent, option name and padding together, so a renamed, reordered or
                // misaligned option fails even though the descriptions differ.
                EXPECT_EQ(option_column(got[i]), option_column(want[i])) << got[i];
                // option_column returns the whole line when nothing follows the option, so a
                // longer line proves that there is a description.
                EXPECT_GT(got[i].size(), option_column(got[i]).size()) << got[i];
                // The type has to be unsigned: where plain char is signed, a UTF-8 byte such as
                // 0xE6 would be -26 and pass as below 0x80.
                for (const unsigned char ch : got[i]) {
                    EXPECT_LT(ch, 0x80u) << "not English: " << got[i];
                }
            }
            // One description is pinned word for word; the other English ones are only checked for
            // their column, for not being empty and for plain ASCII.
            EXPECT_EQ(got[3], "    --ip              Sets the IP address, default 127.0.0.1");
        }
    }
}

TEST(CommandLine, VersionPrintsTheNameAndTheProjectVersionAndExitsZero) {
    // The macro comes from the build. The comparison with a literal right after it makes a version
    // change visible here; the help header in help_for carries the same number and has to change
    // with it.
    const std::string line = std::string("replay_sender ") + REPLAY_SENDER_VERSION + "\n";
    EXPECT_EQ(line, "replay_sender 1.0.1\n");
    // The third set places the option between others: it takes effect there, and the run neither
    // opens the file nor goes on to send.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--VERSION"}, {"--filepath", "f", "--version", "--port", "1"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // The name is the program's, whatever it was started as.
        const run_result r = run_binary(args, 20s, "/opt/x/bin/sender");
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 0);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, "");
    }
}

// Every mistake on the command line: status 2, the help on standard output as ever (after
// "param error: " for an unknown argument or a missing value), and one line on standard
// error saying what was refused.
TEST(CommandLine, ParameterErrorsAndRefusalsExitTwo) {
    // prefix is what standard output shows before the help, err is the whole of standard error. An
    // empty err is a claim of its own: after a "param error" line nothing may be written there.
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
        std::string err;
    };
    // Three kinds of mistake appear here. An unknown argument or a missing value fills only
    // prefix. A value that cannot be used alone gives "bad value for", with the accepted range.
    // Values that are fine alone but do not fit together give "refused:". Several rows sit one
    // step past a limit, such as 65508 for --chunk and 256 for --ttl. --PORT is reported as
    // --port, so messages use the option's own spelling and not what was typed.
    const std::vector<Case> cases = {
        {{"--filepath", "f", "foo", "--help"}, "param error: foo\n", ""},
        {{"--filepath", "f", "--loopback"}, "param error: --loopback\n", ""},
        {{"--filetype", "1", "--filepath", "f"}, "", "refused: --filetype 1 needs a --filter\n"},
        // Timing: one mode at a time, capture timing only for captures, no past start.
        {{"--filepath", "f", "--mbps", "1", "--pps", "10"},
         "",
         "refused: --mbps, --pps and --speed exclude each other\n"},
        {{"--filepath", "f", "--speed", "2"},
         "",
         "refused: --speed, --from and --to need capture files (--filetype 1)\n"},
        {{"--filepath", "f", "--filetype", "1", "--filter", "udp", "--from", "5", "--to", "2"},
         "",
         "refused: --from must lie before --to\n"},
        {{"--filepath", "f", "--start-at", "2020-01-01T00:00:00Z"},
         "",
         "refused: --start-at lies in the past\n"},
        // Pacing options that would change nothing: nothing is late at top speed, and one
        // pass has no pause after it.
        {{"--filepath", "f", "--max-lateness", "10"},
         "",
         "refused: --max-lateness needs --mbps, --pps or --speed\n"},
        {{"--filepath", "f", "--mbps", "1", "--loop-delay", "500"},
         "",
         "refused: --loop-delay needs --loopback 0 or more than 1 pass\n"},
        {{"--filepath", "f", "--speed", "0"},
         "",
         "bad value for --speed: \"0\"; accepted: a decimal factor greater than 0 and up to "
         "9999999999, at most 9 decimals, on the capture's timing (1: as captured)\n"},
        {{"--filepath", "f", "--start-at", "soon"},
         "",
         "bad value for --start-at: \"soon\"; accepted: an absolute time: Unix seconds or ISO "
         "8601 with a zone, not in the past\n"},
        // Multi-channel: captures to UDP only, maps only with captured destinations.
        {{"--filepath", "f", "--destination", "capture"},
         "",
         "refused: --destination capture needs capture files (--filetype 1) and --protocol "
         "udp\n"},
        {{"--filepath", "f", "--filetype", "1", "--filter", "udp", "--protocol", "udp", "--map",
          "239.1.1.1=239.2.2.2"},
         "",
         "refused: --map and --map-file need --destination capture\n"},
        {{"--filepath", "f", "--map", "239.1.1.1=nowhere"},
         "",
         "bad value for --map: \"239.1.1.1=nowhere\": \"nowhere\" is not an IPv4 address; "
         "accepted: a rule FROM=TO[,TO...], each "
         "side address:port, address or :port, an IPv6 address in brackets ([ff05::1]:5000, "
         "[ff05::1])\n"},
        {{"--filepath", "f", "--protocol", "udp", "--fault", "ff05::1:5000/drop=0.1"},
         "",
         "bad value for --fault: \"ff05::1:5000/drop=0.1\": \"ff05::1:5000\": an IPv6 address "
         "goes in brackets, such as [ff05::1]:5000; accepted: a rule [DEST/]KIND=VALUE "
         "with DEST address:port, address, :port, [IPv6]:port or [IPv6] and KIND=VALUE one of "
         "drop=P, drop-burst=N@P, drop-at=I[,J...] or I-J, dup=P, reorder=P[:DEPTH], delay=MS (P "
         "from 0 to 1 or a percentage), or for TCP disconnect-at=BYTES\n"},
        // Options that would be ignored, and addresses nobody could connect to.
        {{"--filepath", "f", "--filter", "udp"},
         "",
         "refused: --filter needs capture files (--filetype 1)\n"},
        {{"--filepath", "f", "--reassemble", "0", "--filter", "tcp"},
         "",
         "refused: --reassemble and --filter need capture files (--filetype 1)\n"},
        {{"--filepath", "f", "--unmapped", "drop"},
         "",
         "refused: --unmapped needs --destination capture\n"},
        {{"--filepath", "f", "--ip", "239.1.1.1"},
         "",
         "refused: --protocol tcp cannot listen on --ip 239.1.1.1, a multicast address\n"},
        {{"--filepath", "f", "--ip", "255.255.255.255", "--protocol", "TCP"},
         "",
         "refused: --protocol tcp cannot listen on --ip 255.255.255.255, the broadcast address\n"},
        {{"--port", "9000"}, "", "refused: --filepath is required\n"},
        {{"--filepath", "f", "--ip", "300.1.1.1"},
         "",
         "bad value for --ip: \"300.1.1.1\"; accepted: an IPv4 address, four numbers 0-255 "
         "joined by dots (such as 127.0.0.1), or an IPv6 address (such as ::1, ff05::1:3 or "
         "fe80::1%eth0, with an interface of this host)\n"},
        {{"--filepath", "f", "--ip", "localhost"},
         "",
         "bad value for --ip: \"localhost\"; accepted: an IPv4 address, four numbers 0-255 "
         "joined by dots (such as 127.0.0.1), or an IPv6 address (such as ::1, ff05::1:3 or "
         "fe80::1%eth0, with an interface of this host)\n"},
        // IPv6 literals that are none, or whose zone names no interface of this host.
        {{"--filepath", "f", "--ip", "1::2::3"},
         "",
         "bad value for --ip: \"1::2::3\"; accepted: an IPv4 address, four numbers 0-255 "
         "joined by dots (such as 127.0.0.1), or an IPv6 address (such as ::1, ff05::1:3 or "
         "fe80::1%eth0, with an interface of this host)\n"},
        {{"--filepath", "f", "--ip", "fe80::1%nosuchif0", "--protocol", "udp"},
         "",
         "bad value for --ip: \"fe80::1%nosuchif0\"; accepted: an IPv4 address, four numbers 0-255 "
         "joined by dots (such as 127.0.0.1), or an IPv6 address (such as ::1, ff05::1:3 or "
         "fe80::1%eth0, with an interface of this host)\n"},
        {{"--filepath", "f", "--ip", "ff05::1"},
         "",
         "refused: --protocol tcp cannot listen on --ip ff05::1, a multicast address\n"},
        {{"--filepath", "f", "--protocol", "udp", "--source", "192.0.2.1"},
         "",
         "refused: --source 192.0.2.1: not an address of this host\n"},
        {{"--filepath", "f", "--port", "70000"},
         "",
         "bad value for --port: \"70000\"; accepted: a whole number from 1 to 65535\n"},
        {{"--filepath", "f", "--PORT", "abc"},
         "",
         "bad value for --port: \"abc\"; accepted: a whole number from 1 to 65535\n"},
        {{"--filepath", "f", "--mbps", "fast"},
         "",
         "bad value for --mbps: \"fast\"; accepted: a decimal number of megabits per second "
         "from 0.000001 to 10000000, or 0 (no limit)\n"},
        {{"--filepath", "f", "--loopback", "abc"},
         "",
         "bad value for --loopback: \"abc\"; accepted: a whole number of passes from 0 "
         "(endless) to 4294967295\n"},
        {{"--filepath", "f", "--protocol", "tpc"},
         "",
         "bad value for --protocol: \"tpc\"; accepted: tcp or udp, in any letter case\n"},
        {{"--filetype", "2", "--filepath", "f"},
         "",
         "bad value for --filetype: \"2\"; accepted: 0 (plain data files) or 1 (capture "
         "files)\n"},
        {{"--filetype", "-1", "--filepath", "f"},
         "",
         "bad value for --filetype: \"-1\"; accepted: 0 (plain data files) or 1 (capture "
         "files)\n"},
        {{"--filepath", "f", "--preload", "2"},
         "",
         "bad value for --preload: \"2\"; accepted: 0 or 1\n"},
        {{"--filepath", "f", "--busy-poll", "yes"},
         "",
         "bad value for --busy-poll: \"yes\"; accepted: 0 or 1\n"},
        {{"--filepath", "f", "--stats", "-1"},
         "",
         "bad value for --stats: \"-1\"; accepted: a decimal number of seconds from 0 (off) "
         "to 3155760000 (100 years)\n"},
        // Decimal values are range-checked like the whole numbers: no conversion overflows.
        {{"--filepath", "f", "--stats", "1e30"},
         "",
         "bad value for --stats: \"1e30\"; accepted: a decimal number of seconds from 0 (off) "
         "to 3155760000 (100 years)\n"},
        {{"--filepath", "f", "--mbps", "1e30"},
         "",
         "bad value for --mbps: \"1e30\"; accepted: a decimal number of megabits per second "
         "from 0.000001 to 10000000, or 0 (no limit)\n"},
        {{"--filepath", "f", "--duration", "9999999999"},
         "",
         "bad value for --duration: \"9999999999\"; accepted: a decimal number of seconds "
         "greater than 0 and up to 3155760000 (100 years), at most 9 decimals\n"},
        {{"--filepath", "f", "--stats-file", ""},
         "",
         "bad value for --stats-file: \"\"; accepted: a file path\n"},
        {{"--filepath", "f", "--chunk", "65508"},
         "",
         "bad value for --chunk: \"65508\"; accepted: a whole number of bytes from 1 to "
         "65507\n"},
        {{"--filepath", "f", "--ttl", "256"},
         "",
         "bad value for --ttl: \"256\"; accepted: a whole number from 0 to 255\n"},
        // The first mistake is the one reported, and ends the parsing.
        {{"--port", "0", "--help", "--ip", "x"},
         "",
         "bad value for --port: \"0\"; accepted: a whole number from 1 to 65535\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run_result r = run_binary(c.args, 20s, ARGV0);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 2);
        // Compared as a whole, so the help has to follow a refusal too, and nothing may come after
        // it. In the first row --help is given after foo, yet the status stays 2: the error met
        // first decides.
        EXPECT_EQ(r.out, c.prefix + help_for("replay_sender"));
        // Exact equality also proves that only one mistake is reported, even where a later
        // argument is wrong as well, as in the last row.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CommandLine, HelpHeaderUsesTheProgramNameAfterEitherSeparator) {
    // A slash path, a backslash path and a bare name all come down to "sender". This differs from
    // --version, which prints replay_sender however the program was started.
    for (const char* argv0 : {"/opt/x/bin/sender", "C:\\tools\\sender", "sender"}) {
        const run_result r = run_binary({"-h"}, 20s, argv0);
        EXPECT_EQ(r.out, help_for("sender")) << argv0;
    }
}

// The floor of the pacing spin margin, a setting of the benchmarks, comes from the
// environment: a paced run takes a value from 0 to 250 µs, anything else is refused before
// the run starts, naming the variable and the value.
TEST(CommandLine, SpinMarginFloorComesFromTheEnvironment) {
    // Ties the variable to a scope: it is set for one value and removed at the end of the loop
    // body, also when a failed ASSERT returns early, so no later test inherits it. Copying is
    // deleted because the end of a copy would unset the variable while the first object is still
    // in use.
    struct variable {
        explicit variable(const char* value) { setenv("REPLAY_SPIN_MARGIN_FLOOR_US", value, 1); }
        ~variable() { unsetenv("REPLAY_SPIN_MARGIN_FLOOR_US"); }
        variable(const variable&) = delete;
        variable& operator=(const variable&) = delete;
    };
    temp_dir dir;
    // Ten bytes fit into one chunk of the default 10240, so a pass over the file is a single
    // datagram.
    write_file(dir.file("data"), "0123456789");
    // Both ends of the accepted range, 0 and 250, and a value between them.
    for (const char* value : {"0", "200", "250"}) {
        SCOPED_TRACE(value);
        const variable floor(value);  // before the receiver's thread starts
        // Declared after the variable and therefore destroyed before it, so the environment is
        // changed back only once the receiver is gone.
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        // --mbps makes this a paced run, the kind the setting applies to. Three passes of one
        // datagram each give the three that the receiver waits for below, and --exit-when-done
        // lets the program end by itself with status 0.
        const run_result r = run_binary({"--filepath", dir.file("data"), "--protocol", "udp",
                                         "--port", std::to_string(receiver.port()), "--mbps", "1",
                                         "--loopback", "3", "--exit-when-done", "1"});
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 0) << r.err;
        EXPECT_TRUE(receiver.wait_for_count(3));
    }
    // One past each end of the range, then three texts that are no whole number: empty, which is
    // not taken as unset; digits with a unit; and 1e2, refused although it would mean 100, a value
    // within the range.
    for (const char* value : {"251", "-1", "", "20us", "1e2"}) {
        SCOPED_TRACE(value);
        const variable floor(value);
        // There is no --mbps here, so the run would not even be paced, and the value is refused
        // all the same. Nothing needs to listen on the port, since the refusal comes before any
        // sending.
        const run_result r = run_binary({"--filepath", dir.file("data"), "--protocol", "udp",
                                         "--port", "9", "--exit-when-done", "1"});
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 2);
        EXPECT_EQ(r.err, std::string("bad value for REPLAY_SPIN_MARGIN_FLOOR_US: \"") + value +
                             "\"; accepted: whole microseconds from 0 to 250\n");
    }
}

// Accepted settings: the block names each of them, original lines first, and the run starts
// (over TCP it waits for a client here, which none of these options changes).
// A statistics file that is the input is refused before it is made empty, whether the input
// is named or standard input is redirected from it: the capture stays as it was.
TEST(CommandLine, AStatsFileThatIsTheInputIsRefusedAndTheInputKept) {
    const temp_dir dir;
    const std::string capture = dir.file("feed.pcap");
    // Plain text is enough, as the run leaves --filetype at 0. The content only has to be
    // recognisable, so that an emptied or overwritten file differs from it.
    const std::string bytes = "recorded bytes, not a statistics record";
    write_file(capture, bytes);
    // The same file reaches the program in two ways. With standard input only a "-" stands on the
    // command line, so comparing path names could not reveal that both are one file.
    for (const bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "standard input" : "named");
        process_runner sender;
        if (from_stdin) {
            // Has to come before start, as the redirection must be in place when the program is
            // launched.
            sender.set_stdin(capture);
        }
        const std::string input = from_stdin ? "-" : capture;
        sender.start({"--filepath", input, "--protocol", "udp", "--exit-when-done", "1",
                      "--stats-file", capture});
        const auto status = sender.wait_exit(20s);
        // Fatal, because the status is dereferenced next and would be empty if the program had not
        // ended in time.
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 2);
        // The message repeats the input as it was given: the full path in the first round, "-" in
        // the second.
        EXPECT_EQ(sender.stderr_text(), "refused: --stats-file " + capture +
                                            " is a file of --filepath " + input +
                                            "; the statistics would overwrite what is replayed\n");
        // Read after the program has ended, in binary and through stream buffer iterators, which
        // do not skip blanks, so the comparison covers the file's exact bytes. Had it been
        // truncated on opening, the result would be an empty string.
        std::ifstream in(capture, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    }
}

// Adds nothing to the fixture; it gives these tests their own suite name. The directory, port,
// sender process and the start and stop helpers come from sender_test.
class SettingsBlock : public sender_test {};

TEST_F(SettingsBlock, ShowsTheDefaults) {
    write_file(dir_.file("data"), "0123456789");
    start({"--filepath", dir_.file("data")});
    // Settings without a value still get a line, with the blank after the colon, as in "filter: ".
    // The comparison is exact, so that blank counts.
    const std::string block = lines({
        "address: 127.0.0.1:" + std::to_string(port_),
        "filepath: " + dir_.file("data"),
        "filetype: 0",
        "loopback: 1",
        "in_speed: 0",
        "filter: ",
        "protocol: tcp",
        "device: ",
        "busy_poll: 0",
        "fanout: 0",
        "exit_when_done: 0",
        "stats: 0",
        "stats_file: ",
        "chunk: 10240",
        "ttl: 1",
        "multicast_loop: 0",
    });
    // The program keeps running, so its output has to be waited for. The wait shows that the block
    // arrives; the rfind below, limited to position 0, shows that nothing was printed before it.
    ASSERT_TRUE(sender_.wait_for_stdout(block)) << sender_.stdout_text();
    EXPECT_EQ(sender_.stdout_text().rfind(block, 0), 0u) << sender_.stdout_text();
    // The address as the block gives it, in the one line of a run waiting for a client.
    ASSERT_TRUE(sender_.wait_for_stderr(listening_line(port_)));
    // Equality, not a search: with default settings the listening line is all there is on standard
    // error, without a warning.
    EXPECT_EQ(sender_.stderr_text(), listening_line(port_));
    // No client connects, so the run would go on waiting; the signal is what ends it.
    stop_with(SIGINT);
}

TEST_F(SettingsBlock, ShowsEveryValueGivenAndWarnsOfADeviceWithTcp) {
    // The settings differ from the defaults wherever the block could hide a mix-up; --ip and
    // --filetype repeat theirs. "--FilePath" shows that option names ignore letter case, while the
    // value TCP is printed back as typed. --preload is accepted but has no line in the block.
    write_file(dir_.file("data"), "0123456789");
    // clang-format off
    start({"--FilePath", dir_.file("data"), "--ip", "127.0.0.1", "--protocol", "TCP",
           "--device", "lo", "--mbps", "0.511", "--loopback", "3", "--filetype", "0",
           "--preload", "1", "--busy-poll", "1", "--fanout", "1", "--exit-when-done", "1",
           "--stats", "0.5", "--stats-file", dir_.file("stats.jsonl"), "--chunk", "1472",
           "--ttl", "9", "--multicast-loop", "1"});
    // clang-format on
    const std::string block = lines({
        "address: 127.0.0.1:" + std::to_string(port_),
        "filepath: " + dir_.file("data"),
        "filetype: 0",
        "loopback: 3",
        "in_speed: 510999",  // single precision, as ever
        "filter: ",
        "protocol: TCP",
        "device: lo",
        "busy_poll: 1",
        "fanout: 1",
        "exit_when_done: 1",
        "stats: 0.5",
        "stats_file: " + dir_.file("stats.jsonl"),
        "chunk: 1472",
        "ttl: 9",
        "multicast_loop: 1",
    });
    // On in_speed: the rate is held as a float, where 0.511 becomes about 0.51099998. Times
    // 1,000,000 that is 510999.98, and cutting off the fraction leaves 510999 instead of 511000.
    ASSERT_TRUE(sender_.wait_for_stdout(block)) << sender_.stdout_text();
    EXPECT_EQ(sender_.stdout_text().rfind(block, 0), 0u) << sender_.stdout_text();
    // The block still shows "device: lo", so this line is the only sign to the user that the
    // setting has no effect over TCP.
    const std::string warning =
        "warning: --device \"lo\" is ignored with TCP; it applies to UDP only\n";
    ASSERT_TRUE(sender_.wait_for_stderr(warning)) << sender_.stderr_text();
    // Checks only that the warning comes first: other lines, such as the one about waiting for a
    // client, may follow it, so equality as in the test of the defaults would not do.
    EXPECT_EQ(sender_.stderr_text().rfind(warning, 0), 0u) << sender_.stderr_text();
    // --exit-when-done 1 does not end this run, because no client has connected and the data has
    // not been sent.
    stop_with(SIGINT);
}

}  // namespace
}  // namespace kor::test

// The command line as users see it: exact help, parameter errors, refusals, settings block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process_runner.h"

namespace kor::test {
namespace {

std::string help_for(const std::string& name) {
    return "\n"
           "Description for " + name + ". Version: 1.0.1\n"
           "    --help            Prints this help blurb\n"
           "    --ip              指定 ip 地址, 默认 127.0.0.1\n"
           "    --port            指定端口号码, 默认 9089\n"
           "    --filepath        指定回放文件路径.\n"
           "    --filetype        指定回放文件类型. 0: 行情数据文件; 1: pcap 文件. 默认 0\n"
           "    --filter          如果 filetype 为 1, 需要设置过滤器. 和 tcpdump 抓包规则一致\n"
           "    --loopback        是否循环回放数据. 0 表示无限循环, 非 0 表示循环次数. 默认为 1\n"
           "    --mbps            流控 Mbps. 0 表示关闭流控. 默认 0\n"
           "    --protocol        指定回放协议: tcp/upd. 默认 tcp\n"
           "    --device          如果是 udp 组播回放, 可以使用该参数指定发送的网卡名\n"
           "    --preload         是否预取. 提前将文件内容读取到内存中, 降低文件IO的性能损耗, "
           "提升回放速度. 0: 否; 1: 是. 默认 0\n"
           "    --debug           是否以 debug 模式运行. 0: 否; 1: 是. 默认 0\n";
}

TEST(CommandLine, PrintsHelpAndExitsZero) {
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"-H"}, ""},
        {{"--filepath", "/nonexistent", "--port", "1", "--HELP"}, ""},
        {{"--filepath", "f", "foo", "--help"}, "param error: foo\n"},
        {{"--filepath", "f", "--loopback"}, "param error: --loopback\n"},
        {{"--filetype", "1", "--filepath", "f"}, ""},
        {{"--filetype", "2", "--filepath", "f"}, ""},
        {{"--filetype", "-1", "--filepath", "f"}, ""},
        {{"--port", "9000"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run_result r = run_binary(c.args, std::chrono::seconds(20), "./bin/replay_sender");
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 0);
        EXPECT_EQ(r.out, c.prefix + help_for("replay_sender"));
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, HelpHeaderUsesTheProgramNameAfterEitherSeparator) {
    for (const char* argv0 : {"/opt/x/bin/sender", "C:\\tools\\sender", "sender"}) {
        const run_result r = run_binary({"-h"}, std::chrono::seconds(20), argv0);
        EXPECT_EQ(r.out, help_for("sender")) << argv0;
    }
}

}  // namespace
}  // namespace kor::test

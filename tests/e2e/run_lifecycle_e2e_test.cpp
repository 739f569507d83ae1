// A run as a person or a script follows it, against the real binary on loopback: the end of a
// run with --exit-when-done, the summary line and the statistics file checked against what
// the receiver counted, the status line on a terminal and on a pipe, the client events, the
// checks made before anything listens, a pass that can replay no file, --chunk, and the
// multicast TTL and loop-back seen by receivers in network namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/json_line.h"
#include "support/loopback_peer.h"
#include "support/netns_pair.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t DEFAULT_CHUNK = 10240;

// Every line of a JSON Lines file, each of which must be one flat object.
std::vector<json_object> records_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<json_object> records;
    std::string line;
    while (std::getline(in, line)) {
        auto record = parse_json_object(line);
        EXPECT_TRUE(record) << "not a JSON object: " << line;
        if (record) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

double number_of(const json_object& record, const std::string& key) {
    const auto it = record.find(key);
    EXPECT_NE(it, record.end()) << "no key " << key;
    if (it == record.end()) {
        return -1;
    }
    EXPECT_EQ(it->second.kind, json_value::NUMBER) << key;
    return it->second.number;
}

// The chunks a replay of `files` sends in one pass.
std::vector<std::string> chunks_of(const std::vector<std::string>& files, size_t chunk) {
    std::vector<std::string> out;
    for (const std::string& f : files) {
        for (size_t at = 0; at < f.size(); at += chunk) {
            out.push_back(f.substr(at, chunk));
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) {
        all += p;
    }
    return all;
}

size_t total_size(const std::vector<std::string>& parts) {
    size_t n = 0;
    for (const std::string& p : parts) {
        n += p.size();
    }
    return n;
}

// A listening TCP socket on 127.0.0.1:port, held by the test so that the sender cannot
// listen there: a sender that got as far as listening would fail with "Cannot listen on".
class held_port {
public:
    explicit held_port(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(fd_, 1) == 0;
    }
    ~held_port() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// What a run printed on standard error when that was a terminal or a pipe.
struct stderr_run {
    std::optional<exit_status> status;
    std::string err;
};

// Runs the binary to its end with standard error on a pseudo-terminal `columns` wide, or on
// a pipe; standard output goes to /dev/null. Killed (by its pid) at the deadline.
stderr_run run_with_stderr_on(bool terminal, const std::vector<std::string>& args,
                              unsigned short columns = 0, std::chrono::milliseconds timeout = 20s) {
    stderr_run result;
    int read_fd = -1;
    int write_fd = -1;
    if (terminal) {
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = 24;
        if (::openpty(&read_fd, &write_fd, nullptr, nullptr, &ws) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return result;
        }
    } else {
        int fds[2];
        if (::pipe(fds) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return result;
        }
        read_fd = fds[0];
        write_fd = fds[1];
    }
    std::vector<std::string> argv_s{REPLAY_SENDER_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(write_fd, 2);
        ::close(read_fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(write_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        ::close(read_fd);
        return result;
    }
    // Read until the end (EIO on a terminal once the child's side is closed) or the deadline.
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{read_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::read(read_fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        result.err.append(buffer, static_cast<size_t>(n));
    }
    ::close(read_fd);
    int raw = 0;
    if (wait_until([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, 5s)) {
        result.status = exit_status{WIFEXITED(raw), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
    } else {
        ADD_FAILURE() << "replay_sender did not end";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    }
    return result;
}

class RunLifecycleE2E : public sender_test {
protected:
    // Two plain files of a directory, 25000 and 13000 bytes, neither a whole number of chunks.
    std::vector<std::string> write_input_dir() {
        std::filesystem::create_directory(dir_.file("in"));
        const std::vector<std::string> files{pattern_payload(25000, 1), pattern_payload(13000, 2)};
        write_file(dir_.file("in/a1"), files[0]);
        write_file(dir_.file("in/a2"), files[1]);
        return files;
    }

    // UDP: a receiver, which the sender is pointed at (`args` gain --protocol udp); TCP: a
    // free port for the sender to listen on, and no receiver.
    std::unique_ptr<udp_peer> point_at_receiver(bool udp, std::vector<std::string>& args) {
        if (!udp) {
            port_ = free_port();
            return nullptr;
        }
        auto datagrams = std::make_unique<udp_peer>();
        port_ = datagrams->port();
        args.insert(args.end(), {"--protocol", "udp"});
        return datagrams;
    }

    // The final record of the statistics file: the last one, and the only one so marked; its
    // totals are checked against the summary.
    void expect_final_record(const std::string& path,
                             const std::map<std::string, std::string>& summary) {
        const std::vector<json_object> records = records_of(path);
        ASSERT_FALSE(records.empty());
        double t = -1;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            for (const char* key :
                 {"t", "pass", "messages", "bytes", "mbps", "msgs_per_s", "late_p50_us",
                  "late_p99_us", "late_max_us", "skipped", "send_errors", "clients"}) {
                EXPECT_TRUE(r.count(key)) << "record " << i << " lacks " << key;
            }
            const double now = number_of(r, "t");
            EXPECT_GE(now, t) << "record " << i;
            t = now;
            ASSERT_TRUE(r.count("final"));
            EXPECT_EQ(r.at("final").boolean, i + 1 == records.size()) << "record " << i;
        }
        const json_object& last = records.back();
        for (const char* key : {"messages", "bytes", "passes", "send_errors", "clients"}) {
            ASSERT_TRUE(summary.count(key)) << key;
            EXPECT_EQ(number_of(last, key), std::stod(summary.at(key))) << key;
        }
    }
};

// With --exit-when-done 1 the run ends by itself, with 0, once the receiver has every byte:
// a TCP client gets the end of the stream after the last byte. The summary and the final
// statistics record count what the receiver got. UDP cuts the files at --chunk 1472: every
// datagram is 1472 bytes but a file's last.
TEST_F(RunLifecycleE2E, ExitWhenDoneEndsOnceEverythingIsSentAndCountsItExactly) {
    const std::vector<std::string> files = write_input_dir();
    const uint32_t passes = 3;
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        const size_t chunk = udp ? 1472 : DEFAULT_CHUNK;
        const std::vector<std::string> pass = chunks_of(files, chunk);
        const std::string stats = dir_.file(udp ? "udp.jsonl" : "tcp.jsonl");
        std::vector<std::string> args{
            "--filepath", dir_.file("in"), "--loopback", std::to_string(passes), "--exit-when-done",
            "1",          "--stats-file",  stats};
        std::unique_ptr<udp_peer> datagrams;
        if (udp) {
            datagrams = std::make_unique<udp_peer>();
            ASSERT_TRUE(datagrams->ok());
            port_ = datagrams->port();
            args.insert(args.end(), {"--protocol", "udp", "--chunk", "1472"});
        } else {
            port_ = free_port();
        }
        start(args);
        std::unique_ptr<tcp_peer> stream;
        if (!udp) {
            stream = connect_when_listening(port_);
            ASSERT_TRUE(stream);
        }
        const auto status = sender_.wait_exit(20s);
        ASSERT_TRUE(status) << "still running after its last pass";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 0) << sender_.stderr_text();

        size_t messages = 0;
        size_t bytes = 0;
        if (udp) {
            ASSERT_TRUE(datagrams->wait_for_count(passes * pass.size(), 10s))
                << "received " << datagrams->count();
            const std::vector<std::string> got = datagrams->datagrams();
            for (uint32_t p = 0; p < passes; ++p) {
                EXPECT_TRUE(std::equal(pass.begin(), pass.end(), got.begin() + p * pass.size()))
                    << "pass " << p;
            }
            EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                    [](const std::string& d) { return d.size() == 1472; }),
                      passes * (pass.size() - 2));
            messages = got.size();
            bytes = total_size(got);
        } else {
            ASSERT_TRUE(stream->wait_for_eof(10s)) << "received " << stream->size();
            const std::string got = stream->bytes();
            EXPECT_TRUE(got == joined(pass) + joined(pass) + joined(pass))
                << "received " << got.size() << " bytes";
            messages = passes * pass.size();  // a stream has no boundaries to count
            bytes = got.size();
        }
        const auto summary = summary_of(sender_.stderr_text());
        ASSERT_FALSE(summary.empty()) << sender_.stderr_text();
        EXPECT_EQ(summary.at("passes"), std::to_string(passes));
        EXPECT_EQ(summary.at("messages"), std::to_string(messages));
        EXPECT_EQ(summary.at("bytes"), std::to_string(bytes));
        EXPECT_EQ(summary.at("send_errors"), "0");
        EXPECT_EQ(summary.at("clients"), udp ? "0" : "1");
        expect_final_record(stats, summary);
    }
}

// A stop signal in the middle of an endless run still gives the summary, and exit 0; what
// it counts is what the receiver got, to the byte. A paced run's receiver keeps up; a TCP
// receiver slower than a top-speed sender leaves buffers waiting in the sender at the stop,
// which it never got and which are not counted as sent.
TEST_F(RunLifecycleE2E, StopSignalMidRunStillSummarisesWhatTheReceiverGot) {
    const std::vector<std::string> files = write_input_dir();
    struct Case {
        const char* name;
        bool udp;
        int sig;
        std::vector<std::string> rate;
        size_t read_rate;  // TCP: the receiver's bytes per second; 0 for as fast as it can
    };
    const std::vector<Case> cases{
        {"tcp paced", false, SIGINT, {"--mbps", "4"}, 0},
        {"tcp top speed, slow receiver", false, SIGINT, {}, 8u << 20},
        {"udp paced", true, SIGINT, {"--mbps", "4"}, 0},
        {"udp paced, SIGTERM", true, SIGTERM, {"--mbps", "4"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stats = dir_.file("stop.jsonl");
        std::vector<std::string> args{"--filepath", dir_.file("in"), "--loopback",
                                      "0",          "--stats-file",  stats};
        args.insert(args.end(), c.rate.begin(), c.rate.end());
        const std::unique_ptr<udp_peer> datagrams = point_at_receiver(c.udp, args);
        start(args);
        std::unique_ptr<tcp_peer> stream;
        if (c.udp) {
            ASSERT_TRUE(datagrams->wait_for_count(20));
        } else {
            stream = c.read_rate == 0 ? connect_when_listening(port_)
                                      : connect_when_listening(port_, read_mode::at_rate, 10s,
                                                               64 * 1024, c.read_rate);
            ASSERT_TRUE(stream);
            ASSERT_TRUE(stream->wait_for_size(200000));
        }
        stop_with(c.sig);
        const auto summary = summary_of(sender_.stderr_text());
        ASSERT_FALSE(summary.empty()) << sender_.stderr_text();
        const uint64_t messages = std::stoull(summary.at("messages"));
        const uint64_t bytes = std::stoull(summary.at("bytes"));
        if (c.udp) {
            // Whatever was sent is on its way through loopback: wait for it, then compare.
            wait_until([&] { return datagrams->count() >= messages; }, 5s);
            EXPECT_EQ(datagrams->count(), messages);
            EXPECT_EQ(total_size(datagrams->datagrams()), bytes);
        } else {
            // What the sender's socket held still arrives, then the end of the stream.
            ASSERT_TRUE(stream->wait_for_eof(20s)) << "received " << stream->size();
            EXPECT_EQ(stream->size(), bytes);
        }
        EXPECT_EQ(summary.count("late_p99_us"), c.rate.empty() ? 0u : 1u);
        expect_final_record(stats, summary);
    }
}

// A stop while the next pass waits out --loop-delay: the pass that went out before counts as
// sent whole, in the records while it waits and in the summary. It counted only once the next
// pass's first message went, so such a stop said one pass too few (passes=0 messages=5).
TEST_F(RunLifecycleE2E, StopDuringALoopDelayCountsThePassSentBefore) {
    const std::vector<std::string> files = write_input_dir();
    const size_t pass_bytes = files[0].size() + files[1].size();
    for (const bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        const std::string stats = dir_.file(udp ? "udp.jsonl" : "tcp.jsonl");
        std::vector<std::string> args{
            "--filepath", dir_.file("in"), "--loopback",   "0",  "--loop-delay", "60000",
            "--stats",    "0.05",          "--stats-file", stats};
        const std::unique_ptr<udp_peer> datagrams = point_at_receiver(udp, args);
        start(args);
        std::unique_ptr<tcp_peer> stream;
        if (udp) {
            ASSERT_TRUE(datagrams->wait_for_count(5));  // 3 chunks of a1, 2 of a2
        } else {
            stream = connect_when_listening(port_);
            ASSERT_TRUE(stream);
            ASSERT_TRUE(stream->wait_for_size(pass_bytes));
        }
        // A record taken while the second pass waits counts the first.
        EXPECT_TRUE(wait_until([&] {
            std::ifstream in(stats);
            const std::string text{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            return text.find("\"passes\":1,") != std::string::npos;
        })) << sender_.stderr_text();
        stop_with(SIGINT);
        const auto summary = summary_of(sender_.stderr_text());
        ASSERT_FALSE(summary.empty()) << sender_.stderr_text();
        EXPECT_EQ(summary.at("passes"), "1");
        EXPECT_EQ(summary.at("messages"), "5");
        EXPECT_EQ(summary.at("bytes"), std::to_string(pass_bytes));
        expect_final_record(stats, summary);
    }
}

// On a terminal the status line is rewritten in place (a carriage return, the line cut to
// the width, an erase to its end) and cleared for the summary; on a pipe every interval is a
// line of its own, without terminal codes.
TEST_F(RunLifecycleE2E, StatusLineIsRewrittenInPlaceOnATerminalAndPlainOnAPipe) {
    write_input_dir();
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    // 38000 bytes a pass at 1 Mbit/s: about 1.2 s for four passes, a dozen status lines.
    const std::vector<std::string> args{"--filepath",       dir_.file("in"),
                                        "--protocol",       "udp",
                                        "--port",           std::to_string(receiver.port()),
                                        "--loopback",       "4",
                                        "--mbps",           "1",
                                        "--stats",          "0.1",
                                        "--exit-when-done", "1"};
    const unsigned short columns = 60;
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        const stderr_run run = run_with_stderr_on(terminal, args, columns);
        ASSERT_TRUE(run.status);
        EXPECT_TRUE(run.status->exited);
        EXPECT_EQ(run.status->code, 0) << run.err;
        const size_t summary_at = run.err.find("summary: ");
        ASSERT_NE(summary_at, std::string::npos) << run.err;
        const std::string status_part = run.err.substr(0, summary_at);
        EXPECT_GE(count_of(status_part, "stats: "), 3u) << run.err;
        if (terminal) {
            // One line, rewritten: no line end before the summary's own.
            EXPECT_EQ(status_part.find('\n'), std::string::npos) << run.err;
            EXPECT_EQ(count_of(status_part, "\rstats: "), count_of(status_part, "stats: "));
            EXPECT_TRUE(status_part.size() >= 4 &&
                        status_part.compare(status_part.size() - 4, 4, "\r\x1b[K") == 0)
                << "the status line is not cleared before the summary";
            // Each status line fits in the terminal without wrapping.
            for (size_t at = status_part.find("\rstats: "); at != std::string::npos;) {
                const size_t end = status_part.find("\x1b[K", at);
                ASSERT_NE(end, std::string::npos);
                EXPECT_LT(end - at - 1, columns);
                at = status_part.find("\rstats: ", end);
            }
            EXPECT_EQ(run.err.substr(run.err.size() - 2), "\r\n");  // the terminal's line end
        } else {
            EXPECT_EQ(run.err.find('\r'), std::string::npos);
            EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
            std::istringstream lines(run.err);
            std::string line;
            while (std::getline(lines, line)) {
                EXPECT_TRUE(line.rfind("stats: ", 0) == 0 || line.rfind("summary: ", 0) == 0)
                    << line;
                if (line.rfind("stats: ", 0) == 0) {
                    // Whole lines, never cut: the pass and its progress, the rates, the totals.
                    EXPECT_NE(line.find(" pass "), std::string::npos) << line;
                    EXPECT_NE(line.find(" clients "), std::string::npos) << line;
                }
            }
            EXPECT_EQ(run.err.back(), '\n');
        }
    }
}

// The progress of a pass moves with the sending of its input, whatever the input: plain or
// capture, from disk or preloaded: a pass of 5000 messages at 5000 a second shows the middle
// of the pass for most of a second.
TEST_F(RunLifecycleE2E, ProgressMovesWithinAPassOfEveryInput) {
    write_file(dir_.file("data.bin"), pattern_payload(5000 * 100, 5));
    std::vector<frame_t> frames;
    for (int i = 0; i < 5000; ++i) {
        frames.push_back(udp_frame(pattern_payload(100, static_cast<uint8_t>(i))));
    }
    write_capture(dir_.file("data.pcap"), frames);
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    struct Case {
        std::vector<std::string> args;
        const char* preload;
    };
    const std::vector<Case> cases{
        {{"--filepath", dir_.file("data.bin"), "--chunk", "100"}, "0"},
        {{"--filepath", dir_.file("data.bin"), "--chunk", "100"}, "1"},
        {{"--filepath", dir_.file("data.pcap"), "--filetype", "1", "--filter", "udp"}, "0"},
        {{"--filepath", dir_.file("data.pcap"), "--filetype", "1", "--filter", "udp"}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " preload " + c.preload);
        const std::string stats = dir_.file("progress.jsonl");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--preload", c.preload, "--protocol", "udp", "--port",
                                 std::to_string(receiver.port()), "--pps", "5000", "--stats", "0.1",
                                 "--stats-file", stats, "--exit-when-done", "1"});
        const run_result r = run_binary(args);
        ASSERT_EQ(r.status.code, 0) << r.err;
        size_t midway = 0;
        for (const json_object& record : records_of(stats)) {
            const double pct = number_of(record, "progress_pct");
            if (pct > 0 && pct < 100) {
                ++midway;
            }
        }
        EXPECT_GE(midway, 2u) << "progress never between 0 and 100 %:\n" << r.err;
    }
}

// Each client's coming and going is one line on standard error, with its address.
TEST_F(RunLifecycleE2E, ClientEventsNameEachClient) {
    write_input_dir();
    start({"--filepath", dir_.file("in"), "--loopback", "0", "--mbps", "2"});
    auto first = connect_when_listening(port_);
    ASSERT_TRUE(first);
    const std::string a = "127.0.0.1:" + std::to_string(first->local_port());
    ASSERT_TRUE(sender_.wait_for_stderr("client " + a + " connected\n"));
    ASSERT_TRUE(first->wait_for_size(1));

    auto second = connect_when_listening(port_);
    ASSERT_TRUE(second);
    const std::string b = "127.0.0.1:" + std::to_string(second->local_port());
    ASSERT_TRUE(sender_.wait_for_stderr("client " + a + " replaced by " + b + "\n"));
    EXPECT_TRUE(first->wait_for_eof());
    ASSERT_TRUE(second->wait_for_size(1));

    second->disconnect(false);  // an orderly close: the end of its connection
    ASSERT_TRUE(sender_.wait_for_stderr("client " + b + " gone\n"));
    stop_with(SIGINT);

    const std::string err = sender_.stderr_text();
    const std::string events = listening_line(port_) + "client " + a + " connected\nclient " + b +
                               " connected\nclient " + a + " replaced by " + b + "\nclient " + b +
                               " gone\n";
    EXPECT_EQ(err.substr(0, err.find("summary: ")), events);
    const auto summary = summary_of(err);
    EXPECT_EQ(summary.at("clients"), "2");
    EXPECT_EQ(summary.at("clients_replaced"), "1");
    EXPECT_EQ(summary.at("clients_closed"), "1");
    EXPECT_EQ(summary.at("clients_lost"), "0");
}

// The sockets, eventfds, timerfds and epoll set of process `pid` (descriptor and what it
// is), each with whether it is close-on-exec.
std::vector<std::pair<std::string, bool>> runtime_descriptors(pid_t pid) {
    std::vector<std::pair<std::string, bool>> found;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || (target.rfind("socket:", 0) != 0 && target.rfind("anon_inode:", 0) != 0)) {
            continue;
        }
        const std::string fd = entry.path().filename().string();
        std::ifstream info(proc + "/fdinfo/" + fd);
        std::string key;
        std::string flags;
        while (info >> key >> flags && key != "flags:") {
        }
        const bool cloexec = key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0;
        found.emplace_back(fd + " " + target, cloexec);
    }
    return found;
}

// No descriptor of the runtime leaks into a program the sender might start: every socket
// (listening, connected, UDP) and every eventfd, timerfd and epoll set is close-on-exec.
TEST_F(RunLifecycleE2E, EverySocketAndEventDescriptorIsCloseOnExec) {
    write_input_dir();
    const auto check = [this](const char* state, size_t at_least) {
        SCOPED_TRACE(state);
        const auto descriptors = runtime_descriptors(sender_.pid());
        EXPECT_GE(descriptors.size(), at_least);
        for (const auto& [what, cloexec] : descriptors) {
            EXPECT_TRUE(cloexec) << what;
        }
    };
    start({"--filepath", dir_.file("in"), "--loopback", "0", "--mbps", "2"});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(1));
    // The stop eventfd, the epoll set and its wake-up, the send loop's three, the accept
    // pause timer, the listener and the connection.
    check("TCP with a client", 9);
    stop_with(SIGINT);

    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    port_ = receiver.port();
    start({"--filepath", dir_.file("in"), "--loopback", "0", "--mbps", "2", "--protocol", "udp"});
    ASSERT_TRUE(receiver.wait_for_count(1));
    check("UDP", 7);
    stop_with(SIGINT);
}

// A capture directory holding a file that is no capture: the file is named once, at the
// start, and every pass replays the captures around it.
TEST_F(RunLifecycleE2E, NonCaptureInACaptureDirectoryIsNamedOnceAndSkipped) {
    std::filesystem::create_directory(dir_.file("caps"));
    std::vector<std::string> payloads;
    std::vector<frame_t> first;
    std::vector<frame_t> last;
    for (size_t i = 0; i < 6; ++i) {
        payloads.push_back(pattern_payload(100 + i * 37, static_cast<uint8_t>(i)));
        (i < 3 ? first : last).push_back(udp_frame(payloads.back()));
    }
    write_capture(dir_.file("caps/a.pcap"), first);
    write_file(dir_.file("caps/b.txt"), "this is not a capture file\n");
    write_capture(dir_.file("caps/c.pcap"), last);
    const uint32_t passes = 3;
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        start({"--filetype", "1", "--filter", "udp", "--filepath", dir_.file("caps"), "--protocol",
               "udp", "--loopback", std::to_string(passes), "--preload", preload,
               "--exit-when-done", "1"});
        const auto status = sender_.wait_exit(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << sender_.stderr_text();
        ASSERT_TRUE(receiver.wait_for_count(passes * payloads.size()));
        std::vector<std::string> expected;
        for (uint32_t p = 0; p < passes; ++p) {
            expected.insert(expected.end(), payloads.begin(), payloads.end());
        }
        EXPECT_TRUE(receiver.datagrams() == expected);
        const std::string err = sender_.stderr_text();
        EXPECT_EQ(count_of(err, dir_.file("caps/b.txt")), 1u) << err;
        EXPECT_EQ(count_of(err, "Open pcap file failed! Error message: unknown file format (" +
                                    dir_.file("caps/b.txt") + ")\n"),
                  1u)
            << err;
    }
}

// What the input cannot do is found before anything listens: the port is held by the test,
// so a sender that went on to listen would fail with "Cannot listen on" instead.
TEST_F(RunLifecycleE2E, StartUpChecksFailBeforeAnythingListens) {
    write_capture(dir_.file("a.pcap"), {udp_frame("one"), udp_frame("two")});
    std::filesystem::create_directory(dir_.file("hidden"));
    write_file(dir_.file("hidden/.swap"), "data");
    write_file(dir_.file("hidden/.partial"), "data");
    std::filesystem::create_directory(dir_.file("junk"));
    write_file(dir_.file("junk/x.pcap"), "no capture either");
    held_port held(port_);
    ASSERT_TRUE(held.ok());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> texts;  // each on standard error
    };
    const std::string no_files = "No files in dir " + dir_.file("hidden") + "/\n";
    const std::vector<Case> cases{
        // libpcap's own text is the reason given.
        {{"--filetype", "1", "--filter", "udp and and", "--filepath", dir_.file("a.pcap")},
         {"compile fileter failed! ", "syntax error"}},
        {{"--filetype", "1", "--filter", "udp", "--filepath", dir_.file("junk")},
         {"Open pcap file failed! Error message: unknown file format (" + dir_.file("junk/x.pcap") +
          ")\n"}},
        {{"--filepath", dir_.file("hidden")}, {no_files}},
        {{"--filetype", "1", "--filter", "udp", "--filepath", dir_.file("hidden")}, {no_files}},
        {{"--filepath", dir_.file("hidden"), "--preload", "1"}, {no_files}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", std::to_string(port_), "--exit-when-done", "1"});
        const run_result r = run_binary(args);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1) << r.err;
        for (const std::string& text : c.texts) {
            EXPECT_NE(r.err.find(text), std::string::npos) << "no \"" << text << "\" in " << r.err;
        }
        EXPECT_EQ(r.err.find("Cannot listen"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("summary: "), std::string::npos) << "a run that never started";
    }
}

// The input deleted during an endless run: the file is named, and the pass that could replay
// nothing ends the run with status 1 and says so, after the summary of what was sent.
TEST_F(RunLifecycleE2E, PassThatReplaysNoFileEndsTheRunWithStatusOne) {
    write_file(dir_.file("data.bin"), pattern_payload(30000, 3));
    std::vector<frame_t> frames;
    for (int i = 0; i < 50; ++i) {
        frames.push_back(udp_frame(pattern_payload(200, static_cast<uint8_t>(i))));
    }
    write_capture(dir_.file("data.pcap"), frames);
    struct Case {
        std::vector<std::string> args;
        std::string file;
        std::string open_error;
    };
    const std::vector<Case> cases{
        {{},
         dir_.file("data.bin"),
         "Failed opening file " + dir_.file("data.bin") + " for reading. errno: 2; file skipped\n"},
        {{"--filetype", "1", "--filter", "udp"},
         dir_.file("data.pcap"),
         "Open pcap file failed! Error message: " + dir_.file("data.pcap") +
             ": No such file or directory (" + dir_.file("data.pcap") + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        udp_peer receiver;
        port_ = receiver.port();
        // Paced, so the receiver need not hold more than a few seconds' worth.
        std::vector<std::string> args{"--filepath", c.file, "--protocol", "udp",
                                      "--loopback", "0",    "--mbps",     "50"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
        ASSERT_TRUE(receiver.wait_for_count(100));
        ASSERT_EQ(::unlink(c.file.c_str()), 0);
        const auto status = sender_.wait_exit(10s);
        ASSERT_TRUE(status) << "still running without an input";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 1);
        const std::string err = sender_.stderr_text();
        EXPECT_EQ(count_of(err, c.open_error), 1u) << err;
        const size_t summary_at = err.find("summary: ");
        const size_t reason_at = err.find("No file of the input could be replayed in pass ");
        ASSERT_NE(summary_at, std::string::npos) << err;
        ASSERT_NE(reason_at, std::string::npos) << err;
        EXPECT_LT(summary_at, reason_at) << "the reason stands last";
        EXPECT_EQ(err.back(), '\n');
    }
}

// A statistics file that is a named pipe nobody reads is refused at once: its open waited
// for a reader before anything started, and a stop signal could not end that wait (only a
// second one, with status 1 and no summary). With its reader there the records go to it.
TEST_F(RunLifecycleE2E, AStatsPipeWithoutAReaderIsSaidAtOnce) {
    write_file(dir_.file("data.bin"), pattern_payload(3000, 5));
    const std::string pipe = dir_.file("stats.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<std::string> args = {
        "--filepath",          dir_.file("data.bin"), "--protocol", "udp",          "--port",
        std::to_string(port_), "--exit-when-done",    "1",          "--stats-file", pipe};
    const run_result alone = run_binary(args);
    EXPECT_TRUE(alone.status.exited);
    EXPECT_EQ(alone.status.code, 1);
    EXPECT_EQ(alone.err,
              "Cannot open stats file " + pipe + ": a named pipe that no process reads\n");

    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const run_result read = run_binary(args);
    EXPECT_EQ(read.status.code, 0) << read.err;
    char buffer[65536];
    const ssize_t got = ::read(reader, buffer, sizeof(buffer));
    ::close(reader);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(got)).find("\"final\":true"),
              std::string::npos);
}

// A statistics pipe whose reader stopped reading: once the pipe is full and nothing has
// been taken for a moment, one line says so and no more records go to it. The writes
// blocked the reporter: the status line froze, and a stop signal hung the run at its last
// record (only a second signal ended it, with status 1 and no summary).
TEST_F(RunLifecycleE2E, AStatsPipeWhoseReaderStoppedReadingHoldsNothingUp) {
    write_file(dir_.file("data.bin"), pattern_payload(3000, 6));
    const std::string pipe = dir_.file("stalled.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    process_runner sender;
    sender.start({"--filepath", dir_.file("data.bin"), "--protocol", "udp", "--port",
                  std::to_string(port_), "--loopback", "0", "--pps", "200", "--stats", "0.01",
                  "--stats-file", pipe});
    const std::string line = "Cannot write stats file " + pipe +
                             ": its reader took nothing for 200 ms; no more "
                             "records go to it\n";
    EXPECT_TRUE(sender.wait_for_stderr(line, 30s)) << sender.stderr_text();
    sender.send_signal(SIGINT);
    const auto status = sender.wait_exit(10s);
    ::close(reader);
    ASSERT_TRUE(status) << "still running after SIGINT";
    EXPECT_EQ(status->code, 0) << sender.stderr_text();
    EXPECT_NE(sender.stderr_text().find("\nsummary: passes="), std::string::npos)
        << sender.stderr_text();
}

// A run whose every message the run's own settings dropped (fault rules, --unmapped drop)
// ends with status 1 and says which dropped them: it said the input gave none to send, which
// sent the user looking for a fault in the capture.
TEST_F(RunLifecycleE2E, EveryMessageDroppedIsToldApartFromAnEmptyInput) {
    write_capture(dir_.file("feed.pcap"), {udp_frame("one"), udp_frame("two"), udp_frame("three")});
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"--port", std::to_string(port_), "--fault", "drop=1"},
         "No message was sent: every message of the input was dropped (fault_dropped=3)\n"},
        {{"--port", std::to_string(port_), "--fault", "drop-at=1-3"},
         "No message was sent: every message of the input was dropped (fault_dropped=3)\n"},
        {{"--destination", "capture", "--unmapped", "drop"},
         "No message was sent: every message of the input was dropped (unmapped_dropped=3)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {
            "--filetype", "1",   "--filter",         "udp", "--filepath", dir_.file("feed.pcap"),
            "--protocol", "udp", "--exit-when-done", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run_binary(args);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("the input gave none to send"), std::string::npos) << r.err;
    }
}

// A run whose every send failed ended with status 1 and says so, not that its input was
// empty: 255.255.255.255 without SO_BROADCAST refuses every datagram.
TEST_F(RunLifecycleE2E, EverySendFailedIsToldApartFromAnEmptyInput) {
    write_file(dir_.file("data.bin"), pattern_payload(5000, 4));
    const run_result r =
        run_binary({"--filepath", dir_.file("data.bin"), "--protocol", "udp", "--ip",
                    "255.255.255.255", "--chunk", "1000", "--exit-when-done", "1"});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1) << r.err;
    EXPECT_NE(r.err.find("send_errors=5 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No message was sent: the input gave 5 and every send failed "
                         "(send_errors=5)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("the input gave none to send"), std::string::npos) << r.err;
}

// A multicast receiver that reads the TTL each datagram arrived with.
class ttl_receiver {
public:
    // Joins `group` on the interface with address `iface` and binds the group's port, in the
    // calling thread's network namespace.
    ttl_receiver(const std::string& group, uint16_t port, const std::string& iface)
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq join{};
        join.imr_multiaddr.s_addr = inet_addr(group.c_str());
        join.imr_interface.s_addr = inet_addr(iface.c_str());
        ok_ = fd_ >= 0 && ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) == 0 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0;
        if (ok_) {
            socklen_t len = sizeof(addr);
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        }
    }
    ~ttl_receiver() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ttl_receiver(const ttl_receiver&) = delete;
    ttl_receiver& operator=(const ttl_receiver&) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    struct datagram {
        std::string bytes;
        int ttl = -1;
    };
    // The next datagram; nullopt when none comes within `timeout`.
    std::optional<datagram> next(std::chrono::milliseconds timeout = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(scaled(timeout).count())) <= 0) {
            return std::nullopt;
        }
        datagram d;
        char data[65536];
        char control[CMSG_SPACE(sizeof(int))];
        iovec iov{data, sizeof(data)};
        msghdr header{};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd_, &header, 0);
        if (n < 0) {
            return std::nullopt;
        }
        d.bytes.assign(data, static_cast<size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
            }
        }
        return d;
    }

private:
    int fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// Sends one datagram to group:port through `device` with loop-back on, in the calling
// thread's network namespace.
bool send_looped(const std::string& group, uint16_t port, const std::string& device,
                 const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(group.c_str());
    const bool ok =
        fd >= 0 && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on)) == 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                     static_cast<socklen_t>(device.size())) == 0 &&
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
            static_cast<ssize_t>(bytes.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// --ttl and --multicast-loop reach the socket: the sender runs in one namespace of a veth
// pair; a receiver across the pair reads the TTL the datagrams left with, and one on the
// sender's own side of the pair gets them exactly when loop-back is on.
TEST_F(RunLifecycleE2E, MulticastTtlAndLoopReachTheSocket) {
    netns_pair net;
    if (!net.ok()) {
        GTEST_SKIP() << "cannot create network namespaces here (needs root and ip netns)";
    }
    const std::string group = "239.1.2.5";
    const std::vector<std::string> pass = chunks_of({pattern_payload(25000, 4)}, DEFAULT_CHUNK);
    write_file(dir_.file("data"), joined(pass));
    struct Case {
        int ttl;
        bool loop;
    };
    for (const Case c : {Case{1, false}, Case{9, true}, Case{200, false}}) {
        SCOPED_TRACE("ttl " + std::to_string(c.ttl) + " loop " + std::to_string(c.loop));
        std::unique_ptr<ttl_receiver> far;   // across the veth pair
        std::unique_ptr<ttl_receiver> near;  // on the sending side
        ASSERT_TRUE(netns_pair::run_in(net.ns_b(), [&] {
            far = std::make_unique<ttl_receiver>(group, 0, netns_pair::ADDR_B);
        }));
        ASSERT_TRUE(far->ok());
        ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
            near = std::make_unique<ttl_receiver>(group, far->port(), netns_pair::ADDR_A);
        }));
        ASSERT_TRUE(near->ok());

        process_runner sender;
        const std::string ip =
            std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
        sender.start({"netns",
                      "exec",
                      net.ns_a(),
                      REPLAY_SENDER_BINARY,
                      "--filepath",
                      dir_.file("data"),
                      "--protocol",
                      "udp",
                      "--ip",
                      group,
                      "--port",
                      std::to_string(far->port()),
                      "--device",
                      net.dev_a(),
                      "--ttl",
                      std::to_string(c.ttl),
                      "--multicast-loop",
                      c.loop ? "1" : "0",
                      "--exit-when-done",
                      "1"},
                     ip);
        const auto status = sender.wait_exit(20s);
        ASSERT_TRUE(status);
        ASSERT_EQ(status->code, 0) << sender.stderr_text();

        for (const std::string& expected : pass) {
            const auto d = far->next();
            ASSERT_TRUE(d) << "a datagram missing across the pair";
            EXPECT_TRUE(d->bytes == expected);
            EXPECT_EQ(d->ttl, c.ttl);
        }
        if (c.loop) {
            for (const std::string& expected : pass) {
                const auto d = near->next();
                ASSERT_TRUE(d) << "a looped-back datagram missing";
                EXPECT_TRUE(d->bytes == expected);
                EXPECT_EQ(d->ttl, c.ttl);
            }
        }
        // Whatever the sender looped back came before this one.
        bool sent = false;
        ASSERT_TRUE(netns_pair::run_in(
            net.ns_a(), [&] { sent = send_looped(group, far->port(), net.dev_a(), "control"); }));
        ASSERT_TRUE(sent);
        const auto d = near->next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->bytes, "control");
    }
}

}  // namespace
}  // namespace kor::test

// The documentation against the binary: the help, the manual page (docs/replay_sender.1)
// and the README's option table name the same options, the manual page names the version
// the binary reports, and it renders without a warning.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/process_runner.h"

namespace kor::test {
namespace {

using name_set = std::set<std::string>;

const std::string source_dir = REPLAY_SOURCE_DIR;
const std::string man_page = source_dir + "/docs/replay_sender.1";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

// The length of the option name ("--" and a letter or digit, then those and '-') at `at`, or 0.
size_t name_at(const std::string& text, size_t at) {
    if (text.compare(at, 2, "--") != 0 || at + 2 >= text.size() || text[at + 2] == '-' ||
        !is_name_char(text[at + 2]) || (at > 0 && is_name_char(text[at - 1]))) {
        return 0;
    }
    size_t end = at + 2;
    while (end < text.size() && is_name_char(text[end])) {
        ++end;
    }
    return end - at;
}

// Every "--name" in `text`.
name_set long_names(const std::string& text) {
    name_set names;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 1)) {
        if (const size_t n = name_at(text, at); n > 0) {
            names.insert(text.substr(at, n));
            at += n - 1;
        }
    }
    return names;
}

// The option each help line begins with, after its indent.
name_set help_options(const std::string& help) {
    name_set names;
    for (const std::string& line : lines_of(help)) {
        const size_t at = line.find_first_not_of(" \t");
        if (at != 0 && at != std::string::npos) {
            if (const size_t n = name_at(line, at); n > 0) {
                names.insert(line.substr(at, n));
            }
        }
    }
    return names;
}

// `line` without the roff escapes for fonts (\fB, \fI, \fR, \fP) and hyphens (\-).
std::string without_escapes(std::string line) {
    for (size_t at = line.find('\\'); at != std::string::npos; at = line.find('\\', at)) {
        if (line.compare(at, 2, "\\-") == 0) {
            line.erase(at, 1);
        } else if (line.compare(at, 2, "\\f") == 0 && at + 2 < line.size()) {
            line.erase(at, 3);
        } else {
            ++at;
        }
    }
    return line;
}

// The names in the tag line of every .TP entry of the OPTIONS section.
name_set man_options(const std::string& page) {
    name_set names;
    bool in_options = false;
    bool tag_next = false;
    for (const std::string& line : lines_of(page)) {
        if (line.rfind(".SH", 0) == 0) {
            in_options = line == ".SH OPTIONS";
            tag_next = false;
        } else if (in_options && line == ".TP") {
            tag_next = true;
        } else if (tag_next) {
            tag_next = false;
            const name_set found = long_names(without_escapes(line));
            names.insert(found.begin(), found.end());
        }
    }
    return names;
}

// The names in the first cell of every row of the README's option table.
name_set readme_options(const std::string& readme) {
    name_set names;
    for (const std::string& line : lines_of(readme)) {
        if (line.rfind("| `-", 0) == 0) {
            const name_set found = long_names(line.substr(0, line.find('|', 1)));
            names.insert(found.begin(), found.end());
        }
    }
    return names;
}

// What one set has that the other lacks, for the failure message.
std::string difference(const name_set& a, const std::string& a_name, const name_set& b,
                       const std::string& b_name) {
    std::string text;
    for (const auto& [from, from_name, to, to_name] :
         {std::tuple{&a, a_name, &b, b_name}, std::tuple{&b, b_name, &a, a_name}}) {
        for (const std::string& n : *from) {
            if (to->count(n) == 0) {
                text += "\n  " + n + " is in " + from_name + " but not in " + to_name;
            }
        }
    }
    return text;
}

struct command_result {
    int status = -1;
    std::string output;  // standard output and error together
};

command_result run_shell(const std::string& command) {
    command_result r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return r;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        r.output.append(buffer, n);
    }
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

bool have_command(const std::string& name) {
    return run_shell("command -v " + name + " >/dev/null").status == 0;
}

TEST(Docs, HelpManualPageAndReadmeNameTheSameOptions) {
    const run_result help = run_binary({"--help"});
    ASSERT_TRUE(help.status.exited && help.status.code == 0) << help.out << help.err;
    const name_set in_help = help_options(help.out);
    // The help as it stands has twelve option lines; fewer means the extraction broke.
    ASSERT_GE(in_help.size(), 12u) << help.out;

    const name_set in_man = man_options(read_text(man_page));
    const name_set in_readme = readme_options(read_text(source_dir + "/README.md"));
    EXPECT_EQ(in_man, in_help) << difference(in_help, "the help", in_man, "the manual page");
    EXPECT_EQ(in_readme, in_help) << difference(in_help, "the help", in_readme,
                                                "the README's option table");
}

TEST(Docs, ManualPageCarriesTheVersionOfTheBinary) {
    const run_result help = run_binary({"--help"});
    const size_t at = help.out.find("Version: ");
    ASSERT_NE(at, std::string::npos) << help.out;
    const size_t from = at + std::string("Version: ").size();
    const std::string version =
        help.out.substr(from, help.out.find_first_not_of("0123456789.", from) - from);
    EXPECT_EQ(version, REPLAY_VERSION) << "the help and the project (CMakeLists.txt)";

    std::string title;
    for (const std::string& line : lines_of(read_text(man_page))) {
        if (line.rfind(".TH ", 0) == 0) {
            title = line;
        }
    }
    EXPECT_NE(title.find("\"replay_sender " + version + "\""), std::string::npos) << title;
}

TEST(Docs, ManualPageRendersWithoutWarnings) {
    if (!have_command("groff") || !have_command("man")) {
        GTEST_SKIP() << "groff or man is not installed (scripts/setup installs them)";
    }
    // Every groff warning, and the page as man-db shows it on an 80-column terminal.
    const command_result checked = run_shell("groff -man -Tutf8 -ww -z '" + man_page + "'");
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.output, "");

    const command_result shown =
        run_shell("MANWIDTH=80 MAN_KEEP_FORMATTING= man -l '" + man_page + "'");
    ASSERT_EQ(shown.status, 0) << shown.output;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "WHAT IS SENT",
                                "EXIT STATUS", "SIGNALS", "FILES", "EXAMPLES"}) {
        EXPECT_NE(shown.output.find(std::string("\n") + section + "\n"), std::string::npos)
            << section;
    }
    for (const std::string& line : lines_of(shown.output)) {
        // Counted in characters: the page's quotes and hyphens are multi-byte in UTF-8.
        size_t width = 0;
        for (unsigned char c : line) {
            width += (c & 0xC0u) != 0x80u ? 1 : 0;
        }
        EXPECT_LE(width, 80u) << line;
    }
    if (have_command("lexgrog")) {
        // What whatis and apropos index: the NAME line.
        const command_result indexed = run_shell("lexgrog '" + man_page + "'");
        EXPECT_NE(indexed.output.find("\"replay_sender - "), std::string::npos) << indexed.output;
    }
}

}  // namespace
}  // namespace kor::test

// The documentation against the binary and the tree: the help, the manual page
// (docs/replay_sender.1) and the README's option table name the same options, the manual
// pages name the version the binary reports and render without a warning, and every path
// and every option the README, docs/ and the manual pages name exists.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/process_runner.h"

namespace kor::test {
namespace {

using name_set = std::set<std::string>;

const std::string source_dir = REPLAY_SOURCE_DIR;
const std::string man_page = source_dir + "/docs/replay_sender.1";
const std::string plot_man_page = source_dir + "/docs/replay_sender-plot.1";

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

// The documents users and developers read: the README, every Markdown file of docs/ and the
// manual pages (without their roff escapes).
std::vector<std::pair<std::string, std::string>> documents() {
    std::vector<std::pair<std::string, std::string>> docs;
    docs.emplace_back("README.md", read_text(source_dir + "/README.md"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(source_dir + "/docs")) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".md" || ext == ".1") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string text = read_text(source_dir + "/docs/" + name);
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0) {
            std::string plain;
            for (const std::string& line : lines_of(text)) {
                plain += without_escapes(line) + "\n";
            }
            text = plain;
        }
        docs.emplace_back("docs/" + name, text);
    }
    return docs;
}

// The places of the tree a document can name: the folders of the project's own files.
constexpr const char* tree_folders[] = {"src/",     "tests/", "bench/", "fuzz/", "scripts/",
                                        "samples/", "docs/",  "cmake/", ".ci/"};

bool is_path_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
           c == '/' || c == '*' || c == '<' || c == '>';
}

// Every path into the tree a text names ("src/pace/due_wait.h", "scripts/test",
// "fuzz/*_fuzz.cpp"), with the line it is on; a trailing full stop or comma is prose.
std::vector<std::pair<std::string, size_t>> tree_paths(const std::string& text) {
    std::vector<std::pair<std::string, size_t>> paths;
    size_t line = 1;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n') {
            ++line;
            continue;
        }
        if (at > 0 && (is_path_char(text[at - 1]) || text[at - 1] == '$')) {
            continue;
        }
        for (const char* folder : tree_folders) {
            const size_t n = std::char_traits<char>::length(folder);
            if (text.compare(at, n, folder) != 0) {
                continue;
            }
            size_t end = at + n;
            while (end < text.size() && is_path_char(text[end])) {
                ++end;
            }
            std::string path = text.substr(at, end - at);
            while (!path.empty() && (path.back() == '.' || path.back() == ',')) {
                path.pop_back();
            }
            paths.emplace_back(path, line);
            at = end - 1;
            break;
        }
    }
    return paths;
}

// Whether `pattern` ("tests/e2e/*_test.cpp", "fuzz/regressions/<target>/") names something
// in the tree: a placeholder in angle brackets stands for any one name.
bool exists_in_tree(std::string pattern) {
    for (size_t open = pattern.find('<'); open != std::string::npos; open = pattern.find('<')) {
        const size_t close = pattern.find('>', open);
        if (close == std::string::npos) {
            return false;
        }
        pattern.replace(open, close - open + 1, "*");
    }
    while (pattern.size() > 1 && pattern.back() == '/') {
        pattern.pop_back();
    }
    if (pattern.find('*') == std::string::npos) {
        // A component or a program is often named without its source's extension
        // ("tests/support/capture_writer", "bench/send_probe").
        const std::string path = source_dir + "/" + pattern;
        return std::filesystem::exists(path) || std::filesystem::exists(path + ".cpp") ||
               std::filesystem::exists(path + ".h");
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir)) {
        const std::string relative =
            std::filesystem::relative(entry.path(), source_dir).generic_string();
        if (fnmatch(pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0) {
            return true;
        }
    }
    return false;
}

TEST(Docs, EveryPathNamedExists) {
    std::string missing;
    size_t checked = 0;
    for (const auto& [name, text] : documents()) {
        for (const auto& [path, line] : tree_paths(text)) {
            ++checked;
            if (!exists_in_tree(path)) {
                missing += "\n  " + name + ":" + std::to_string(line) + ": " + path;
            }
        }
    }
    EXPECT_EQ(missing, "") << "paths named in the documentation that the tree does not hold:"
                           << missing;
    // The README alone names some dozens; far fewer means the extraction broke.
    EXPECT_GE(checked, 50u);
}

std::string to_lower_copy(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Options of the outside tools the documents show commands of (cmake, ctest, dpkg, valgrind,
// lintian, Google Test and Benchmark, taskset, the man tools); the project's own scripts and
// benchmarks are read for theirs.
const name_set outside_options = {
    "--install",
    "--prefix",
    "--strip",
    "--build",
    "--target",
    "--output-on-failure",
    "--repeat",
    "--timeout",
    "--info",
    "--contents",
    "--field",
    "--tool",
    "--toggle-collect",
    "--gtest_filter",
    "--benchmark_filter",
    "--benchmark_repetitions",
    "--benchmark_report_aggregates_only",
    "--benchmark_enable_random_interleaving",
    "--print-architecture",
    "--tag-display-limit",
    "--fix",
    "--coverage",
};

TEST(Docs, EveryOptionNamedExists) {
    const run_result help = run_binary({"--help"});
    name_set known = help_options(help.out);
    known.insert(outside_options.begin(), outside_options.end());
    for (const char* folder : {"scripts", "bench", "fuzz", ".ci", "cmake"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(source_dir + "/" + folder)) {
            if (entry.is_regular_file()) {
                const name_set own = long_names(read_text(entry.path().string()));
                known.insert(own.begin(), own.end());
            }
        }
    }
    std::string unknown;
    for (const auto& [name, text] : documents()) {
        size_t line_number = 0;
        for (const std::string& line : lines_of(text)) {
            ++line_number;
            for (std::string option : long_names(line)) {
                // replay_sender's own names are case-insensitive ("--IP").
                if (known.count(option) == 0 && known.count(to_lower_copy(option)) == 0) {
                    unknown += "\n  " + name + ":" + std::to_string(line_number) + ": " + option;
                }
            }
        }
    }
    EXPECT_EQ(unknown, "") << "options named in the documentation that neither replay_sender "
                              "nor the tool of that command has:"
                           << unknown;
}

// The plot's manual page beside the binary's: the same version, and it renders cleanly.
TEST(Docs, PlotManualPageCarriesTheVersionAndRenders) {
    std::string title;
    for (const std::string& line : lines_of(read_text(plot_man_page))) {
        if (line.rfind(".TH ", 0) == 0) {
            title = line;
        }
    }
    EXPECT_NE(title.find("\"replay_sender " REPLAY_VERSION "\""), std::string::npos) << title;
    if (!have_command("groff")) {
        GTEST_SKIP() << "groff is not installed (scripts/setup installs it)";
    }
    const command_result checked = run_shell("groff -man -Tutf8 -ww -z '" + plot_man_page + "'");
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.output, "");
}

}  // namespace
}  // namespace kor::test

// The source tree's layering: every project include of every file under src/ points to a folder
// its own folder may depend on. The foundation (base, queue, poll) knows nothing above it;
// the pure stages (decode, pace, input, stats) know only base; routing and the sources work
// on the queue's messages and count into the run's counters; the fault stage works on routed
// messages; the engines know nothing of
// routing, sources or the run; only main knows the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders each folder of src/ may include from, besides itself.
const std::map<std::string, std::set<std::string>>& allowed() {
    static const std::map<std::string, std::set<std::string>> table = {
        {"base", {}},
        {"queue", {"base"}},
        {"poll", {"base"}},
        {"decode", {"base"}},
        {"pace", {"base"}},
        {"input", {"base"}},
        {"route", {"base", "queue", "stats"}},
        {"stats", {"base"}},
        {"source", {"base", "input", "decode", "queue", "stats", "pace"}},
        {"fault", {"base", "queue", "route", "stats"}},
        {"net", {"base", "queue", "poll", "stats", "pace"}},
        {"replay",
         {"base", "queue", "poll", "decode", "pace", "input", "route", "stats", "source", "net",
          "fault"}},
        {"cli",
         {"base", "queue", "poll", "decode", "pace", "input", "route", "stats", "source", "net",
          "fault", "replay"}},
    };
    return table;
}

struct include_edge {
    std::string file;
    std::string target;
};

std::vector<include_edge> project_includes(const fs::path& src) {
    std::vector<include_edge> edges;
    // `#include "folder/...`: the folder of a project include (system ones use <>).
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) {
            continue;
        }
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const std::string head = "#include \"";
            const size_t at = line.find_first_not_of(" \t");
            if (at == std::string::npos || line.compare(at, head.size(), head) != 0) {
                continue;
            }
            const size_t start = at + head.size();
            const size_t slash = line.find('/', start);
            if (slash != std::string::npos && line.find('"', start) > slash) {
                edges.push_back(
                    {fs::relative(entry.path(), src).string(), line.substr(start, slash - start)});
            }
        }
    }
    return edges;
}

TEST(Layering, IncludesPointDownOnly) {
    const fs::path src = fs::path(REPLAY_SOURCE_DIR) / "src";
    const std::vector<include_edge> edges = project_includes(src);
    ASSERT_FALSE(edges.empty());
    for (const include_edge& e : edges) {
        const std::string folder = e.file.substr(0, e.file.find('/'));
        if (e.file == "main.cpp") {
            EXPECT_TRUE(e.target == "cli" || e.target == "base") << e.file << " -> " << e.target;
            continue;
        }
        const auto rules = allowed().find(folder);
        ASSERT_NE(rules, allowed().end()) << "src/" << folder << " has no place in the layering";
        if (e.target != folder) {
            EXPECT_TRUE(rules->second.count(e.target) != 0)
                << "src/" << e.file << " includes " << e.target << "/";
        }
    }
}

// The table itself points down: no two folders may include each other, directly or not.
TEST(Layering, TableHasNoCycle) {
    std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
    std::function<bool(const std::string&)> acyclic = [&](const std::string& f) {
        if (state[f] == 1) {
            return false;
        }
        if (state[f] == 2) {
            return true;
        }
        state[f] = 1;
        for (const std::string& t : allowed().at(f)) {
            if (!acyclic(t)) {
                ADD_FAILURE() << "cycle through " << f << " -> " << t;
                return false;
            }
        }
        state[f] = 2;
        return true;
    };
    for (const auto& [folder, targets] : allowed()) {
        EXPECT_TRUE(acyclic(folder)) << folder;
    }
}

}  // namespace

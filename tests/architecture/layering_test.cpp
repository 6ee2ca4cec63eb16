// The layers of the program are its build graph: a module may include the
// headers of the modules it links (directly or through them) and of no other.
// The compiler alone would not notice a forbidden include as long as some
// executable happens to link both modules, so the graph is checked here; so is
// the rule that only platform/ calls what Linux has and a Mac does not, and
// that the views leave files and processes to the services below them.
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

struct Module {
    std::string folder;  // relative to the source tree; empty for a group
    std::vector<std::string> deps;
};

// name<TAB>folder<TAB>dep,dep per line, as the configuration writes it.
std::map<std::string, Module> parseGraph(const std::string& text) {
    std::map<std::string, Module> modules;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string name, folder, deps;
        std::getline(fields, name, '\t');
        std::getline(fields, folder, '\t');
        std::getline(fields, deps, '\t');
        Module m{folder, {}};
        std::istringstream list(deps);
        for (std::string dep; std::getline(list, dep, ',');)
            if (!dep.empty()) m.deps.push_back(dep);
        modules[name] = m;
    }
    return modules;
}

class IncludeGraph {
public:
    explicit IncludeGraph(std::map<std::string, Module> modules) : modules_(std::move(modules)) {}

    // The module whose folder holds `path` most closely (privileged/exchange before privileged).
    std::string owner(const std::string& path) const {
        std::string best;
        size_t bestLength = 0;
        for (const auto& [name, m] : modules_) {
            if (m.folder.empty() || path.compare(0, m.folder.size() + 1, m.folder + "/") != 0) continue;
            if (m.folder.size() > bestLength) best = name, bestLength = m.folder.size();
        }
        return best;
    }

    std::set<std::string> reachable(const std::string& name) const {
        std::set<std::string> seen{name};
        std::vector<std::string> pending{name};
        while (!pending.empty()) {
            auto it = modules_.find(pending.back());
            pending.pop_back();
            if (it == modules_.end()) continue;
            for (const auto& dep : it->second.deps)
                if (seen.insert(dep).second) pending.push_back(dep);
        }
        return seen;
    }

    // A loop of links, written as the modules along it ("a -> b -> a"), or empty.
    // The build would accept one between static libraries, and with it two
    // modules could include each other: the layers would be gone unnoticed.
    std::string cycle() const {
        std::map<std::string, int> state;  // 1 on the current path, 2 done
        std::vector<std::string> path;
        std::string found;
        std::function<bool(const std::string&)> visit = [&](const std::string& name) {
            state[name] = 1;
            path.push_back(name);
            auto it = modules_.find(name);
            if (it != modules_.end()) {
                for (const auto& dep : it->second.deps) {
                    if (state[dep] == 1) {
                        auto from = std::find(path.begin(), path.end(), dep);
                        for (auto step = from; step != path.end(); ++step) found += *step + " -> ";
                        found += dep;
                        return true;
                    }
                    if (state[dep] == 0 && visit(dep)) return true;
                }
            }
            path.pop_back();
            state[name] = 2;
            return false;
        };
        for (const auto& [name, m] : modules_)
            if (state[name] == 0 && visit(name)) break;
        return found;
    }

    // Every include in a module's sources under `root` that its graph does not allow.
    std::vector<std::string> violations(const fsys::path& root) const {
        static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
        std::vector<std::string> found;
        for (const auto& [name, m] : modules_) {
            if (m.folder.empty() || !fsys::is_directory(root / m.folder)) continue;
            auto allowed = reachable(name);
            for (const auto& entry : fsys::recursive_directory_iterator(root / m.folder)) {
                auto ext = entry.path().extension();
                if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c"))
                    continue;
                std::string file = fsys::relative(entry.path(), root).generic_string();
                if (owner(file) != name) continue;  // a nested module's file
                std::ifstream in(entry.path());
                std::string line;
                for (int number = 1; std::getline(in, line); ++number) {
                    std::smatch match;
                    if (!std::regex_search(line, match, include)) continue;
                    std::string target = match[1];
                    std::string to = owner(target);
                    bool outsideProgram = target.rfind("tests/", 0) == 0 || target.rfind("tools/", 0) == 0;
                    if ((to.empty() && !outsideProgram) || allowed.count(to)) continue;
                    found.push_back(file + ":" + std::to_string(number) + " (" + name + ") includes " + target +
                                    (to.empty() ? "" : " (" + to + ")"));
                }
            }
        }
        return found;
    }

private:
    std::map<std::string, Module> modules_;
};

// Calls, flags, paths and headers that only Linux has. What both systems
// share (POSIX, including st_mtim and the *at() calls) is not listed.
const std::regex& linuxOnly() {
    static const std::regex r(
        R"re(\bstatx\b|\bO_PATH\b|\bO_TMPFILE\b|\bAT_EMPTY_PATH\b|\bRENAME_(NOREPLACE|EXCHANGE)\b|/proc/|)re"
        R"re(\bpipe2\b|\bpidfd|\bepoll_|\beventfd\b|\bsignalfd\b|\binotify_|\brenameat2\b|\bsyncfs\b|)re"
        R"re(\bcopy_file_range\b|\bfallocate\b|\bFS_IOC_|\bprctl\b|\bgettid\b|\bsyscall\s*\(|)re"
        R"re(\buuid_generate|\b[lf]?(get|set|list|remove)xattr\b|\bacl_[a-z_]+\s*\(|\bstatfs\b|)re"
        R"re(<(linux/|sys/(sysmacros|inotify|epoll|eventfd|signalfd|xattr|acl|vfs|statfs|mount|prctl)\.h|uuid/|acl/|)re"
        R"re(libsecret|gio/|blkid|mntent\.h))re");
    return r;
}

// Every use of a Linux-only name in the program's sources outside platform/,
// comments left out.
std::vector<std::string> linuxCallsOutsidePlatform(const fsys::path& root, const std::map<std::string, Module>& modules) {
    std::vector<std::string> found;
    for (const auto& [name, m] : modules) {
        if (m.folder.empty() || m.folder == "platform" || !fsys::is_directory(root / m.folder)) continue;
        for (const auto& entry : fsys::recursive_directory_iterator(root / m.folder)) {
            auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c")) continue;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                auto comment = line.find("//");
                std::string code = comment == std::string::npos ? line : line.substr(0, comment);
                std::smatch match;
                if (std::regex_search(code, match, linuxOnly()))
                    found.push_back(fsys::relative(entry.path(), root).generic_string() + ":" +
                                    std::to_string(number) + " uses " + match.str());
            }
        }
    }
    return found;
}

// What reads, writes, lists or removes files, or starts or signals a process.
// The views ask the services for such work; a question about a path's type
// (`path_entry::isFolder`, as a file dialog asks it) stays allowed.
const std::regex& fileOrProcessCall() {
    static const std::regex r(
        R"re(\bstd::filesystem\b|<(filesystem|fstream|cstdio|dirent\.h|fcntl\.h|unistd\.h|spawn\.h|sys/(stat|wait)\.h)>|)re"
        R"re(\b[io]?fstream\b|\b(fopen|popen|posix_spawnp?|fork|execv[pe]?)\s*\(|)re"
        R"re(\bQ(File|Dir|FileInfo|DirIterator|SaveFile|TemporaryFile|TemporaryDir|FileIconProvider|Process|)re"
        R"re(LockFile|StorageInfo|FileSystemWatcher)\b|\b(ChildProcess|ProcessCommandRunner)\b|)re"
        R"re(\b(files|folder_names|tree_removal|small_file|store_file)::|)re"
        R"re((^|[^\w:>.])::(open|openat|stat|lstat|fstat|fstatat|readlink|unlink|unlinkat|rename|renameat|mkdir|)re"
        R"re(mkdirat|rmdir|symlink|link|chmod|chown|truncate|read|write|pread|pwrite|close|opendir|fdopendir|kill|system)\s*\()re");
    return r;
}

// Every file or process call in the views' sources (the module in ui/),
// comments left out.
std::vector<std::string> fileOrProcessCallsInViews(const fsys::path& root) {
    std::vector<std::string> found;
    if (!fsys::is_directory(root / "ui")) return found;
    for (const auto& entry : fsys::recursive_directory_iterator(root / "ui")) {
        auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            auto comment = line.find("//");
            std::string code = comment == std::string::npos ? line : line.substr(0, comment);
            std::smatch match;
            if (std::regex_search(code, match, fileOrProcessCall()))
                found.push_back(fsys::relative(entry.path(), root).generic_string() + ":" + std::to_string(number) +
                                " uses " + match.str());
        }
    }
    return found;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One row of the level table in docs/ARCHITECTURE.md: the level of a module
// folder and the links its row names (which alone may stay on one level, as
// `data` uses `apps`).
struct LevelRow {
    int level = 0;
    std::set<std::string> named;
};

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// The table's rows by folder. A row starts in the module column; a line with
// nothing before the links column carries more links of the row above; a
// line indented further in the module column (core's areas) belongs to the
// module above, which holds their folders.
std::map<std::string, LevelRow> parseLevelTable(const std::string& text) {
    std::map<std::string, LevelRow> rows;
    std::istringstream lines(text);
    std::string line;
    size_t moduleColumn = std::string::npos, linksColumn = 0, whatColumn = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("level  module (folder)", 0) == 0) {
            moduleColumn = line.find("module");
            linksColumn = line.find("links");
            whatColumn = line.find("what it is");
            std::getline(lines, line);  // the rule under the header
            break;
        }
    }
    if (moduleColumn == std::string::npos || linksColumn == std::string::npos || whatColumn == std::string::npos)
        return rows;
    int level = -1;
    LevelRow* last = nullptr;
    auto addLinks = [&](LevelRow& row, const std::string& l) {
        if (l.size() <= linksColumn) return;
        std::istringstream list(l.substr(linksColumn, whatColumn - linksColumn));
        for (std::string link; std::getline(list, link, ',');)
            if (auto name = trimmed(link); !name.empty()) row.named.insert(name);
    };
    while (std::getline(lines, line) && line.rfind("```", 0) != 0) {
        if (const std::string number = trimmed(line.substr(0, moduleColumn)); !number.empty())
            level = std::stoi(number);
        if (line.size() > moduleColumn && line[moduleColumn] != ' ') {
            std::string folder = line.substr(moduleColumn);
            folder = folder.substr(0, folder.find(' '));
            last = &rows[folder];
            last->level = level;
            addLinks(*last, line);
        } else if (last && trimmed(line.substr(0, std::min(line.size(), linksColumn))).empty()) {
            addLinks(*last, line);
        }
    }
    return rows;
}

// Every link of the build graph that goes up the level table or sideways
// without its row naming it, and every module the table leaves out. A group
// stands for its members; a link within one row's folder (core's areas) is
// that module's own affair.
std::vector<std::string> levelViolations(const std::map<std::string, Module>& modules,
                                         const std::map<std::string, LevelRow>& table) {
    auto rowOf = [&](const std::string& folder) -> std::string {
        std::string best;
        for (const auto& [row, _] : table)
            if ((folder == row || folder.rfind(row + "/", 0) == 0) && row.size() > best.size()) best = row;
        return best;
    };
    std::function<void(const std::string&, std::set<std::string>&)> members = [&](const std::string& name,
                                                                                   std::set<std::string>& out) {
        auto it = modules.find(name);
        if (it == modules.end()) return;
        if (!it->second.folder.empty()) {
            out.insert(name);
            return;
        }
        for (const auto& dep : it->second.deps) members(dep, out);
    };
    std::vector<std::string> found;
    for (const auto& [name, m] : modules) {
        if (m.folder.empty()) continue;
        const std::string row = rowOf(m.folder);
        if (row.empty()) {
            found.push_back(name + " (" + m.folder + ") is not in the level table");
            continue;
        }
        const LevelRow& own = table.at(row);
        std::set<std::string> linked;
        for (const auto& dep : m.deps) members(dep, linked);
        for (const auto& dep : linked) {
            const std::string depRow = rowOf(modules.at(dep).folder);
            if (depRow.empty() || depRow == row) continue;  // the first is reported as its own module
            const LevelRow& other = table.at(depRow);
            if (other.level < own.level || (other.level == own.level && own.named.count(depRow))) continue;
            found.push_back(name + " (" + row + ", level " + std::to_string(own.level) + ") links " + dep + " (" +
                            depRow + ", level " + std::to_string(other.level) + ")");
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  " + l + "\n";
    return out;
}

TEST(IncludeGraph, EveryModuleIncludesOnlyWhatItLinks) {
    auto modules = parseGraph(readText(MOORWICK_MODULE_GRAPH));
    ASSERT_TRUE(modules.count("moorwick_platform") && modules.count("moorwick_core_log"))
        << "the module graph was not recorded at " << MOORWICK_MODULE_GRAPH;
    auto found = IncludeGraph(modules).violations(MOORWICK_TEST_SOURCE_DIR);
    EXPECT_TRUE(found.empty()) << "includes the build graph forbids (link the module in the folder's "
                                  "CMakeLists.txt only if the layers allow it; otherwise move the shared type down):\n"
                               << joined(found);
}

TEST(IncludeGraph, ModulesLinkWithoutLoops) {
    auto modules = parseGraph(readText(MOORWICK_MODULE_GRAPH));
    EXPECT_EQ(IncludeGraph(modules).cycle(), "") << "modules that link each other, directly or through others";
    EXPECT_EQ(IncludeGraph(parseGraph("low\tlow\t\nmid\tmid\tlow,high\nhigh\thigh\tgroup\ngroup\t\tmid\n")).cycle(),
              "group -> mid -> high -> group");
}

TEST(PlatformLayer, OnlyPlatformCallsWhatLinuxAloneHas) {
    auto found = linuxCallsOutsidePlatform(MOORWICK_TEST_SOURCE_DIR, parseGraph(readText(MOORWICK_MODULE_GRAPH)));
    EXPECT_TRUE(found.empty()) << "Linux-only calls outside platform/ (put them behind a facility in "
                                  "platform/<facility>/linux/):\n"
                               << joined(found);
}

TEST(PlatformLayer, ReportsLinuxCallsInCodeNotInComments) {
    moorwick::test::TempDir root;
    std::string graph = "platform\tplatform\t\ncore\tcore\tplatform\n";
    struct Source {
        const char* path;
        const char* text;
    };
    const Source sources[] = {
        {"platform/A.cpp", "int fd = ::open(\"/proc/self/fd\", O_PATH);\n"},  // its own place
        {"core/B.cpp", "// statx would give the birth time\nint f = O_RDONLY;\n"},
        {"core/C.cpp", "#include <sys/sysmacros.h>\nint g = ::pipe2(fds, 0); // two\n"},
    };
    for (const auto& s : sources) {
        fsys::create_directories(fsys::path(root / s.path).parent_path());
        moorwick::test::writeFile(root / s.path, s.text);
    }
    auto found = linuxCallsOutsidePlatform(root.path(), parseGraph(graph));
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {"core/C.cpp:1 uses <sys/sysmacros.h", "core/C.cpp:2 uses pipe2"};
    EXPECT_EQ(found, expected) << joined(found);
}

TEST(ViewLayer, ViewsMakeNoFileOrProcessCall) {
    auto found = fileOrProcessCallsInViews(MOORWICK_TEST_SOURCE_DIR);
    EXPECT_TRUE(found.empty()) << "file or process calls in ui/ (the service that owns the work does it: "
                                  "apps/, data/, core/...):\n"
                               << joined(found);
}

TEST(ViewLayer, ReportsFileAndProcessCallsInCodeNotInComments) {
    moorwick::test::TempDir root;
    struct Case {
        const char* code;
        bool reported;
    };
    const Case cases[] = {
        {"#include <fstream>", true},
        {"std::ifstream in(path);", true},
        {"namespace fs = std::filesystem;", true},
        {"QFileInfo(QString::fromStdString(url)).isDir()", true},
        {"QFileIconProvider().icon(info)", true},
        {"QProcess::startDetached(command);", true},
        {"auto runner = std::make_shared<ProcessCommandRunner>();", true},
        {"if (::stat(path.c_str(), &st) != 0) return;", true},
        {"::kill(pid, SIGTERM);", true},
        {"auto names = folder_names::list(folder);", true},
        {"files::rename(from, to);", true},
        {"// ::unlink(path) would lose the record", false},
        {"auto rows = services_.listCache->load(pane);", false},
        {"auto snapshot = StorageSpaceSnapshot::read(folder);", false},
        {"if (!path_entry::isFolder(chosen)) return;", false},
        {"QIcon icon(QPixmap::fromImage(image));", false},
        {"AppConnectionFilter::unlinked", false},
    };
    std::string text;
    for (const auto& c : cases) text += std::string(c.code) + "\n";
    fsys::create_directories(root / "ui/screen");
    moorwick::test::writeFile(root / "ui/screen/View.cpp", text);
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].reported) expected.push_back("ui/screen/View.cpp:" + std::to_string(i + 1));
    std::vector<std::string> lines;
    for (const auto& f : fileOrProcessCallsInViews(root.path())) lines.push_back(f.substr(0, f.find(' ')));
    EXPECT_EQ(lines, expected) << joined(fileOrProcessCallsInViews(root.path()));
}

TEST(IncludeGraph, ReportsIncludesAgainstTheLayers) {
    moorwick::test::TempDir root;
    std::string graph =
        "low\tlow\t\n"
        "mid\tlow/mid\tlow\n"
        "high\thigh\tgroup\n"
        "group\t\tmid\n";
    struct Source {
        const char* path;
        const char* text;
    };
    const Source sources[] = {
        {"low/A.hpp", "#include <vector>\n#include \"low/B.hpp\"\n"},
        {"low/B.cpp", "  #  include \"high/H.hpp\"\n"},         // up a layer
        {"low/mid/M.cpp", "#include \"low/A.hpp\"\n"},          // nested module, allowed down
        {"high/H.hpp", "#include \"low/mid/M.hpp\"\n#include \"low/A.hpp\"\n"},  // through the group
        {"high/T.cpp", "#include \"tests/support/TempDir.hpp\"\n"},  // test code in the program
        {"high/X.cpp", "#include \"gtest/gtest.h\"\n"},         // not the project's: ignored
    };
    for (const auto& s : sources) {
        fsys::create_directories(fsys::path(root / s.path).parent_path());
        moorwick::test::writeFile(root / s.path, s.text);
    }
    auto found = IncludeGraph(parseGraph(graph)).violations(root.path());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {
        "high/T.cpp:1 (high) includes tests/support/TempDir.hpp",
        "low/B.cpp:1 (low) includes high/H.hpp (high)",
    };
    EXPECT_EQ(found, expected) << joined(found);
}


TEST(IncludeGraph, ModulesLinkOnlyDownTheLevelTable) {
    auto modules = parseGraph(readText(MOORWICK_MODULE_GRAPH));
    auto table = parseLevelTable(readText(std::string(MOORWICK_TEST_SOURCE_DIR) + "/docs/ARCHITECTURE.md"));
    ASSERT_TRUE(table.count("platform") && table.count("core") && table.count("app"))
        << "the level table of docs/ARCHITECTURE.md was not found";
    auto found = levelViolations(modules, table);
    EXPECT_TRUE(found.empty()) << "links against the level table of docs/ARCHITECTURE.md (move the module to its "
                                  "level, or the table's row to the module's):\n"
                               << joined(found);
}

TEST(IncludeGraph, ReportsLinksAgainstTheLevelTable) {
    const std::string table =
        "# Layers\n"
        "```\n"
        "level  module (folder)    links        what it is\n"
        "-----  -----------------  -----------  ----------\n"
        "  3    top                mid          the top\n"
        "  2    mid                low, side,   the middle\n"
        "                          other\n"
        "       side                            beside the middle\n"
        "       other                           beside it too\n"
        "  1    low                             the bottom\n"
        "         part             low          an area of low, indented\n"
        "```\n";
    const auto rows = parseLevelTable(table);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.at("top").level, 3);
    EXPECT_EQ(rows.at("side").level, 2);
    EXPECT_EQ(rows.at("mid").named, (std::set<std::string>{"low", "side", "other"})) << "links wrap onto a line";
    EXPECT_EQ(rows.at("low").named, std::set<std::string>{}) << "an area's links are not its module's";

    const std::string graph =
        "low_a\tlow/a\t\n"
        "low_b\tlow/b\tlow_a\n"           // within one row: allowed
        "mid\tmid\tlow_a,side,group\n"    // the group holds top: up a level
        "side\tside\tmid\n"               // sideways, not named on its row
        "other\tother\t\n"
        "top\ttop\tmid,other\n"           // down two levels and one
        "group\t\ttop\n"
        "stray\tstray\tlow_a\n";          // not in the table
    const std::vector<std::string> expected = {
        "mid (mid, level 2) links top (top, level 3)",
        "side (side, level 2) links mid (mid, level 2)",
        "stray (stray) is not in the level table",
    };
    EXPECT_EQ(levelViolations(parseGraph(graph), rows), expected) << joined(levelViolations(parseGraph(graph), rows));
}

}  // namespace

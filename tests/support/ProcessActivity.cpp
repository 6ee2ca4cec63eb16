/*
 * Builds a text snapshot from /proc: the numeric folder names are the process ids, and small files
 * below them give state, wait channel and command line. The calling process is expanded into its
 * threads instead of getting a line of its own. Processes may exit during the walk, so a file that
 * cannot be opened turns into empty text or a question mark, not an error.
 */
#include "tests/support/ProcessActivity.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace moorwick::test {
namespace {

// The arguments in cmdline are separated by NUL bytes, which become spaces here; a file that
// cannot be opened gives an empty string.
std::string readSmall(const std::string& path, size_t limit = 300) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char c;
    while (text.size() < limit && in.get(c)) text.push_back(c == '\0' ? ' ' : c);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// The search for the value starts at index 6, just past the label, so "State:", a tab and "S
// (sleeping)" give "S (sleeping)".
std::string stateOf(const std::string& folder) {
    std::ifstream status(folder + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
    return "?";
}

std::vector<std::string> numericEntries(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(name);
        }
        ::closedir(dir);
    }
    return out;
}

}  // namespace

std::string processActivity() {
    std::ostringstream out;
    const std::string self = std::to_string(::getpid());
    for (const auto& pid : numericEntries("/proc")) {
        const std::string folder = "/proc/" + pid;
        if (pid == self) {
            for (const auto& tid : numericEntries(folder + "/task")) {
                const std::string task = folder + "/task/" + tid;
                out << "  this test, thread " << tid << " [" << stateOf(task) << ", " << readSmall(task + "/wchan")
                    << "] " << readSmall(task + "/comm") << "\n";
            }
            continue;
        }
        out << "  " << pid << " [" << stateOf(folder) << ", " << readSmall(folder + "/wchan") << "] "
            << readSmall(folder + "/cmdline") << "\n";
    }
    return out.str();
}

}  // namespace moorwick::test

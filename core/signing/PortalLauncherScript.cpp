#include "core/signing/PortalLauncherScript.hpp"

#include <sstream>

namespace moorwick::portal_launcher_script {

namespace {

// The first line that begins with the assignment, trimmed of spaces and tabs.
std::optional<std::string> firstAssignment(const std::string& scriptText) {
    std::istringstream lines(scriptText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        auto end = line.find_last_not_of(" \t");
        line = line.substr(start, end - start + 1);
        if (line.rfind(variablePrefix, 0) == 0) return line;
    }
    return std::nullopt;
}

}  // namespace

bool hasAssignmentLine(const std::string& scriptText) { return firstAssignment(scriptText).has_value(); }

std::optional<std::string> realAppPath(const std::string& scriptText) {
    if (auto found = firstAssignment(scriptText)) {
        const std::string& line = *found;
        const std::string open = std::string(variablePrefix) + "'";
        if (line.size() < open.size() + 1 || line.rfind(open, 0) != 0 || line.back() != '\'') return std::nullopt;
        std::string quoted = line.substr(open.size(), line.size() - open.size() - 1);
        std::string value;
        for (size_t i = 0; i < quoted.size(); ++i) {
            if (quoted[i] != '\'') {
                value.push_back(quoted[i]);
                continue;
            }
            // Inside single quotes a quote is only ever written as '\''.
            if (quoted.compare(i, 4, "'\\''") != 0) return std::nullopt;
            value.push_back('\'');
            i += 3;
        }
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::string assignmentLine(const std::string& path) {
    std::string out = std::string(variablePrefix) + "'";
    for (char c : path) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace moorwick::portal_launcher_script

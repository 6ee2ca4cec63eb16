// Stand-in for the script runner, for the scripts the programs run with it.
// The stub launcher's dialog (see DisplayDialog.hpp):
//
//   osascript -e 'display dialog "..." buttons {"..."} default button 1 with icon caution'
//
// the Finder's delete of one item (see FinderDelete.hpp):
//
//   osascript -e 'tell application "Finder" to delete POSIX file "<path>"'
//
// the Finder's eject of a volume's drive (see FinderEject.hpp):
//
//   osascript -e 'tell application id "com.apple.finder" to eject (POSIX file "<path>" as alias)'
//
// the self-update's failure alert,
//
//   osascript -e 'on run argv' -e 'display alert "Moorwick" message (item 1 of argv)' -e 'end run' MESSAGE
//
// and the main program's administrator command:
//
//   osascript -e 'on run argv' \
//             -e 'do shell script (item 1 of argv) with administrator privileges' \
//             -e 'end run' -- COMMAND
//
// The administrator password prompt is the world's root broker: it answers
// with the world's elevation policy (approve, cancel or hang) and, when it
// approves, runs COMMAND with /bin/sh as root. What the real runner prints
// follows: the command's output with line feeds turned into returns, or
// "execution error: <text> (<number>)" on standard error and exit status 1 —
// "User canceled. (-128)" when the prompt was dismissed.
#include "tools/host/client/BrokerClient.hpp"
#include "tools/standins/osascript/DisplayDialog.hpp"
#include "tools/standins/osascript/FinderDelete.hpp"
#include "tools/standins/osascript/FinderEject.hpp"
#include "tools/host/client/HostError.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using moorwick::host::BrokerClient;
using moorwick::host::ElevatedCommand;
using moorwick::host::elevatedCommandOf;
using moorwick::host::elevatedOutputLimit;
using moorwick::host::HostError;
using moorwick::host::HostErrorCode;

namespace {

std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r\n";
    auto start = s.find_first_not_of(blanks);
    if (start == std::string::npos) return {};
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

// "start:end:" of the statement a run-time error belongs to, as the runner
// prefixes its error messages.
std::string errorPrefix(const std::vector<std::string>& lines) {
    size_t offset = 0;
    for (const auto& line : lines) {
        if (line.find("do shell script") != std::string::npos)
            return std::to_string(offset) + ":" + std::to_string(offset + line.size()) + ": ";
        offset += line.size() + 1;
    }
    return "0:0: ";
}

[[noreturn]] void executionError(const std::vector<std::string>& lines, const std::string& text, int number) {
    std::fprintf(stderr, "%sexecution error: %s (%d)\n", errorPrefix(lines).c_str(), text.c_str(), number);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> lines;
    std::vector<std::string> runArguments;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "-e" && i + 1 < args.size()) lines.push_back(args[++i]);
        else if (args[i] == "--") {
            ++i;
            break;
        } else if (!args[i].empty() && args[i][0] == '-') {
            std::fprintf(stderr, "osascript: unsupported option %s\n", args[i].c_str());
            return 1;
        } else break;
    }
    runArguments.assign(args.begin() + static_cast<long>(i), args.end());

    std::vector<std::string> statements;
    for (const auto& line : lines)
        if (!trimmed(line).empty()) statements.push_back(trimmed(line));
    if (statements.size() == 1 && statements[0].rfind("display dialog", 0) == 0) {
        auto request = moorwick::standin::parseDisplayDialog(statements[0]);
        if (!request) {
            std::fprintf(stderr, "osascript: this sandbox shows only \"display dialog \"<text>\" buttons {\"<text>\"} "
                                 "default button 1 with icon caution\"\n");
            return 1;
        }
        return moorwick::standin::showDialog(*request);
    }
    if (statements.size() == 1 && statements[0].rfind("tell application \"Finder\"", 0) == 0) {
        auto path = moorwick::standin::parseFinderDelete(statements[0]);
        if (!path) {
            std::fprintf(stderr, "osascript: this sandbox asks the Finder only to \"delete POSIX file \"<path>\"\"\n");
            return 1;
        }
        return moorwick::standin::finderDelete(*path);
    }
    if (statements.size() == 1 && statements[0].rfind("tell application id \"com.apple.finder\"", 0) == 0) {
        auto path = moorwick::standin::parseFinderEject(statements[0]);
        if (!path) {
            std::fprintf(stderr, "osascript: this sandbox asks the Finder by id only to \"eject (POSIX file \"<path>\" "
                                 "as alias)\"\n");
            return 1;
        }
        return moorwick::standin::finderEject(*path);
    }
    const bool shape = statements.size() == 3 && statements[0] == "on run argv" && statements[2] == "end run";
    const std::string shell = shape ? statements[1] : "";
    // The self-update's failure alert: a message box with one button.
    if (shell == "display alert \"Moorwick\" message (item 1 of argv)") {
        if (runArguments.empty()) executionError(lines, "Can't get item 1 of {}.", -1728);
        return moorwick::standin::showDialog({runArguments.front(), "OK"});
    }
    const bool administrator = shell == "do shell script (item 1 of argv) with administrator privileges";
    if (!administrator) {
        std::fprintf(stderr, "osascript: this sandbox runs only \"do shell script (item 1 of argv) with "
                             "administrator privileges\" inside \"on run argv\"\n");
        return 1;
    }
    if (runArguments.empty()) executionError(lines, "Can't get item 1 of {}.", -1728);

    ElevatedCommand elevated;
    try {
        elevated = elevatedCommandOf(BrokerClient().call(
            {{"verb", "elevate"}, {"argv", {"/bin/sh", "-c", runArguments.front()}}, {"workingDirectory", "/"}}));
    } catch (const HostError& e) {
        if (e.hostCode() == HostErrorCode::userCancelled) executionError(lines, "User canceled.", -128);
        executionError(lines, e.message(), -10004);
    }
    const int status = elevated.status;
    std::string out = elevated.output;
    const std::string& err = elevated.errors;
    if (status != 0) {
        std::string text = trimmed(err);
        if (text.empty()) text = "The command exited with a non-zero status.";
        std::replace(text.begin(), text.end(), '\n', '\r');
        executionError(lines, text, status);
    }
    if (elevated.cut)
        std::fprintf(stderr, "osascript: the command printed more than %zu MiB; only the first came back\n",
                     elevatedOutputLimit >> 20);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    std::replace(out.begin(), out.end(), '\n', '\r');
    std::printf("%s\n", out.c_str());
    return 0;
}

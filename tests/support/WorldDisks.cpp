/*
 * Turns disk requests into shell commands for the tool named by MOORWICK_HOST and reports a
 * nonzero exit status as an exception. The attach calls derive the mount point from the disk's
 * name and do not read it from the tool's output.
 */
#include "tests/support/WorldDisks.hpp"

#include "tests/support/TempDir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace moorwick::test {
namespace {

// A single quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The arguments go into the command line as they are, so callers quote names beforehand. Standard
// output is dropped, while error text still reaches the test's log.
void host(const std::string& arguments) {
    const char* tool = std::getenv("MOORWICK_HOST");
    if (!tool) throw std::runtime_error("MOORWICK_HOST is not set");
    if (shell(quoted(tool) + " " + arguments + " >/dev/null") != 0)
        throw std::runtime_error("moorwick-host " + arguments + " failed");
}

}  // namespace

std::string worldHost(const std::vector<std::string>& arguments) {
    const char* tool = std::getenv("MOORWICK_HOST");
    if (!tool) throw std::runtime_error("MOORWICK_HOST is not set");
    TempDir out;
    std::string command = quoted(tool);
    for (const auto& a : arguments) command += " " + quoted(a);
    if (shell(command + " > " + quoted(out / "out")) != 0) throw std::runtime_error(command + " failed");
    // The text is read into the result before the temporary folder is removed on return.
    return readFile(out / "out");
}

bool worldCanAttachDisks() {
    const char* sandbox = std::getenv("MOORWICK_SANDBOX");
    return sandbox && std::string(sandbox) == "1" && std::getenv("MOORWICK_HOST") && ::access("/dev/loop-control", F_OK) == 0;
}

std::string attachWorldDisk(const std::string& name, const std::string& size) {
    // An empty size leaves the option out altogether.
    host("disk attach " + quoted(name) + (size.empty() ? std::string() : " --size " + size));
    return "/Volumes/" + name;
}

std::string attachPhysicalWorldDisk(const std::string& name, const std::string& size) {
    host("disk attach " + quoted(name) + " --physical" + (size.empty() ? std::string() : " --size " + size));
    return "/Volumes/" + name;
}

void detachWorldDisk(const std::string& name) { host("disk detach " + quoted(name)); }

}  // namespace moorwick::test

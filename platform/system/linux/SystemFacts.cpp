/*
 * Collects facts about the machine from small text files under /sys, /etc and /proc and from
 * system calls. A text file that cannot be opened is no error: its reader ends up with an empty
 * string, which stands for unknown. Nothing is cached, so each call looks again.
 */
#include <cctype>
#include "platform/system/SystemFacts.hpp"

#include "platform/plist/PropertyList.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace moorwick::system_facts {
namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Strips quotes as well as blanks, since values in /etc/machine-info may be quoted. Text made up
// of nothing else becomes empty.
std::string trim(std::string s) {
    size_t b = s.find_first_not_of(" \t\"");
    size_t e = s.find_last_not_of(" \t\"");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::string hardwareModel() {
    // The firmware's product name stands for the platform's hw.model.
    return firstLine("/sys/class/dmi/id/product_name");
}

std::string hardwareUUID() {
    // The machine identifier stands for the platform's hardware UUID: fixed
    // for the machine and the same for every process.
    std::string id = firstLine("/etc/machine-id");
    // Anything but exactly 32 hexadecimal digits counts as unknown, so no malformed identifier is
    // passed on.
    if (id.size() != 32) return {};
    std::string uuid;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        // Dashes before digits 8, 12, 16 and 20, counted from 0, give groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
        uuid += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return uuid;
}

std::string processorBrand() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return trim(line.substr(colon + 1));
        }
    return {};
}

int processorCount() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF)); }
int activeProcessorCount() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); }

int64_t physicalMemoryBytes() {
    return static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

OSVersion operatingSystemVersion() {
    OSVersion v;
    std::string text;
    if (auto plist = plist::Value::tryReadFile("/System/Library/CoreServices/SystemVersion.plist"))
        if (auto s = plist->string("ProductVersion")) text = *s;
    // Without the property list the kernel's release stands in.
    if (text.empty()) {
        utsname u{};
        if (::uname(&u) == 0) text = u.release;
    }
    // Reading stops at the first mismatch: "1.2.3-x" gives 1, 2 and 3, while "1.2" leaves the
    // patch number at 0.
    std::sscanf(text.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.patch);
    return v;
}

std::string computerName() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) return trim(line.substr(16));
    return {};
}

std::string processHostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The zeroed buffer and the size less one keep a terminator in place even if the name is cut
    // short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string localHostName() {
    std::string h = processHostName();
    // A name without a dot is kept whole, because find then returns npos.
    return h.substr(0, h.find('.'));
}

}  // namespace moorwick::system_facts

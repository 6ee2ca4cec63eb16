/*
 * Finds the files a process has mapped shared and writable, or could still make writable, from its
 * smaps table in /proc. The table is read whole and walked line by line: a header line opens a
 * mapping, and the detail lines after it belong to that mapping. The results are reduced to paths
 * or to device and inode pairs. A process that has ended gives an empty list, an unreadable table
 * gives nothing.
 */
#include "platform/processes/ProcessMappings.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/portable/UniqueFd.hpp"

namespace moorwick::process_mappings {
namespace {

// The table writes a line break in a path as "\012".
std::string mappedPath(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field.compare(i, 4, "\\012") == 0) {
            path += '\n';
            // The loop's own step passes the fourth character of the escape.
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

bool hasFlag(const std::string& flags, const char* flag) {
    // Blanks around both the flag and the list make this a whole-word match, at either end of the
    // list too.
    const std::string wanted = std::string(" ") + flag + " ";
    return (" " + flags + " ").find(wanted) != std::string::npos;
}

}  // namespace

// Parses a header such as "7f00-7f10 rw-s 00001000 08:02 1234 /tmp/a" into permissions "rw-s",
// device 8:2, inode 1234 and path "/tmp/a". Gives nothing for other lines.
std::optional<Mapping> mappingLine(const std::string& line) {
    const size_t dash = line.find('-');
    // Hexadecimal digits must run from the line's start right up to the dash; a detail line such
    // as "Size: 4 kB" fails here.
    if (dash == 0 || dash == std::string::npos || line.find_first_not_of("0123456789abcdef") != dash) return std::nullopt;
    std::string fields[5];
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        const size_t begin = line.find_first_not_of(' ', at);
        if (begin == std::string::npos) return std::nullopt;
        at = line.find(' ', begin);
        fields[field] = line.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
        // The line ended with this field. `at` stays npos, which below means that there is no
        // path.
        if (at == std::string::npos) break;
    }
    Mapping mapping;
    mapping.permissions = fields[1];
    // sharedWritableMappingsIn reads characters 1 and 3 without checking the length again.
    if (mapping.permissions.size() < 4) return std::nullopt;
    if (const auto colon = fields[3].find(':'); colon != std::string::npos)
        mapping.device = makedev(std::strtoul(fields[3].substr(0, colon).c_str(), nullptr, 16),
                                 std::strtoul(fields[3].substr(colon + 1).c_str(), nullptr, 16));
    mapping.inode = static_cast<ino_t>(std::strtoull(fields[4].c_str(), nullptr, 10));
    if (at != std::string::npos) {
        const size_t path = line.find_first_not_of(' ', at);
        // Names such as "[heap]" leave the path empty, and count() later passes over such a
        // mapping.
        if (path != std::string::npos && line[path] == '/') mapping.path = mappedPath(line.substr(path));
    }
    return mapping;
}

std::vector<Mapping> sharedWritableMappingsIn(const std::string& table) {
    std::vector<Mapping> files;
    std::optional<Mapping> current;
    // Keeps a mapping already listed for its permissions from being listed again at its VmFlags
    // line.
    bool counted = false;
    const auto count = [&] {
        if (current && !counted && !current->path.empty()) files.push_back(*current);
        counted = true;
    };
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        if (auto mapping = mappingLine(line)) {
            current = std::move(mapping);
            counted = false;
            // Writable and shared now.
            if (current->permissions[1] == 'w' && current->permissions[3] == 's') count();
        } else if (current && line.compare(0, 8, "VmFlags:") == 0) {
            // Shared, and may be made writable without opening the file again.
            const std::string flags = line.substr(8);
            if (hasFlag(flags, "sh") && hasFlag(flags, "mw")) count();
        }
    }
    return files;
}

std::vector<std::string> sharedWritableFilesIn(const std::string& table) {
    std::vector<std::string> files;
    for (auto& mapping : sharedWritableMappingsIn(table)) files.push_back(std::move(mapping.path));
    return files;
}

namespace {

// The detailed table of process `pid`: empty for one that has ended,
// nothing when it cannot be read.
std::optional<std::string> detailedTable(int32_t pid) {
    const std::string table = "/proc/" + std::to_string(pid) + "/smaps";
    UniqueFd fd(::open(table.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT || errno == ESRCH) return std::string();
        return std::nullopt;
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        // The kernel hands the table out in pieces, so a short read is not the end; only zero is.
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A process that ended while its table was read.
            if (errno == ESRCH) return std::string();
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

std::optional<std::vector<std::string>> sharedWritableFiles(int32_t pid) {
    const auto table = detailedTable(pid);
    if (!table) return std::nullopt;
    return sharedWritableFilesIn(*table);
}

// Device and inode identify a file whatever its name is now. A file mapped twice appears twice.
std::optional<std::vector<std::pair<dev_t, ino_t>>> sharedWritableObjects(int32_t pid) {
    const auto table = detailedTable(pid);
    if (!table) return std::nullopt;
    std::vector<std::pair<dev_t, ino_t>> objects;
    for (const auto& mapping : sharedWritableMappingsIn(*table)) objects.emplace_back(mapping.device, mapping.inode);
    return objects;
}

}  // namespace moorwick::process_mappings

#include "platform/processes/OpenFiles.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/processes/ProcessMappings.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace moorwick::open_files {
namespace {

// A small file of the table, whole; nothing when it cannot be read.
std::optional<std::string> readAt(int directory, const char* name) {
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return std::nullopt;
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::optional<std::string> linkAt(int directory, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(directory, name.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// An object named by one of the process's links ("cwd", "fd/3" ...), stated
// through the link: what the process holds, not what its name leads to now.
std::optional<HeldObject> linkedObject(int process, const std::string& link, std::string descriptor) {
    struct stat st{};
    if (::fstatat(process, link.c_str(), &st, 0) != 0) return std::nullopt;
    auto path = linkAt(process, link);
    if (!path) return std::nullopt;
    HeldObject object;
    object.descriptor = std::move(descriptor);
    object.path = std::move(*path);
    object.device = st.st_dev;
    object.inode = st.st_ino;
    object.stated = true;
    object.links = st.st_nlink;
    object.directory = S_ISDIR(st.st_mode);
    return object;
}

// The mode a descriptor was opened with, from the "flags:" line of its
// information (octal); ' ' when that cannot be read.
char accessOf(int process, const std::string& number) {
    const auto info = readAt(process, ("fdinfo/" + number).c_str());
    if (!info) return ' ';
    const auto at = info->find("flags:");
    if (at == std::string::npos) return ' ';
    const long flags = std::strtol(info->c_str() + at + 6, nullptr, 8);
    switch (flags & O_ACCMODE) {
        case O_RDONLY: return 'r';
        case O_WRONLY: return 'w';
        case O_RDWR: return 'u';
        default: return ' ';
    }
}

// The mount table writes blanks, tabs, line breaks and backslashes in a name
// as octal escapes ("\040", "\011", "\012", "\134").
std::string unescaped(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 4 <= field.size() &&
                           field.find_first_not_of("01234567", i + 1) >= i + 4;
        if (octal) {
            out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Calls `use` with each line of a /proc table: only a line feed ends one
// (a name's other control characters are written as they are).
template <typename Use>
void forEachLine(const std::string& table, Use use) {
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        use(table.substr(start, end - start));
        start = end + 1;
    }
}

// The files the process maps, each once, with the device and inode the
// mapping table gives for each, whether one of its mappings is shared (and
// writable now) and whether one maps code.
void addMappings(int process, const std::optional<HeldObject>& executable, std::vector<HeldObject>& objects) {
    const auto table = readAt(process, "maps");
    if (!table) return;
    std::map<std::pair<dev_t, ino_t>, size_t> seen;
    forEachLine(*table, [&](const std::string& line) {
        auto mapping = process_mappings::mappingLine(line);
        if (!mapping || mapping->path.empty()) return;
        const auto key = std::make_pair(mapping->device, mapping->inode);
        // The executable's private mappings are its text, listed as such.
        if (executable && executable->inode == mapping->inode && executable->device == mapping->device &&
            mapping->permissions[3] != 's')
            return;
        const bool shared = mapping->permissions[3] == 's';
        const bool writable = shared && mapping->permissions[1] == 'w';
        const bool code = mapping->permissions[2] == 'x';
        if (auto known = seen.find(key); known != seen.end()) {
            HeldObject& object = objects[known->second];
            if (writable) object.access = 'w';
            else if (shared && object.access == 'r') object.access = 's';
            object.code = object.code || code;
            return;
        }
        HeldObject object;
        object.descriptor = "mem";
        object.access = writable ? 'w' : shared ? 's' : 'r';
        object.path = std::move(mapping->path);
        object.device = mapping->device;
        object.inode = mapping->inode;
        object.code = code;
        object.range = line.substr(0, line.find(' '));
        seen.emplace(key, objects.size());
        objects.push_back(std::move(object));
    });
}

std::optional<View> viewAt(int process) {
    struct stat ns{};
    struct stat root{};
    if (::fstatat(process, "ns/mnt", &ns, 0) != 0 || ::fstatat(process, "root", &root, 0) != 0) return std::nullopt;
    return View{static_cast<uint64_t>(ns.st_ino), root.st_dev, root.st_ino};
}

// "id parent major:minor root mount-point options ..."
std::vector<Mount> mountTable(const std::string& table) {
    std::vector<Mount> out;
    forEachLine(table, [&](const std::string& line) {
        std::string fields[5];
        size_t at = 0;
        for (auto& field : fields) {
            const size_t begin = line.find_first_not_of(' ', at);
            if (begin == std::string::npos) return;
            at = line.find(' ', begin);
            field = line.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
            if (at == std::string::npos) at = line.size();
        }
        const auto colon = fields[2].find(':');
        if (colon == std::string::npos) return;
        Mount mount;
        mount.device = makedev(std::strtoul(fields[2].substr(0, colon).c_str(), nullptr, 10),
                               std::strtoul(fields[2].substr(colon + 1).c_str(), nullptr, 10));
        mount.root = unescaped(fields[3]);
        mount.mountPoint = unescaped(fields[4]);
        out.push_back(std::move(mount));
    });
    return out;
}

}  // namespace

std::optional<std::vector<HoldingProcess>> heldObjects(std::optional<int32_t> leavingOut) {
    DIR* table = ::opendir("/proc");
    if (!table) return std::nullopt;
    std::vector<int32_t> pids;
    while (const dirent* entry = ::readdir(table)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0 && pid != leavingOut) pids.push_back(static_cast<int32_t>(pid));
    }
    ::closedir(table);

    std::vector<HoldingProcess> out;
    for (const int32_t pid : pids) {
        // Every name below is read through one handle on the process's
        // folder, so all of it describes one process even if its number is
        // taken again meanwhile.
        UniqueFd process(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (process.fd < 0) continue;
        UniqueFd descriptors(::openat(process.fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Ended, or not this process's to read: a lister with the same
        // rights cannot say what it holds either.
        if (descriptors.fd < 0) continue;
        HoldingProcess held;
        held.pid = pid;
        held.view = viewAt(process.fd);
        if (auto command = readAt(process.fd, "comm")) {
            held.command = std::move(*command);
            if (!held.command.empty() && held.command.back() == '\n') held.command.pop_back();
        }
        if (auto cwd = linkedObject(process.fd, "cwd", "cwd")) held.objects.push_back(std::move(*cwd));
        if (auto root = linkedObject(process.fd, "root", "rtd")) held.objects.push_back(std::move(*root));
        auto executable = linkedObject(process.fd, "exe", "txt");
        if (executable) held.objects.push_back(*executable);
        DIR* listing = ::fdopendir(descriptors.fd);
        if (listing) {
            descriptors.fd = -1;  // the listing owns it now
            while (const dirent* entry = ::readdir(listing)) {
                if (entry->d_name[0] == '.') continue;
                const std::string number = entry->d_name;
                auto object = linkedObject(process.fd, "fd/" + number, number);
                if (!object) continue;  // closed meanwhile
                object->access = accessOf(process.fd, number);
                held.objects.push_back(std::move(*object));
            }
            ::closedir(listing);
        }
        addMappings(process.fd, executable, held.objects);
        out.push_back(std::move(held));
    }
    return out;
}

std::optional<View> ownView() {
    UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (self.fd < 0) return std::nullopt;
    return viewAt(self.fd);
}

std::optional<std::vector<Mount>> mounts() {
    const auto table = readAt(AT_FDCWD, "/proc/self/mountinfo");
    if (!table) return std::nullopt;
    return mountTable(*table);
}

std::optional<std::vector<Mount>> mountsOf(int32_t pid) {
    const auto table = readAt(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/mountinfo").c_str());
    if (!table) return std::nullopt;
    return mountTable(*table);
}

std::optional<struct stat> lookUp(int32_t pid, const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    UniqueFd root(::open(("/proc/" + std::to_string(pid) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return std::nullopt;
    // Every link on the way is read inside that root, as the process reads it.
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    UniqueFd found(static_cast<int>(::syscall(SYS_openat2, root.fd, path.c_str(), &how, sizeof how)));
    struct stat st{};
    if (found.fd < 0 || ::fstat(found.fd, &st) != 0) return std::nullopt;
    return st;
}

std::optional<struct stat> mapped(int32_t pid, const std::string& range) {
    if (range.empty()) return std::nullopt;
    struct stat st{};
    if (::stat(("/proc/" + std::to_string(pid) + "/map_files/" + range).c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::optional<bool> mapsForWriting(int32_t pid, dev_t device, ino_t inode) {
    const auto objects = process_mappings::sharedWritableObjects(pid);
    if (!objects) return std::nullopt;
    return std::find(objects->begin(), objects->end(), std::make_pair(device, inode)) != objects->end();
}

}  // namespace moorwick::open_files

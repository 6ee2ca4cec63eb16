/*
 * Moves one item into a Trash folder by renaming it, so the item has to stay on its own
 * filesystem. The parser hands over the path, the consent check comes before anything on disk is
 * looked at, and the Trash is then chosen by comparing device numbers. Numbered names are tried in
 * turn until a rename succeeds. Failures print an execution error and give exit status 1.
 */
#include "tools/standins/osascript/FinderDelete.hpp"

#include "tools/standins/osascript/FinderConsent.hpp"
#include "tools/standins/osascript/ScriptString.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::standin {
namespace {

constexpr const char* kPrefix = "tell application \"Finder\" to delete POSIX file ";

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    // A slash at index 0 is the root itself: "/a" gives "/", while "/a/b" gives "/a".
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Returns the exit status so that callers can report and leave in one statement. The number after
// "0:" is the prefix's length, 47, which is where the quoted path starts in the script.
int error(const std::string& text, int number) {
    std::fprintf(stderr, "0:%zu: execution error: Finder got an error: %s (%d)\n", std::strlen(kPrefix), text.c_str(),
                 number);
    return 1;
}

// The Trash of the volume holding `folder` (the item's parent).
std::string trashFor(const std::string& folder) {
    const char* home = std::getenv("HOME");
    struct stat item {}, homeStatus {};
    // An empty result means the folder can't be examined; finderDelete reports that as a missing
    // item.
    if (::stat(folder.c_str(), &item) != 0) return {};
    if (home && ::stat(home, &homeStatus) == 0 && homeStatus.st_dev == item.st_dev) return std::string(home) + "/.Trash";
    std::string root = folder;
    // Climbs while the parent is on the same device, so `root` ends as the volume's top folder.
    // With a volume mounted at /mnt/usb, /mnt/usb/docs climbs one step and stops, because /mnt has
    // another device number.
    while (root != "/") {
        struct stat above {};
        const std::string parent = parentOf(root);
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != item.st_dev) break;
        root = parent;
    }
    // The root becomes an empty string here, giving "/.Trashes" without a doubled slash.
    const std::string trashes = (root == "/" ? std::string() : root) + "/.Trashes";
    ::mkdir(trashes.c_str(), 01333);
    return trashes + "/" + std::to_string(::getuid());
}

// "Editor.app", then "Editor 2.app", "Editor 3.app"...
std::string candidate(const std::string& name, int n) {
    if (n == 1) return name;
    auto dot = name.find_last_of('.');
    // A leading dot doesn't start an extension: ".profile" becomes ".profile 2". Otherwise the
    // last dot counts, so "a.tar.gz" becomes "a.tar 2.gz".
    if (dot == std::string::npos || dot == 0) return name + " " + std::to_string(n);
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

}  // namespace

std::optional<std::string> parseFinderDelete(const std::string& script) {
    if (script.rfind(kPrefix, 0) != 0) return std::nullopt;
    size_t pos = std::strlen(kPrefix);
    auto path = quotedScriptString(script, pos);
    if (!path || pos != script.size()) return std::nullopt;
    return path;
}

int finderDelete(const std::string& path) {
    if (!finderConsented()) {
        std::fprintf(stderr, "0:%zu: execution error: Not authorized to send Apple events to Finder. (-1743)\n",
                     std::strlen(kPrefix));
        return 1;
    }
    struct stat st {};
    // lstat looks at the item itself, so a symbolic link is deleted as a link even when its target
    // is gone. An embedded NUL is refused because c_str() would cut the path there and name
    // another item.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0)
        return error("Can’t get POSIX file \"" + path + "\".", -1728);
    // The parent decides the volume, since following the item could lead through a link to another
    // device.
    const std::string trash = trashFor(parentOf(path));
    if (trash.empty()) return error("Can’t get POSIX file \"" + path + "\".", -1728);
    if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST)
        return error(std::string("The Trash can’t be used: ") + std::strerror(errno) + ".", -10000);
    const std::string name = lastComponent(path);
    for (int n = 1; n < 10000; ++n) {
        const std::string target = trash + "/" + candidate(name, n);
        // RENAME_NOREPLACE checks for the name and moves the item in one step, so a name taken
        // meanwhile by another process gives EEXIST and the next number is tried.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            std::printf("POSIX file \"%s\"\n", target.c_str());
            return 0;
        }
        if (errno == EEXIST) continue;
        if (errno == EACCES || errno == EPERM)
            return error("The operation can’t be completed because you don’t have permission to access “" + name + "”.",
                         -5000);
        return error(std::string("The operation can’t be completed: ") + std::strerror(errno) + ".", -10000);
    }
    return error("The Trash is full of items named “" + name + "”.", -10000);
}

}  // namespace moorwick::standin

/*
 * Tells whether some application bundle on disk carries a given identifier. A lookup first gathers
 * candidate bundle paths from the Applications folders and from the registry file, then reads
 * their property lists one by one until an identifier matches. Nothing is cached, so each lookup
 * walks the folders again. Registration just appends a JSON line to the registry file, without
 * looking into the bundle, and that file is the only state the two public functions share.
 */
#include "tools/standins/launchservices/LaunchServicesRegistry.hpp"

#include "platform/plist/PropertyList.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::standin {
namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The length test keeps a folder named just ".app" from counting as a bundle; "Foo.APP" does
// count.
bool endsWithApp(const std::string& name) { return name.size() > 4 && lower(name.substr(name.size() - 4)) == ".app"; }

std::optional<std::string> bundleIdentifier(const std::string& bundle) {
    auto info = plist::Value::tryReadFile(bundle + "/Contents/Info.plist");
    if (!info) return std::nullopt;
    return info->string("CFBundleIdentifier");
}

// The bundles in a folder, and with `depth` left in its plain subfolders
// (a bundle's own contents are not searched).
void collectBundles(const std::string& folder, int depth, std::vector<std::string>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st{};
        // lstat does not follow links, so a symbolic link to a folder or bundle is skipped and a
        // cycle of links cannot trap the search.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (endsWithApp(name)) {
            out.push_back(path);
        } else if (depth > 0) {
            collectBundles(path, depth - 1, out);
        }
    }
    ::closedir(dir);
}

std::vector<std::string> knownBundles() {
    std::vector<std::string> bundles;
    // Depth 1 finds /Applications/X.app and /Applications/Sub/X.app, but not
    // /Applications/A/B/X.app.
    for (const char* folder : {"/Applications", "/System/Applications"}) collectBundles(folder, 1, bundles);
    if (DIR* users = ::opendir("/Users")) {
        while (dirent* entry = ::readdir(users)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") collectBundles("/Users/" + name + "/Applications", 1, bundles);
        }
        ::closedir(users);
    }
    std::ifstream in(launchServicesRegistryPath);
    for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        // A malformed line parses to a discarded value, which is no object; a missing "path"
        // becomes null through operator[]. Either way just this line is dropped.
        if (!entry.is_object() || !entry["path"].is_string()) continue;
        const std::string path = entry["path"];
        if (entry.value("recursive", false))
            collectBundles(path, 3, bundles);
        else
            bundles.push_back(path);
    }
    return bundles;
}

}  // namespace

void registerBundlePath(const std::string& absolutePath, bool recursive) {
    const std::string line = nlohmann::json{{"path", absolutePath}, {"recursive", recursive}}.dump() + "\n";
    // Shared by the user's calls and root's: whoever makes the file leaves it writable to both.
    int fd = ::open(launchServicesRegistryPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st{};
    // The umask trims the mode given to open (022 leaves 0644), so the file's owner sets it again
    // here.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid()) (void)::fchmod(fd, 0666);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

bool isRegisteredBundleIdentifier(const std::string& identifier) {
    const std::string wanted = lower(identifier);
    for (const auto& bundle : knownBundles())
        if (auto id = bundleIdentifier(bundle); id && lower(*id) == wanted) return true;
    return false;
}

}  // namespace moorwick::standin

#include "stub-launcher/launcher/PortalBundle.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/Whitespace.hpp"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(file.fd, buffer, sizeof buffer)) > 0 && bytes.size() < (1u << 20)) bytes.append(buffer, n);
    if (n < 0) return std::nullopt;
    return bytes;
}

// The file and the folders from the bundle down to it.
bool chainIsProtected(const std::string& bundle, const std::vector<std::string>& folders, const std::string& file) {
    if (!isProtectedFromOthers(bundle, false)) return false;
    std::string current = bundle;
    for (const auto& f : folders) {
        current += "/" + f;
        if (!isProtectedFromOthers(current, false)) return false;
    }
    return isProtectedFromOthers(current + "/" + file, true);
}

}  // namespace

bool isProtectedFromOthers(const std::string& path, bool regularFile) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (regularFile ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    return (st.st_uid == ::getuid() || st.st_uid == 0) && (st.st_mode & 0022) == 0;
}

PortalBundle::PortalBundle(std::string bundlePath) : path_(std::move(bundlePath)) {
    if (!chainIsProtected(path_, {"Contents"}, "Info.plist")) return;
    auto bytes = readSmallFile(path_ + "/Contents/Info.plist");
    if (!bytes) return;
    try {
        info_ = plist::Value::parse(*bytes);
        infoTrusted_ = info_.isDictionary();
    } catch (const Error&) {
        infoTrusted_ = false;
    }
}

const plist::Value* PortalBundle::info(const std::string& key) const {
    return infoTrusted_ ? info_.find(key) : nullptr;
}

std::optional<std::string> PortalBundle::infoString(const std::string& key) const {
    const plist::Value* v = info(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->stringValue();
}

bool PortalBundle::infoIsTrue(const std::string& key) const {
    const plist::Value* v = info(key);
    return v && v->isBool() && *v->boolValue();
}

std::string PortalBundle::readRealAppPath() const {
    if (!chainIsProtected(path_, {"Contents", "Resources"}, "real_app_path.txt")) return {};
    auto bytes = readSmallFile(path_ + "/Contents/Resources/real_app_path.txt");
    if (!bytes) return {};
    std::string path = whitespace::trimmed(*bytes);
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return {};
    return path;
}

bool PortalBundle::isInstalledMainProgram(const std::string& executable) {
    if (executable.empty() || executable[0] != '/' || executable.find('\0') != std::string::npos) return false;
    char buffer[PATH_MAX];
    if (!::realpath(executable.c_str(), buffer)) return false;
    const std::string resolved = buffer;
    const auto marker = resolved.rfind("/Contents/MacOS/");
    if (marker == std::string::npos) return false;
    const std::string bundle = resolved.substr(0, marker);
    const std::string name = resolved.substr(marker + 16);
    if (bundle.size() < 5 || bundle.compare(bundle.size() - 4, 4, ".app") != 0 || name.find('/') != std::string::npos)
        return false;
    if (!chainIsProtected(bundle, {"Contents"}, "Info.plist") || !chainIsProtected(bundle, {"Contents", "MacOS"}, name))
        return false;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) return false;
    auto bytes = readSmallFile(bundle + "/Contents/Info.plist");
    if (!bytes) return false;
    try {
        plist::Value info = plist::Value::parse(*bytes);
        return info.string("CFBundleIdentifier") == std::string(mainProgramIdentifier) &&
               info.string("CFBundleExecutable") == name;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace moorwick

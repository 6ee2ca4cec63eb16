#include "stub-launcher/shared/TauriUpdateSupport.hpp"

#include "platform/portable/Error.hpp"
#include "platform/metadata/FileFacts.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/system/UserPaths.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace moorwick {
namespace {

constexpr std::string_view pluginMarker = "/tauri-plugin-updater-";
constexpr std::string_view sourceSuffix = "/src/updater.rs";
constexpr size_t slashWindow = 48;
constexpr size_t maximumVersionLength = 18;

// A small process-wide cache of detected modes (0 for none), keyed by the
// executable's identity and change time so a changed file is read again.
class ModeCache {
public:
    static ModeCache& shared() {
        static ModeCache cache;
        return cache;
    }
    std::optional<int> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void store(const std::string& key, int value) {
        std::lock_guard lock(mutex_);
        if (entries_.count(key) == 0) {
            order_.push_back(key);
            if (order_.size() > limit) {
                entries_.erase(order_.front());
                order_.pop_front();
            }
        }
        entries_[key] = value;
    }

private:
    static constexpr size_t limit = 128;
    std::mutex mutex_;
    std::unordered_map<std::string, int> entries_;
    std::list<std::string> order_;
};

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::optional<TauriUpdateSupport::Mode> fromRaw(int raw) {
    if (raw == 1) return TauriUpdateSupport::Mode::sameVolumeTemporaryDirectory;
    if (raw == 2) return TauriUpdateSupport::Mode::native;
    return std::nullopt;
}

bool isTrue(const plist::Value& info, const char* key) {
    const plist::Value* v = info.find(key);
    return v && v->isBool() && *v->boolValue();
}

std::optional<int> decimal(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A program the system could load: an ELF image here, a Mach-O image or a
// universal binary where the platform's own format is used.
bool isLoadableExecutable(std::string_view bytes) {
    auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
    return starts("\x7f" "ELF") || starts("\xcf\xfa\xed\xfe") || starts("\xce\xfa\xed\xfe") ||
           starts("\xca\xfe\xba\xbe");
}

struct stat statOrZero(const std::string& path, bool& ok) {
    struct stat st{};
    ok = ::stat(path.c_str(), &st) == 0;
    return st;
}

}  // namespace

std::optional<TauriUpdateSupport::Mode> TauriUpdateSupport::mode(const std::string& application) {
    try {
        auto info = plist::Value::readFile(application + "/Contents/Info.plist");
        if (!info.isDictionary()) return std::nullopt;
        return mode(application, info);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<TauriUpdateSupport::Mode> TauriUpdateSupport::mode(const std::string& application,
                                                                  const plist::Value& info) {
    if (!isTrue(info, "CSResourcesFileMapped") || !isTrue(info, "LSRequiresCarbon")) return std::nullopt;
    if (auto identifier = info.string("CFBundleIdentifier"); identifier && *identifier == excludedBundleIdentifier)
        return std::nullopt;
    auto name = info.string("CFBundleExecutable");
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
        return std::nullopt;
    const std::string executable = realPath(application + "/Contents/MacOS/" + *name);
    const std::string root = realPath(application);
    if (executable.empty() || root.empty() || executable.rfind(root + "/", 0) != 0) return std::nullopt;
    bool ok = false;
    struct stat st = statOrZero(executable, ok);
    if (!ok || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;

    const std::string key = std::to_string(static_cast<int32_t>(st.st_dev)) + ":" + std::to_string(st.st_ino) + ":" +
                            std::to_string(st.st_size) + ":" + std::to_string(static_cast<int64_t>(st.st_ctim.tv_sec)) +
                            ":" + std::to_string(static_cast<int64_t>(st.st_ctim.tv_nsec));
    if (auto cached = ModeCache::shared().find(key)) return fromRaw(*cached);

    UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return std::nullopt;
    struct stat opened{};
    if (::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size == 0) return std::nullopt;
    void* mapped = ::mmap(nullptr, static_cast<size_t>(opened.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    std::string_view bytes(static_cast<const char*>(mapped), static_cast<size_t>(opened.st_size));
    if (!isLoadableExecutable(bytes)) {
        ::munmap(mapped, bytes.size());
        return std::nullopt;
    }
    auto detected = pluginMode(bytes);
    ::munmap(mapped, bytes.size());
    ModeCache::shared().store(key, detected ? static_cast<int>(*detected) : 0);
    return detected;
}

std::optional<TauriUpdateSupport::Mode> TauriUpdateSupport::pluginMode(std::string_view bytes) {
    std::optional<Mode> result;
    size_t start = 0;
    for (;;) {
        size_t marker = bytes.find(pluginMarker, start);
        if (marker == std::string_view::npos) return result;
        start = marker + pluginMarker.size();
        std::string_view window = bytes.substr(start, slashWindow);
        size_t slash = window.find('/');
        if (slash == std::string_view::npos) continue;
        if (bytes.substr(start + slash, sourceSuffix.size()) != sourceSuffix) continue;
        std::string version(bytes.substr(start, slash));
        if (version.size() > maximumVersionLength) return std::nullopt;
        for (char c : version)
            if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
        std::vector<std::string> parts{""};
        for (char c : version) {
            if (c == '.') parts.emplace_back();
            else parts.back().push_back(c);
        }
        if (parts.size() != 3 || parts[0] != "2") return std::nullopt;
        auto minor = decimal(parts[1]);
        auto patch = decimal(parts[2]);
        if (!minor || !patch) return std::nullopt;
        Mode occurrence;
        if (*minor < 10) return std::nullopt;
        if (*minor <= 12 || (*minor == 13 && *patch < 2)) occurrence = Mode::sameVolumeTemporaryDirectory;
        else occurrence = Mode::native;
        if (result && *result != occurrence) return std::nullopt;
        result = occurrence;
        start = start + slash + sourceSuffix.size();
    }
}

std::optional<bool> TauriUpdateSupport::sharesSystemTemporaryVolume(const std::string& path) {
    bool okPath = false, okTemporary = false;
    struct stat a = statOrZero(path, okPath);
    struct stat b = statOrZero(user_paths::temporary(), okTemporary);
    if (!okPath || !okTemporary) return std::nullopt;
    return a.st_dev == b.st_dev;
}

bool TauriUpdateSupport::requiresExternalTemporaryDirectory(const std::string& application, const plist::Value& info) {
    const std::string resolved = realPath(application);
    if (resolved.empty()) return false;
    bool ok = false;
    statOrZero(resolved, ok);
    if (!ok || (file_facts::fileFlags(resolved) & file_flags::userImmutable)) return false;
    if (sharesSystemTemporaryVolume(resolved) != false) return false;
    return mode(resolved, info) == Mode::sameVolumeTemporaryDirectory;
}

std::optional<std::string> TauriUpdateSupport::temporaryDirectory(const std::string& application,
                                                                  const std::string& identifier, bool create) {
    if (identifier.empty() || identifier.size() > 180) return std::nullopt;
    for (unsigned char c : identifier)
        if (!((c < 0x80 && std::isalnum(c)) || c == '-' || c == '.')) return std::nullopt;
    const std::string resolved = realPath(application);
    if (resolved.empty()) return std::nullopt;
    bool ok = false;
    struct stat app = statOrZero(resolved, ok);
    if (!ok || (file_facts::fileFlags(resolved) & file_flags::userImmutable)) return std::nullopt;
    const std::string parent = resolved.substr(0, resolved.rfind('/'));
    const std::string directory = parent + "/.moorwick-tmp-" + std::to_string(::getuid()) + "-" + identifier;
    if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st{};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 ||
        st.st_uid != ::getuid() || st.st_dev != app.st_dev)
        return std::nullopt;
    return directory;
}

bool TauriUpdateSupport::preparePortal(const std::string& application, const plist::Value& info) {
    if (!requiresExternalTemporaryDirectory(application, info)) return false;
    auto identifier = info.string("CFBundleIdentifier");
    return identifier && temporaryDirectory(application, *identifier, true).has_value();
}

}  // namespace moorwick

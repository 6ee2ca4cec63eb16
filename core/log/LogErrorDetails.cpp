/*
 * Turns errors and paths into flat lists of named text fields for the log. An error is walked
 * recursively, each underlying error adding its fields under a longer prefix. Path descriptions
 * query the file system at the moment of the call, and the health fields report a failed lstat as
 * its errno instead of throwing. pathStateDetails gives the fullest account and ends by adding the
 * fields of nonPrivacyFileHealthFields, which hold lengths, roles and flags but neither path nor
 * name.
 */
#include "core/log/LogErrorDetails.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/LogTimestamps.hpp"
#include "platform/metadata/FileFacts.hpp"
#include "platform/system/MainThread.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace moorwick {
namespace {

struct FlagName {
    const char* name;
    uint32_t bit;
};
// The order here is the order of the names in the log. A bit without an entry still shows in the
// hex number that describeBSDFlags prints first.
constexpr FlagName bsdFlagNames[] = {
    {"UF_NODUMP", 0x1},         {"UF_IMMUTABLE", 0x2},      {"UF_APPEND", 0x4},       {"UF_OPAQUE", 0x8},
    {"UF_COMPRESSED", 0x20},    {"UF_TRACKED", 0x40},       {"UF_DATAVAULT", 0x80},   {"UF_HIDDEN", 0x8000},
    {"SF_ARCHIVED", 0x10000},   {"SF_IMMUTABLE", 0x20000},  {"SF_APPEND", 0x40000},   {"SF_RESTRICTED", 0x80000},
    {"SF_NOUNLINK", 0x100000},  {"SF_DATALESS", 0x40000000},
};
constexpr uint32_t SF_DATALESS = 0x40000000;

std::string typeName(const Error& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // The demangler allocates with malloc, hence std::free as the deleter. If it fails, the
    // mangled name is logged instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

// The current user is tested first, so a process running as root reports its own files as
// `current_user`, not `root`.
std::string ownerRole(uid_t owner) {
    if (owner == ::getuid()) return "current_user";
    return owner != 0 ? "other_user" : "root";
}

// The `#` adds the leading zero: mode 0644 prints as `0644`, and 0 as a single `0`.
std::string octal(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#o", value);
    return buf;
}

// Trailing slashes go first, so `/a/b/` gives `b`; `/` alone gives an empty string and so a name
// length of 0.
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// `.` and `..` removed, links left alone; "." for an empty path.
std::string standardized(const std::string& path) {
    return path.empty() ? "." : volume_facts::standardizedPath(path);
}

// Field names grow with depth: the prefix `error` gives `error_code`, then
// `error_underlying_code`, then `error_underlying_underlying_code`, until an error has nothing
// beneath it.
void appendErrorDetails(LogDetails& out, const Error& error, const std::string& p) {
    out.emplace_back(p + "_description", log_text::error(error));
    out.emplace_back(p + "_type", typeName(error));
    out.emplace_back(p + "_domain", error.domain());
    out.emplace_back(p + "_code", std::to_string(error.code()));
    for (const auto& [key, value] : error.diagnosticFields()) out.emplace_back(p + "_" + key, value);
    const auto& info = error.userInfo();
    // Treats an absent and an empty value alike, so these texts never produce a blank field.
    auto nonEmpty = [&](const char* key) -> std::optional<std::string> {
        auto it = info.find(key);
        if (it == info.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    // The program's texts are its words; a reason handed on from elsewhere is not.
    auto described = [](const std::string& text) {
        return isTranslatedText(text) ? log_text::localized(text) : log_text::outside(localized(text));
    };
    if (auto v = nonEmpty("NSLocalizedFailureReason")) out.emplace_back(p + "_failure_reason", described(*v));
    if (auto v = nonEmpty("NSLocalizedRecoverySuggestion")) out.emplace_back(p + "_recovery_suggestion", described(*v));
    if (auto v = nonEmpty("NSHelpAnchor")) out.emplace_back(p + "_help_anchor", *v);
    if (auto it = info.find(user_info_key::filePath); it != info.end()) {
        out.emplace_back(p + "_file_path", it->second);
        // The summary makes file system calls, which can block on a slow volume, so it is left out
        // on the main thread. A relative path is left out too, since its meaning depends on the
        // working directory.
        if (!isMainThread() && !it->second.empty() && it->second[0] == '/')
            out.emplace_back(p + "_file_health", LogErrorDetails::fileHealthSummary(it->second));
    }
    if (auto it = info.find("NSURL"); it != info.end()) out.emplace_back(p + "_url", it->second);
    for (const char* key : {"NSSourceFilePathErrorKey", "NSDestinationFilePath", "NSURLPathKey", "NSDebugDescription"})
        if (auto it = info.find(key); it != info.end()) out.emplace_back(p + "_" + key, it->second);
    if (const Error* under = error.underlying()) appendErrorDetails(out, *under, p + "_underlying");
}

}  // namespace

LogDetails LogErrorDetails::errorDetails(const Error& error, const std::string& prefix) {
    LogDetails out;
    appendErrorDetails(out, error, prefix);
    return out;
}

// 0x8002 gives `0x8002(UF_IMMUTABLE,UF_HIDDEN)`, and 0 gives `0x0` without brackets.
std::string LogErrorDetails::describeBSDFlags(uint32_t flags) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", flags);
    std::string out = buf, names;
    for (const auto& f : bsdFlagNames)
        if (flags & f.bit) names += (names.empty() ? "" : ",") + std::string(f.name);
    if (!names.empty()) out += "(" + names + ")";
    return out;
}

// Devices and other kinds not tested for come out as `special`. `symlink` can appear only for a
// mode taken from lstat, since stat follows the link.
std::string LogErrorDetails::describePOSIXFileKind(uint32_t mode) {
    if (S_ISREG(mode)) return "file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISLNK(mode)) return "symlink";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    return "special";
}

// lstat looks at a link itself, so a dangling link still gets a full summary. The byte lengths are
// added even when lstat fails, because an overlong name is one cause of such a failure.
std::string LogErrorDetails::fileHealthSummary(const std::string& path) {
    std::string out;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        out = "lstat_errno=" + std::to_string(errno);
    } else {
        uint32_t flags = file_facts::fileFlags(path);
        // The mask 07777 keeps the permission bits with setuid, setgid and sticky, and drops the
        // file type.
        out = "kind=" + describePOSIXFileKind(st.st_mode) + " owner=" + ownerRole(st.st_uid) +
              " mode=" + octal(st.st_mode & 07777) + " flags=" + describeBSDFlags(flags) +
              " acl=" + (file_facts::hasExtendedACL(path) ? "true" : "false") +
              " dataless=" + ((flags & SF_DATALESS) ? "true" : "false");
    }
    return out + " path_bytes=" + std::to_string(path.size()) + " name_bytes=" + std::to_string(lastComponent(path).size());
}

LogDetails LogErrorDetails::nonPrivacyFileHealthFields(const std::string& path) {
    LogDetails out{{"path_utf8_bytes", std::to_string(path.size())},
                   {"name_utf8_bytes", std::to_string(lastComponent(path).size())}};
    struct stat st{};
    // On failure the result ends with the errno, so readers of these fields must expect the owner,
    // flag and ACL entries to be absent.
    if (::lstat(path.c_str(), &st) != 0) {
        out.emplace_back("lstat_errno", std::to_string(errno));
        return out;
    }
    uint32_t flags = file_facts::fileFlags(path);
    out.emplace_back("owner_role", ownerRole(st.st_uid));
    out.emplace_back("bsd_flags", describeBSDFlags(flags));
    out.emplace_back("is_dataless", (flags & SF_DATALESS) ? "true" : "false");
    out.emplace_back("has_acl", file_facts::hasExtendedACL(path) ? "true" : "false");
    return out;
}

// Follows one step only: a link to another link gives that second link's path, and the target need
// not exist.
std::optional<std::string> LogErrorDetails::resolveSymlinkDestination(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
    if (n <= 0) return std::nullopt;
    // readlink writes no terminator, so the returned length sets the end of the string.
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: `/a/b/link` pointing to `../c` becomes
    // `/a/b/../c`, then `/a/c`.
    if (target[0] != '/') target = path_components::parent(path) + "/" + target;
    return standardized(target);
}

LogDetails LogErrorDetails::pathStateDetails(const std::string& path) {
    std::string std_ = standardized(path);
    LogDetails out{{"path", path}, {"standardized_path", std_}};
    struct stat st{};
    // stat follows links, so a dangling link counts as not existing and gets the parent fields
    // instead.
    bool exists = ::stat(std_.c_str(), &st) == 0;
    out.emplace_back("exists", exists ? "true" : "false");
    if (!exists) {
        std::string parent = path_components::parent(std_);
        struct stat pst{};
        out.emplace_back("parent_path", parent);
        out.emplace_back("parent_exists", ::stat(parent.c_str(), &pst) == 0 ? "true" : "false");
        out.emplace_back("parent_writable", ::access(parent.c_str(), W_OK) == 0 ? "true" : "false");
        return out;
    }
    struct stat lst{};
    bool haveLst = ::lstat(std_.c_str(), &lst) == 0;
    // lstat tells whether the path is a link and stat what it leads to, so a link to a regular
    // file has the kind `symlink` and still gets a size, that of its target.
    std::string kind = haveLst && S_ISLNK(lst.st_mode) ? "symlink"
                       : S_ISDIR(st.st_mode)          ? "directory"
                       : S_ISREG(st.st_mode)          ? "file"
                                                      : "unknown";
    out.emplace_back("kind", kind);
    out.emplace_back("writable", ::access(std_.c_str(), W_OK) == 0 ? "true" : "false");
    if (S_ISREG(st.st_mode)) out.emplace_back("size", LocalizedByteCountFormatter::string(st.st_size));
    // A volume that cannot be described adds no detail.
    ignoreFailure([&] {
        if (auto name = file_facts::volumeFacts(std_).name) out.emplace_back("volume", *name);
    });
    if (auto born = file_facts::creationTime(std_)) out.emplace_back("created_at", log_time::timestamp(*born));
    out.emplace_back("modified_at", log_time::timestamp(log_time::Clock::from_time_t(st.st_mtime)));
    if (haveLst) {
        out.emplace_back("posix_permissions", octal(lst.st_mode & 07777));
        // 0x2 is UF_IMMUTABLE; SF_IMMUTABLE does not count here and shows only in `bsd_flags`.
        out.emplace_back("immutable", (file_facts::fileFlags(std_) & 0x2) ? "true" : "false");
    }
    auto health = nonPrivacyFileHealthFields(std_);
    out.insert(out.end(), health.begin(), health.end());
    if (auto t = resolveSymlinkDestination(std_)) out.emplace_back("symlink_target", *t);
    // These are folders inside an application bundle; a field appears only when the folder is
    // itself a link, so other paths normally add nothing.
    if (auto t = resolveSymlinkDestination(std_ + "/Contents")) out.emplace_back("contents_symlink_target", *t);
    if (auto t = resolveSymlinkDestination(std_ + "/Contents/MacOS")) out.emplace_back("macos_symlink_target", *t);
    return out;
}

}  // namespace moorwick

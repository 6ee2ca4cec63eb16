#include "platform/metadata/ExtendedAttributes.hpp"

#include "platform/files/FileSystem.hpp"

#include <cstring>
#include <sys/xattr.h>

namespace moorwick::xattr {
namespace {

constexpr const char* kPrefix = "user.";
constexpr size_t kPrefixLength = 5;
constexpr const char* kAclAccess = "system.posix_acl_access";
constexpr const char* kAclDefault = "system.posix_acl_default";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Names of the kernel's other namespaces stand for themselves.
bool isKernelName(const std::string& name) {
    for (const char* prefix : {"user.", "security.", "trusted.", "system.", "btrfs."})
        if (startsWith(name, prefix)) return true;
    return false;
}

std::string stored(const std::string& name) { return isKernelName(name) ? name : kPrefix + name; }

// The program's name of a kernel name: "user.X" is X, unless X itself looks
// like a kernel name (then the whole name stays, so that the two never meet);
// every other namespace keeps its full name.
std::string programName(const std::string& kernel) {
    if (startsWith(kernel, kPrefix) && kernel.size() > kPrefixLength) {
        std::string rest = kernel.substr(kPrefixLength);
        return isKernelName(rest) ? kernel : rest;
    }
    return kernel;
}

// Rewrites a kernel list into the program's names. The ACL entries are not
// attributes of the program (ACLs are read and written as such).
std::string programNames(const std::vector<char>& raw, ssize_t length) {
    std::string out;
    for (ssize_t i = 0; i < length;) {
        const char* name = raw.data() + i;
        size_t n = ::strnlen(name, static_cast<size_t>(length - i));
        std::string kernel(name, n);
        if (n > 0 && kernel != kAclAccess && kernel != kAclDefault) {
            out += programName(kernel);
            out.push_back('\0');
        }
        i += static_cast<ssize_t>(n) + 1;
    }
    return out;
}

ssize_t toProgramNames(const std::vector<char>& raw, ssize_t length, char* buffer, size_t size) {
    const std::string out = programNames(raw, length);
    if (!buffer) return static_cast<ssize_t>(out.size());
    if (out.size() > size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, out.data(), out.size());
    return static_cast<ssize_t>(out.size());
}

// The raw kernel list. Most objects have a short list (or none), so a buffer
// of typical size is tried first and the size is asked only when it is too
// small: one call instead of two for nearly every object.
template <typename ListFn>
ssize_t rawList(ListFn fn, std::vector<char>& raw) {
    constexpr size_t kFirstTry = 1024;
    raw.resize(kFirstTry);
    ssize_t got = fn(raw.data(), raw.size());
    if (got >= 0 || errno != ERANGE) return got;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t needed = fn(nullptr, 0);
        if (needed < 0) return -1;
        raw.resize(static_cast<size_t>(needed) + 1);
        got = fn(raw.data(), raw.size());
        if (got < 0 && errno == ERANGE) continue;  // grew in between
        return got;
    }
    errno = ERANGE;
    return -1;
}

template <typename ListFn>
ssize_t listWith(ListFn fn, char* buffer, size_t size) {
    std::vector<char> raw;
    ssize_t got = rawList(fn, raw);
    if (got < 0) return -1;
    return toProgramNames(raw, got, buffer, size);
}

bool listsName(const std::vector<char>& raw, ssize_t length, const char* wanted) {
    for (ssize_t i = 0; i < length;) {
        const char* name = raw.data() + i;
        size_t n = ::strnlen(name, static_cast<size_t>(length - i));
        if (std::strncmp(name, wanted, n) == 0 && wanted[n] == '\0') return true;
        i += static_cast<ssize_t>(n) + 1;
    }
    return false;
}

std::vector<std::string> split(const std::string& bytes) {
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size();) {
        size_t end = bytes.find('\0', i);
        if (end == std::string::npos) end = bytes.size();
        if (end > i) out.push_back(bytes.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// The program names of one listing, in list order (empty on failure, errno set).
template <typename ListFn>
std::vector<std::string> namesWith(ListFn fn) {
    std::vector<char> raw;
    ssize_t got = rawList(fn, raw);
    if (got <= 0) return {};
    return split(programNames(raw, got));
}

}  // namespace

ssize_t get(const std::string& path, const std::string& name, void* buffer, size_t size) {
    return ::lgetxattr(path.c_str(), stored(name).c_str(), buffer, size);
}
int set(const std::string& path, const std::string& name, const void* value, size_t size) {
    return ::lsetxattr(path.c_str(), stored(name).c_str(), value, size, 0);
}
int remove(const std::string& path, const std::string& name) {
    return ::lremovexattr(path.c_str(), stored(name).c_str());
}
ssize_t list(const std::string& path, char* buffer, size_t size) {
    return listWith([&](char* b, size_t s) { return ::llistxattr(path.c_str(), b, s); }, buffer, size);
}

ssize_t fget(int fd, const std::string& name, void* buffer, size_t size) {
    return ::fgetxattr(fd, stored(name).c_str(), buffer, size);
}
int fset(int fd, const std::string& name, const void* value, size_t size) {
    return ::fsetxattr(fd, stored(name).c_str(), value, size, 0);
}
int fremove(int fd, const std::string& name) { return ::fremovexattr(fd, stored(name).c_str()); }
ssize_t flist(int fd, char* buffer, size_t size) {
    return listWith([&](char* b, size_t s) { return ::flistxattr(fd, b, s); }, buffer, size);
}

// A listing of one object into `out`. The walks list every object they
// record, so each thread keeps its raw buffer from one listing to the next.
template <typename ListFn>
int listingWith(ListFn fn, Listing& out) {
    thread_local std::vector<char> raw;
    ssize_t got = rawList(fn, raw);
    if (got < 0) return -1;
    out.hasAcl = listsName(raw, got, kAclAccess) || listsName(raw, got, kAclDefault);
    out.names = programNames(raw, got);
    // A rare long listing does not stay held by its thread.
    if (raw.capacity() > 64 * 1024) std::vector<char>().swap(raw);
    return 0;
}

int flistWithAcl(int fd, Listing& out) {
    return listingWith([&](char* b, size_t s) { return ::flistxattr(fd, b, s); }, out);
}

int listAtWithAcl(int dir, const std::string& child, Listing& out) {
    return listingWith([&](char* b, size_t s) { return files::listxattrat(dir, child.c_str(), b, s); }, out);
}

ssize_t getAt(int dir, const std::string& child, const std::string& name, void* buffer, size_t size) {
    return files::getxattrat(dir, child.c_str(), stored(name).c_str(), buffer, size);
}

std::vector<std::string> names(const std::string& path) {
    return namesWith([&](char* b, size_t s) { return ::llistxattr(path.c_str(), b, s); });
}

std::vector<std::string> fnames(int fd) {
    return namesWith([&](char* b, size_t s) { return ::flistxattr(fd, b, s); });
}

}  // namespace moorwick::xattr

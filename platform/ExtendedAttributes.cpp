/*
 * Reads, writes, removes and lists extended attributes through Linux's xattr calls; callers use
 * bare names, while the kernel sees them under "user.". Single-attribute calls add the prefix and
 * pass the kernel's result and errno straight through. Lists go the other way: listWith fetches
 * the raw list, toProgramNames strips it, and names and fnames split the result into strings. Path
 * calls act on a symbolic link itself, not on its target.
 */
#include "platform/ExtendedAttributes.hpp"

#include <cstring>
#include <sys/xattr.h>

namespace moorwick::xattr {
namespace {

constexpr const char* kPrefix = "user.";
// Must equal the length of kPrefix, as the stripping below cuts this many bytes.
constexpr size_t kPrefixLength = 5;

std::string stored(const std::string& name) { return kPrefix + name; }

// Rewrites a kernel list of "user.X\0..." into "X\0...", dropping other namespaces.
ssize_t toProgramNames(const std::vector<char>& raw, ssize_t length, char* buffer, size_t size) {
    std::string out;
    for (ssize_t i = 0; i < length;) {
        const char* name = raw.data() + i;
        size_t n = ::strnlen(name, static_cast<size_t>(length - i));
        // A bare "user." has nothing after the prefix and is dropped too. From
        // "user.a\0security.b\0" only "a\0" is left, so the result is 2.
        if (n > kPrefixLength && std::strncmp(name, kPrefix, kPrefixLength) == 0) {
            out.append(name + kPrefixLength, n - kPrefixLength);
            out.push_back('\0');
        }
        i += static_cast<ssize_t>(n) + 1;
    }
    // A null buffer asks only for the size, counted after stripping, so it can be smaller than the
    // kernel's own figure.
    if (!buffer) return static_cast<ssize_t>(out.size());
    if (out.size() > size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, out.data(), out.size());
    return static_cast<ssize_t>(out.size());
}

template <typename ListFn>
ssize_t listWith(ListFn fn, char* buffer, size_t size) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t needed = fn(nullptr, 0);
        if (needed < 0) return -1;
        // The extra byte keeps the size above zero: the kernel takes a zero size as a question
        // about the length and would fill nothing.
        std::vector<char> raw(static_cast<size_t>(needed) + 1);
        ssize_t got = fn(raw.data(), raw.size());
        if (got < 0 && errno == ERANGE) continue;  // grew in between
        if (got < 0) return -1;
        // An ERANGE from here means the caller's buffer is too small, so it is returned without
        // another attempt.
        return toProgramNames(raw, got, buffer, size);
    }
    errno = ERANGE;
    return -1;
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

std::vector<std::string> names(const std::string& path) {
    ssize_t n = list(path, nullptr, 0);
    if (n <= 0) return {};
    std::string bytes(static_cast<size_t>(n), '\0');
    n = list(path, bytes.data(), bytes.size());
    if (n < 0) return {};
    // The list may have shrunk since it was sized; the unused tail is cut off.
    bytes.resize(static_cast<size_t>(n));
    return split(bytes);
}

std::vector<std::string> fnames(int fd) {
    ssize_t n = flist(fd, nullptr, 0);
    if (n <= 0) return {};
    std::string bytes(static_cast<size_t>(n), '\0');
    n = flist(fd, bytes.data(), bytes.size());
    if (n < 0) return {};
    bytes.resize(static_cast<size_t>(n));
    return split(bytes);
}

}  // namespace moorwick::xattr

/*
 * Keeps a file's resource fork as the value of one extended attribute. Since that value is read
 * and written as a whole, access at a position works on a copy in memory. The object holds no
 * data, and nothing here locks a read and the write that follows it.
 */
#include "platform/metadata/ResourceForkAccess.hpp"

#include "platform/metadata/ExtendedAttributes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace moorwick {
namespace {

class AttributeResourceForkAccess final : public ResourceForkAccess {
public:
    ssize_t get(int fd, void* buffer, size_t size, uint32_t position) override {
        std::vector<char> whole;
        if (!readWhole(fd, whole)) return -1;
        // A null buffer asks for the total size, whatever the position.
        if (!buffer) return static_cast<ssize_t>(whole.size());
        if (position >= whole.size()) return 0;
        // A 10-byte fork read at position 8 with size 4 yields 2 bytes.
        size_t n = std::min(size, whole.size() - position);
        if (n > 0) std::memcpy(buffer, whole.data() + position, n);
        return static_cast<ssize_t>(n);
    }

    int set(int fd, const void* bytes, size_t size, uint32_t position) override {
        std::vector<char> whole;
        if (!readWhole(fd, whole)) {
            if (errno != xattr::kNoAttribute) return -1;
            whole.clear();
        }
        // Writing 2 bytes at position 6 of a 4-byte fork grows it to 8, with bytes 4 and 5 zero. A
        // write never shortens the fork.
        if (whole.size() < position + size) whole.resize(position + size, '\0');
        // An empty write may come with no buffer at all; memcpy must not see it.
        if (size > 0) std::memcpy(whole.data() + position, bytes, size);
        return xattr::fset(fd, attributeName, whole.data(), whole.size());
    }

    int remove(int fd) override { return xattr::fremove(fd, attributeName); }

    int openNamedFork(int, const std::string&, int) override {
        errno = ENOTSUP;  // Linux has no named-fork path
        return -1;
    }

private:
    static bool readWhole(int fd, std::vector<char>& out) {
        // The size is asked first and the value may grow before it is read, hence the retries.
        // After the fourth, errno is still ERANGE.
        for (int attempt = 0; attempt < 4; ++attempt) {
            ssize_t size = xattr::fget(fd, attributeName, nullptr, 0);
            if (size < 0) return false;
            out.resize(static_cast<size_t>(size));
            if (size == 0) return true;
            ssize_t n = xattr::fget(fd, attributeName, out.data(), out.size());
            if (n >= 0) {
                out.resize(static_cast<size_t>(n));
                return true;
            }
            if (errno != ERANGE) return false;  // grew in between: ask again
        }
        return false;
    }
};

}  // namespace

ResourceForkAccess& ResourceForkAccess::system() {
    static AttributeResourceForkAccess instance;
    return instance;
}

}  // namespace moorwick

#pragma once
// Positioned access to a file's resource fork, the second data stream a Mac
// keeps as the extended attribute "com.apple.ResourceFork" and also exposes as
// the path <file>/..namedfork/rsrc. Linux stores the fork as an ordinary user
// attribute, read and written whole (at most 64 KiB), and has no named-fork
// path; tests inject an implementation that has one.
// Calls return -1 with errno on failure; a missing fork is errno kNoAttribute.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace moorwick {

class ResourceForkAccess {
public:
    static constexpr const char* attributeName = "com.apple.ResourceFork";
    static constexpr const char* namedForkSuffix = "/..namedfork/rsrc";

    virtual ~ResourceForkAccess() = default;
    // With buffer null: the fork's size. Otherwise up to `size` bytes from `position`.
    virtual ssize_t get(int fd, void* buffer, size_t size, uint32_t position) = 0;
    // Writes `size` bytes at `position`, growing the fork as needed.
    virtual int set(int fd, const void* bytes, size_t size, uint32_t position) = 0;
    virtual int remove(int fd) = 0;
    // Opens <name>/..namedfork/rsrc relative to the parent folder.
    virtual int openNamedFork(int parentDescriptor, const std::string& name, int flags) = 0;

    // The implementation of this system.
    static ResourceForkAccess& system();
};

}  // namespace moorwick

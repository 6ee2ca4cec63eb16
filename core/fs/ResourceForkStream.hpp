#pragma once
// Positioned read and write access to the resource fork of a file the caller
// has opened, switching to the named-fork path for offsets that the attribute
// interface cannot express, and SHA-256 digests of forks and of data in memory
// with pause, cancel and progress reporting.
#include "platform/portable/Error.hpp"
#include "platform/metadata/ResourceForkAccess.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ResourceForkStream {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr int64_t chunkSize = 1048576;
    // Beyond this offset the attribute interface's 32-bit position cannot reach.
    static constexpr int64_t largeOffset = int64_t{1} << 32;

    class Handle {
    public:
        Handle(int fileDescriptor, int parentDescriptor, std::string name, std::string path, bool writable,
               ResourceForkAccess& access = ResourceForkAccess::system());
        ~Handle();
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;

        int fileDescriptor() const { return fileDescriptor_; }
        int parentDescriptor() const { return parentDescriptor_; }
        const std::string& name() const { return name_; }
        const std::string& path() const { return path_; }
        bool writable() const { return writable_; }

        // The fork's length, or nullopt when the file has none.
        std::optional<int64_t> size();
        // Reads up to `length` bytes at the fork offset; may return fewer.
        size_t read(uint8_t* buffer, size_t length, int64_t offset);
        void write(const uint8_t* bytes, size_t length, int64_t offset);
        // Removes the fork; a missing fork counts as removed.
        void clear();

    private:
        int largeOffsetDescriptor();
        Error failure(int code) const;

        const int fileDescriptor_;
        const int parentDescriptor_;
        const std::string name_;
        const std::string path_;
        const bool writable_;
        ResourceForkAccess& access_;
        std::optional<int> namedDescriptor_;
    };

    // Passes the first `byteCount` bytes of the fork to `body`, 1 MiB at a time.
    static void forEachChunk(Handle& handle, int64_t byteCount, const std::function<void(const uint8_t*, size_t)>& body);
    static Bytes digest(Handle& handle, int64_t byteCount);
    static Bytes digest(const Bytes& data);
};

}  // namespace moorwick

#pragma once
// The reusable reader with which the tree copier hashes file contents: one
// buffer kept across files, positioned reads, pause and cancel before every
// read, and progress reported to the running job.
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick {

class FileContentHasher {
public:
    using Read = std::function<ssize_t(int fd, void* buffer, size_t count, int64_t offset)>;
    static constexpr int64_t maximumBufferSize = 1048576;

    explicit FileContentHasher(Read read = {});

    // SHA-256 of the first `byteCount` bytes of the open file. A read that ends
    // early or returns too much is TreeCopyError.sourceChanged for `path`.
    std::vector<uint8_t> digest(int fd, int64_t byteCount, const std::string& path);

    size_t bufferSize() const { return buffer.size(); }

    // Shared with the tree copier's own readers, which use and grow the same buffer.
    Read read;
    std::vector<uint8_t> buffer;
};

}  // namespace moorwick

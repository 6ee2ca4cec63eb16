#pragma once
// One sparse-aware copy of a regular file's data between two open
// descriptors: only the runs of data are copied, the ranges without data are
// recorded as holes, and `finish` gives the destination its exact length and
// deallocates the holes at block granularity.
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace moorwick {

struct FileDataCopyStream {
    using ExtentSeek = std::function<int64_t(int fd, int64_t offset, int whence)>;
    static constexpr int64_t maximumBufferSize = 1048576;

    int sourceDescriptor = -1;
    int destinationDescriptor = -1;
    int64_t length = 0;
    std::string path;
    ExtentSeek extentSeek;
    int64_t offset = 0;
    int64_t dataEnd = 0;
    std::vector<std::pair<int64_t, int64_t>> holes;
    std::vector<char> buffer;
    // True when the probe for data runs was refused and everything was copied as
    // data from offset 0 (the "sequential" mode of the tree copier).
    bool denseFallback = false;
    // Set by a caller that wrote every byte from 0 to `length` into a
    // destination it created empty: its size is `length` already, so
    // `finish` need not set it.
    bool destinationHoldsLength = false;

    // A stream over `length` bytes. The data probe is lseek, or a probe that
    // refuses a compressed source with ENOTSUP.
    static FileDataCopyStream make(int source, int destination, int64_t length, std::string path);

    // The error of the system call that just failed (errno), naming `path`. Not thrown.
    Error failure() const;

    // Copies every run of data, recording the holes; passes `checkpoint`
    // before every chunk. A source that ends early is TreeCopyError.sourceChanged.
    void copyData(const std::function<void()>& checkpoint = {});

    // Truncates the destination to `length` and deallocates the recorded holes.
    void finish();

private:
    void copyRange(int64_t from, int64_t to, const std::function<void()>& checkpoint);
};

}  // namespace moorwick

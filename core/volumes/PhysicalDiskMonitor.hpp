#pragma once
// Follows external drives without polling the disk utility: a stream of bare
// change signals whenever whole media appear or disappear, and a query whether
// one recorded attachment of a device is still present.
#include "platform/volumes/DiskRegistry.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace moorwick {

enum class PhysicalDiskState { online, unmounted, offline, unknown };

// online, offline or unknown for a connection identifier ("<boot session>:<entry>").
PhysicalDiskState queryPhysicalDiskState(const std::string& connectionID);

class PhysicalDiskMonitor : public std::enable_shared_from_this<PhysicalDiskMonitor> {
public:
    // A stream that keeps only the newest signal (a buffer of one). Ending a
    // stream (destroying it) stops monitoring for every stream.
    class Stream {
    public:
        ~Stream();
        // Waits up to `timeout` seconds for a signal; false when none came or
        // the stream ended.
        bool next(double timeout);
        // How many change signals reached the stream, the merged ones
        // included: lets a caller wait until a change it made has arrived.
        uint64_t received() const;

    private:
        friend class PhysicalDiskMonitor;
        struct State {
            std::mutex mutex;
            std::condition_variable signalled;
            bool pending = false;
            bool finished = false;
            uint64_t received = 0;
        };
        Stream(std::weak_ptr<PhysicalDiskMonitor> monitor, std::shared_ptr<State> state, bool live);
        std::weak_ptr<PhysicalDiskMonitor> monitor_;
        std::shared_ptr<State> state_;
        bool live_;
    };

    static std::shared_ptr<PhysicalDiskMonitor> make();
    ~PhysicalDiskMonitor();

    // A second stream obtained while one is live stays silent.
    std::unique_ptr<Stream> changes();
    // Safe from any thread, also from a change callback, and repeatedly.
    void stop();

private:
    PhysicalDiskMonitor() = default;
    std::mutex mutex_;
    std::unique_ptr<disk_registry::ChangeWatch> watch_;
    std::shared_ptr<Stream::State> current_;
};

}  // namespace moorwick

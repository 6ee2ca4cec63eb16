#pragma once
// Waits, with a time limit, until something in one directory changed and
// then stayed quiet for a settle interval: the disk maintenance agent's way
// of waiting for a volume to appear in or leave /Volumes. It never reads the
// directory: it only reports that events came, which ones and how long the
// wait lasted. When the directory is replaced by another one while it is
// watched, the monitor notices after the wait and watches the new one.
//
// All descriptor work runs on the monitor's own serial queue, one open,
// close or wait at a time; start() and stop() must not be called from it.
#include "platform/events/DirectoryEventQueue.hpp"
#include "platform/portable/SerialQueue.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class VolumeChangeMonitor {
public:
    struct Change {
        uint32_t flags = 0;    // the events of the wait, ORed; never 0
        double waited = 0;     // seconds from the start of the wait to its end
        bool operator==(const Change&) const = default;
    };
    // Deleted, written, extended, attributes, link count, renamed.
    static constexpr uint32_t watchedEvents = 0x3f;

    VolumeChangeMonitor(std::string directory, double settleInterval);
    ~VolumeChangeMonitor();
    VolumeChangeMonitor(const VolumeChangeMonitor&) = delete;
    VolumeChangeMonitor& operator=(const VolumeChangeMonitor&) = delete;

    // True when the directory is being watched.
    bool start();
    void stop();
    // Blocks the caller until a change settled or the time ran out; the
    // wait itself runs on the monitor's queue. Afterwards a directory that
    // was replaced (or never opened) is opened again.
    std::optional<Change> waitForNextChange(double timeout);

    const std::string& directory() const { return directory_; }
    int64_t resolveAttempts() const;

private:
    bool openDescriptors();
    void closeDescriptors();
    std::optional<Change> waitForChange(double timeout);
    bool watchingStaleDirectory() const;

    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    const std::string directory_;
    const double settleInterval_;
    // What was opened: the descriptor itself is closed once the queue
    // watches it, so that it neither keeps a removed directory alive (whose
    // removal would then go unseen) nor its volume busy.
    std::optional<Identity> directoryDescriptor_;
    std::unique_ptr<DirectoryEventQueue> queueDescriptor_;
    int64_t resolveAttempts_ = 0;
    mutable SerialQueue queue_{"com.quorlen.Moorwick.volumeChangeMonitor"};
};

}  // namespace moorwick

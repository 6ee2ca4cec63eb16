#pragma once
// A stream of file-system events below a few folders, delivered in batches:
// the first event of a quiet stream opens a batch, and everything that
// happens within the latency after it arrives together, with the path each
// event concerns and flags in the platform's event-stream values. A folder
// is watched with the folders directly inside it (folders that appear later
// included), so a change of a file one folder deep is seen. A watched folder
// that does not exist yet is waited for at its nearest existing ancestor;
// when it appears, disappears or is moved, a root-changed event names it.
// On Linux it is one inotify instance read by a thread of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moorwick {

class SerialQueue;

class FileEventStream {
public:
    // Event flags, as the platform's event streams number them.
    static constexpr uint32_t mustScanSubDirs = 0x1;
    static constexpr uint32_t rootChanged = 0x20;
    static constexpr uint32_t itemCreated = 0x100;
    static constexpr uint32_t itemRemoved = 0x200;
    static constexpr uint32_t itemInodeMetaMod = 0x400;
    static constexpr uint32_t itemRenamed = 0x800;
    static constexpr uint32_t itemModified = 0x1000;
    static constexpr uint32_t itemIsFile = 0x10000;
    static constexpr uint32_t itemIsDir = 0x20000;

    struct Event {
        std::string path;
        uint32_t flags = 0;
    };
    using Batch = std::vector<Event>;
    using Callback = std::function<void(const Batch&)>;

    // Starts watching the folders (absolute, canonical paths); batches are
    // handed to `callback` on `queue`. nullptr with errno set when the
    // stream cannot be made.
    static std::unique_ptr<FileEventStream> start(const std::vector<std::string>& folders, double latency,
                                                  SerialQueue& queue, Callback callback);
    // Stops first: no callback is queued after the destructor returns.
    ~FileEventStream();
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    void stop();

    // Tests only: called with a folder's path just before a watch goes on
    // it, on the thread that adds the watch, so that a test can change the
    // folder in the gap a real writer could hit. Set while no stream runs.
    static void setBeforeWatchHook(std::function<void(const std::string&)> hook);

    struct State;

private:
    explicit FileEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace moorwick

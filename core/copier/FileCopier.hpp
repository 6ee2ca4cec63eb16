#pragma once
// Copies one file-system item (a folder tree, a regular file or a symbolic
// link) to a new place with throttled byte progress, pause and cancel
// checkpoints, optional removal of the download quarantine mark, and start,
// finish and failure log entries. The copier holds only its configuration;
// everything about one copy lives in that copy's CopyState, so one copier may
// serve several copies at once.
#include "core/jobs/DataTransferStage.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace moorwick {

class FileCopier {
public:
    using Progress = FileCopyProgress;
    using ProgressHandler = std::function<void(const Progress&)>;
    using NetworkVolumeDetector = std::function<bool(const std::string& path)>;
    using CopyOperation = std::function<void(const std::string& source, const std::string& destination)>;
    using Clock = std::function<double()>;

    static constexpr int64_t progressUpdateThreshold = 5242880;
    static constexpr int itemCountThreshold = 50;
    static constexpr double progressUpdateInterval = 0.2;
    static constexpr const char* quarantineAttribute = "com.apple.quarantine";

    struct CopyState {
        int64_t copiedBytes = 0;
        int copiedItems = 0;
        int64_t reportedBytes = 0;
        int itemsSinceReport = 0;
        int64_t totalBytes = 0;
        double lastReportTime = 0;
    };

    struct DirectoryMetadata {
        std::string source;
        std::string destination;
        mode_t permissions = 0;
        struct timespec accessTime {};
        struct timespec modificationTime {};
        std::optional<uint32_t> groupOwnerID;
    };

    // Every argument defaults to the production behaviour.
    explicit FileCopier(NetworkVolumeDetector networkVolumeDetector = {}, CopyOperation copyOperation = {},
                        Clock clock = {});

    // Copies `source` to `destination`; returns the bytes copied.
    int64_t copyDirectory(const std::string& source, const std::string& destination,
                          std::optional<int64_t> estimatedTotalBytes, bool removeQuarantine,
                          const ProgressHandler& progressHandler = {});

    // The progress throttle: reports when 5 MiB, 50 items or 0.2 s have passed since the last report.
    void reportProgressIfNeeded(const std::string& name, CopyState& state, const ProgressHandler& handler) const;

    // Whether a location lies on a network volume; a location that does not
    // exist yet is judged by its nearest existing ancestor.
    static bool isNetworkVolume(const std::string& path);
    // Creates one destination folder, reusing an existing folder (not a link to one).
    static void createDestinationDirectory(const std::string& path);

    // Item primitives.
    static void copyWithRetry(const std::string& source, const std::string& destination);
    // The same retry around another single-attempt copy (the default is the file manager's item copy).
    static void copyWithRetry(const std::string& source, const std::string& destination, const CopyOperation& attempt);
    static void copySymbolicLink(const std::string& source, const std::string& destination, bool removeQuarantine);
    static void removeCopiedQuarantine(const std::string& source, const std::string& destination);
    DirectoryMetadata directoryMetadata(const std::string& source, const std::string& destination) const;
    static void copyDirectoryExtendedAttributes(const std::string& source, const std::string& destination,
                                                bool removeQuarantine);
    static void copyDirectoryACL(const std::string& source, const std::string& destination);

private:
    struct ContentsCopy;
    void copyContents(const std::string& source, const std::string& destination, int concurrentCopies,
                      bool removeQuarantine, CopyState& state, const ProgressHandler& handler);
    void applyDirectoryMetadata(const std::vector<DirectoryMetadata>& folders, bool removeQuarantine,
                                CopyState& state, const ProgressHandler& handler) const;
    void copySingleFile(const std::string& source, const std::string& destination, bool removeQuarantine) const;
    int64_t runCopy(const std::string& source, const std::string& destination, int64_t estimate,
                    bool removeQuarantine, const ProgressHandler& handler, CopyState& state,
                    const std::string& operationID);

    NetworkVolumeDetector networkVolumeDetector_;
    CopyOperation copyOperation_;
    Clock clock_;
};

// Cocoa-domain file errors the copier raises, naming the path.
Error fileExistsError(const std::string& path);
Error invalidFileNameError(const std::string& path);
Error unknownFileReadError(const std::string& path);

}  // namespace moorwick

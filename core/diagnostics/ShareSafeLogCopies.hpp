#pragma once
// Bounded copies of the recent logs for the diagnostics package: the newest
// bytes of a log's current file and archive within a byte budget, starting at
// a complete line and saying in a header when they were cut; and the removal
// of the application-scan entries when the inventory is not to be shared.
// Only the log files themselves are read, never what a link at their path
// stands for.
#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

class AppLogger;

class ShareSafeLogCopies {
public:
    struct CombinedLogContent {
        std::string content;
        bool truncated = false;
    };

    // Runs on the log's queue, under the log's lock (another process must not
    // rotate meanwhile). Nothing when there is no log or the lock cannot be had.
    static std::optional<CombinedLogContent> readCombinedLogContent(AppLogger& logger, const std::string& archivePath,
                                                                    const std::string& currentPath, int64_t maxBytes);
    // The last bytes of a file as UTF-8 (invalid bytes repaired); empty on any failure.
    static std::string readTailUTF8String(const std::string& path, int64_t maxBytes, bool snapToLineStart);
    static std::string removingAppInventoryEntries(const std::string& text);
};

}  // namespace moorwick

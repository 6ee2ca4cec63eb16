#pragma once
// The private folder through which the program and one of its privileged
// modes talk: the request the program writes, the ready marker the
// privileged side creates once it has validated the request, the cancel
// marker the program creates to ask it to stop, and the progress record the
// privileged side rewrites several times a second. Nothing else passes
// between the two processes besides the exit status and standard error.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace moorwick::PrivilegedAppTransfer {

namespace exchange {
inline constexpr const char* folderPrefix = "Moorwick-authorization-";
inline constexpr const char* requestFileName = "request.plist";
inline constexpr const char* readyMarkerName = "authorized";
inline constexpr const char* cancelMarkerName = "cancelled";
inline constexpr const char* progressFileName = "progress.json";
// The request may carry large snapshots of application trees.
inline constexpr int64_t maximumRequestSize = 268435456;
}  // namespace exchange

// One progress record of a privileged mode, as JSON in "progress.json".
struct ProgressUpdate {
    std::string step;
    std::string currentFile;
    int64_t completedItems = 0;
    int64_t readBytes = 0;

    bool operator==(const ProgressUpdate&) const = default;

    // Compact JSON with the four keys.
    std::string encoded() const;
    // Every key is required with its JSON type; nullopt for anything else.
    static std::optional<ProgressUpdate> decode(const std::string& bytes);
};

// Replaces "progress.json" inside the open exchange folder with a new record
// handed to `owner`, through a temporary sibling renamed over it, so a reader
// sees the previous complete record or the new one, never a partial file.
// Best effort: every failure leaves things as they were and is ignored.
void writeProgress(const ProgressUpdate& update, int folderDescriptor, uid_t owner);

}  // namespace moorwick::PrivilegedAppTransfer

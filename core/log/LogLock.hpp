#pragma once
// The lock every process of the program takes before it touches the log's
// files. When the lock file cannot serve (a folder, a link, a pipe or
// another user's file stands at its path), every process takes the same
// second lock file beside it instead, so the log goes on; the lock then
// says why it fell back.
#include "core/log/LogFileSet.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/StoreFile.hpp"

#include <optional>
#include <string>

namespace moorwick {

class LogLock {
public:
    // Throws moorwick::Error when neither lock file can be taken.
    explicit LogLock(const LogFileSet& set);

    // The second lock file's path for a log.
    static std::string fallbackPath(const LogFileSet& set) { return set.lockFile + ".fallback"; }
    // Why the lock file could not serve; nothing when it did.
    const std::optional<Error>& fellBackBecause() const { return fellBack_; }

private:
    std::optional<store_file::ExclusiveLock> lock_;
    std::optional<Error> fellBack_;
};

}  // namespace moorwick

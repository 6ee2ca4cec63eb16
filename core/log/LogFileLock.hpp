#pragma once
// The log's cross-process lock: an exclusive flock on the lock file beside
// the log. Every rotation check, append, summary rewrite, share-safe read and
// clearing runs under it. When the lock file cannot be opened the work goes
// on unlocked: losing the log is worse than an unserialised append.
#include <string>

namespace moorwick {

class LogFileLock {
public:
    explicit LogFileLock(const std::string& lockFilePath);
    ~LogFileLock();
    LogFileLock(const LogFileLock&) = delete;
    LogFileLock& operator=(const LogFileLock&) = delete;

    bool isLocked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace moorwick

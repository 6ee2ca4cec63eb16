#include "core/log/LogLock.hpp"

namespace moorwick {

LogLock::LogLock(const LogFileSet& set) {
    try {
        lock_.emplace(set.lockFile, 0644);
        return;
    } catch (const Error& e) {
        fellBack_ = e;
    }
    try {
        lock_.emplace(fallbackPath(set), 0644);
    } catch (const Error&) {
        // The first failure says what stopped the log.
        throw *fellBack_;
    }
}

}  // namespace moorwick

#include "platform/log/UnifiedLog.hpp"

#include <mutex>
#include <pthread.h>
#include <syslog.h>

namespace moorwick {
namespace {

// The C library's syslog holds a lock of its own while it writes, and a
// fork does not reset it: a child forked while another thread was inside
// syslog would wait for ever at its first entry. Every call goes under this
// mutex, which a fork takes first, so no thread is inside at the fork.
std::mutex& syslogMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

class SyslogUnifiedLog : public UnifiedLogSink {
public:
    SyslogUnifiedLog() {
        ::pthread_atfork([] { syslogMutex().lock(); }, [] { syslogMutex().unlock(); },
                         [] { syslogMutex().unlock(); });
    }

    void write(const UnifiedLogRecord& record) override {
        int priority = record.type == UnifiedLogType::error   ? LOG_ERR
                       : record.type == UnifiedLogType::debug ? LOG_DEBUG
                                                              : LOG_INFO;
        std::string text = "[" + record.category + "] " + record.render(false);
        std::lock_guard lock(syslogMutex());
        if (!opened_) {
            // openlog keeps the pointer, not the text: the name must outlive
            // the record (the sink lives as long as the process).
            ident_ = record.subsystem;
            ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
            opened_ = true;
        }
        ::syslog(priority, "%s", text.c_str());
    }

private:
    bool opened_ = false;  // guarded by syslogMutex()
    std::string ident_;
};

}  // namespace

std::string UnifiedLogRecord::render(bool revealPrivate) const {
    std::string out;
    size_t field = 0;
    for (size_t i = 0; i < format.size();) {
        bool isPublic = true;
        size_t len = 0;
        if (format.compare(i, 10, "%{public}s") == 0) {
            len = 10;
            isPublic = true;
        } else if (format.compare(i, 11, "%{private}s") == 0) {
            len = 11;
            isPublic = false;
        } else if (format.compare(i, 8, "%{bool}d") == 0) {
            len = 8;  // scalars are public, as the platform shows them
        } else if (format.compare(i, 3, "%ld") == 0) {
            len = 3;
        } else if (format.compare(i, 2, "%d") == 0) {
            len = 2;
        }
        if (len == 0) {
            out.push_back(format[i++]);
            continue;
        }
        i += len;
        if (field >= fields.size()) continue;
        const auto& f = fields[field++];
        out += (f.isPublic && isPublic) || revealPrivate ? f.text : "<private>";
    }
    return out;
}

UnifiedLogSink& systemUnifiedLog() {
    static SyslogUnifiedLog* sink = new SyslogUnifiedLog();
    return *sink;
}

void CapturingUnifiedLog::write(const UnifiedLogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<UnifiedLogRecord> CapturingUnifiedLog::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CapturingUnifiedLog::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace moorwick

#pragma once
// The platform's unified log: records with a category, a type and a format
// whose arguments are public or private. The Linux implementation writes to
// syslog under the ident com.quorlen.Moorwick with the category in the
// message; private arguments are shown as "<private>" there, as the platform
// does in its persisted log. Tests install a capturing sink.
#include <mutex>
#include <string>
#include <vector>

namespace moorwick {

enum class UnifiedLogType { info, debug, error };

struct UnifiedLogField {
    std::string text;
    bool isPublic = true;
};

struct UnifiedLogRecord {
    std::string subsystem;
    std::string category;
    UnifiedLogType type = UnifiedLogType::info;
    // "%{public}s" and "%{private}s" placeholders, and the public scalars
    // "%d", "%ld" and "%{bool}d", filled by `fields` in order.
    std::string format;
    std::vector<UnifiedLogField> fields;

    // The message with private fields as "<private>" unless revealed.
    std::string render(bool revealPrivate) const;
};

class UnifiedLogSink {
public:
    virtual ~UnifiedLogSink() = default;
    virtual void write(const UnifiedLogRecord& record) = 0;
};

// The process's sink to the system log.
UnifiedLogSink& systemUnifiedLog();

// Keeps every record in memory (tests).
class CapturingUnifiedLog : public UnifiedLogSink {
public:
    void write(const UnifiedLogRecord& record) override;
    std::vector<UnifiedLogRecord> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<UnifiedLogRecord> records_;
};

}  // namespace moorwick

#include "stub-launcher/launcher/StubLog.hpp"

namespace moorwick::stub_log {
namespace {
void write(UnifiedLogSink& log, UnifiedLogType type, const char* format, std::vector<std::string> fields) {
    UnifiedLogRecord record;
    record.subsystem = subsystem;
    record.category = category;
    record.type = type;
    record.format = format;
    for (auto& f : fields) record.fields.push_back({std::move(f), true});
    log.write(record);
}
}  // namespace

void info(UnifiedLogSink& log, const char* format, std::vector<std::string> fields) {
    write(log, UnifiedLogType::info, format, std::move(fields));
}

void error(UnifiedLogSink& log, const char* format, std::vector<std::string> fields) {
    write(log, UnifiedLogType::error, format, std::move(fields));
}

}  // namespace moorwick::stub_log

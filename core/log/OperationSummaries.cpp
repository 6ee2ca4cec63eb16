#include "core/log/OperationSummaries.hpp"

#include "core/log/LogLock.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/log/LogRecordCoding.hpp"
#include "core/log/LogSettings.hpp"
#include "core/log/LogTimestamps.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/portable/PathEntry.hpp"

#include <sys/stat.h>

#include <cmath>
#include <set>

namespace moorwick {
namespace {

using path_entry::isFolder;

// A missing or undecodable file counts as empty; the next append replaces
// it, and the log says why its records went. One that cannot be read (or is
// no regular file) is an error: it is never replaced by a list that lost its
// records.
std::vector<OperationSummaryRecord> readSummariesFile(const std::string& path, LogWriter& writer) {
    auto bytes = store_file::read(path);
    if (!bytes) return {};
    try {
        return log_coding::decodeSummaryList(*bytes);
    } catch (const std::exception& damage) {
        writer.logContext("操作摘要文件无法解码，将以新列表替换", {{"path", path}, {"error", damage.what()}}, LogLevel::warn);
        return {};
    }
}

LogLevel levelForResult(const std::string& result) {
    if (result == "success") return LogLevel::info;
    if (result == "success_with_warning" || result == "rolled_back") return LogLevel::warn;
    return LogLevel::error;
}

}  // namespace

OperationSummaries::OperationSummaries(LogSettings& settings, LogWriter& writer) : settings_(settings), writer_(writer) {}

void OperationSummaries::logOperationSummary(const std::string& category, const std::string& operationID,
                                             const std::string& result, std::optional<Clock::time_point> startedAt,
                                             const std::optional<std::string>& errorCode, const LogDetails& details) {
    auto end = Clock::now();
    std::map<std::string, std::string> detailMap;
    for (const auto& [key, value] : details)
        if (value && !value->empty()) detailMap[key] = *value;
    std::optional<int64_t> durationMs;
    std::optional<std::string> startedText;
    if (startedAt) {
        double seconds = std::chrono::duration<double>(end - *startedAt).count();
        durationMs = static_cast<int64_t>(std::trunc(seconds * 1000.0));
        startedText = log_time::timestamp(*startedAt);
    }
    OperationSummaryRecord record{operationID, category,   result,   errorCode,         startedText,
                                  log_time::timestamp(end), durationMs, writer_.sessionID(), detailMap};
    // Queued before the entry below, so the record is kept before the entry is written.
    writer_.queue().async([this, record = std::move(record)] { appendOperationSummaryRecord(record); });

    LogDetails entry{{"operation_id", operationID},
                     {"category", category},
                     {"result", result},
                     {"error_code", errorCode},
                     {"duration_ms", durationMs ? std::optional<std::string>(std::to_string(*durationMs)) : std::nullopt}};
    entry.insert(entry.end(), details.begin(), details.end());
    writer_.logContext("操作结束摘要", entry, levelForResult(result));
}

void OperationSummaries::appendOperationSummaryRecord(const OperationSummaryRecord& record) {
    rememberRecord(record);
    if (!settings_.isLoggingEnabled()) return;
    persistRecord(record);
}

void OperationSummaries::rememberRecord(const OperationSummaryRecord& record) {
    if (recentOperationSummaries_.size() >= maxCount)
        recentOperationSummaries_.erase(recentOperationSummaries_.begin(),
                                        recentOperationSummaries_.end() - static_cast<long>(maxCount - 1));
    recentOperationSummaries_.push_back(record);
}

// Read, merge and rewrite the shared file under the log's lock, so records of
// other processes written meanwhile are kept.
void OperationSummaries::persistRecord(const OperationSummaryRecord& record) {
    auto set = settings_.fileSet();
    if (isFolder(set.mainCurrent)) return;
    try {
        user_paths::createDirectories(path_components::parent(set.operationSummariesFile));
        LogLock lock(set);
        auto merged = mergeSummaryRecords(readSummariesFile(set.operationSummariesFile, writer_), {record});
        nlohmann::json array = nlohmann::json::array();
        for (const auto& r : merged) array.push_back(log_coding::encode(r));
        // Texts from callers may hold bytes that are not UTF-8 (file names); they
        // are replaced rather than failing the whole file.
        DurableFile::write(array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), set.operationSummariesFile);
        writer_.setProblem("summaries", std::nullopt);
    } catch (const Error& e) {
        // The record stays in this process's memory and its line in the log.
        writer_.reportLogWriteFailure(e);
        writer_.setProblem("summaries", e);
    }
}

std::vector<OperationSummaryRecord> OperationSummaries::mergeSummaryRecords(
    const std::vector<OperationSummaryRecord>& persisted, const std::vector<OperationSummaryRecord>& inMemory) {
    std::vector<OperationSummaryRecord> out;
    std::set<std::string> seen;
    for (const auto* list : {&persisted, &inMemory})
        for (const auto& r : *list)
            if (seen.insert(r.operationID + "|" + r.endedAt + "|" + r.result + "|" + r.sessionID).second) out.push_back(r);
    if (out.size() > maxCount) out.erase(out.begin(), out.end() - static_cast<long>(maxCount));
    return out;
}

std::vector<OperationSummaryRecord> OperationSummaries::mergedOperationSummaries(const LogFileSet& set) {
    if (isFolder(set.mainCurrent)) {
        auto& all = recentOperationSummaries_;
        size_t skip = all.size() > maxCount ? all.size() - maxCount : 0;
        return {all.begin() + static_cast<long>(skip), all.end()};
    }
    std::vector<OperationSummaryRecord> persisted;
    try {
        LogLock lock(set);
        persisted = readSummariesFile(set.operationSummariesFile, writer_);
    } catch (const Error& e) {
        // The package still lists what this process remembers.
        writer_.reportLogWriteFailure(e);
    }
    return mergeSummaryRecords(persisted, recentOperationSummaries_);
}

std::vector<OperationSummaryRecord> OperationSummaries::recentOperationSummariesSnapshot() {
    std::vector<OperationSummaryRecord> out;
    writer_.queue().sync([&] { out = recentOperationSummaries_; });
    return out;
}

void OperationSummaries::updateAppInventorySnapshot(const std::string& scope, const std::vector<AppInventoryEntry>& entries) {
    writer_.queue().async([this, scope, entries] { latestAppInventoryByScope_[scope] = entries; });
}

std::map<std::string, std::vector<AppInventoryEntry>> OperationSummaries::appInventorySnapshot() {
    std::map<std::string, std::vector<AppInventoryEntry>> out;
    writer_.queue().sync([&] { out = latestAppInventoryByScope_; });
    return out;
}

}  // namespace moorwick

#include "updates/shipit/ShipItObservedTaskStore.hpp"

#include "apps/model/JSONCoding.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"
#include "platform/portable/TextAffixes.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using text_affix::endsWith;

void logFailure(const LogText& message, const Error& error) {
    AppLogger::shared().logContext(message, AppLogger::errorDetails(error, "error"), LogLevel::error);
}

}  // namespace

std::string ShipItObservedTaskStore::defaultDirectory() { return user_paths::applicationSupport() + "/shipit-recovery"; }

ShipItObservedTaskStore::ShipItObservedTaskStore(std::string directory) : directory_(std::move(directory)) {}

std::string ShipItObservedTaskStore::entryPath(const ShipItUpdateRecovery::Candidate& candidate) const {
    return directory_ + "/" + candidate.key() + suffix;
}

void ShipItObservedTaskStore::prepare() const {
    WriterAdmission::prepareForWrite(path_components::parent(directory_));
    user_paths::createDirectories(directory_);
}

std::string ShipItObservedTaskStore::encode(const Entry& entry) {
    ordered_json o;
    o["candidate"] = shipit_coding::encodeCandidate(entry.candidate);
    o["status"] = MigrationJob::rawValue(entry.status);
    o["message"] = entry.message;
    if (entry.result) o["result"] = MigrationJob::rawValue(*entry.result);
    o["offersRollback"] = entry.offersRollback;
    o["revision"] = entry.revision;
    if (entry.worker) {
        ordered_json w;
        w["processID"] = entry.worker->processID;
        w["userID"] = entry.worker->userID;
        w["startSeconds"] = entry.worker->startSeconds;
        w["startMicroseconds"] = entry.worker->startMicroseconds;
        w["executablePath"] = entry.worker->executablePath;
        o["worker"] = std::move(w);
    }
    return shipit_coding::dump(o);
}

ShipItObservedTaskStore::Entry ShipItObservedTaskStore::decode(const std::string& bytes) {
    json value = shipit_coding::parse(bytes);
    json_coding::requireObject(value, "entry");
    Entry e;
    e.candidate = shipit_coding::decodeCandidate(json_coding::require(value, "candidate"));
    auto status = MigrationJob::statusFromRawValue(json_coding::string(value, "status"));
    if (!status) throw JSONDecodingError("Cannot initialize Status from invalid String value.");
    e.status = *status;
    e.message = json_coding::string(value, "message");
    if (auto result = json_coding::optionalString(value, "result")) {
        auto parsed = MigrationJob::observedResultFromRawValue(*result);
        if (!parsed) throw JSONDecodingError("Cannot initialize ObservedResult from invalid String value " + *result);
        e.result = parsed;
    }
    e.offersRollback = json_coding::boolean(value, "offersRollback");
    e.revision = json_coding::string(value, "revision");
    if (e.revision.size() != 36) throw JSONDecodingError("Attempted to decode UUID from invalid UUID string.");
    if (const json* worker = json_coding::optional(value, "worker")) {
        json_coding::requireObject(*worker, "worker");
        WriterProcessIdentity w;
        w.processID = static_cast<int32_t>(json_coding::integerInRange(*worker, "processID", INT32_MIN, INT32_MAX));
        w.userID = static_cast<uint32_t>(json_coding::integerInRange(*worker, "userID", 0, UINT32_MAX));
        w.startSeconds = json_coding::unsignedInteger(*worker, "startSeconds");
        w.startMicroseconds = json_coding::unsignedInteger(*worker, "startMicroseconds");
        w.executablePath = json_coding::string(*worker, "executablePath");
        e.worker = std::move(w);
    }
    return e;
}

std::vector<ShipItObservedTaskStore::Entry> ShipItObservedTaskStore::entries() const {
    struct stat st {};
    if (::stat(directory_.c_str(), &st) != 0) return {};
    auto names = folder_names::list(directory_);
    if (!names) throw lastPosixError(directory_);
    std::vector<Entry> result;
    for (const auto& name : *names) {
        if (!endsWith(name, suffix)) continue;
        const std::string path = directory_ + "/" + name;
        auto bytes = small_file::read(path, maximumEntrySize);
        if (!bytes) {
            if (errno == EFBIG) continue;  // too large to be an entry: ignored without a word
            logFailure("读取后台更新任务状态失败", lastPosixError(path));
            continue;
        }
        Entry entry;
        try {
            entry = decode(*bytes);
        } catch (const Error& e) {
            logFailure("读取后台更新任务状态失败", e);
            continue;
        }
        // An entry copied or moved to another name is never imported.
        if (entry.candidate.key() + suffix != name) continue;
        result.push_back(std::move(entry));
    }
    return result;
}

void ShipItObservedTaskStore::write(const ShipItUpdateRecovery::Candidate& candidate, MigrationJob::Status status,
                                    const std::string& message, std::optional<MigrationJob::ObservedResult> result,
                                    bool offersRollback) const {
    try {
        prepare();
        Entry entry{candidate, status, message, result, offersRollback, uuid_text::random(), std::nullopt};
        try {
            entry.worker = WriterAdmission::identity(::getpid());
        } catch (const Error&) {
            entry.worker.reset();  // written without the worker when this process cannot be read
        }
        DurableFile::write(encode(entry), entryPath(candidate), 0600);
    } catch (const Error& e) {
        logFailure("保存后台更新任务状态失败", e);
    }
}

}  // namespace moorwick

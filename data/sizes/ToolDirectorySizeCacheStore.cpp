/*
 * Keeps measured folder sizes in a JSON file and guards them against results that a change has
 * overtaken. Each operation on the file or the epochs runs as one step on the store's serial
 * queue, so its checks, its read and its write cannot interleave with another's. A caller takes
 * currentEpoch, loads or measures, then passes the epoch to save or merge, which drop what was
 * invalidated in between. Reading goes from bounded bytes through a depth check and a parse to
 * decode, and writing goes through encode.
 */
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/log/AppLogger.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/portable/JsonShape.hpp"
#include "records/DataPathTopology.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace moorwick {
namespace {

using nlohmann::json;

// Far above what thousands of folders need; a larger file is no cache of ours.
constexpr int64_t fileLimit = 64 << 20;
// The cache nests three levels deep; anything deeper is not our file, and is
// refused before a parser could spend its stack on it.
constexpr int nestingLimit = 8;
// 2001-01-01T00:00:00Z in seconds since 1970: dates are stored as the
// platform's JSON encoder stores them.
constexpr double referenceDate = 978307200.0;

// `what` is a whole text of the string tables, so the reason reads in the
// interface's language; its argument, when it has one, is the member's name
// as the file spells it.
Error damaged(const char* what, std::vector<std::string> arguments, const std::string& path) {
    // The coders' "data corrupted" code.
    return Error(error_domain::cocoa, 4864, what, std::move(arguments)).withPath(path);
}

// The whole file; nothing when there is none. A link, folder, pipe or device
// at its place, or a file above the limit, is an error (never waited on).
std::optional<std::string> readBounded(const std::string& path) {
    auto file = store_file::openForReading(path);
    if (!file) return std::nullopt;
    // The attributes come from the open descriptor, so the limit is tested on the very file that
    // is read, even if the path is replaced meanwhile.
    struct stat st{};
    if (files::fstat(file->fd, &st) != 0) throw lastPosixError(path);
    if (st.st_size > fileLimit) throw posixError(EFBIG, path);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // The offset is the number of bytes gathered so far, so a short read continues where it
        // ended and an interrupted one repeats the same position. Only a read of zero bytes ends
        // the loop.
        ssize_t n = files::pread(file->fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(path);
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
        // It grew while it was read.
        if (static_cast<int64_t>(bytes.size()) > fileLimit) throw posixError(EFBIG, path);
    }
}

// The reference points into `object`, which must outlive its use. An absent key is an error, so
// callers never see a default value.
const json& member(const json& object, const char* key, const std::string& path) {
    auto found = object.find(key);
    if (found == object.end()) throw damaged(textKey("缓存文件已损坏：缺少 %@"), {key}, path);
    return *found;
}

std::string stringMember(const json& object, const char* key, const std::string& path) {
    const json& value = member(object, key, path);
    if (!value.is_string()) throw damaged(textKey("缓存文件已损坏：%@ 不是文本"), {key}, path);
    return value.get<std::string>();
}

int64_t integerMember(const json& object, const char* key, const std::string& path) {
    const json& value = member(object, key, path);
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_float()) {
        double d = value.get<double>();
        // A whole number written as a float is accepted: 5.0 gives 5, while 5.5 is damage. The
        // bound 9.2e18 lies just below the largest int64_t, about 9.22e18, so the cast cannot
        // overflow.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
    throw damaged(textKey("缓存文件已损坏：%@ 不是整数"), {key}, path);
}

double numberMember(const json& object, const char* key, const std::string& path) {
    const json& value = member(object, key, path);
    if (!value.is_number()) throw damaged(textKey("缓存文件已损坏：%@ 不是数字"), {key}, path);
    double d = value.get<double>();
    if (!std::isfinite(d)) throw damaged(textKey("缓存文件已损坏：%@ 不是数字"), {key}, path);
    return d;
}

// Adds the offset between the two reference dates: 1.5 becomes 978307201.5 seconds since 1970.
// Rounding rather than truncating matters, because a double slightly below the written microsecond
// would otherwise come back one too early. The caller turns the out_of_range into an error that
// carries the path.
ToolDirectorySizeCacheStore::Date decodedDate(double secondsSince2001) {
    using namespace std::chrono;
    // Far outside what a clock can hold is damage, not a date.
    if (std::fabs(secondsSince2001) > 1e11) throw std::out_of_range("date");
    // To the microsecond: what a double of this size holds exactly enough to
    // give back the date that was written.
    return system_clock::time_point(
        round<microseconds>(duration<double>(secondsSince2001 + referenceDate)));
}

// The inverse of decodedDate; a date before 2001 comes out negative.
double encodedDate(ToolDirectorySizeCacheStore::Date date) {
    using namespace std::chrono;
    return duration_cast<duration<double>>(date.time_since_epoch()).count() - referenceDate;
}

// All or nothing: one malformed entry throws and no part of the file is used. Members beyond the
// expected ones are ignored. The version is only copied here; read decides whether it is
// acceptable.
ToolDirectorySizeCacheStore::Snapshot decode(const json& value, const std::string& path) {
    ToolDirectorySizeCacheStore::Snapshot snapshot;
    snapshot.version = integerMember(value, "version", path);
    const json& entries = member(value, "entries", path);
    if (!entries.is_object()) throw damaged(textKey("缓存文件已损坏：%@ 不是对象"), {"entries"}, path);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const json& e = it.value();
        if (!e.is_object()) throw damaged(textKey("缓存文件已损坏：%@ 不是对象"), {it.key()}, path);
        ToolDirectorySizeCacheStore::Entry entry;
        entry.identity = stringMember(e, "identity", path);
        entry.sourcePath = stringMember(e, "sourcePath", path);
        entry.targetPath = stringMember(e, "targetPath", path);
        entry.bytes = integerMember(e, "bytes", path);
        try {
            entry.measuredAt = decodedDate(numberMember(e, "measuredAt", path));
        } catch (const std::out_of_range&) {
            throw damaged(textKey("缓存文件已损坏：%@ 超出范围"), {"measuredAt"}, path);
        }
        snapshot.entries.emplace(it.key(), std::move(entry));
    }
    return snapshot;
}

// Names are filtered before the text is made because the JSON library's default dump throws on
// invalid UTF-8: a single such name would otherwise make the whole write fail.
json encode(const ToolDirectorySizeCacheStore::Snapshot& snapshot) {
    json entries = json::object();
    for (const auto& [key, e] : snapshot.entries) {
        // JSON holds UTF-8 only; a folder named otherwise is measured again
        // next time instead of being stored under a damaged name.
        if (!utf8_text::isValid(key) || !utf8_text::isValid(e.identity) || !utf8_text::isValid(e.sourcePath) ||
            !utf8_text::isValid(e.targetPath))
            continue;
        entries[key] = json{{"identity", e.identity},
                            {"sourcePath", e.sourcePath},
                            {"targetPath", e.targetPath},
                            {"bytes", e.bytes},
                            {"measuredAt", encodedDate(e.measuredAt)}};
    }
    return json{{"version", snapshot.version}, {"entries", std::move(entries)}};
}

void logFailure(const LogText& message, const std::exception& failure) {
    if (auto* error = dynamic_cast<const Error*>(&failure))
        AppLogger::shared().logContext(message, AppLogger::errorDetails(*error, "error"), LogLevel::error);
    else
        AppLogger::shared().logContext(message, {{"error", failure.what()}}, LogLevel::error);
}

constexpr const char* queueLabel = "com.quorlen.Moorwick.tool-size-cache";

}  // namespace

// Computed from the entries on every call, so it cannot disagree with them; nothing when there are
// none.
std::optional<ToolDirectorySizeCacheStore::Date> ToolDirectorySizeCacheStore::Snapshot::updatedAt() const {
    std::optional<Date> latest;
    for (const auto& [key, entry] : entries)
        if (!latest || entry.measuredAt > *latest) latest = entry.measuredAt;
    return latest;
}

// Created on first use, once even with several threads. Callers must share this instance, since
// the epochs live in it: a second store on the same file would not know of the invalidations made
// here.
ToolDirectorySizeCacheStore& ToolDirectorySizeCacheStore::shared() {
    static ToolDirectorySizeCacheStore store("tool-directory-sizes.json");
    return store;
}

ToolDirectorySizeCacheStore& ToolDirectorySizeCacheStore::customDirectories() {
    static ToolDirectorySizeCacheStore store("custom-directory-sizes.json");
    return store;
}

ToolDirectorySizeCacheStore& ToolDirectorySizeCacheStore::appDataDirectories() {
    static ToolDirectorySizeCacheStore store("app-data-directory-sizes.json");
    return store;
}

// The empty PrivatePath tag selects the constructor that takes a full path; without it, a lone
// string means a file name in the caches folder.
ToolDirectorySizeCacheStore::ToolDirectorySizeCacheStore(const std::string& fileName)
    : ToolDirectorySizeCacheStore(PrivatePath{}, path_components::appending(user_paths::caches(), fileName)) {}

ToolDirectorySizeCacheStore::ToolDirectorySizeCacheStore(PrivatePath, std::string filePath)
    : filePath_(std::move(filePath)), queue_(std::make_unique<SerialQueue>(queueLabel)) {}

std::unique_ptr<ToolDirectorySizeCacheStore> ToolDirectorySizeCacheStore::atPath(const std::string& filePath) {
    // Plain new, because std::make_unique cannot reach the private constructor.
    return std::unique_ptr<ToolDirectorySizeCacheStore>(new ToolDirectorySizeCacheStore(PrivatePath{}, filePath));
}

// Defined here, where SerialQueue is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
ToolDirectorySizeCacheStore::~ToolDirectorySizeCacheStore() = default;

// Runs on the queue, called by load, merge and invalidate. Every failure ends as an empty
// snapshot, so a merge after a damaged read writes a file holding just its own entries.
ToolDirectorySizeCacheStore::Snapshot ToolDirectorySizeCacheStore::read() const {
    try {
        auto bytes = readBounded(filePath_);
        if (!bytes) return {};
        if (json_shape::nestsDeeperThan(*bytes, nestingLimit)) throw damaged(textKey("缓存文件已损坏：嵌套过深"), {}, filePath_);
        json value;
        try {
            value = json::parse(*bytes);
        } catch (const json::exception& e) {
            // The parser says where and why in its own words.
            throw damaged(textKey("缓存文件已损坏：%@"), {e.what()}, filePath_);
        }
        if (!value.is_object()) throw damaged(textKey("缓存文件已损坏：不是对象"), {}, filePath_);
        // A cache of another version is ignored silently, whatever it holds.
        auto version = value.find("version");
        // Tested before decode, since another version may have other members and would be logged
        // as damage. A missing or non-numeric version passes on to decode, which reports it.
        if (version != value.end() && version->is_number() && *version != 1) return {};
        Snapshot snapshot = decode(value, filePath_);
        if (snapshot.version != 1) return {};
        return snapshot;
    } catch (const std::exception& failure) {
        // The damaged file stays until the next write replaces it.
        logFailure("读取工具目录大小缓存失败，将重新统计", failure);
        return {};
    }
}

// A failure is logged and not passed on, so callers cannot tell whether the file changed. The
// epochs in memory hold either way.
void ToolDirectorySizeCacheStore::write(const Snapshot& snapshot) const {
    try {
        user_paths::createDirectories(path_components::parent(filePath_));
        DurableFileIO::write(encode(snapshot).dump(), filePath_);
    } catch (const std::exception& failure) {
        logFailure("保存工具目录大小缓存失败", failure);
    }
}

// Call it on the queue. With a start at epoch 3, an invalidation numbered 4 makes the entry stale;
// one numbered 3 had already happened when the measurement began. Both paths are tested because a
// change may touch the row's own place or the folder it leads to.
bool ToolDirectorySizeCacheStore::isStale(const Entry& entry, uint64_t startedAtEpoch) const {
    for (const auto& [path, epoch] : invalidatedEpochByPath_)
        if (epoch > startedAtEpoch && (sizePathsOverlap(path, entry.sourcePath) || sizePathsOverlap(path, entry.targetPath)))
            return true;
    return false;
}

ToolDirectorySizeCacheStore::Snapshot ToolDirectorySizeCacheStore::load() {
    return queue_->run([this] { return read(); });
}

uint64_t ToolDirectorySizeCacheStore::currentEpoch() {
    return queue_->run([this] { return epoch_; });
}

// What the snapshot lacks disappears from the file. If the epoch were read after the load, an
// invalidation between the two would go unnoticed and its dropped entries would be written back.
void ToolDirectorySizeCacheStore::save(const Snapshot& snapshot, uint64_t startedAtEpoch) {
    queue_->sync([&] {
        // Emptied since the measurement began: everything it saw is gone.
        if (startedAtEpoch < clearedEpoch_) return;
        Snapshot kept{snapshot.version, {}};
        for (const auto& [key, entry] : snapshot.entries)
            if (!isStale(entry, startedAtEpoch)) kept.entries.emplace(key, entry);
        write(kept);
    });
}

void ToolDirectorySizeCacheStore::merge(const std::vector<Entry>& entries, uint64_t startedAtEpoch) {
    if (entries.empty()) return;
    // Reading, adding and writing form one queue step, so two merges cannot lose each other's
    // entries. It uses read and not load, which would wait on the queue it is already running on.
    queue_->sync([&] {
        if (startedAtEpoch < clearedEpoch_) return;
        // Pointers into the caller's vector are enough because sync returns only after the block
        // has finished.
        std::vector<const Entry*> accepted;
        for (const auto& entry : entries)
            if (!isStale(entry, startedAtEpoch)) accepted.push_back(&entry);
        if (accepted.empty()) return;
        Snapshot snapshot = read();
        snapshot.version = 1;
        for (const Entry* entry : accepted) snapshot.entries.insert_or_assign(entry->sourcePath, *entry);
        write(snapshot);
    });
}

void ToolDirectorySizeCacheStore::invalidate(const std::string& path) {
    const std::string changed = journal_path::standardized(path);
    queue_->sync([&] {
        // Recorded before the file is looked at, and even if no entry matches: a measurement of
        // this folder may be under way whose result is not stored yet. A repeated path keeps its
        // newest epoch, which also covers the older ones.
        invalidatedEpochByPath_[changed] = ++epoch_;
        Snapshot snapshot = read();
        size_t before = snapshot.entries.size();
        std::erase_if(snapshot.entries, [&](const auto& item) {
            return sizePathsOverlap(item.second.sourcePath, changed) || sizePathsOverlap(item.second.targetPath, changed);
        });
        if (snapshot.entries.size() == before) return;
        snapshot.version = 1;
        write(snapshot);
    });
}

// Going from epoch 7 to 8 refuses everything measured from a start at 7 or below, so the single
// cleared epoch replaces the records per path. The file is not deleted but rewritten with version
// 1 and no entries.
void ToolDirectorySizeCacheStore::removeAll() {
    queue_->sync([&] {
        clearedEpoch_ = ++epoch_;
        invalidatedEpochByPath_.clear();
        write(Snapshot{});
    });
}

std::optional<std::string> ToolDirectorySizeCacheStore::identity(const DataDirItem& item,
                                                                 const std::optional<std::string>& topologyFingerprint) {
    if (item.isUserDirectoryLink() || !item.weChatSplitMembers.empty()) return std::nullopt;
    const std::string& target = item.linkedDestination ? *item.linkedDestination : item.path;
    // A NUL would end the C string given to lstat early, and the numbers of a different path would
    // enter the identity.
    if (target.find('\0') != std::string::npos) return std::nullopt;
    const std::string measured = canonicalSizePath(target);
    struct stat st{};
    if (files::lstat(measured.c_str(), &st) != 0) return std::nullopt;
    // The device and file numbers tell apart a folder that was replaced by another at the same
    // path. Growth inside the folder changes none of these parts, so an equal identity does not
    // prove an equal size.
    std::string identity = journal_path::standardized(item.path) + "\n" + measured + "\n" + item.status + "\n" +
                           std::to_string(static_cast<uint64_t>(st.st_dev)) + "\n" +
                           std::to_string(static_cast<uint64_t>(st.st_ino));
    if (topologyFingerprint) identity += "\ntopo=" + *topologyFingerprint;
    return identity;
}

}  // namespace moorwick

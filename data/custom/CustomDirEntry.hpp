#pragma once
// The two sides of a custom folder pair as the custom folder screen shows
// them (the local folder and its external destination), the status keys of
// a side, and the data-folder row through which every data operation sees a
// side.
#include "data/model/CustomDirConfig.hpp"
#include "data/model/DataDirItem.hpp"
#include "platform/portable/TextKey.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

enum class CustomDirEntryKind { local, external };
namespace custom_dir_entry_kind {
// "local", "external".
std::string rawValue(CustomDirEntryKind kind);
std::optional<CustomDirEntryKind> fromRawValue(const std::string& text);
}  // namespace custom_dir_entry_kind

// Status keys of a side: Chinese source texts, compared as exact strings.
struct CustomDirStatus {
    static constexpr const char* local = textKey("本地");
    static constexpr const char* linked = textKey("已链接");
    static constexpr const char* orphanedLink = textKey("孤立链接");
    static constexpr const char* awaitingReconnect = textKey("待接回");
    static constexpr const char* notFound = textKey("未找到");
    // A linked pair whose external drive is not connected: both sides, until
    // the drive is back (its data is there, not lost).
    static constexpr const char* driveMissing = textKey("外置盘未连接");
    static constexpr const char* external = textKey("外部");
    static constexpr const char* targetConflict = textKey("目标冲突");
    static constexpr const char* retainedCopy = textKey("保留副本");
    // External side, as the external pane shows it: the pair was moved once
    // and its folder is back on this Mac, nothing left outside.
    static constexpr const char* restoredToLocal = textKey("已还原到本地");
    static constexpr const char* mounted = textKey("已挂载");
    static constexpr const char* awaitingMount = textKey("待挂载");
    static constexpr const char* awaitingUnlock = textKey("等待解锁");
    static constexpr const char* volumeMissing = textKey("卷丢失");
    static constexpr const char* processing = textKey("处理中");
    static constexpr const char* waiting = textKey("等待中");
    static constexpr const char* paused = textKey("已暂停");
    // Local side: what lies there cannot be told, as the journal of data
    // volumes cannot be read; no operation is offered for it.
    static constexpr const char* unreadable = textKey("无法读取");

    // A local folder that lives on a recorded data volume.
    static const std::set<std::string>& mountStatuses();
    // The display text of a key; any other text comes back unchanged.
    static std::string localized(const std::string& status);
};

struct CustomDirEntry {
    CustomDirConfig config;
    CustomDirEntryKind kind = CustomDirEntryKind::local;
    std::string url;  // the standardized local folder, or the pair's external destination
    std::string status;
    std::optional<std::string> size;  // absent until measured
    int64_t sizeBytes = 0;
    // Local side: where its link points. External side: the local folder when the pair is linked.
    std::optional<std::string> linkedDestination;

    bool operator==(const CustomDirEntry&) const = default;

    // The pair's id, "-", and the side's kind; also the key of its cached size.
    std::string id() const;
    DataDirItem dataDirItem() const;
};

struct CustomDirPair {
    CustomDirConfig config;
    CustomDirEntry local;
    CustomDirEntry external;

    bool operator==(const CustomDirPair&) const = default;

    // The row of a pair just added, before any scan.
    static CustomDirPair pendingMigration(const CustomDirConfig& config);
};

}  // namespace moorwick

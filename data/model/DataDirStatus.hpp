#pragma once
// The state of a data folder as a plain text key. The keys are the Chinese
// source texts and are compared as exact strings wherever a row is judged;
// only their display goes through the translation.
#include <set>
#include <string>

namespace moorwick {

struct DataDirStatus {
    static constexpr const char* local = "本地";
    static constexpr const char* linked = "已链接";
    static constexpr const char* needsNormalization = "待规范";
    static constexpr const char* existingSymlink = "现有软链";
    static constexpr const char* userDirectoryEntry = "用户目录入口";
    static constexpr const char* awaitingReconnect = "待接回";
    static constexpr const char* notFound = "未找到";
    static constexpr const char* notMigratable = "不可迁移";
    static constexpr const char* pendingCompletion = "待完成";
    static constexpr const char* restoredToLocal = "已还原到本地";
    static constexpr const char* mounted = "已挂载";
    static constexpr const char* awaitingUnlock = "等待解锁";
    static constexpr const char* autoMountPaused = "自动挂载已暂停";
    static constexpr const char* awaitingMount = "待挂载";
    static constexpr const char* volumeMissing = "卷丢失";
    static constexpr const char* processing = "处理中";
    static constexpr const char* waiting = "等待中";
    static constexpr const char* paused = "已暂停";
    static constexpr const char* unreadable = "无法读取";  // what is at the path cannot be told

    // The states of a folder that lives on a data volume of its own:
    // mounted, waiting to mount, waiting for unlock, volume missing.
    static const std::set<std::string>& mountStatuses();
    static bool isMountStatus(const std::string& status) { return mountStatuses().count(status) != 0; }

    // The display text of a key; a text that is no key is returned unchanged.
    static std::string localized(const std::string& status);
};

}  // namespace moorwick

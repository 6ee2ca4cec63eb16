#pragma once
#include "platform/portable/TextKey.hpp"
// The state of a data folder as a plain text key. The keys are the Chinese
// source texts and are compared as exact strings wherever a row is judged;
// only their display goes through the translation.
#include <set>
#include <string>

namespace moorwick {

struct DataDirStatus {
    static constexpr const char* local = textKey("本地");
    static constexpr const char* linked = textKey("已链接");
    static constexpr const char* needsNormalization = textKey("待规范");
    static constexpr const char* existingSymlink = textKey("现有软链");
    static constexpr const char* userDirectoryEntry = textKey("用户目录入口");
    static constexpr const char* awaitingReconnect = textKey("待接回");
    static constexpr const char* notFound = textKey("未找到");
    static constexpr const char* notMigratable = textKey("不可迁移");
    static constexpr const char* pendingCompletion = textKey("待完成");
    static constexpr const char* restoredToLocal = textKey("已还原到本地");
    static constexpr const char* mounted = textKey("已挂载");
    static constexpr const char* awaitingUnlock = textKey("等待解锁");
    static constexpr const char* autoMountPaused = textKey("自动挂载已暂停");
    static constexpr const char* awaitingMount = textKey("待挂载");
    static constexpr const char* volumeMissing = textKey("卷丢失");
    static constexpr const char* processing = textKey("处理中");
    static constexpr const char* waiting = textKey("等待中");
    static constexpr const char* paused = textKey("已暂停");
    static constexpr const char* unreadable = textKey("无法读取");  // what is at the path cannot be told

    // The states of a folder that lives on a data volume of its own:
    // mounted, waiting to mount, waiting for unlock, volume missing.
    static const std::set<std::string>& mountStatuses();
    static bool isMountStatus(const std::string& status) { return mountStatuses().count(status) != 0; }

    // The display text of a key; a text that is no key is returned unchanged.
    static std::string localized(const std::string& status);
};

}  // namespace moorwick

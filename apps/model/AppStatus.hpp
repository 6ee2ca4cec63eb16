#pragma once
#include "platform/portable/TextKey.hpp"
// The status keys of list rows. Rows store the raw Chinese keys, which are
// also the source texts of their translations, and translate them only for
// display.
#include <string>

namespace moorwick::app_status {

inline constexpr const char* local = textKey("本地");
inline constexpr const char* linked = textKey("已链接");
inline constexpr const char* unlinked = textKey("未链接");
inline constexpr const char* partiallyLinked = textKey("部分链接");
inline constexpr const char* orphanedLink = textKey("孤立链接");
inline constexpr const char* external = textKey("外部");
inline constexpr const char* pendingMoveOut = textKey("待迁出");
// A portal whose target is missing because its whole drive is away: it
// works again once the drive is back, so it is not an orphaned link.
inline constexpr const char* unavailable = textKey("暂不可用");

// A portal to an application on the drive, reachable now or not.
inline bool isPortal(const std::string& status) { return status == linked || status == unavailable; }

// One of the eight keys translated into the interface language; any other
// text unchanged.
std::string localized(const std::string& status);

}  // namespace moorwick::app_status

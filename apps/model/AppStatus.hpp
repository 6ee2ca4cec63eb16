#pragma once
// The status keys of list rows. Rows store the raw Chinese keys, which are
// also the source texts of their translations, and translate them only for
// display.
#include <string>

namespace moorwick::app_status {

inline constexpr const char* local = "本地";
inline constexpr const char* linked = "已链接";
inline constexpr const char* unlinked = "未链接";
inline constexpr const char* partiallyLinked = "部分链接";
inline constexpr const char* orphanedLink = "孤立链接";
inline constexpr const char* external = "外部";
inline constexpr const char* pendingMoveOut = "待迁出";

// One of the seven keys translated into the interface language; any other
// text unchanged.
std::string localized(const std::string& status);

}  // namespace moorwick::app_status

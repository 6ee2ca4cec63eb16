#include "apps/model/AppStatus.hpp"

#include "core/l10n/Localization.hpp"

namespace moorwick::app_status {

std::string localized(const std::string& status) {
    // Spelled out so that each key is seen as a translation key.
    if (status == local) return moorwick::localized("本地");
    if (status == linked) return moorwick::localized("已链接");
    if (status == unlinked) return moorwick::localized("未链接");
    if (status == partiallyLinked) return moorwick::localized("部分链接");
    if (status == orphanedLink) return moorwick::localized("孤立链接");
    if (status == external) return moorwick::localized("外部");
    if (status == pendingMoveOut) return moorwick::localized("待迁出");
    if (status == unavailable) return moorwick::localized("暂不可用");
    return status;
}

}  // namespace moorwick::app_status

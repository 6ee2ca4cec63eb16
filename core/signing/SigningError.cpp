#include "core/signing/SigningError.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick {

const char* CodeSigningQueries::SigningError::text(Case c) {
    switch (c) {
        case Case::codesignFailed: return textKey("签名失败：");
        case Case::backupFailed: return textKey("无法读取历史签名原件：");
        case Case::restoreFailed: return textKey("恢复签名失败：");
        case Case::applicationUnavailable: return textKey("无法找到真实应用：");
        case Case::sandboxedApplication: return textKey("此应用有沙盒授权，需要针对本次应用单独确认重签后果：");
        case Case::lockedApplication: return textKey("此路径的锁定来源无法确认，未解除其属性。请明确解锁后重试：");
        case Case::entitlementsUnavailable: return textKey("未能确认应用签名或授权，已暂停本次签名：");
        case Case::incompatibleWriter: return "";
        case Case::temporaryCapacityUnavailable: return textKey("无法确认临时签名位置的可用空间：");
        case Case::insufficientTemporarySpace: return textKey("临时签名副本空间不足：需要 %@，可用 %@。位置：%@");
        case Case::unreadableOperationRecord:
            return textKey("此应用的签名操作记录无法读取；已保留现有应用和操作记录，未继续更改：");
        case Case::noBackupFound: return textKey("没有旧版恢复备份。请选择同版本官方原件，或从官方渠道重新安装。");
        case Case::legacyBackupIncomplete:
            return textKey("旧版记录不包含原始应用，不能恢复签名字节。请选择同版本官方原件或从官方渠道重新安装。");
        case Case::snapshotInvalid: return textKey("签名材料缺失、身份改变或校验失败，已保留现有应用和可用材料。");
        case Case::applicationChanged: return textKey("应用对象、版本或内容已经改变，原有确认不再适用。请重新检查当前应用。");
        case Case::atomicReplacementUnavailable:
            return textKey("此存储不支持安全交换应用。请将应用迁回本地后重试；原应用已保留。");
        case Case::originalApplicationMismatch:
            return textKey("所选原件的应用标识、双版本或可验证开发者身份不匹配，或严格验签失败。请选择同版本官方原件。");
        case Case::originalIdentityUnavailable:
            return textKey("没有足够的原开发者身份事实来证明此次恢复。请通过官方更新或重新安装恢复官方状态；应用数据不会被本操作覆盖。");
        case Case::incompletePreparation:
            return textKey("这次临时副本尚未完成签名验证。Moorwick 会先安全撤回未完成的准备，再处理重试。");
        case Case::temporaryMaterialCannotBeTrashed: return textKey("临时签名副本不能移入废纸篓。Moorwick 会自动完成清理。");
        case Case::deletionDispositionChanged:
            return textKey("此操作已确定清理方式，不能改用另一种删除方式。Moorwick 会继续原操作。");
        case Case::backupStorageUnavailable: return textKey("请连接可写且空间足够的外置磁盘后重试。签名原包只保存在外盘。");
    }
    return "";
}

CodeSigningQueries::SigningError::SigningError(Case c, std::string payload)
    : Error(domain, static_cast<int>(c), c == Case::incompatibleWriter ? payload : std::string(text(c))),
      case_(c),
      payload_(std::move(payload)) {
    if (!payload_.empty()) withUserInfo("payload", payload_);
}

CodeSigningQueries::SigningError CodeSigningQueries::SigningError::insufficientTemporarySpace(std::string parentPath,
                                                                            int64_t requiredBytes,
                                                                            int64_t availableBytes) {
    SigningError e(Case::insufficientTemporarySpace, std::move(parentPath));
    e.requiredBytes_ = requiredBytes;
    e.availableBytes_ = availableBytes;
    return e;
}

std::string CodeSigningQueries::SigningError::errorDescription() const {
    switch (case_) {
        case Case::incompatibleWriter: return payload_;
        case Case::insufficientTemporarySpace:
            return localizedFormat(text(case_), {LocalizedByteCountFormatter::string(requiredBytes_, byte_units::all),
                                                 LocalizedByteCountFormatter::string(availableBytes_, byte_units::all),
                                                 payload_});
        default: return localized(text(case_)) + payload_;
    }
}

}  // namespace moorwick

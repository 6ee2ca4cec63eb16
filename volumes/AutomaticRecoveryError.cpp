/*
 * Wraps the error of a failed operation, and that of its recovery, in one error whose text is put
 * together only on request. The factories hand over a fixed source sentence and keep the inner
 * errors; errorDescription later translates that sentence and appends what was kept.
 */
#include "volumes/AutomaticRecoveryError.hpp"

#include "core/l10n/Localization.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

// The case's number doubles as the error code, so timedOut is code 3 in this domain.
AutomaticRecoveryError::AutomaticRecoveryError(Case c, const char* sentence)
    : Error(domain, static_cast<int>(c), sentence), case_(c) {}

AutomaticRecoveryError AutomaticRecoveryError::restored(const Error& operation,
                                                        std::optional<std::string> retainedDetails) {
    AutomaticRecoveryError e(Case::restored, "本次操作未完成，已撤回本次变更，原数据已保留，可以直接重试。");
    e.operation_ = ContainerVolumeMigrator::Volumes::keepError(operation);
    e.retainedDetails_ = std::move(retainedDetails);
    e.withUnderlying(operation);
    return e;
}

AutomaticRecoveryError AutomaticRecoveryError::incomplete(const Error& operation, const Error& recovery) {
    AutomaticRecoveryError e(Case::incomplete,
                             "本次操作未完成，数据已保留。Moorwick 会在条件恢复后继续处理，也可以重试。");
    e.operation_ = ContainerVolumeMigrator::Volumes::keepError(operation);
    e.recovery_ = ContainerVolumeMigrator::Volumes::keepError(recovery);
    // The operation's error stays the underlying one here too; the recovery's error is reached
    // through recovery().
    e.withUnderlying(operation);
    return e;
}

AutomaticRecoveryError AutomaticRecoveryError::timedOut() {
    return AutomaticRecoveryError(Case::timedOut,
                                  "自动恢复暂未完成，已保留恢复记录；再次操作时会继续检查实际数据位置。");
}

std::string AutomaticRecoveryError::errorDescription() const {
    std::string text = localized(sourceText());
    // A timed-out error keeps no inner error, so its text is the sentence alone.
    if (operation_) text += "\n\n" + localizedDescription(*operation_);
    if (case_ == Case::restored && retainedDetails_) text += "\n\n" + *retainedDetails_;
    if (recovery_) text += "\n\n" + localizedDescription(*recovery_);
    return text;
}

}  // namespace moorwick

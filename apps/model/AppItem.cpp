#include "apps/model/AppItem.hpp"

#include "apps/model/AppStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/OneLineText.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <set>

namespace moorwick {

std::string AppItem::id() const { return volume_facts::standardizedPath(path); }

std::string AppItem::displayName() const {
    if (isFolder) return localizedFormat("%@ (%lld 个应用)", {oneLineText(name), std::to_string(appCount)});
    if (bundlePath) return oneLineText(path_components::lastComponent(*bundlePath));
    return oneLineText(name);
}

bool AppItem::willMigrateToStoreDirectory() const {
    return status == app_status::local && isAppStoreApp && !isFolder &&
           containerKind != AppContainerKind::singleAppContainer;
}

bool AppItem::operator==(const AppItem& o) const {
    return id() == o.id() && name == o.name && status == o.status && isRunning == o.isRunning && size == o.size &&
           sizeBytes == o.sizeBytes && isAppStoreApp == o.isAppStoreApp && isMASExternal == o.isMASExternal &&
           isIOSApp == o.isIOSApp && isResigned == o.isResigned && signatureReplaced == o.signatureReplaced &&
           signatureCheckUnavailable == o.signatureCheckUnavailable && isElectronApp == o.isElectronApp &&
           isSparkleApp == o.isSparkleApp && hasSelfUpdater == o.hasSelfUpdater && needsLock == o.needsLock &&
           cachedBadgeLayout == o.cachedBadgeLayout && updateInspection == o.updateInspection &&
           updateRoute == o.updateRoute && bodyMigrationPolicy == o.bodyMigrationPolicy &&
           bundleIsLocked == o.bundleIsLocked && bundlePath == o.bundlePath && containerKind == o.containerKind &&
           isSystemApp == o.isSystemApp && isFolder == o.isFolder && appCount == o.appCount && version == o.version;
}

BrackwellError::BrackwellError(Case c, std::string text, std::vector<std::string> arguments)
    : Error(domain, static_cast<int>(c), std::move(text), std::move(arguments)), case_(c) {}

BrackwellError BrackwellError::permissionDenied(const Error& wrapped) {
    BrackwellError e(Case::permissionDenied,
                     "权限不足。请前往“系统设置 > 隐私与安全性 > 完全磁盘访问权限”，允许 Moorwick 访问磁盘，然后重启应用。");
    e.withUnderlying(wrapped);
    return e;
}

BrackwellError BrackwellError::generalError(const Error& wrapped) {
    // The wrapped error's own text is the description, unchanged.
    BrackwellError e(Case::generalError, wrapped.sourceText(), wrapped.arguments());
    e.withUnderlying(wrapped);
    return e;
}

BrackwellError BrackwellError::appIsRunning() {
    return BrackwellError(Case::appIsRunning, "该应用正在运行。请先退出应用，然后再试。");
}

std::string BrackwellError::errorDescription() const {
    switch (case_) {
        case Case::permissionDenied:
            return localized("权限不足。请前往“系统设置 > 隐私与安全性 > 完全磁盘访问权限”，允许 Moorwick 访问磁盘，然后重启应用。");
        case Case::generalError: return underlying() ? localizedDescription(*underlying()) : localized(sourceText());
        case Case::appIsRunning: return localized("该应用正在运行。请先退出应用，然后再试。");
    }
    return localized(sourceText());
}

std::string SignatureReplacedApp::id() const { return volume_facts::standardizedPath(bundlePath ? *bundlePath : path); }

AppListDisplaySizeSummary AppListDisplaySizeSummary::make(const std::vector<AppItem>& apps) {
    AppListDisplaySizeSummary summary;
    std::set<std::string> seen;
    for (const auto& app : apps) {
        if (!seen.insert(app.id()).second) continue;
        ++summary.appCount;
        if (!app.size) summary.isCounting = true;
        else summary.totalBytes += app.sizeBytes > 0 ? app.sizeBytes : 0;
    }
    return summary;
}

std::optional<std::string> AppListDisplaySizeSummary::headerText() const {
    if (appCount <= 0) return std::nullopt;
    if (totalBytes == 0 && isCounting) return localized("计算中...");
    std::string text = LocalizedByteCountFormatter::string(totalBytes, byte_units::all);
    if (isCounting) text += localized("（统计中）");
    return text;
}

std::vector<AppSearchExclusionReport::Entry> AppSearchExclusionReport::completed() const {
    std::vector<Entry> out;
    for (const auto& e : entries)
        if (e.outcome == Outcome::completed) out.push_back(e);
    return out;
}

std::vector<AppSearchExclusionReport::Entry> AppSearchExclusionReport::incomplete() const {
    std::vector<Entry> out;
    for (const auto& e : entries)
        if (e.outcome != Outcome::completed) out.push_back(e);
    return out;
}

}  // namespace moorwick

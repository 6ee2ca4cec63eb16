/*
 * Decides which update advice a route deserves and supplies the sentence shown for it. The route's
 * kind is looked at first; the guardian's state or the App Store's folder then refines the answer
 * for the kinds that depend on them. Neither function changes any state.
 */
#include "apps/model/UpdateRecommendationContext.hpp"

#include "apps/model/AppUpdateRoute.hpp"
#include "core/l10n/Localization.hpp"

namespace moorwick {

std::string explanation(UpdateAvailability availability) {
    switch (availability) {
        case UpdateAvailability::keepLocal:
            return localized("Moorwick 使用自有更新机制，不支持迁移到外部存储。请将它保留在本机的“应用程序”文件夹中。");
        case UpdateAvailability::inApp: return localized("可在应用内更新外盘副本。");
        case UpdateAvailability::inAppWithGuardian: return localized("可在应用内更新。安装失败时，守护可尝试接手。");
        case UpdateAvailability::appStore: return localized("通过 App Store 更新外盘副本。");
        case UpdateAvailability::moveBackToUpdate: return localized("更新到本机后，请将新版再次迁出。");
        case UpdateAvailability::guardianDisabled: return localized("更新守护已关闭，仍可尝试应用内更新。");
        case UpdateAvailability::guardianUnavailable: return localized("当前版本的更新守护尚未就绪。");
        // Leaves the switch for the shared last return, which also answers for a value outside the
        // enumeration.
        case UpdateAvailability::unconfirmed: break;
    }
    return localized("尚未确认此应用迁移后的更新方式。");
}

UpdateAvailability AppUpdateRoute::availability(const UpdateRecommendationContext& context,
                                                bool beforeStoreMigration) const {
    using Guardian = UpdateRecommendationContext::Guardian;
    // A guardian that is not ready replaces the advice altogether: a Sparkle route gives
    // guardianDisabled when it is off and inApp only when it is ready.
    auto guarded = [&](UpdateAvailability whenReady) {
        switch (context.guardian) {
            case Guardian::disabled: return UpdateAvailability::guardianDisabled;
            case Guardian::unavailable: return UpdateAvailability::guardianUnavailable;
            case Guardian::ready: return whenReady;
        }
        return whenReady;
    };
    switch (kind_) {
        case Kind::moorwick: return UpdateAvailability::keepLocal;
        case Kind::sparkle: return guarded(UpdateAvailability::inApp);
        case Kind::shipIt: return guarded(UpdateAvailability::inAppWithGuardian);
        // Does not go through guarded: a guardian that is off or unavailable just lowers the
        // advice to inApp, without a notice about it.
        case Kind::nativeShipIt:
            return context.guardian == Guardian::ready ? UpdateAvailability::inAppWithGuardian : UpdateAvailability::inApp;
        case Kind::independent: return UpdateAvailability::inApp;
        case Kind::moveOut: return UpdateAvailability::moveBackToUpdate;
        case Kind::unknown: return UpdateAvailability::unconfirmed;
        case Kind::appStore:
            // Must come first, as the comparison below dereferences the folder.
            if (!context.storeDirectory) return UpdateAvailability::unconfirmed;
            // The row's present folder is not compared here, because the advice describes the
            // place the application is about to move to.
            if (beforeStoreMigration) return UpdateAvailability::appStore;
            // An exact text comparison, so both paths must be spelled alike; a trailing slash on
            // one side gives unconfirmed.
            return directory_ == *context.storeDirectory ? UpdateAvailability::appStore : UpdateAvailability::unconfirmed;
    }
    return UpdateAvailability::unconfirmed;
}

}  // namespace moorwick

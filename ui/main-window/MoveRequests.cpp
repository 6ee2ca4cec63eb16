/*
 * Sorts a selection into what may move out and what may not, and builds the questions asked before
 * a move as plain `WarningSheetRequest` values. Nothing is shown here: the caller presents a
 * request, and the answer comes back through the handlers stored in its actions and `onCancel`.
 * Builders that return an optional give none when there is nothing to ask, and the caller can then
 * go straight on. Most text is translated while the request is built, but `blockedMessage` returns
 * source text that the caller still has to translate.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/main-window/MoveRequests.hpp"

#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/PathComponents.hpp"
#include "ui/kit/DocumentationLink.hpp"

#include <algorithm>

namespace moorwick::move_requests {

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// Gives the source text of a line; `capabilityLines` translates it.
const char* capabilityLine(StorageCapabilities::Missing missing) {
    switch (missing) {
        case StorageCapabilities::Missing::acl: return textKey("• 文件权限与访问控制列表（ACL）");
        case StorageCapabilities::Missing::hardlinks: return textKey("• 硬链接");
        case StorageCapabilities::Missing::resourceFork: return textKey("• 资源叉");
        case StorageCapabilities::Missing::permissions: return textKey("• POSIX 权限位");
    }
    return "";
}

std::string capabilityLines(const std::vector<StorageCapabilities::Missing>& missing) {
    std::vector<std::string> lines;
    for (auto m : missing) lines.push_back(localized(capabilityLine(m)));
    return joined(lines, "\n");
}

// The untranslated names, meant for the log; the sheet shows `capabilityLines` instead.
std::string rawNames(const std::vector<StorageCapabilities::Missing>& missing) {
    std::vector<std::string> names;
    for (auto m : missing) names.push_back(rawValue(m));
    return joined(names, ",");
}

// Translates the title itself, so callers pass source text and not a string already translated.
// `isDefault` marks the button that Return confirms.
WarningAction action(const char* title, WarningActionStyle style, bool isDefault, std::function<void()> handler) {
    WarningAction a;
    a.title = localized(title);
    a.style = style;
    a.isDefault = isDefault;
    a.handler = std::move(handler);
    return a;
}

// The first match wins, so a system application that is also running is reported as `system_app`
// alone. The results are fixed codes for `skipDetails`, not text for the user.
std::optional<std::string> skipReason(const AppItem& app, MoveOutPermissions permissions) {
    if (app.isSystemApp) return "system_app";
    if (app.isRunning) return "running";
    if (app_status::isPortal(app.status)) return "already_linked";
    if (app.isIOSApp && !permissions.iOS) return "ios_migration_disabled";
    if (app.isAppStoreApp && !permissions.appStore) return "app_store_migration_disabled";
    return std::nullopt;
}

// The iOS flag is looked at first: an application that carries both flags follows the iOS
// permission here.
bool permitted(const AppItem& app, MoveOutPermissions permissions) {
    if (app.isIOSApp) return permissions.iOS;
    if (app.isAppStoreApp) return permissions.appStore;
    return true;
}

// Escapes text for the body of the rich-text introduction. Working byte by byte is fine for UTF-8,
// because the four characters replaced are ASCII and cannot occur inside a longer sequence. Quotes
// are left as they are, so the result does not suit an attribute value.
std::string html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\n': out += "<br>"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string joinedNames(const std::vector<AppItem>& apps) {
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.displayName());
    // The separator is translated too, since languages differ in how they set names apart in a
    // list.
    return joined(names, localized("、"));
}

// One pass fills three lists, each in the order of the selection, and an application can be in
// more than one. A running App Store application whose permission is off lands in `blocked`,
// because that test ignores running, and in `skipDetails` as "name=running", because running is
// tested before the permission.
MoveOutEligibility moveOutEligibility(const std::vector<AppItem>& selected, MoveOutPermissions permissions,
                                      const std::function<bool(const AppItem&)>& coveredByTask) {
    MoveOutEligibility out;
    for (const auto& app : selected) {
        const bool candidate = !app.isSystemApp && !app_status::isPortal(app.status);
        // `coveredByTask` may be an empty function, and then no application counts as covered. One
        // that is covered is kept out of `valid` without a line in `skipDetails`.
        if (candidate && !app.isRunning && permitted(app, permissions) && !(coveredByTask && coveredByTask(app)))
            out.valid.push_back(app);
        if (candidate && ((app.isIOSApp && !permissions.iOS) || (app.isAppStoreApp && !permissions.appStore)))
            out.blocked.push_back(app);
        if (auto reason = skipReason(app, permissions)) out.skipDetails.push_back(app.displayName() + "=" + *reason);
    }
    return out;
}

// Expects at least one blocked application: with an empty list the last return would still answer
// with the text about iPhone and iPad applications. One carrying both flags counts as iOS only, so
// the combined text needs at least two applications.
std::string blockedMessage(const std::vector<AppItem>& blocked) {
    bool store = false, iOS = false;
    for (const auto& app : blocked) {
        if (app.isIOSApp) iOS = true;
        else if (app.isAppStoreApp) store = true;
    }
    if (store && iOS) return textKey("选中的应用包含 App Store 应用和非原生应用。\n\n如需迁移，请在设置中启用相应选项。");
    if (store) return textKey("App Store 应用不支持迁移，因为迁移后将无法通过 App Store 更新。\n\n如需强制迁移，请在设置中启用相应选项。");
    return textKey("非原生 (iPhone/iPad) 应用不支持迁移。\n\n如需迁移，请在设置中启用「允许迁移非原生应用」选项。");
}

std::optional<WarningSheetRequest> ownBundleNotice(const std::vector<AppItem>& apps, bool hasDestination,
                                                   const std::function<bool(const AppItem&)>& holdsOwnBundle,
                                                   std::function<void(std::vector<AppItem>)> onContinue) {
    std::vector<AppItem> others;
    for (const auto& app : apps)
        if (!holdsOwnBundle(app)) others.push_back(app);
    // Equal sizes mean that no application holds the own bundle, which is also the case for an
    // empty selection, so there is nothing to tell.
    if (others.size() == apps.size()) return std::nullopt;
    WarningSheetRequest r;
    r.title = localized("Moorwick 需要保留在本机");
    r.icon = "internaldrive";
    r.tint = "accent";
    r.intro = localized("Moorwick 使用自有更新机制，不支持迁移到外部存储。请将它保留在本机的“应用程序”文件夹中。");
    r.onCancel = [] {};
    // Moving the others is offered only if some remain and there is a place to move them to. With
    // three selected and one holding the own bundle, the button passes on the other two; without a
    // destination the sheet is a mere notice, closed with "好".
    const bool offersOthers = !others.empty() && hasDestination;
    if (offersOthers)
        r.actions.push_back(action("仅迁移其他应用", WarningActionStyle::preferred, true,
                                   [others, onContinue] { onContinue(others); }));
    r.cancelTitle = localized(offersOthers ? "取消" : "好");
    return r;
}

// One sheet with three wordings: protected applications with the permission in place, protected
// applications without it, and the missing permission alone, for which the list of applications is
// empty. Cancelling runs the caller's `reset` in each of them.
WarningSheetRequest protectedAppsRequest(const std::vector<AppItem>& protectedApps, bool needsAppManagement,
                                         ProtectedAppsHandlers handlers) {
    const std::string names = joinedNames(protectedApps);
    WarningSheetRequest r;
    r.tint = "orange";
    r.cancelTitle = localized("取消");
    r.onCancel = handlers.reset;
    if (!needsAppManagement) {
        r.title = localized("受保护的应用");
        r.icon = "exclamationmark.triangle.fill";
        r.intro = localizedFormat(
            "以下应用来自 App Store 或归属系统（root），受 macOS 保护：\n\n%@\n\n迁移时 Moorwick 会先将应用完整复制到外部存储并核验签名，再切换本地入口并清理旧副本。\n\n切换本地入口和清理旧副本时，系统可能会请求输入管理员密码，确认后 Moorwick 会自动完成后续步骤。",
            {names});
        // The one way on that the user asked for: Return confirms it.
        r.actions.push_back(action("继续迁移", WarningActionStyle::preferred, true, handlers.proceed));
        return r;
    }
    if (!protectedApps.empty()) {
        r.title = localized("受保护的应用");
        r.intro = localizedFormat(
            "以下应用来自 App Store 或归属系统（root），受 macOS 保护：\n\n%@\n\n当前 Moorwick 尚未获得「App 管理」权限。建议先开启该权限，否则可能在切换本地入口时被系统拒绝；切换入口和清理旧副本时，系统也可能请求输入管理员密码。",
            {names});
    } else {
        r.title = localized("需要「App 管理」权限");
        r.intro = localized(
            "Moorwick 尚未获得系统的「App 管理」权限。继续迁移可能在切换本地入口或清理旧副本时被系统拒绝。\n\n建议先前往系统设置开启权限，再开始迁移。");
    }
    r.icon = "app.badge.checkmark";
    // Without the permission the system may refuse the switch of the local entry, so going on is
    // the plain button, while Return and the emphasis lead to the settings.
    r.actions.push_back(action("仍然继续", WarningActionStyle::normal, false, handlers.proceed));
    r.actions.push_back(action("前往「App 管理」设置", WarningActionStyle::preferred, true, handlers.openSettings));
    return r;
}

// Writes a warning to the log as soon as the request is built, whatever the user answers later, so
// build it only when the question is about to be asked.
WarningSheetRequest storageLimitationRequest(const StorageCapabilities& capabilities, const std::string& destination,
                                             std::function<void()> onConfirm, std::function<void()> onCancel) {
    const auto missing = capabilities.missing();
    const std::string drive = MountMigrationGuidance::driveName(destination);
    AppLogger::shared().logContext("迁移目标无法保存部分应用信息",
                                   {{"destination", destination}, {"drive_name", drive}, {"missing", rawNames(missing)}},
                                   LogLevel::warn);
    WarningSheetRequest r;
    r.title = localized("迁移目标无法保存部分应用信息");
    r.icon = "exclamationmark.triangle.fill";
    r.tint = "orange";
    r.intro = localizedFormat(
        "目标磁盘「%@」不支持以下项目：\n\n%@\n\n迁移后应用仍可正常打开和使用，应用签名校验也仍然通过。但上面这些信息无法保留：文件权限会变成磁盘的固定默认值，部分应用内部共用的文件会各存一份（占用更多空间），少数应用的自定义图标等资源可能缺失。\n\n如果这个应用带有需要管理员权限的后台服务，迁移后可能无法正常工作。这种情况建议改用 APFS 格式的磁盘。",
        {drive, capabilityLines(missing)});
    r.documentationURL = DocumentationLink::pageURL("storage-capabilities", "summary");
    // Preferred in looks but not the default: the move loses metadata, so Return alone must not
    // confirm it.
    r.actions.push_back(action("仍要迁移", WarningActionStyle::preferred, false, std::move(onConfirm)));
    r.cancelTitle = localized("取消");
    r.onCancel = std::move(onCancel);
    return r;
}

// Asks about applications that contain bundles which stay on this Mac by default. `riskBundles` is
// called once for each application, and an empty answer puts that application among the others,
// which can move without the risk.
std::optional<WarningSheetRequest> migrationRiskRequest(
    const std::vector<AppItem>& apps, const std::function<std::vector<std::string>(const AppItem&)>& riskBundles,
    RiskChoice onChoice) {
    std::vector<AppItem> others;
    std::vector<std::string> bundles;
    for (const auto& app : apps) {
        auto found = riskBundles(app);
        if (found.empty()) others.push_back(app);
        bundles.insert(bundles.end(), found.begin(), found.end());
    }
    if (bundles.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& bundle : bundles) names.push_back(path_components::lastComponent(bundle));
    // Sorted by file name, so the list reads the same whatever the order of the selection.
    std::sort(names.begin(), names.end());
    WarningSheetRequest r;
    r.title = localized("应用本体迁移需要确认");
    r.icon = "exclamationmark.triangle.fill";
    r.tint = "orange";
    r.intro = localizedFormat("以下应用默认保留在本机。迁出后，应用或依赖它的工具可能无法正常工作。\n\n%@", {joined(names, "\n")});
    // The set holds full paths, each once, and goes to `onChoice` with the whole selection as the
    // bundles the user accepted. The other button passes an empty set, because none of its
    // applications contains such a bundle. If application A has two of them and B has none, the
    // first button passes A and B with two paths, the second B alone.
    std::set<std::string> all(bundles.begin(), bundles.end());
    r.actions.push_back(action("无视风险迁移", WarningActionStyle::normal, false,
                               [apps, all, onChoice] { onChoice(apps, all); }));
    if (!others.empty())
        r.actions.push_back(action("仅迁移其他应用", WarningActionStyle::preferred, true,
                                   [others, onChoice] { onChoice(others, {}); }));
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    return r;
}

// Collects one route for each bundle found, while an application is named once however many
// bundles it holds. The routes serve only to choose the recommendation in
// `updateProtectionRequest`; the user's answer covers all the applications together.
std::optional<UpdateProtectionSelection> UpdateProtectionSelection::make(
    const std::vector<AppItem>& apps, const std::function<std::vector<std::string>(const AppItem&)>& bundles,
    std::function<void(bool)> onChoice) {
    UpdateProtectionSelection selection;
    std::vector<AppItem> named;
    for (const auto& app : apps) {
        const auto found = bundles(app);
        // An application without such bundles is neither named nor given a route.
        if (found.empty()) continue;
        named.push_back(app);
        const bool beforeStoreMigration = app.willMigrateToStoreDirectory();
        for (const auto& bundle : found) {
            // Stays unknown when the bundle cannot be resolved, its flags cannot be read or it is
            // locked, and an unknown route later takes the recommendation away. A readable,
            // unlocked bundle without a known mechanism counts as independent instead, which
            // leaves the recommendation standing.
            AppUpdateRoute route = AppUpdateRoute::unknown();
            auto resolved = AppIdentityResolver::resolve(bundle);
            if (auto* identity = std::get_if<ResolvedAppIdentity>(&resolved)) {
                uint32_t flags = 0;
                // A bundle already locked cannot tell how it would update.
                if (file_flags::getAt(identity->realAppPath, flags) == 0 &&
                    !(flags & file_flags::userImmutable)) {
                    auto mechanism = AppUpdateRoute::detectMechanism(*identity);
                    route = mechanism.kind() == AppUpdateRoute::Mechanism::Kind::known ? mechanism.route()
                                                                                       : AppUpdateRoute::independent();
                }
            }
            // The store flag belongs to the application, so all of its bundles share it.
            selection.routes.emplace_back(route, beforeStoreMigration);
        }
    }
    if (selection.routes.empty()) return std::nullopt;
    selection.id = uuid_text::random();
    selection.names = joinedNames(named);
    selection.onChoice = std::move(onChoice);
    return selection;
}

// Returns the plain text and its rich-text form. Both come from the same translated template, so a
// translation may put the settings name wherever its grammar needs it.
std::pair<std::string, std::string> updateMigrationIntroduction(const std::string& names) {
    const char* templ =
        textKey("以下应用的更新方式可能受到迁移影响：\n\n%@\n\n• 非锁定迁移：不对应用包加锁，可尝试继续使用应用内更新。在%@中开启“应用更新守护”后，Moorwick 可协助处理更新异常，但无法保证所有应用都能处理成功。\n\n• 锁定迁移：对应用包加锁，应用内更新可能受限。需要更新时，可先通过 Moorwick 迁回本机。\n\n实际更新效果取决于应用自身的更新方式。");
    const std::string settings = localized("设置");
    const std::string plain = localizedFormat(templ, {names, settings});
    // The settings name may also occur in an application's name or elsewhere in the sentence, so
    // searching for it could hit the wrong place. A random marker is put in its stead to find
    // where the name belongs.
    const std::string marker = uuid_text::random();
    const std::string marked = localizedFormat(templ, {names, marker});
    const auto at = marked.find(marker);
    // The marker has to occur exactly once. If a translation drops or repeats the placeholder, the
    // plain text serves for both forms.
    if (at == std::string::npos || marked.find(marker, at + marker.size()) != std::string::npos) return {plain, plain};
    // Cutting is done before escaping, so the positions found in the raw text still hold.
    std::string first = marked.substr(0, at);
    // A translation may have a space before the settings name; the narrow space added below takes
    // its place, so the two do not add up.
    if (!first.empty() && first.back() == ' ') first.pop_back();
    // The styled form (rich text) names the settings with a gear in front,
    // kept together by narrow no-break spaces.
    const std::string narrow = "\u202F";
    // Each piece is escaped on its own, so an application name containing "<" shows as written and
    // does not turn into markup.
    return {plain, html(first) + narrow + "\u2699" + narrow + html(settings) + html(marked.substr(at + marker.size()))};
}

WarningSheetRequest updateProtectionRequest(const UpdateProtectionSelection& selection,
                                            const UpdateRecommendationContext& context) {
    using Kind = AppUpdateRoute::Kind;
    // Unlocked moving is recommended unless some route objects, and a single objection decides.
    // With an independent route and a Sparkle route while the guardian is not ready, the first
    // passes, the second objects and the loop ends. `make` returns none rather than an empty list
    // of routes, so there is at least one to judge.
    bool recommended = true;
    for (const auto& [route, beforeStoreMigration] : selection.routes) {
        bool objects = false;
        switch (route.kind()) {
            // A store application objects when no store directory is known. If it is still to be
            // moved to that directory, its present place does not matter; otherwise its route must
            // already point there.
            case Kind::appStore:
                if (!context.storeDirectory) objects = true;
                else if (!beforeStoreMigration) objects = route.directory() != *context.storeDirectory;
                break;
            case Kind::moorwick:
            case Kind::unknown: objects = true; break;
            case Kind::sparkle:
            // These two updaters are acceptable unlocked only while the guardian is ready to help
            // with their updates.
            case Kind::shipIt: objects = context.guardian != UpdateRecommendationContext::Guardian::ready; break;
            case Kind::nativeShipIt:
            case Kind::independent:
            case Kind::moveOut: break;
        }
        if (objects) {
            recommended = false;
            break;
        }
    }
    auto [plain, styled] = updateMigrationIntroduction(selection.names);
    WarningSheetRequest r;
    r.title = localized("自更新应用迁移");
    r.icon = "arrow.triangle.2.circlepath";
    r.tint = "orange";
    r.intro = plain;
    r.introText = styled;
    r.documentationURL = DocumentationLink::pageURL("blog/how-updates-work", "migration");
    // Copied because the buttons may be pressed after `selection` is gone. The value passed on
    // says whether to lock: true for the locked move, false for the unlocked one.
    auto choice = selection.onChoice;
    // The buttons name a way of moving, the list's badges the state it leaves:
    // keys of their own, though the Chinese writes both with the same words.
    r.actions.push_back(action(textKey("Locked Move"), WarningActionStyle::normal, false, [choice] { choice(true); }));
    // Title, style and default change together: without a recommendation neither button is
    // emphasised and Return confirms neither, so the user has to pick one.
    r.actions.push_back(action(recommended ? "非锁定迁移（推荐）" : textKey("Unlocked Move"),
                               recommended ? WarningActionStyle::preferred : WarningActionStyle::normal, recommended,
                               [choice] { choice(false); }));
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    return r;
}

// The caller supplies finished lines, which are shown as they are with a blank line between them.
// Confirming keeps the local version and replaces the one on the external storage, so the button
// is not the default.
WarningSheetRequest replacementRequest(const std::vector<std::string>& lines, std::function<void()> onConfirm) {
    WarningSheetRequest r;
    r.title = localized("选择要保留的应用版本");
    r.icon = "arrow.triangle.swap";
    r.tint = "orange";
    r.intro = localized("以下位置已有同一应用，但无法自动比较版本。继续会使用本地版本；新副本校验完成后才替换并清理外盘旧版。");
    r.detail = joined(lines, "\n\n");
    r.actions.push_back(action("使用本地版本并继续", WarningActionStyle::preferred, false, std::move(onConfirm)));
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    return r;
}

// Like the question on the way out, this logs its warning while it is built. `source` is the place
// of the external copy and supplies the name of the drive.
WarningSheetRequest degradedRestoreRequest(const std::vector<AppItem>& apps, const std::string& source,
                                           const std::optional<StorageCapabilities>& capabilities,
                                           std::function<void()> onConfirm, std::function<void()> onCancel) {
    const std::string names = joinedNames(apps);
    const std::string drive = MountMigrationGuidance::driveName(source);
    std::vector<StorageCapabilities::Missing> missing;
    // Capabilities already known are used as they are. Otherwise the storage is probed here, on
    // the calling thread, and if the probe gives no answer the list in the sheet stays empty.
    if (capabilities) missing = capabilities->missing();
    else if (auto probed = StorageCapabilityProbe::probe(source)) missing = probed->missing();
    AppLogger::shared().logContext("还原的外部副本可能已降级",
                                   {{"source", source},
                                    {"drive_name", drive},
                                    {"apps", names},
                                    {"missing", capabilities ? rawNames(missing) : std::string("(unknown)")}},
                                   LogLevel::warn);
    WarningSheetRequest r;
    r.title = localized("外部存储上的应用包可能已降级");
    r.icon = "exclamationmark.triangle.fill";
    r.tint = "orange";
    r.intro = localizedFormat(
        "以下应用目前存放在「%@」上，这块磁盘不支持以下项目：\n\n%@\n\n这些应用是在迁出时被复制到这里的，当时就已经无法保留上述信息。还原会把这份副本复制回本机，但无法补回已经丢失的部分——还原完成后，外部原件会被删除，这些缺失将变成永久的。\n\n如果这些应用对权限或访问控制有要求，建议不要在此时还原，而是重新安装官方版本。",
        {drive, capabilityLines(missing)});
    r.documentationURL = DocumentationLink::pageURL("storage-capabilities", "degraded");
    r.cancelTitle = localized("取消");
    r.onCancel = std::move(onCancel);
    // Not the default button: the external original is deleted after the restore, which makes the
    // loss permanent, so Return alone must not start it.
    r.actions.push_back(action("仍要还原", WarningActionStyle::preferred, false, std::move(onConfirm)));
    return r;
}

}  // namespace moorwick::move_requests

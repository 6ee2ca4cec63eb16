/*
 * Derives the badges of a list row from its status, attributes, lock state and update route, and
 * converts them to a storable layout. AppBadgePresentation decides which badges apply, and make
 * reduces them to labels of prefix, text and icon, in the same order. previewing chooses between a
 * cached layout and a recomputed one, depending on what is already known about the row. The
 * Chinese words serve as keys throughout: colours and translations are looked up by comparing a
 * label's text with them.
 */
#include "apps/model/AppBadgeLayout.hpp"

#include "apps/model/AppItem.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/model/JSONCoding.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/SystemFacts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace moorwick {
namespace {

namespace status = app_status;

// These are the same four values that updateWord shows as 可用; badges relies on the two agreeing.
bool isAvailable(UpdateAvailability a) {
    return a == UpdateAvailability::inApp || a == UpdateAvailability::inAppWithGuardian ||
           a == UpdateAvailability::appStore || a == UpdateAvailability::moveBackToUpdate;
}

const char* updateWord(UpdateAvailability a) {
    switch (a) {
        case UpdateAvailability::keepLocal: return textKey("自有");
        case UpdateAvailability::inApp:
        case UpdateAvailability::inAppWithGuardian:
        case UpdateAvailability::appStore:
        case UpdateAvailability::moveBackToUpdate: return textKey("可用");
        case UpdateAvailability::guardianUnavailable: return textKey("检测中");
        case UpdateAvailability::guardianDisabled:
        case UpdateAvailability::unconfirmed: return textKey("未知");
    }
    // Reached only for a value outside the enumerators, since the switch names no default.
    return textKey("未知");
}

// The word goes into the text and 更新 into the prefix, so colour follows the word: an unknown
// update gets the colour of 未知.
BadgeConfig updateBadge(const char* word) { return {std::string(textKey("更新")), word, "arrow.triangle.2.circlepath", true}; }

bool storeBadgeIsTappable() {
    auto v = system_facts::operatingSystemVersion();
    // True from 15.1 on: 15.0 and 14.7 give false, 15.1 and 16.0 give true.
    return v.major > 15 || (v.major == 15 && v.minor > 0);
}

// Gives at most one badge. A status not listed here, such as local, gives none.
std::optional<BadgeConfig> statusBadge(const AppItem& app) {
    const std::string& s = app.status;
    if (s == status::linked) {
        // bundleIsLocked has three states. Null matches neither comparison and falls through to
        // the plain linked badge, as does an unlocked bundle that does not need a lock.
        if (app.bundleIsLocked == true) return BadgeConfig{std::nullopt, textKey("锁定迁移"), "lock.fill", true};
        if (app.bundleIsLocked == false && app.needsLock)
            return BadgeConfig{std::nullopt, textKey("非锁定迁移"), "lock.open", true};
        return BadgeConfig{std::nullopt, status::linked, "link", false};
    }
    if (s == status::partiallyLinked) return BadgeConfig{std::nullopt, s, "link.badge.plus", false};
    if (s == status::orphanedLink) return BadgeConfig{std::nullopt, s, "exclamationmark.triangle", false};
    if (s == status::unavailable) return BadgeConfig{std::nullopt, s, "externaldrive.badge.exclamationmark", false};
    if (s == status::unlinked) return BadgeConfig{std::nullopt, s, "externaldrive.badge.xmark", false};
    if (s == status::external) return BadgeConfig{std::nullopt, s, "externaldrive", false};
    if (s == status::pendingMoveOut) return BadgeConfig{std::nullopt, s, "arrow.up.right.circle", true};
    return std::nullopt;
}

// The order is the priority, as only one attribute is shown: a running system application gets
// 运行中, not 系统.
std::optional<BadgeConfig> attributeBadge(const AppItem& app) {
    if (app.isRunning) return BadgeConfig{std::nullopt, textKey("运行中"), "play.fill", false};
    if (app.isSystemApp) return BadgeConfig{std::nullopt, textKey("系统"), "lock.fill", false};
    if (app.isIOSApp) return BadgeConfig{std::nullopt, textKey("非原生"), "iphone", false};
    if (app.isAppStoreApp) return BadgeConfig{std::nullopt, textKey("商店"), "applelogo", storeBadgeIsTappable()};
    return std::nullopt;
}

// The tappable flag is dropped, so a layout holds only what is drawn.
AppBadgeLayout::Label label(const BadgeConfig& b) { return {b.prefix, b.text, b.icon}; }

}  // namespace

// Matches on the text alone; the prefix and icon play no part.
BadgeColor AppBadgeLayout::Label::color() const {
    static const std::pair<const char*, BadgeColor> colors[] = {
        {textKey("已链接"), BadgeColor::green},     {textKey("未链接"), BadgeColor::orange},   {textKey("部分链接"), BadgeColor::yellow},
        {textKey("孤立链接"), BadgeColor::red},     {textKey("外部"), BadgeColor::orange},     {textKey("待迁出"), BadgeColor::cyan},
        {textKey("自有"), BadgeColor::blue},        {textKey("可用"), BadgeColor::blue},       {textKey("检测中"), BadgeColor::secondary},
        {textKey("未知"), BadgeColor::secondary},   {textKey("锁定迁移"), BadgeColor::green},  {textKey("非锁定迁移"), BadgeColor::orange},
        {textKey("运行中"), BadgeColor::purple},    {textKey("系统"), BadgeColor::gray},       {textKey("非原生"), BadgeColor::pink},
        {textKey("商店"), BadgeColor::blue},        {textKey("已重签名"), BadgeColor::teal},   {textKey("签名已替换"), BadgeColor::red},
        {textKey("签名待检查"), BadgeColor::orange}, {textKey("处理中"), BadgeColor::blue},    {textKey("等待中"), BadgeColor::yellow},
        {textKey("已暂停"), BadgeColor::orange},    {textKey("暂不可用"), BadgeColor::gray},
    };
    for (const auto& [word, color] : colors)
        if (text == word) return color;
    // A word missing from the table, such as a name supplied by an application, is blue.
    return BadgeColor::blue;
}

UpdateAvailability AppBadgePresentation::updateAvailability(const AppItem& app,
                                                            const UpdateRecommendationContext& context) {
    if (app.updateRoute.kind() == AppUpdateRoute::Kind::moorwick) return UpdateAvailability::keepLocal;
    // Comparing the optional with false is also unequal when it is null, so locked and not yet
    // known both count as unconfirmed. Only a bundle known to be unlocked goes on to its route.
    if (app.bundleIsLocked != false) return UpdateAvailability::unconfirmed;
    return app.updateRoute.availability(context, app.willMigrateToStoreDirectory());
}

// Status badges are collected first, so the early returns below mostly decide only whether an
// update badge joins them.
AppBadgePresentation::Badges AppBadgePresentation::badges(const AppItem& app,
                                                          const UpdateRecommendationContext& context) {
    Badges out;
    if (auto b = statusBadge(app)) out.status.push_back(*b);
    if (auto b = attributeBadge(app)) out.status.push_back(*b);

    // Checked before the exclusions that follow, so a row with this route shows 自有 even if it is a
    // folder or a system application.
    if (app.updateRoute.kind() == AppUpdateRoute::Kind::moorwick) {
        out.update = updateBadge(textKey("自有"));
        return out;
    }
    if (app.isSystemApp || app.isIOSApp || app.isFolder || app.status == status::orphanedLink ||
        app.status == status::unavailable || app.status == status::pendingMoveOut)
        return out;
    const bool standard = app.bodyMigrationPolicy == AppBodyMigrationPolicy::standard;
    if (app.bundleIsLocked == true) {
        // statusBadge adds a lock badge only for linked rows; external and unlinked ones get
        // theirs here, after any attribute badge, and no update badge.
        if (app.status == status::external || app.status == status::unlinked) {
            out.status.push_back({std::nullopt, textKey("锁定迁移"), "lock.fill", true});
            return out;
        }
        // Among locked rows, only a local one with the standard policy shows an update badge, and
        // its word is 未知. A locked linked row keeps just the badges collected above.
        if (!standard || app.status != status::local) return out;
        out.update = updateBadge(textKey("未知"));
        return out;
    }
    if (!standard) return out;
    // Tests for null, not for false: the lock state has not been read yet.
    if (!app.bundleIsLocked) {
        out.update = updateBadge(textKey("未知"));
        return out;
    }
    // The bundle is known to be unlocked from here on.
    const UpdateAvailability a = app.updateRoute.availability(context, app.willMigrateToStoreDirectory());
    // An available update takes the place of the 非锁定迁移 badge, unless the guardian is disabled;
    // then both stay.
    if (isAvailable(a) && context.guardian != UpdateRecommendationContext::Guardian::disabled)
        out.status.erase(std::remove_if(out.status.begin(), out.status.end(),
                                        [](const BadgeConfig& b) { return b.text == textKey("非锁定迁移"); }),
                         out.status.end());
    out.update = updateBadge(updateWord(a));
    return out;
}

// The order is the priority: a replaced signature hides a pending check, and either hides the
// re-signed badge.
std::optional<BadgeConfig> AppBadgePresentation::signature(const AppItem& app) {
    if (app.signatureReplaced) return BadgeConfig{std::nullopt, textKey("签名已替换"), "exclamationmark.triangle", true};
    if (app.signatureCheckUnavailable) return BadgeConfig{std::nullopt, textKey("签名待检查"), "questionmark.circle", true};
    if (app.isResigned) return BadgeConfig{std::nullopt, textKey("已重签名"), "seal.fill", false};
    return std::nullopt;
}

AppBadgeLayout AppBadgeLayout::make(const AppItem& app, const UpdateRecommendationContext& context) {
    AppBadgeLayout layout;
    auto badges = AppBadgePresentation::badges(app, context);
    if (badges.update) layout.update = label(*badges.update);
    for (const auto& b : badges.status) layout.status.push_back(label(b));
    if (auto s = AppBadgePresentation::signature(app)) layout.signature = label(*s);
    return layout;
}

// Without a cached layout this equals make. With one, the cached badges stand until both the
// update inspection and the lock state are known; AppListScanState::resetPreview clears the
// latter, so restored rows start with their cached badges.
AppBadgeLayout AppBadgeLayout::previewing(const AppItem& app, const UpdateRecommendationContext& context) {
    if (!app.cachedBadgeLayout) return make(app, context);
    const AppBadgeLayout& cached = *app.cachedBadgeLayout;
    if (!app.updateInspection || !app.bundleIsLocked) return cached;
    AppItem copy = app;
    // The running state is taken from the cached badges instead of the row. It matters beyond its
    // own badge, because in attributeBadge it hides the system, non-native and store ones.
    copy.isRunning = std::any_of(cached.status.begin(), cached.status.end(),
                                 [](const Label& l) { return l.text == textKey("运行中"); });
    AppBadgeLayout layout;
    auto badges = AppBadgePresentation::badges(copy, context);
    if (badges.update) layout.update = label(*badges.update);
    for (const auto& b : badges.status) layout.status.push_back(label(b));
    // Only status and update are recomputed; the signature badge is carried over from the cache.
    layout.signature = cached.signature;
    return layout;
}

nlohmann::json AppBadgeLayout::Label::encoded() const {
    nlohmann::json out = nlohmann::json::object();
    // A label may name what the application calls itself, in any bytes.
    if (prefix) json_coding::putText(out, "prefix", *prefix);
    // The text goes through putText, and decode has to read it with the matching
    // json_coding::text; the icon is stored as an ordinary string.
    json_coding::putText(out, "text", text);
    out["icon"] = icon;
    return out;
}

AppBadgeLayout::Label AppBadgeLayout::Label::decode(const nlohmann::json& value) {
    json_coding::requireObject(value, "badge label");
    return {json_coding::optionalText(value, "prefix"), json_coding::text(value, "text"), json_coding::string(value, "icon")};
}

nlohmann::json AppBadgeLayout::encoded() const {
    nlohmann::json out = nlohmann::json::object();
    if (update) out["update"] = update->encoded();
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& l : status) labels.push_back(l.encoded());
    // Written even when empty, because decode requires this key. An absent update or signature is
    // simply left out.
    out["status"] = labels;
    if (signature) out["signature"] = signature->encoded();
    return out;
}

AppBadgeLayout AppBadgeLayout::decode(const nlohmann::json& value) {
    json_coding::requireObject(value, "badge layout");
    AppBadgeLayout layout;
    if (const auto* u = json_coding::optional(value, "update")) layout.update = Label::decode(*u);
    const auto& labels = json_coding::require(value, "status");
    // An object would also be iterable in the JSON library, so the type is checked before the
    // loop. One bad label makes the whole layout fail.
    if (!labels.is_array()) throw JSONDecodingError("Expected an array for key \"status\".");
    for (const auto& l : labels) layout.status.push_back(Label::decode(l));
    if (const auto* s = json_coding::optional(value, "signature")) layout.signature = Label::decode(*s);
    return layout;
}

// Status words are translated by app_status and the other badge words here. A new badge word needs
// an entry both here and in the colour table, or it appears untranslated and blue.
std::string localizedStatusBadgeText(const std::string& text) {
    if (text == status::linked || text == status::unlinked || text == status::partiallyLinked ||
        text == status::orphanedLink || text == status::external || text == status::pendingMoveOut ||
        text == status::unavailable)
        return app_status::localized(text);
    if (text == textKey("更新")) return localized("更新");
    if (text == textKey("自有")) return localized("自有");
    if (text == textKey("可用")) return localized("可用");
    if (text == textKey("检测中")) return localized("检测中");
    if (text == textKey("未知")) return localized("未知");
    if (text == textKey("锁定迁移")) return localized("锁定迁移");
    if (text == textKey("非锁定迁移")) return localized("非锁定迁移");
    if (text == textKey("运行中")) return localized("运行中");
    if (text == textKey("系统")) return localized("系统");
    if (text == textKey("非原生")) return localized("非原生");
    if (text == textKey("商店")) return localized("商店");
    if (text == textKey("已重签名")) return localized("已重签名");
    if (text == textKey("签名已替换")) return localized("签名已替换");
    if (text == textKey("签名待检查")) return localized("签名待检查");
    if (text == textKey("处理中")) return localized("处理中");
    if (text == textKey("等待中")) return localized("等待中");
    if (text == textKey("已暂停")) return localized("已暂停");
    // Text that is no known key, such as an application's own name, is shown as it is.
    return text;
}

}  // namespace moorwick

/*
 * Decides for three bulk actions (moving out, moving back, linking back) whether the button is
 * enabled and what it says. Selected ids are first looked up in the current list, and ids without
 * a row drop out. One eligibility test per action then serves both the enabled state and the
 * caption, so a change to a test affects the two together. Nothing is kept between calls, so the
 * answers follow the lists, the selections and the job claims as they are at that moment.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/app-list/MoveActions.hpp"

#include "apps/model/AppStatus.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/MigrationJob.hpp"

#include <algorithm>
#include <map>

namespace moorwick {

std::string ButtonCaption::text() const {
    if (count) return localizedFormat(source, {std::to_string(*count)});
    return localized(source);
}

namespace move_actions {

namespace {

// Lets callers treat a null list as an empty one. The empty list is static because a reference to
// it is returned and must outlive the call.
const std::vector<AppItem>& orEmpty(const std::vector<AppItem>* list) {
    static const std::vector<AppItem> none;
    return list ? *list : none;
}

const std::set<std::string>& orEmpty(const std::set<std::string>* set) {
    static const std::set<std::string> none;
    return set ? *set : none;
}

template <typename Predicate>
int64_t countOf(const std::vector<AppItem>& apps, Predicate predicate) {
    return std::count_if(apps.begin(), apps.end(), predicate);
}

template <typename Predicate>
bool anyOf(const std::vector<AppItem>& apps, Predicate predicate) {
    return std::any_of(apps.begin(), apps.end(), predicate);
}

}  // namespace

// The result has two entries in either case; without a bundle path, both are the row's own path.
std::vector<std::string> claimPaths(const AppItem& app) { return {app.path, app.bundlePath ? *app.bundlePath : app.path}; }

// Walks the selection rather than the list, so the result comes in the order of the ids and holds
// each id at most once.
std::vector<AppItem> resolvedSelection(const std::vector<AppItem>& apps, const std::set<std::string>& selection) {
    std::vector<AppItem> resolved;
    if (selection.empty()) return resolved;
    std::map<std::string, const AppItem*> byID;
    for (const auto& app : apps) byID.emplace(app.id(), &app);  // the first row of an id wins
    for (const auto& entry : selection) {
        auto found = byID.find(entry);
        if (found != byID.end()) resolved.push_back(*found->second);
    }
    return resolved;
}

// Unlike resolvedSelection, this keeps the order of the list, and rows that share a selected id
// are all included.
std::vector<AppItem> localMoveSelection(const MoveSelectionInputs& in) {
    std::vector<AppItem> chosen;
    const auto& selection = orEmpty(in.selectedLocalApps);
    if (selection.empty()) return chosen;
    for (const auto& app : orEmpty(in.localApps))
        if (selection.count(app.id())) chosen.push_back(app);
    return chosen;
}

// Without a claimingJob function, no application counts as claimed.
bool isClaimed(const MoveSelectionInputs& in, const AppItem& app) {
    return in.claimingJob && in.claimingJob(app) != nullptr;
}

bool isEligibleForMoveOut(const MoveSelectionInputs& in, const AppItem& app) {
    return !app.isSystemApp && !app.isRunning && !app_status::isPortal(app.status) && !isClaimed(in, app);
}

bool isEligibleForMoveBack(const MoveSelectionInputs& in, const AppItem& app) {
    return !app.isRunning && !isClaimed(in, app);
}

// Whether the application is running plays no part here, unlike in the two moves; its status and a
// job's claim decide.
bool isEligibleForLinkBack(const MoveSelectionInputs& in, const AppItem& app) {
    const auto& s = app.status;
    bool linkable = s == app_status::unlinked || s == app_status::external || s == app_status::partiallyLinked;
    return linkable && !isClaimed(in, app);
}

namespace {

bool anyLocalOnly(const MoveSelectionInputs& in) {
    return anyOf(localMoveSelection(in),
                 [](const AppItem& a) { return a.bodyMigrationPolicy == AppBodyMigrationPolicy::localOnly; });
}

}  // namespace

// One selected local-only application enables the button at once, before the external folder or
// any eligibility is looked at. moveButtonTitle makes the same test first, so the button then has
// its plain caption. Otherwise a folder must be chosen and at least one selected row be eligible.
bool canMoveOut(const MoveSelectionInputs& in) {
    if (anyLocalOnly(in)) return true;
    if (!in.externalDrivePath) return false;
    auto selection = resolvedSelection(orEmpty(in.localApps), orEmpty(in.selectedLocalApps));
    return anyOf(selection, [&](const AppItem& a) { return isEligibleForMoveOut(in, a); });
}

// Counts the eligible rows, not the selected ones: three selected with one running gives a caption
// for 2. With one eligible row the plain caption is used.
ButtonCaption moveButtonTitle(const MoveSelectionInputs& in) {
    const ButtonCaption plain{textKey("迁移到外部"), std::nullopt};
    if (anyLocalOnly(in)) return plain;
    if (orEmpty(in.selectedLocalApps).empty()) return plain;
    auto selection = resolvedSelection(orEmpty(in.localApps), orEmpty(in.selectedLocalApps));
    int64_t n = countOf(selection, [&](const AppItem& a) { return isEligibleForMoveOut(in, a); });
    if (n == 1) return plain;
    if (n >= 2) return {textKey("迁移 %lld 个应用"), n};
    // From here on no selected row is eligible, and the first matching reason becomes the caption.
    // The order counts: an application that is both claimed and running shows the progress
    // caption, not the one for running applications.
    if (anyOf(selection, [&](const AppItem& a) { return isClaimed(in, a); })) return {textKey("查看进度"), std::nullopt};
    if (anyOf(selection, [](const AppItem& a) { return a.isSystemApp; })) return {textKey("含系统应用"), std::nullopt};
    if (anyOf(selection, [](const AppItem& a) { return a.isRunning; })) return {textKey("含运行中应用"), std::nullopt};
    if (anyOf(selection, [](const AppItem& a) { return a.status == app_status::linked; }))
        return {app_status::linked, std::nullopt};
    return plain;
}

bool canMoveBack(const MoveSelectionInputs& in) {
    auto selection = resolvedSelection(orEmpty(in.externalApps), orEmpty(in.selectedExternalApps));
    return anyOf(selection, [&](const AppItem& a) { return isEligibleForMoveBack(in, a); });
}

ButtonCaption moveBackButtonTitle(const MoveSelectionInputs& in) {
    auto selection = resolvedSelection(orEmpty(in.externalApps), orEmpty(in.selectedExternalApps));
    int64_t n = countOf(selection, [&](const AppItem& a) { return isEligibleForMoveBack(in, a); });
    if (n >= 2) return {textKey("迁移 %lld 个应用"), n};
    // The selection is also empty when its ids no longer have a row in the list, so stale ids give
    // the plain caption rather than a reason.
    if (n == 1 || selection.empty()) return {textKey("迁移回本地"), std::nullopt};
    if (anyOf(selection, [&](const AppItem& a) { return isClaimed(in, a); })) return {textKey("查看进度"), std::nullopt};
    // Every resolved row is ineligible and unclaimed, so each one is running.
    return {textKey("含运行中应用"), std::nullopt};
}

bool canLinkIn(const MoveSelectionInputs& in) {
    auto selection = resolvedSelection(orEmpty(in.externalApps), orEmpty(in.selectedExternalApps));
    return anyOf(selection, [&](const AppItem& a) { return isEligibleForLinkBack(in, a); });
}

// Only two or more eligible rows change this caption. With none it stays plain and gives no
// reason, unlike the captions of the two moves.
ButtonCaption linkButtonTitle(const MoveSelectionInputs& in) {
    if (!orEmpty(in.selectedExternalApps).empty()) {
        auto selection = resolvedSelection(orEmpty(in.externalApps), orEmpty(in.selectedExternalApps));
        int64_t n = countOf(selection, [&](const AppItem& a) { return isEligibleForLinkBack(in, a); });
        if (n >= 2) return {textKey("链接 %lld 个应用"), n};
    }
    return {textKey("链接回本地"), std::nullopt};
}

std::set<std::string> prunedSelection(const std::set<std::string>& selection, const std::vector<AppItem>& visible) {
    std::set<std::string> shown;
    for (const auto& app : visible) shown.insert(app.id());
    std::set<std::string> kept;
    for (const auto& id : selection)
        if (shown.count(id)) kept.insert(id);
    return kept;
}

// The folder test comes first, so a folder appears with its count even if it has a bundle path.
// Other rows appear by the last part of their bundle path, or by name if there is none.
std::string joinedAppNames(const std::vector<AppItem>& apps) {
    if (apps.empty()) return "(none)";
    std::string joined;
    for (const auto& app : apps) {
        if (!joined.empty()) joined += ", ";
        if (app.isFolder) joined += localizedFormat("%@ (%lld 个应用)", {app.name, std::to_string(app.appCount)});
        else if (app.bundlePath) joined += path_components::lastComponent(*app.bundlePath);
        else joined += app.name;
    }
    return joined;
}

std::string summarizeStatuses(const std::vector<AppItem>& apps) {
    if (apps.empty()) return "(none)";
    std::map<std::string, int64_t> counts;
    for (const auto& app : apps) ++counts[app.status];
    std::vector<std::string> entries;
    for (const auto& [status, count] : counts) entries.push_back(status + "=" + std::to_string(count));
    // The map's order is not enough, because the sort compares whole entries. Statuses "a" and "a
    // b" are in that order in the map, but "a b=1" sorts before "a=1", since a space comes before
    // the equals sign.
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& entry : entries) joined += (joined.empty() ? "" : ", ") + entry;
    return joined;
}

}  // namespace move_actions
}  // namespace moorwick

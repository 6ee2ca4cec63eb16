// The questions before a move, without widgets: who may move out and why
// not, which answer the update question recommends, and what the risk,
// storage and replacement questions list and offer.
#include "apps/model/AppStatus.hpp"
#include "core/l10n/Localization.hpp"
#include "core/volumes/StorageCapabilityProbe.hpp"
#include "ui/main-window/MoveRequests.hpp"
#include "tests/support/ShippedLanguages.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::move_requests;

namespace {

// Builds an ordinary application that nothing keeps from moving: local status, with path and
// bundlePath equal. A test then sets just the flag it is about. The helper appends ".app", so
// app("Plain") is compared later as "Plain.app".
AppItem app(const std::string& name) {
    AppItem a;
    a.name = name + ".app";
    a.path = "/Applications/" + name + ".app";
    a.bundlePath = a.path;
    a.status = app_status::local;
    return a;
}

// Keeps the order of the input, so comparing the result with a list also checks the order in which
// the code under test returned the applications.
std::vector<std::string> names(const std::vector<AppItem>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
}

// Folds the default mark into the title as a trailing "*", so one comparison covers the wording,
// the order of the buttons and which of them is the default.
std::vector<std::string> actionTitles(const WarningSheetRequest& r) {
    std::vector<std::string> out;
    for (const auto& a : r.actions) out.push_back(a.title + (a.isDefault ? "*" : ""));
    return out;
}

}  // namespace

// The three result lists are not exclusive: an application can be blocked and also carry a skip
// detail, so the table states each list in full for each row.
TEST(MoveOutEligibility, SkipsAndBlocksFollowTheSettings) {
    auto system = app("Calculator");
    system.isSystemApp = true;
    auto linked = app("Relocated");
    linked.status = app_status::linked;
    auto running = app("Busy");
    running.isRunning = true;
    auto store = app("Shop");
    store.isAppStoreApp = true;
    auto runningStore = app("Busy Shop");
    runningStore.isAppStoreApp = true;
    runningStore.isRunning = true;
    auto phone = app("Phone Game");
    phone.isIOSApp = true;
    auto phoneFromStore = app("Store Game");
    phoneFromStore.isIOSApp = true;
    phoneFromStore.isAppStoreApp = true;
    auto plain = app("Plain");
    // Has no flag of its own; the predicate handed to moveOutEligibility singles it out by name.
    auto covered = app("Covered");

    // An empty permissions value leaves both settings off. The second flag is the iPhone setting:
    // {false, true} makes "Store Game.app" valid although it also comes from the store, while the
    // same row still expects it under blocked and among the skip details.
    struct Case {
        const char* what;
        std::vector<AppItem> selected;
        MoveOutPermissions permissions;
        std::vector<std::string> valid, blocked, skips;
    } cases[] = {
        {"nothing movable and nothing blocked", {system, linked, running}, {}, {}, {},
         {"Calculator.app=system_app", "Relocated.app=already_linked", "Busy.app=running"}},
        {"a running store application still counts as blocked", {runningStore}, {}, {}, {"Busy Shop.app"},
         {"Busy Shop.app=running"}},
        {"the iPhone setting decides for an iPhone application from the store", {phoneFromStore}, {false, true},
         {"Store Game.app"}, {"Store Game.app"}, {"Store Game.app=app_store_migration_disabled"}},
        {"blocked kinds beside an ordinary one", {store, phone, plain}, {}, {"Plain.app"},
         {"Shop.app", "Phone Game.app"},
         {"Shop.app=app_store_migration_disabled", "Phone Game.app=ios_migration_disabled"}},
        {"both settings on", {store, phone}, {true, true}, {"Shop.app", "Phone Game.app"}, {}, {}},
        {"a task already covers it: left out silently", {covered, plain}, {}, {"Plain.app"}, {}, {}},
    };
    for (const auto& c : cases) {
        // The predicate plays the part of a task that already covers the application.
        // "Covered.app" must then show up in none of the three lists, not even with a skip reason,
        // which is what the last row checks.
        auto result = moveOutEligibility(c.selected, c.permissions,
                                         [](const AppItem& a) { return a.name == "Covered.app"; });
        EXPECT_EQ(names(result.valid), c.valid) << c.what;
        EXPECT_EQ(names(result.blocked), c.blocked) << c.what;
        EXPECT_EQ(result.skipDetails, c.skips) << c.what;
    }
    // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
    // with". The rest of the message is left open here. An application that is both an iPhone and
    // a store application counts as an iPhone one: the third call has such an item and still
    // expects the plain iPhone text.
    EXPECT_EQ(blockedMessage({store, phone}).rfind("选中的应用包含 App Store 应用和非原生应用。", 0), 0u);
    EXPECT_EQ(blockedMessage({store}).rfind("App Store 应用不支持迁移", 0), 0u);
    EXPECT_EQ(blockedMessage({phone, phoneFromStore}).rfind("非原生 (iPhone/iPad) 应用不支持迁移。", 0), 0u);
}

TEST(MoveOutQuestions, OwnBundleRiskStorageAndReplacementOfferWhatFits) {
    auto own = app("Moorwick");
    auto other = app("Plain");
    // Which bundle is the program's own is decided by the caller's predicate, so the test needs no
    // real running bundle.
    auto isOwn = [](const AppItem& a) { return a.name == "Moorwick.app"; };
    std::vector<AppItem> continued;
    // The flag says whether a storage folder is there. With one, the notice offers to go on
    // without the own bundle, and the callback receives what remains of the selection.
    auto notice = ownBundleNotice({own, other}, true, isOwn, [&](std::vector<AppItem> apps) { continued = apps; });
    // Must be an ASSERT: the lines below dereference the result, which is empty when there is
    // nothing to ask.
    ASSERT_TRUE(notice);
    EXPECT_EQ(actionTitles(*notice), std::vector<std::string>{"仅迁移其他应用*"});
    EXPECT_EQ(notice->cancelTitle, "取消");
    notice->actions[0].handler();
    EXPECT_EQ(names(continued), std::vector<std::string>{"Plain.app"});
    // An empty callback is enough here, since without a storage folder the notice has no action
    // that could call it.
    auto alone = ownBundleNotice({own, other}, false, isOwn, {});
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->actions.empty()) << "without a storage folder nothing can move";
    EXPECT_EQ(alone->cancelTitle, "好");
    // Without the own bundle in the selection there is no notice at all, even though a storage
    // folder exists.
    EXPECT_FALSE(ownBundleNotice({other}, true, isOwn, {}));

    // Risky bundles of several applications in one sorted list; when every
    // application has some, only the move despite the risk is offered.
    auto withRisk = app("Zeta");
    // Selected after Zeta but expected first in the list, so the check on the intro would fail if
    // the bundles were merely joined in the order of selection.
    auto alsoRisk = app("Alpha");
    // Returns full paths, whereas the intro is expected to show bare bundle names, one per line.
    // An empty vector means the application has no risky bundle.
    auto risks = [](const AppItem& a) {
        if (a.name == "Zeta.app") return std::vector<std::string>{a.path + "/Contents/Helpers/Zed.app"};
        if (a.name == "Alpha.app") return std::vector<std::string>{a.path + "/Contents/Helpers/Beta.app"};
        return std::vector<std::string>{};
    };
    std::vector<AppItem> going;
    std::set<std::string> accepted;
    // Records both arguments, because the two buttons differ in both: which applications go, and
    // which risky bundles the user has accepted.
    auto choice = [&](std::vector<AppItem> apps, std::set<std::string> bundles) {
        going = apps;
        accepted = bundles;
    };
    auto mixed = migrationRiskRequest({withRisk, other, alsoRisk}, risks, choice);
    ASSERT_TRUE(mixed);
    EXPECT_NE(mixed->intro->find("Beta.app\nZed.app"), std::string::npos) << *mixed->intro;
    EXPECT_EQ(actionTitles(*mixed), (std::vector<std::string>{"无视风险迁移", "仅迁移其他应用*"}));
    // The second button drops Zeta and Alpha. Nothing risky is left to accept, so the set of
    // bundles has to come back empty.
    mixed->actions[1].handler();
    EXPECT_EQ(names(going), std::vector<std::string>{"Plain.app"});
    EXPECT_TRUE(accepted.empty());
    // With no application free of risk there is nothing for "move the others" to do, so one button
    // remains and it is not the default.
    auto all = migrationRiskRequest({withRisk, alsoRisk}, risks, choice);
    EXPECT_EQ(actionTitles(*all), std::vector<std::string>{"无视风险迁移"});
    all->actions[0].handler();
    // One bundle from each of the two applications. The handler before this one left the set
    // empty, so both entries come from this call.
    EXPECT_EQ(accepted.size(), 2u);
    EXPECT_FALSE(migrationRiskRequest({other}, risks, choice));

    // The capabilities left unset are the ones the question should list: hard links and resource
    // forks appear in the text, ACL does not because it is switched on here.
    StorageCapabilities capabilities;
    capabilities.supportsACL = true;
    capabilities.supportsPermissions = true;
    auto storage = storageLimitationRequest(capabilities, "/Volumes/Stick/Library", {}, {});
    const std::string intro = *storage.intro;
    // The name in the brackets is taken from the path: "/Volumes/Stick/Library" gives "Stick", not
    // the last folder.
    EXPECT_NE(intro.find("「Stick」"), std::string::npos) << intro;
    // Fixes the order of the bullets. A missing hard link line would fail as well, since find then
    // returns npos, the largest value of its type.
    EXPECT_LT(intro.find("• 硬链接"), intro.find("• 资源叉"));
    EXPECT_EQ(intro.find("ACL"), std::string::npos);

    // Uses the same capabilities as the storage question and expects the same two bullets, here
    // directly below one another. Its single button has no "*", so going on with the restore is
    // not the default.
    auto degraded = degradedRestoreRequest({other}, "/Volumes/Stick/Library/Plain.app", capabilities, {}, {});
    EXPECT_NE(degraded.intro->find("• 硬链接\n• 资源叉"), std::string::npos);
    EXPECT_EQ(actionTitles(degraded), std::vector<std::string>{"仍要还原"});
}

TEST(UpdateProtectionQuestion, TheUnlockedMoveIsRecommendedUnlessARouteObjects) {
    using Guardian = UpdateRecommendationContext::Guardian;
    // The flag beside a route is true in the rows where a store application is still local and
    // false in the others. The context adds the state of the guardian and the store folder, if one
    // is known.
    struct Case {
        const char* what;
        std::vector<std::pair<AppUpdateRoute, bool>> routes;
        UpdateRecommendationContext context;
        bool recommended;
    } cases[] = {
        {"sparkle without the guardian", {{AppUpdateRoute::sparkle(), false}}, {Guardian::disabled, {}}, false},
        {"sparkle with the guardian ready", {{AppUpdateRoute::sparkle(), false}}, {Guardian::ready, {}}, true},
        {"a locked bundle reads unknown", {{AppUpdateRoute::unknown(), false}}, {Guardian::ready, {}}, false},
        {"an independent updater", {{AppUpdateRoute::independent(), false}}, {Guardian::unavailable, {}}, true},
        {"store app still local, store folder known", {{AppUpdateRoute::appStore("/Applications"), true}},
         {Guardian::unavailable, "/Volumes/X/Applications"}, true},
        {"store app without a known store folder", {{AppUpdateRoute::appStore("/Applications"), true}},
         {Guardian::unavailable, {}}, false},
        {"store app outside in another folder", {{AppUpdateRoute::appStore("/Volumes/X/Other"), false}},
         {Guardian::unavailable, "/Volumes/X/Applications"}, false},
        {"the first objection decides", {{AppUpdateRoute::nativeShipIt(), false}, {AppUpdateRoute::moorwick(), false}},
         {Guardian::ready, {}}, false},
    };
    // Sparkle needs the guardian ready, an independent updater does not, and an unknown route is
    // not recommended even with it. With several routes a single objection is enough: the last row
    // has two and expects no recommendation.
    for (const auto& c : cases) {
        // Optional, so that a handler that was not called differs from one that answered false.
        std::optional<bool> chosen;
        UpdateProtectionSelection selection{"id", "Notes.app", c.routes, [&](bool lock) { chosen = lock; }};
        auto request = updateProtectionRequest(selection, c.context);
        // The recommendation changes two things at once on the second button, its title and the
        // default mark. Without it neither button is the default, so the user has to choose
        // deliberately.
        const std::vector<std::string> expected{"Locked Move", c.recommended ? "非锁定迁移（推荐）*" : "Unlocked Move"};
        EXPECT_EQ(actionTitles(request), expected) << c.what;
        // The first button is the locked move, so its handler has to pass true whatever was
        // recommended.
        request.actions[0].handler();
        EXPECT_EQ(chosen, true) << c.what;
    }
    // Returns the same advice twice: plain text, and a styled form with line breaks as markup and
    // a gear sign set between narrow no-break spaces before the word for the settings.
    auto [plain, styled] = updateMigrationIntroduction("Notes.app");
    EXPECT_NE(plain.find("在设置中开启"), std::string::npos);
    EXPECT_NE(styled.find("在\u202F\u2699\u202F设置中开启"), std::string::npos) << styled;
    EXPECT_NE(styled.find("<br>"), std::string::npos);
}

// The question's buttons name a way of moving; the list's badges, which the
// Chinese writes with the same words, name the state it leaves.
TEST(UpdateProtectionQuestion, ItsButtonsAreNoBadgesTextsInAnyLanguage) {
    test::TempDir dir;
    // Keeps the chosen language in a preferences file inside the temporary directory, which is
    // declared first and so outlives it.
    test::ShippedLanguages languages(dir / "prefs.plist");
    UpdateProtectionSelection selection{"id", "Notes.app", {{AppUpdateRoute::sparkle(), false}}, [](bool) {}};
    for (const char* language : {"en", "de", "ar", "ja"}) {
        languages.setLanguage(language);
        const auto request = updateProtectionRequest(selection, {UpdateRecommendationContext::Guardian::disabled, {}});
        // Stops here if the buttons are missing; otherwise the loop below would compare nothing
        // and pass.
        ASSERT_EQ(request.actions.size(), 2u);
        for (const auto& action : request.actions)
            for (const char* badge : {"锁定迁移", "非锁定迁移"})
                EXPECT_NE(action.title, localized(badge)) << language;
    }
    // Differing from the badges is not enough on its own, so the English wording is pinned as
    // well.
    languages.setLanguage("en");
    EXPECT_EQ(actionTitles(updateProtectionRequest(selection, {UpdateRecommendationContext::Guardian::disabled, {}})),
              (std::vector<std::string>{"Locked Move", "Unlocked Move"}));
}

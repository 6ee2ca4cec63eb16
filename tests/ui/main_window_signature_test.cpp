// The main window's signature flows offscreen, clicked as a person would:
// the row's "re-sign" asks in the window's sheet and signs what was
// confirmed, a restore without a backup asks for an official copy, and the
// repair sheet opens from the row, hands its restore to the window after it
// has closed, and closes with its "later" button.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/SignatureRepairSheet.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

using namespace moorwick;
using namespace moorwick::test;
using Side = AppListScanPipeline::Side;

namespace {

// Drives a real ContentView over one bundle on disk, while signing, restoring, the signature check
// and the file chooser are replaced by lambdas. The window scans the bundle into a row, the tests
// act on that row through its menu, the question sheet or the repair sheet, and the lambdas note
// each call in the fixture's lists. A window must have been shown, have appeared and finished its
// scan before its row can be used. Waits pair a recorded call with an idle operation state,
// because the state is also idle before the work begins.
class MainWindowSignatureTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        apps = dir / "Apps";
        // The identifier given here is the one the signing call is later expected to carry.
        makeBundle(apps + "/Sparkly Notes.app", {"com.sparkly.notes"});
        listCache = std::make_unique<AppListCacheStore>(dir / "lists");
        sizeCache = std::make_unique<AppSizeCacheStore>(dir / "sizes.json");
    }

    // The services hold raw pointers to fixture members and lambdas that capture the fixture, so a
    // window built from them must be gone before the fixture is. Each call returns a fresh set,
    // one for each window.
    ContentViewServices services() {
        ContentViewServices s;
        s.taskCenter = &center;
        s.operationState = &operations;
        s.defaults = defaults.get();
        s.listCache = listCache.get();
        s.sizeCache = sizeCache.get();
        s.localAppsPath = apps;
        s.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        s.alert = [this](const std::string& title, const std::string& message) { alerts.push_back(title + ": " + message); };
        // Echoes the path with a fixed fingerprint and space requirement, so no signature is
        // inspected.
        s.signatures.signingTarget = [](const std::string& at) {
            SigningTarget t;
            t.url = at;
            t.fingerprint = "inspected";
            t.temporarySpaceRequirement = {"/tmp", 10, 20};
            return t;
        };
        s.signatures.sign = [this](const SigningTarget& target, const std::optional<std::string>& id, bool) {
            // Recorded as "path|identifier"; without an identifier nothing follows the bar.
            signedApps.push_back(target.url + "|" + id.value_or(""));
            return signing::SignatureOperationResult{target.url, std::string("op"), true, std::nullopt};
        };
        s.signatures.restore = [this](const std::string& app, const std::string&,
                                      const std::optional<std::string>& original) -> signing::SignatureOperationResult {
            // Recorded before the throw, so the attempt that finds no backup counts as an entry
            // too.
            restored.push_back(app + "|" + original.value_or(""));
            // Without a chosen original this reports a missing backup, which leads the window to
            // ask for an official copy. With one it succeeds.
            if (!original) throw CodeSigningQueries::SigningError::noBackupFound();
            return {app, std::string("op"), true, std::nullopt};
        };
        s.chooseOriginalApplication = [](std::function<void(std::optional<std::string>)> answer) {
            // Answers at once, inside the call. The path need not exist, since the restore above
            // only records it.
            answer(std::string("/Users/me/Downloads/Sparkly Notes.app"));
        };
        s.repairServices = [] {
            SignatureRepairModel::Services r;
            r.checkSignature = [](const std::string&) {
                SignatureRepairModel::SignatureCheck c;
                // Reports the application as re-signed whatever its bundle holds, which is what
                // the repair sheet is opened to show.
                c.status.isResigned = true;
                return c;
            };
            r.scanContainers = [](const AppItem&) { return DataDirScanResult{}; };
            return r;
        };
        return s;
    }

    // Points into the window's own list, so it lasts only until that list is replaced; callers
    // that keep the row copy it. Null until the scan has listed the bundle.
    const AppItem* localRow(ContentView& view) {
        for (const auto& app : view.state().localApps)
            if (app.path == apps + "/Sparkly Notes.app") return &app;
        return nullptr;
    }

    // Title and action are localization keys, compared after translation, so the same call works
    // in each language. Failed assertions here end only this helper, not the test that called it.
    void pressInSheet(ContentView& view, const std::string& title, const std::string& action) {
        ASSERT_TRUE(waitUntil([&] { return view.parts().questionSheet->sheetView() != nullptr; }));
        auto* sheet = view.parts().questionSheet->sheetView();
        const auto& request = sheet->model().request();
        ASSERT_EQ(request.title, localized(title));
        for (size_t i = 0; i < request.actions.size(); ++i)
            if (request.actions[i].title == localized(action)) {
                // The sheet's buttons share the order of the request's actions. The function
                // returns right after the click, because the click may close the sheet that
                // `request` refers into.
                QTest::mouseClick(sheet->actionButton(i), Qt::LeftButton);
                return;
            }
        FAIL() << "no " << action;
    }

    std::string apps;
    std::unique_ptr<AppListCacheStore> listCache;
    std::unique_ptr<AppSizeCacheStore> sizeCache;
    // Shared by the window and the task center, and declared before `center`, which takes its
    // address and is destroyed first.
    AppOperationState operations;
    // The lock factory holds its own copy of the path and makes a new lock object on each call.
    MigrationTaskCenter center{MigrationTaskHistoryStore(dir / "history.json"), &operations,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr};
    std::vector<std::string> alerts;
    std::vector<std::string> signedApps;
    std::vector<std::string> restored;
};

TEST_F(MainWindowSignatureTest, TheRowsReSignAsksFirstThenSignsAndTheRestoreAsksForAnOfficialCopy) {
    for (const char* language : {"zh-Hans", "en"}) {
        SCOPED_TRACE(language);
        // Set before the window is built, so its texts come up in this language from the start.
        setLanguage(language);
        // The fixture lives through both rounds. Left uncleared, `restored` would already hold two
        // entries in the second round and the wait for two would end at once.
        signedApps.clear();
        restored.clear();
        alerts.clear();
        ContentView view(services());
        view.resize(1100, 700);
        view.show();
        view.appear();
        ASSERT_TRUE(waitUntil([&] { return localRow(view) != nullptr && !view.state().localScanState.isScanning; }));
        // A copy, because a later scan may replace the list the pointer leads into.
        const AppItem app = *localRow(view);

        // The view is the menu's parent, but the menu is declared after it and is deleted first,
        // which takes it out of the parent's children.
        std::unique_ptr<QMenu> menu(view.makeRowMenu(Side::local, app.id(), &view));
        QAction* resign = nullptr;
        for (auto* action : menu->actions())
            if (action->text() == QString::fromStdString(localized("重签名此应用"))) resign = action;
        ASSERT_TRUE(resign);
        resign->trigger();
        pressInSheet(view, "手动重签名", "重签名");
        ASSERT_TRUE(waitUntil([&] { return !signedApps.empty() && !operations.isBusy(); }));
        EXPECT_EQ(signedApps, (std::vector<std::string>{app.path + "|com.sparkly.notes"}));
        EXPECT_TRUE(alerts.empty());

        view.performRestoreSignature(app);
        pressInSheet(view, "恢复原始签名", "选择原版应用…");
        // The first entry is the attempt without an original, "path|"; the second carries the copy
        // that was picked.
        ASSERT_TRUE(waitUntil([&] { return restored.size() == 2 && !operations.isBusy(); }));
        EXPECT_EQ(restored[1], app.path + "|/Users/me/Downloads/Sparkly Notes.app");
        // One alert in all: the failed first attempt became a question in the sheet and raised no
        // error of its own.
        EXPECT_EQ(alerts, (std::vector<std::string>{localized("原始签名已恢复") + ": " +
                                                    localizedFormat("「%@」已恢复官方原始签名。", {app.displayName()})}))
            << "the restore says it worked";
        view.disappear();
    }
}

TEST_F(MainWindowSignatureTest, TheRepairSheetHandsItsRestoreToTheWindowAfterClosing) {
    ContentView view(services());
    view.resize(1100, 700);
    view.show();
    view.appear();
    ASSERT_TRUE(waitUntil([&] { return localRow(view) != nullptr && !view.state().localScanState.isScanning; }));
    AppItem app = *localRow(view);
    // A stale row: the sheet shows the listed one.
    AppItem stale = app;
    stale.status = "孤立链接";
    // Its icon is not loaded yet: it arrives after the sheet is drawn.
    AppIconLoader::shared().invalidate(app.bundlePath ? *app.bundlePath : app.path);
    view.openSignatureRepair(stale);
    ASSERT_TRUE(waitUntil([&] { return view.parts().repairSheet && view.parts().repairSheet->isVisible(); }));
    EXPECT_EQ(view.parts().repairSheet->model().app().status, app.status);
    ASSERT_TRUE(waitUntil([&] {
        // Looked up anew on each poll, since a redraw may replace the label.
        auto* icon = view.parts().repairSheet->findChild<QLabel*>("repairIcon");
        return icon && !icon->pixmap().isNull();
    })) << "the icon never reached the sheet";
    // Measured in device-independent pixels, so a 96 by 96 pixmap at a scale of 2 also counts as
    // 48 by 48.
    EXPECT_EQ(view.parts().repairSheet->findChild<QLabel*>("repairIcon")->pixmap().deviceIndependentSize().toSize(),
              QSize(48, 48))
        << "drawn at another size than the header's";
    ASSERT_TRUE(waitUntil([&] { return view.parts().repairSheet->model().currentAuthority == "Ad-hoc"; }));

    auto* restore = view.parts().repairSheet->findChild<QPushButton*>("restoreSignature");
    ASSERT_TRUE(restore);
    ASSERT_TRUE(waitUntil([&] {
        // The sheet may rebuild its buttons when a check ends, so the pointer is fetched again
        // until the enabled one is found.
        restore = view.parts().repairSheet ? view.parts().repairSheet->findChild<QPushButton*>("restoreSignature") : nullptr;
        return restore && restore->isEnabled();
    }));
    QTest::mouseClick(restore, Qt::LeftButton);
    // The restore has to be recorded with the sheet already gone and the operation over, so the
    // question that follows belongs to the window.
    ASSERT_TRUE(waitUntil([&] { return !view.parts().repairSheet && !restored.empty() && !operations.isBusy(); }));
    EXPECT_FALSE(view.signatures().pending().signatureRepairApp);
    // No backup: the window asks for an official copy.
    ASSERT_TRUE(waitUntil([&] { return view.parts().questionSheet->sheetView() != nullptr; }));
    EXPECT_EQ(view.parts().questionSheet->sheetView()->model().request().title, localized("恢复原始签名"));
    // Cancelled, so no copy is chosen and the repair sheet can be opened again from an idle
    // window.
    QTest::mouseClick(view.parts().questionSheet->sheetView()->cancelButton(), Qt::LeftButton);

    view.openSignatureRepair(app);
    ASSERT_TRUE(waitUntil([&] { return view.parts().repairSheet && view.parts().repairSheet->isVisible(); }));
    auto* later = view.parts().repairSheet->findChild<QPushButton*>("closeRepair");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->text(), QString::fromStdString(localized("以后再说")));
    QTest::mouseClick(later, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !view.parts().repairSheet; }));
    view.disappear();

    // A sheet that nothing redraws (its checks do not run) still gets its
    // icon once the loader has it.
    AppIconLoader::shared().invalidate(app.bundlePath ? *app.bundlePath : app.path);
    SignatureRepairModel::Host host;
    host.operationState = &operations;
    // Drops whatever the model posts, so no posted result can redraw the sheet and the icon has to
    // reach it another way.
    host.post = [](std::function<void()>) {};
    SignatureRepairSheet quiet(std::make_unique<SignatureRepairModel>(app, std::move(host)), false);
    quiet.show();
    EXPECT_TRUE(waitUntil([&] {
        auto* icon = quiet.findChild<QLabel*>("repairIcon");
        return icon && !icon->pixmap().isNull();
    })) << "the icon that arrived later was never shown";
}

}  // namespace

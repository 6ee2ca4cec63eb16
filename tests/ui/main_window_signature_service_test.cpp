// The window's re-sign and restore flows over the real code signer in a
// world: an official sample of team A, moved out behind a portal, is
// re-signed ad hoc from the window's row, named by the reminder at the next
// start and marked on its row and in its repair sheet, then restored from the window with its official bytes back, its
// backup gone and no reminder at the start after; an official copy of team B
// chosen for it is refused with nothing written; and with the drive that
// holds its kept original pulled, the restore is refused while the original
// is being moved there, and asks for an official copy once it lives there.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationBlockage.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/PostedWork.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/SignatureFlow.hpp"
#include "ui/main-window/SignatureRepairSheet.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Side = AppListScanPipeline::Side;

namespace {

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

std::string teamOf(const std::string& bundle) {
    const std::string text = output("/usr/bin/codesign -dv '" + bundle + "' 2>&1");
    const auto at = text.find("TeamIdentifier=");
    if (at == std::string::npos) return {};
    std::string team = text.substr(at + 15, text.find('\n', at) - at - 15);
    return team == "not set" ? std::string() : team;
}

// An official build: the sample program in a bundle sealed by a team of the test authority.
void makeOfficialSample(const std::string& app, const std::string& identifier, const std::string& team) {
    BundleSpec spec;
    spec.identifier = identifier;
    spec.executable = "Sample";
    makeBundle(app, spec);
    const char* host = std::getenv("MOORWICK_HOST");
    ASSERT_TRUE(host) << "the test runs in a sandbox world";
    std::string sample = host;
    sample = sample.substr(0, sample.rfind('/')) + "/moorwick-sample-app";
    ASSERT_EQ(shell("cp '" + sample + "' '" + app + "/Contents/MacOS/Sample'"), 0);
    std::ofstream(app + "/Contents/Resources/notes.txt") << "official resources of " << identifier;
    ASSERT_EQ(shell("/usr/bin/codesign -f -s " + team + " '" + app + "' 2>/dev/null"), 0);
    ASSERT_EQ(teamOf(app), team);
}

class SignatureServiceFlowTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
        place = attachWorldDisk("Window Signing");
        real = place + "/Apps/Sample.app";
        portal = applications + "/Sample.app";
        makeDirectories(place + "/Apps");
        makeDirectories(applications);
        makeOfficialSample(real, "com.example.sample", "MWTEST0001");
        makeStubPortal(portal, real, "com.example.sample.portal", "com.example.sample");
        official = SignatureSnapshot::fingerprint(real);
        // The same build as the developer ships it, for the cases that pick an official copy.
        makeDirectories(dir / "Downloads");
        ASSERT_EQ(shell("cp -Rp '" + real + "' '" + officialCopy + "'"), 0);
        listCache = std::make_unique<AppListCacheStore>(dir / "lists");
        sizeCache = std::make_unique<AppSizeCacheStore>(dir / "sizes.json");

        SignatureFlow::Host host;
        host.operationState = &operations;
        host.defaults = defaults.get();
        host.isRunning = [](const std::string&) { return false; };
        host.post = [this](std::function<void()> work) { queue.post(std::move(work)); };
        host.showError = [this](const std::string& title, const std::string& message) {
            alerts.push_back(title + ": " + message);
        };
        host.setProgress = [this](std::optional<ProgressOverlayValues> values) { progress = values.has_value(); };
        host.scan = [this](bool, bool) { ++scans; };
        host.oweRescan = [this] { ++scans; };
        host.chooseOriginal = [this](std::function<void(std::optional<std::string>)> answer) { answer(chosenCopy); };
        flow = std::make_unique<SignatureFlow>(std::move(host), signatureServices());
    }
    void TearDown() override {
        if (flow) flow->waitForTask();
        flow.reset();
        // The drive of the kept originals may be pulled already.
        if (!backupDisk.empty() && ::access(("/Volumes/" + backupDisk).c_str(), F_OK) == 0) detachWorldDisk(backupDisk);
        if (worldCanAttachDisks()) detachWorldDisk("Window Signing");
        UiTest::TearDown();
    }

    std::unique_ptr<signing::CodeSigner> signer() const {
        signing::CodeSigner::Configuration c;
        c.backupDirectoryPath = backups;
        return std::make_unique<signing::CodeSigner>(std::move(c));
    }

    // The program's signer over the test's backup folder, and the reminder's
    // search over that folder's records.
    SignatureFlow::Services signatureServices() const {
        SignatureFlow::Services services;
        services.makeSigner = [this] { return signer(); };
        services.signatureReplacedApps = [backups = backups](const std::vector<std::string>& roots) {
            return AppScanner(backups).signatureReplacedApps(roots);
        };
        return services;
    }

    ContentViewServices windowServices() {
        ContentViewServices s;
        s.taskCenter = &center;
        s.operationState = &operations;
        s.defaults = defaults.get();
        s.listCache = listCache.get();
        s.sizeCache = sizeCache.get();
        s.localAppsPath = applications;
        s.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        s.alert = [this](const std::string& title, const std::string& message) { alerts.push_back(title + ": " + message); };
        s.signatures = signatureServices();
        s.signatureBackups = backups;
        s.repairServices = [this] {
            SignatureRepairModel::Services r;
            r.makeSigner = [this] { return signer(); };
            r.signatureBackups = backups;
            return r;
        };
        s.searchesReplacedSignatures = true;
        s.chooseOriginalApplication = [this](std::function<void(std::optional<std::string>)> answer) { answer(chosenCopy); };
        return s;
    }

    // A window at the start of the program: shown, its lists scanned and its
    // search for replaced signatures answered.
    void start(ContentView& view) {
        view.resize(1100, 700);
        view.show();
        view.appear();
        ASSERT_TRUE(waitUntil([&] { return listedPortal(view) && !view.state().localScanState.isScanning; }));
        view.signatures().waitForTask();
        waitUntil([] { return false; }, 200);
    }

    const AppItem* listedPortal(ContentView& view) const {
        for (const auto& app : view.state().localApps)
            if (app.path == portal) return &app;
        return nullptr;
    }

    std::optional<WarningSheetRequest> shownSheet(ContentView& view) const {
        auto* sheet = view.parts().questionSheet->sheetView();
        if (!sheet || !sheet->isVisible()) return std::nullopt;
        return sheet->model().request();
    }

    void press(ContentView& view, const std::string& action) {
        auto* sheet = view.parts().questionSheet->sheetView();
        ASSERT_TRUE(sheet);
        const auto& request = sheet->model().request();
        for (size_t i = 0; i < request.actions.size(); ++i)
            if (request.actions[i].title == localized(action)) {
                QTest::mouseClick(sheet->actionButton(i), Qt::LeftButton);
                return;
            }
        FAIL() << "no " << action << " in " << request.title;
    }

    void settle() {
        ASSERT_TRUE(queue.drainUntil([&] { return !operations.isBusy() && !progress; }));
        flow->waitForTask();
        queue.drainUntil([] { return true; });
    }

    AppItem row() const {
        AppItem a;
        a.name = "Sample.app";
        a.path = portal;
        a.status = "已链接";
        return a;
    }

    void reSignThroughTheFlow() {
        flow->performSingleResign(row(), std::nullopt);
        settle();
        ASSERT_TRUE(flow->pending().manualResignRequest);
        flow->pending().manualResignRequest->actions.front().handler();
        settle();
        ASSERT_TRUE(alerts.empty()) << alerts.front();
        ASSERT_EQ(teamOf(real), "");
    }

    std::string backups = dir / "Support/signature-backups";
    std::string applications = dir / "Applications";
    std::string officialCopy = dir / "Downloads/Sample.app";
    std::string place, real, portal, official, backupDisk;
    std::unique_ptr<AppListCacheStore> listCache;
    std::unique_ptr<AppSizeCacheStore> sizeCache;
    AppOperationState operations;
    MigrationTaskCenter center{MigrationTaskHistoryStore(dir / "history.json"), &operations,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr};
    PostQueue queue;
    std::unique_ptr<SignatureFlow> flow;
    std::vector<std::string> alerts;
    bool progress = false;
    int scans = 0;
    std::optional<std::string> chosenCopy;
};

TEST_F(SignatureServiceFlowTest, ReSignedFromTheWindowThenRestoredFromTheWindowAndTheReminderGoes) {
    {
        ContentView view(windowServices());
        start(view);
        EXPECT_FALSE(shownSheet(view)) << "a reminder before anything was re-signed";
        std::unique_ptr<QMenu> menu(view.makeRowMenu(Side::local, listedPortal(view)->id(), &view));
        QAction* resign = nullptr;
        for (auto* action : menu->actions())
            if (action->text() == QString::fromStdString(localized("重签名此应用"))) resign = action;
        ASSERT_TRUE(resign);
        resign->trigger();
        ASSERT_TRUE(waitUntil([&] { return shownSheet(view).has_value(); }));
        EXPECT_EQ(shownSheet(view)->title, localized("手动重签名"));
        EXPECT_EQ(teamOf(real), "MWTEST0001") << "nothing is signed before the confirmation";
        press(view, "重签名");
        ASSERT_TRUE(waitUntil([&] {
            return !operations.isBusy() && (signer()->history.read("com.example.sample") || !alerts.empty());
        }));
        ASSERT_TRUE(alerts.empty()) << alerts.front();
        EXPECT_EQ(teamOf(real), "") << "re-signed ad hoc";
        EXPECT_NE(SignatureSnapshot::fingerprint(real), official);
        view.disappear();
    }
    {
        // The next start reminds of the re-signed application, and the restore
        // is asked of this window.
        ContentView view(windowServices());
        start(view);
        ASSERT_TRUE(shownSheet(view)) << "no reminder of the re-signed application";
        EXPECT_EQ(shownSheet(view)->title, localized("检测到签名已被替换的应用"));
        ASSERT_EQ(view.signatures().pending().signatureRepairReminderApps.size(), 1u);
        EXPECT_EQ(view.signatures().pending().signatureRepairReminderApps[0].path, portal);
        press(view, "查看");
        ASSERT_TRUE(waitUntil([&] { return !shownSheet(view); }));
        // The row and the repair sheet's check read the re-sign from the records the window was handed.
        ASSERT_TRUE(listedPortal(view)->isResigned);
        EXPECT_TRUE(listedPortal(view)->signatureReplaced);
        view.openSignatureRepair(*listedPortal(view));
        SignatureRepairSheet* repair = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            repair = view.parts().repairSheet;
            return repair && !repair->model().isCheckingSignature && !repair->model().isScanning;
        }));
        EXPECT_EQ(repair->model().currentAuthority.value_or(""), "Ad-hoc");
        repair->reject();
        ASSERT_TRUE(waitUntil([&] { return !view.parts().repairSheet; }));

        view.performRestoreSignature(*listedPortal(view));
        ASSERT_TRUE(waitUntil([&] {
            return !operations.isBusy() &&
                   (!signer()->history.read("com.example.sample") || !alerts.empty() ||
                    view.signatures().pending().signatureRestoreSourceRequest);
        }));
        ASSERT_EQ(alerts.size(), 1u) << alerts.front();
        EXPECT_EQ(alerts[0].rfind(localized("原始签名已恢复") + ": ", 0), 0u) << "the restore says it worked: " << alerts[0];
        EXPECT_FALSE(view.signatures().pending().signatureRestoreSourceRequest)
            << "the kept original was used";
        EXPECT_EQ(SignatureSnapshot::fingerprint(real), official) << "the official bytes are back";
        EXPECT_EQ(teamOf(real), "MWTEST0001");
        EXPECT_FALSE(signer()->history.read("com.example.sample")) << "the backup record is still there";
        view.disappear();
    }
    {
        // The start after: nothing is left to remind of.
        ContentView view(windowServices());
        start(view);
        EXPECT_FALSE(shownSheet(view)) << shownSheet(view)->title;
        EXPECT_FALSE(view.signatures().pending().hasShownSignatureRepairReminder);
        EXPECT_TRUE(AppScanner(backups).signatureReplacedApps({applications}).empty());
        view.disappear();
    }
    EXPECT_TRUE(SignatureRecordFile::children(backups).size() <= 1u) << "only the lock file may stay";
}

TEST_F(SignatureServiceFlowTest, AnOfficialCopyOfAnotherTeamIsRefusedWithNothingWritten) {
    reSignThroughTheFlow();
    const std::string reSigned = SignatureSnapshot::fingerprint(real);

    const std::string foreign = dir / "Elsewhere/Sample.app";
    makeDirectories(dir / "Elsewhere");
    makeOfficialSample(foreign, "com.example.sample", "MWTEST0002");
    chosenCopy = foreign;
    flow->offerOriginalApplication(row(), localized("选择同版本的官方原版应用"));
    flow->pending().signatureRestoreSourceRequest->actions.front().handler();
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rfind("恢复签名失败: ", 0), 0u) << alerts[0];
    EXPECT_EQ(SignatureSnapshot::fingerprint(real), reSigned) << "the application was touched";
    EXPECT_EQ(teamOf(foreign), "MWTEST0002");
}

// The kept original goes to a drive of its own, which is then pulled. While
// its move there is still pending the restore is refused and says why; once
// the move has finished and the original lives only there, the window asks
// for an official copy, and the copy chosen restores the application with
// the drive still away.
TEST_F(SignatureServiceFlowTest, WithTheDriveOfTheKeptOriginalPulledTheRestoreFollowsWhereTheOriginalIs) {
    reSignThroughTheFlow();
    const std::string reSigned = SignatureSnapshot::fingerprint(real);
    backupDisk = "Window Backups";
    const std::string destination = attachWorldDisk(backupDisk) + "/Moorwick Backups";
    ASSERT_EQ(::mkdir(destination.c_str(), 0700), 0);

    // The upkeep pass's move of the kept original, stopped before its copy.
    auto mover = signer();
    mover->services.backupDestination = [destination](const std::string&, int64_t) {
        return SignatureDirectoryLocation::capture(destination);
    };
    auto copy = mover->services.copyApplication;
    mover->services.copyApplication = [](const std::string&, const std::string&) {
        throw CodeSigningQueries::SigningError::snapshotInvalid();
    };
    const std::string recordPath = mover->history.recordPath("com.example.sample");
    EXPECT_ANY_THROW(mover->relocateInternalBackup(mover->history.readRecord(recordPath), recordPath));
    ASSERT_TRUE(mover->history.readRecord(recordPath).relocation.has_value());
    detachWorldDisk(backupDisk);

    const std::string pendingRecord = readFile(recordPath);
    flow->performRestoreSignature(row());
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    const std::string inUse = localized("相关恢复材料仍被其他操作使用，本次未执行。请稍后重试；若持续出现，请导出诊断包。");
    EXPECT_EQ(alerts[0].rfind("恢复签名失败: ", 0), 0u) << alerts[0];
    EXPECT_NE(alerts[0].find(inUse), std::string::npos) << alerts[0];
    EXPECT_FALSE(flow->pending().signatureRestoreSourceRequest);
    EXPECT_EQ(readFile(recordPath), pendingRecord) << "the pending move was touched";
    EXPECT_EQ(SignatureSnapshot::fingerprint(real), reSigned);

    // The drive back, the move finishes; the drive pulled again.
    attachWorldDisk(backupDisk, "");
    mover->services.copyApplication = copy;
    ASSERT_TRUE(mover->relocateInternalBackup(mover->history.readRecord(recordPath), recordPath));
    ASSERT_FALSE(mover->history.readRecord(recordPath).relocation.has_value());
    detachWorldDisk(backupDisk);

    alerts.clear();
    const std::string movedRecord = readFile(recordPath);
    flow->performRestoreSignature(row());
    settle();
    ASSERT_TRUE(alerts.empty()) << alerts.front();
    ASSERT_TRUE(flow->pending().signatureRestoreSourceRequest) << "no official copy was asked for";
    const std::string reason = CodeSigningQueries::SigningError::snapshotInvalid().errorDescription();
    EXPECT_EQ(flow->pending().signatureRestoreSourceRequest->intro.value_or("").rfind(reason, 0), 0u)
        << flow->pending().signatureRestoreSourceRequest->intro.value_or("");
    EXPECT_EQ(SignatureSnapshot::fingerprint(real), reSigned);
    EXPECT_EQ(readFile(recordPath), movedRecord);

    chosenCopy = officialCopy;
    flow->pending().signatureRestoreSourceRequest->actions.front().handler();
    settle();
    ASSERT_EQ(alerts.size(), 1u) << alerts.front();
    EXPECT_EQ(alerts[0].rfind(localized("原始签名已恢复") + ": ", 0), 0u) << "the restore says it worked: " << alerts[0];
    EXPECT_EQ(SignatureSnapshot::fingerprint(real), official) << "the chosen copy was not restored";
    EXPECT_EQ(teamOf(real), "MWTEST0001");
    // The record of the original on the pulled drive waits for the drive.
    EXPECT_EQ(readFile(recordPath), movedRecord);
}

}  // namespace

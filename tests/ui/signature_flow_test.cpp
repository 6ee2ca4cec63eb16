// The window's signature flows without a widget: re-signing (inspect, ask,
// sign the confirmed target), restoring (with the question for an official
// copy when no backup can be used), the reminder about replaced signatures,
// and the repair sheet's model, each over injected services so that every
// outcome of the signer can be produced on demand.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationPreferences.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/PostedWork.hpp"
#include "ui/main-window/SignatureFlow.hpp"
#include "ui/main-window/SignatureRepairModel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;
using SigningError = moorwick::CodeSigningQueries::SigningError;

namespace {

// The name is the last path component with its extension, which is why the messages below speak of
// "Notes.app". The status marks the row as linked, and the repair model's tests depend on that.
AppItem row(const std::string& path) {
    AppItem a;
    a.name = path.substr(path.find_last_of('/') + 1);
    a.path = path;
    a.bundlePath = path;
    a.status = "已链接";
    return a;
}

// Equal arguments give equal targets. A test can therefore build the target it expects to be
// signed, or hand one in as already confirmed, without keeping the inspected one.
SigningTarget targetOf(const std::string& url, bool sandboxed) {
    SigningTarget t;
    t.url = url;
    t.isSandboxed = sandboxed;
    t.fingerprint = "fingerprint-1";
    t.temporarySpaceRequirement = {"/Applications", 1000, 2000};
    return t;
}

struct Alert {
    std::string title;
    std::string message;
};

// The services stand in for the signer and run in the flow's task; what the flow posts waits in
// the queue until the test drains it. Most records are plain members without a lock, so a test
// reads them after settle(), or after a call that was refused before any task began.
class SignatureFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_unique<UserDefaults>(dir.path() + "/defaults.plist");
        services.signingTarget = [this](const std::string& at) {
            ++inspections;
            // Thrown before the gate is looked at, so a failing inspection never waits.
            if (inspectionFailure) std::rethrow_exception(inspectionFailure);
            if (holdInspection) {
                std::unique_lock lock(gate);
                EXPECT_TRUE(eventuallyUnder(opened, lock, [&] { return gateOpen; }))
                    << "the test never let the inspection go";
                // The place where a task cancelled during the wait ends. Without it the held
                // inspection would return a target as if nothing had happened.
                TaskContext::checkCancellation();
            }
            return targetOf(at, sandboxed);
        };
        // With resolvesTo unset a path leads to itself; setting it makes the row a portal to an
        // application elsewhere.
        services.resolveAppPath = [this](const std::string& at) { return resolvesTo.value_or(at); };
        services.bundleIdentifier = [this](const std::string&) { return bundleID; };
        services.sign = [this](const SigningTarget& target, const std::optional<std::string>& id, bool allowSandboxed) {
            signedTargets.push_back(target);
            signedIdentifiers.push_back(id);
            signedSandboxed.push_back(allowSandboxed);
            // Taken during the signing, because the busy state is over by the time the test can
            // look.
            busyWhileSigning = operations.isBusy();
            if (signFailure) std::rethrow_exception(signFailure);
            signing::SignatureOperationResult result;
            result.committed = true;
            result.cleanupWarning = cleanupWarning;
            return result;
        };
        services.restore = [this](const std::string& app, const std::string& id,
                                  const std::optional<std::string>& original) {
            // A restore without a chosen copy is recorded with an empty original.
            restores.push_back({app, id, original.value_or("")});
            // Each restore uses up one entry. A null entry, like an empty list, means success, so
            // {failure, nullptr} fails the first attempt and lets the second through.
            if (!restoreFailures.empty()) {
                auto failure = restoreFailures.front();
                restoreFailures.pop_front();
                if (failure) std::rethrow_exception(failure);
            }
            signing::SignatureOperationResult result;
            result.committed = true;
            result.cleanupWarning = cleanupWarning;
            return result;
        };
        services.signatureReplacedApps = [this](const std::vector<std::string>&) { return replacedOnDisk; };
        services.systemMajorVersion = [this] { return systemMajor; };
        makeFlow();
    }
    // The gate is opened before the wait, or a test that stopped early with an inspection held
    // would block here. The flow goes first because its callbacks use the other members.
    void TearDown() override {
        {
            std::lock_guard lock(gate);
            gateOpen = true;
        }
        opened.notify_all();
        if (flow) flow->waitForTask();
        flow.reset();
    }

    // May be called again for a flow with fresh window state over the same defaults and
    // operations. The services are passed without a move, so that a second flow gets them whole.
    void makeFlow() {
        SignatureFlow::Host host;
        host.operationState = &operations;
        host.defaults = defaults.get();
        host.isRunning = [this](const std::string& at) { return running.count(at) > 0; };
        // Nothing posted runs by itself, so a test can look at the state before and after the
        // posted step.
        host.post = [this](std::function<void()> work) { queue.post(std::move(work)); };
        host.changed = [this] { ++changes; };
        host.showError = [this](const std::string& title, const std::string& message) {
            alerts.push_back({title, message});
        };
        // An empty value takes the overlay away. The titles are kept apart, so a test can still
        // check which one was shown after the overlay has gone.
        host.setProgress = [this](std::optional<ProgressOverlayValues> values) {
            progress = values;
            if (values) progressTitles.push_back(values->title);
        };
        host.scan = [this](bool local, bool external) { scans.push_back(local ? (external ? "both" : "local") : "external"); };
        host.oweRescan = [this] { ++owedRescans; };
        // Answers at once, in the same call; an unset chosenCopy plays the user cancelling the
        // panel.
        host.chooseOriginal = [this](std::function<void(std::optional<std::string>)> answer) { answer(chosenCopy); };
        host.showSignatureReplacedApps = [this] { ++shownReplaced; };
        flow = std::make_unique<SignatureFlow>(std::move(host), services);
    }

    bool idle() { return !operations.isBusy(); }
    // A free busy state does not prove that the task's thread is done, so the task is waited for
    // as well, followed by a last pass over the queue. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    void settle() {
        ASSERT_TRUE(queue.drainUntil([&] { return idle() && !progress; }));
        flow->waitForTask();
        queue.drainUntil([] { return true; });
    }

    // Presses the sheet's only action.
    static void press(const std::optional<WarningSheetRequest>& request) {
        // The request stays in its slot after the press: a test can press it again and has to
        // clear it before it looks for a new one.
        ASSERT_TRUE(request);
        ASSERT_EQ(request->actions.size(), 1u);
        request->actions.front().handler();
    }

    TempDir dir;
    std::unique_ptr<UserDefaults> defaults;
    AppOperationState operations;
    PostQueue queue;
    SignatureFlow::Services services;
    std::unique_ptr<SignatureFlow> flow;

    bool sandboxed = false;
    std::optional<std::string> resolvesTo;
    std::optional<std::string> bundleID = "com.example.notes";
    std::exception_ptr inspectionFailure;
    std::exception_ptr signFailure;
    std::deque<std::exception_ptr> restoreFailures;
    std::optional<std::string> cleanupWarning;
    std::optional<std::string> chosenCopy;
    std::set<std::string> running;
    std::vector<SignatureReplacedApp> replacedOnDisk;
    int systemMajor = 26;
    bool holdInspection = false;
    // Guards gateOpen alone; the condition variable announces its change.
    std::mutex gate;
    std::condition_variable opened;
    bool gateOpen = false;

    // Atomic because one test polls it while the inspection is still running in the task.
    std::atomic<int> inspections{0};
    std::vector<SigningTarget> signedTargets;
    std::vector<std::optional<std::string>> signedIdentifiers;
    std::vector<bool> signedSandboxed;
    bool busyWhileSigning = false;
    struct Restore {
        std::string app, bundleID, original;
    };
    std::vector<Restore> restores;
    std::vector<Alert> alerts;
    std::optional<ProgressOverlayValues> progress;
    std::vector<std::string> progressTitles;
    std::vector<std::string> scans;
    int owedRescans = 0;
    int changes = 0;
    int shownReplaced = 0;
};

// --- Re-signing -------------------------------------------------------------------------------

TEST_F(SignatureFlowTest, AFirstPassAsksWithTheBusyStateFreeAndTheConfirmationSignsTheInspectedTarget) {
    for (bool isSandboxed : {false, true}) {
        SCOPED_TRACE(isSandboxed);
        sandboxed = isSandboxed;
        // The fixture lives through both passes, so the records of the first are dropped before
        // the second is judged.
        signedSandboxed.clear();
        signedTargets.clear();
        const AppItem app = row("/Applications/Notes.app");
        flow->performSingleResign(app, std::nullopt);
        // Nothing has been drained yet: the busy state and the overlay are taken in the call
        // itself, which leaves no gap for a second operation to start.
        EXPECT_TRUE(operations.isBusy());
        EXPECT_EQ(progressTitles.back(), "正在检查应用…");
        settle();
        // A reference into the flow, so the later lines see its current state and not a copy from
        // before the press.
        const auto& pendingSlots = flow->pending();
        ASSERT_TRUE(pendingSlots.manualResignRequest);
        EXPECT_EQ(pendingSlots.manualResignRequest->title, "手动重签名");
        EXPECT_EQ(pendingSlots.manualResignRequest->tint, "red");
        EXPECT_EQ(pendingSlots.manualResignRequest->cancelTitle, "取消");
        EXPECT_EQ(pendingSlots.manualResignRequest->actions.front().title, "重签名");
        EXPECT_EQ(pendingSlots.manualResignRequest->actions.front().style, WarningActionStyle::destructive);
        EXPECT_EQ(*pendingSlots.manualResignRequest->intro, targetOf(app.path, isSandboxed).confirmationMessage());
        // The warning names what the user stands to lose: a sandboxed application gets the text
        // about the sandbox, others the one about the keychain and other system permissions.
        EXPECT_NE(pendingSlots.manualResignRequest->intro->find(isSandboxed ? "沙盒" : "钥匙串或其他系统授权"), std::string::npos);
        EXPECT_TRUE(signedTargets.empty());
        EXPECT_FALSE(operations.isBusy()) << "the sheet waits with the program free";

        press(pendingSlots.manualResignRequest);
        // What was pending is taken out before the signing runs, so a second press of the same
        // sheet finds nothing to confirm.
        EXPECT_FALSE(flow->pending().pendingManualResignApp);
        EXPECT_FALSE(flow->pending().pendingManualResignTarget);
        settle();
        EXPECT_EQ(progressTitles.back(), "重签名此应用");
        ASSERT_EQ(signedSandboxed.size(), 1u);
        EXPECT_EQ(signedSandboxed.front(), isSandboxed);
        EXPECT_EQ(signedTargets.back(), targetOf(app.path, isSandboxed));
        // The identifier comes from the bundleIdentifier service, not from the row, which carries
        // none here.
        EXPECT_EQ(signedIdentifiers.back(), "com.example.notes");
        EXPECT_TRUE(busyWhileSigning);
        EXPECT_TRUE(alerts.empty());
        // Cleared by hand, or the next pass could take this sheet for its own.
        flow->pending().manualResignRequest.reset();
    }
    // Still busy with its own operation at the end: the lists are owed, not scanned.
    EXPECT_EQ(owedRescans, 2);
    EXPECT_TRUE(scans.empty());
}

TEST_F(SignatureFlowTest, AConfirmationOfAnotherBundleOrWithoutPendingStateSignsNothing) {
    const AppItem app = row("/Applications/Notes.app");
    flow->performSingleResign(app, std::nullopt);
    settle();
    // A copy, so that its button can still be pressed after the flow has dropped what was pending.
    auto request = flow->pending().manualResignRequest;
    // Cancelling clears what waited; the sheet's button afterwards does nothing.
    request->onCancel();
    EXPECT_FALSE(flow->pending().pendingManualResignApp);
    press(request);
    settle();
    EXPECT_TRUE(signedTargets.empty());
    // Still the one inspection from the first pass: the late press neither signed nor began to ask
    // again.
    EXPECT_EQ(inspections, 1);

    // The row now leads to another bundle than the one confirmed.
    resolvesTo = "/Volumes/Other/Notes.app";
    // A target handed in counts as confirmed, so no sheet follows. It names the bundle in
    // /Applications while the row now resolves to /Volumes/Other, and signing either of them would
    // go against what the user agreed to.
    flow->performSingleResign(app, targetOf(app.path, false));
    settle();
    EXPECT_TRUE(signedTargets.empty());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "签名失败");
    EXPECT_EQ(alerts[0].message, localizedDescription(SigningError::applicationChanged()));
}

TEST_F(SignatureFlowTest, RefusalsAndFailuresOfAResign) {
    const AppItem app = row("/Applications/Notes.app");
    // A running application: the alert, and the program stays free.
    running.insert(app.path);
    flow->performSingleResign(app, std::nullopt);
    // No settle() is needed: a running application is refused within the call, before the busy
    // state is taken.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "该应用正在运行。请先退出应用，然后再试。");
    EXPECT_FALSE(operations.isBusy());
    EXPECT_FALSE(progress);
    running.clear();

    // Busy elsewhere: nothing at all.
    auto other = operations.beginOperation();
    flow->performSingleResign(app, std::nullopt);
    // Neither this attempt nor the one refused for the running application got as far as an
    // inspection.
    EXPECT_EQ(inspections, 0);
    EXPECT_EQ(alerts.size(), 1u);
    operations.finish(*other, false);

    // An inspection that fails: the alert with its text, no sheet.
    inspectionFailure = std::make_exception_ptr(signing::DataMigrationWorkflow::InspectionFailure("无法读取应用签名"));
    flow->performSingleResign(app, std::nullopt);
    settle();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].title, "签名失败");
    EXPECT_EQ(alerts[1].message, "无法读取应用签名");
    EXPECT_FALSE(flow->pending().manualResignRequest);
    inspectionFailure = nullptr;

    // The engine refuses: its message, and a clean-up warning after a commit is no failure.
    signFailure = std::make_exception_ptr(SigningError::insufficientTemporarySpace("/Applications", 2000, 10));
    // The target is given, so this run goes past the question and fails in the signing service
    // itself.
    flow->performSingleResign(app, targetOf(app.path, false));
    settle();
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[2].message,
              localizedDescription(SigningError::insufficientTemporarySpace("/Applications", 2000, 10)));
    signFailure = nullptr;
    cleanupWarning = "收尾未完成";
    flow->performSingleResign(app, targetOf(app.path, false));
    settle();
    ASSERT_EQ(alerts.size(), 4u);
    EXPECT_EQ(alerts[3].title, "签名已完成，正在完成收尾");
    EXPECT_EQ(alerts[3].message, "收尾未完成");
    // One, although two signings were tried: the refused one changed nothing on disk, and only the
    // committed one owes a rescan.
    EXPECT_EQ(owedRescans, 1);
}

TEST_F(SignatureFlowTest, AResignCancelledWhileInspectingShowsNeitherSheetNorAlert) {
    holdInspection = true;
    flow->performSingleResign(row("/Applications/Notes.app"), std::nullopt);
    // The inspection has to be inside the service before quitting is asked for; otherwise the task
    // might be cancelled before it got there, and the held case would go untested.
    ASSERT_TRUE(eventually([&] { return inspections == 1; }));
    bool replied = false;
    // True means that there is work to wait for. The reply comes later, once the cancelled task
    // has ended.
    ASSERT_TRUE(operations.finishBeforeTerminating([&] { replied = true; }));
    {
        std::lock_guard lock(gate);
        gateOpen = true;
    }
    // Only now does the inspection go on, and it meets the cancellation that was requested in the
    // meantime.
    opened.notify_all();
    settle();
    EXPECT_TRUE(replied);
    EXPECT_FALSE(flow->pending().manualResignRequest);
    EXPECT_TRUE(alerts.empty());
    EXPECT_FALSE(progress);
}

TEST_F(SignatureFlowTest, TheDiagnosticCodeIsFoundUpToSixLevelsDown) {
    // Builds a chain of depth errors with the code in the innermost: nested(1) is that error
    // alone, nested(3) has two wrappers around it.
    auto nested = [](int depth) {
        Error inner("Test", 1, "内层");
        inner.withDiagnosticField("diagnostic_code", "SIGN-DEEP");
        for (int i = 1; i < depth; ++i) {
            Error outer("Test", 2, "外层");
            outer.withUnderlying(inner);
            inner = outer;
        }
        return std::make_exception_ptr(inner);
    };
    EXPECT_EQ(SignatureFlow::diagnosticCode(nested(1)), "SIGN-DEEP");
    EXPECT_EQ(SignatureFlow::diagnosticCode(nested(6)), "SIGN-DEEP");
    // With seven levels the code lies one below the search limit, so the general code is returned.
    // The limit also ends the search on a very long chain.
    EXPECT_EQ(SignatureFlow::diagnosticCode(nested(7)), "OPERATION-FAILED");
    EXPECT_EQ(SignatureFlow::diagnosticCode(std::make_exception_ptr(std::runtime_error("x"))), "OPERATION-FAILED");
    const std::string id = SignatureFlow::logOperationID("manual sign");
    // The space in the name becomes a hyphen, and eight characters follow the prefix.
    ASSERT_EQ(id.size(), std::string("manual-sign-").size() + 8);
    EXPECT_EQ(id.rfind("manual-sign-", 0), 0u);
    // "manual-sign-" has 12 characters, so substr(12) leaves just the suffix, which must consist
    // of digits and the capitals A to F.
    for (char c : id.substr(12)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
}

// --- Restoring --------------------------------------------------------------------------------

TEST_F(SignatureFlowTest, WithoutAUsableBackupTheUserIsAskedForAnOfficialCopyAndTheRestoreRunsAgainWithIt) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string reason;
    };
    // The failures after which another copy of the application can help. The last one is a plain
    // Cocoa error for a corrupt file, and the user reads the text of an invalid snapshot instead
    // of the raw message.
    const std::vector<Case> cases{
        {"no backup", std::make_exception_ptr(SigningError::noBackupFound()), "没有内置原版备份，请选择同版本官方原件。"},
        {"legacy", std::make_exception_ptr(SigningError::legacyBackupIncomplete()),
         localizedDescription(SigningError::legacyBackupIncomplete())},
        {"changed", std::make_exception_ptr(SigningError::applicationChanged()),
         localizedDescription(SigningError::applicationChanged())},
        {"unreadable record", std::make_exception_ptr(Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "损坏")),
         localizedDescription(SigningError::snapshotInvalid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restores.clear();
        scans.clear();
        alerts.clear();
        flow->pending().signatureRestoreSourceRequest.reset();
        // The first attempt fails and the second, with the chosen copy, goes through.
        restoreFailures = {c.failure, nullptr};
        const AppItem app = row("/Applications/Notes.app");
        flow->performRestoreSignature(app);
        EXPECT_EQ(progressTitles.back(), "恢复原始签名");
        settle();
        // Refers to the flow's own slot, which is why the request can be pressed twice below.
        const auto& request = flow->pending().signatureRestoreSourceRequest;
        ASSERT_TRUE(request);
        EXPECT_EQ(request->title, "恢复原始签名");
        EXPECT_EQ(request->tint, "blue");
        // The reason has to open the text, followed by an empty line; the comparison is anchored
        // at position 0.
        EXPECT_EQ(request->intro->rfind(c.reason + "\n\n", 0), 0u) << *request->intro;
        EXPECT_TRUE(alerts.empty()) << "no alert when a copy can be chosen";

        // Cancelling the panel does nothing; choosing a copy restores from it.
        chosenCopy.reset();
        press(request);
        // The panel was answered with nothing inside the press, and no operation may be left
        // behind by that.
        EXPECT_FALSE(operations.isBusy());
        chosenCopy = "/Users/me/Downloads/Notes.app";
        press(request);
        settle();
        ASSERT_EQ(restores.size(), 2u);
        EXPECT_EQ(restores[0].original, "");
        EXPECT_EQ(restores[1].original, "/Users/me/Downloads/Notes.app");
        EXPECT_EQ(restores[1].bundleID, "com.example.notes");
        // One pair for the whole pass: the failed attempt scanned nothing, and the successful one
        // refreshed the local list before the external one.
        EXPECT_EQ(scans, (std::vector<std::string>{"local", "external"}));
        ASSERT_EQ(alerts.size(), 1u) << "a restore that worked says so";
        EXPECT_EQ(alerts[0].title, "原始签名已恢复");
        EXPECT_EQ(alerts[0].message, "「Notes.app」已恢复官方原始签名。");
    }
}

TEST_F(SignatureFlowTest, RestoreFailuresAreReportedAndAWarningAfterTheCommitIsNot) {
    const AppItem app = row("/Applications/Notes.app");
    // A mismatch of the original is not among the failures that lead to the question, so it ends
    // in an alert and no sheet is offered.
    restoreFailures = {std::make_exception_ptr(SigningError::originalApplicationMismatch())};
    flow->performRestoreSignature(app);
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "恢复签名失败");
    EXPECT_EQ(alerts[0].message, localizedDescription(SigningError::originalApplicationMismatch()));
    EXPECT_FALSE(flow->pending().signatureRestoreSourceRequest);

    bundleID.reset();
    flow->performRestoreSignature(app);
    settle();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].message, localizedDescription(SigningError::restoreFailed("无法读取应用 Bundle Identifier")));
    // Still the one call from the first failure: without a bundle identifier the restore service
    // is not reached.
    EXPECT_EQ(restores.size(), 1u);
    bundleID = "com.example.notes";

    // The real application behind a portal runs: refused inside the task.
    resolvesTo = "/Volumes/Drive/Notes.app";
    // Only the resolved path is listed as running, not the row's own. The check at the click
    // therefore passes, and the refusal has to come after the path is resolved.
    running.insert(*resolvesTo);
    flow->performRestoreSignature(app);
    settle();
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[2].title, "恢复签名失败");
    EXPECT_EQ(restores.size(), 1u);
    running.clear();

    cleanupWarning = "备份稍后清理";
    flow->performRestoreSignature(app);
    settle();
    ASSERT_EQ(alerts.size(), 4u);
    EXPECT_EQ(alerts[3].title, "应用已恢复，正在完成收尾");
    EXPECT_EQ(restores.back().app, "/Volumes/Drive/Notes.app");
    // One pair after four attempts: the three that failed asked for no scan, and the warning after
    // the commit did not prevent one.
    EXPECT_EQ(scans, (std::vector<std::string>{"local", "external"}));
    EXPECT_FALSE(operations.isBusy());

    // Busy elsewhere: nothing happens, nothing is shown.
    auto other = operations.beginOperation();
    flow->performRestoreSignature(app);
    EXPECT_EQ(restores.size(), 2u);
    EXPECT_EQ(alerts.size(), 4u);
    operations.finish(*other, false);
}

// --- The reminder -----------------------------------------------------------------------------

TEST_F(SignatureFlowTest, TheReminderIsShownOnceForAppsNotAllDismissed) {
    const SignatureReplacedApp notes{"Notes", std::string("/Applications/Notes.app"), "/Applications/Notes.app"};
    const SignatureReplacedApp paint{"Paint", std::string("/Applications/Tools/../Paint.app"), "/Applications/Paint.app"};
    const SignatureReplacedApp loose{"Loose Tool", std::nullopt, "/Applications/./Loose.app"};
    // Keys are normalized paths, so "Tools/.." and "/./" drop out and one application cannot be
    // stored under two spellings. Without the optional path, the last field supplies the key.
    EXPECT_EQ(SignatureFlow::dismissalKey(paint), "/Applications/Paint.app");
    EXPECT_EQ(SignatureFlow::dismissalKey(loose), "/Applications/Loose.app");
    // With a path the last component is shown; without one, the name has to do.
    EXPECT_EQ(SignatureFlow::displayName(loose), "Loose Tool");
    EXPECT_EQ(SignatureFlow::displayName(paint), "Paint.app");

    // Every one dismissed earlier: nothing, and a later scan may still show it.
    MigrationPreferences::setDismissedSignatureRepairApps({"/Applications/Notes.app", "/Applications/Paint.app"},
                                                          *defaults);
    flow->presentSignatureRepairReminderIfNeeded({notes, paint});
    EXPECT_FALSE(flow->pending().signatureRepairReminderRequest);
    EXPECT_FALSE(flow->pending().hasShownSignatureRepairReminder);

    // Busy: not now either.
    auto other = operations.beginOperation();
    flow->presentSignatureRepairReminderIfNeeded({notes, loose});
    EXPECT_FALSE(flow->pending().hasShownSignatureRepairReminder);
    operations.finish(*other, false);

    // Notes was dismissed before, but Loose Tool was not. One new application is enough to show
    // the reminder, and it then lists both.
    flow->presentSignatureRepairReminderIfNeeded({notes, loose});
    const auto request = flow->pending().signatureRepairReminderRequest;
    ASSERT_TRUE(request);
    EXPECT_TRUE(flow->pending().hasShownSignatureRepairReminder);
    EXPECT_EQ(request->title, "检测到签名已被替换的应用");
    EXPECT_EQ(request->cancelTitle, "以后再说");
    // The separator is localized, so the expected text asks for it in the same way. The wording
    // about upgrading belongs to a system older than 27, here 26.
    EXPECT_EQ(*request->intro,
              "Moorwick 曾用 Ad-hoc 签名替换了 2 个应用的开发者签名：\n\nNotes.app" + localized("、") +
                  "Loose Tool\n\n升级到 macOS 27 后它们可能无法打开。建议升级前检查一遍：点这些应用右侧的「修复」按钮。");
    // A new flow is needed because the old one has already shown its reminder and would stay
    // silent. The system version is asked for through the service, so the changed number takes
    // effect.
    systemMajor = 27;
    makeFlow();
    flow->presentSignatureRepairReminderIfNeeded({notes, loose});
    EXPECT_NE(flow->pending().signatureRepairReminderRequest->intro->find("在 macOS 27 上它们可能无法打开。"),
              std::string::npos);

    // "Show" filters the list and stores nothing; "later" stores every listed key.
    press(flow->pending().signatureRepairReminderRequest);
    EXPECT_EQ(shownReplaced, 1);
    // The two are Notes and Paint from the start of the test; had the press stored anything, Loose
    // would make it three.
    EXPECT_EQ(MigrationPreferences::dismissedSignatureRepairApps(*defaults).size(), 2u);
    flow->pending().signatureRepairReminderRequest->onCancel();
    // The new keys are added to the stored ones: Paint stays although this reminder did not list
    // it.
    EXPECT_EQ(MigrationPreferences::dismissedSignatureRepairApps(*defaults),
              (std::set<std::string>{"/Applications/Loose.app", "/Applications/Notes.app", "/Applications/Paint.app"}));

    // Once shown, never again in this window, whatever is found.
    flow->pending().signatureRepairReminderRequest.reset();
    flow->presentSignatureRepairReminderIfNeeded({SignatureReplacedApp{"New", std::nullopt, "/Applications/New.app"}});
    EXPECT_FALSE(flow->pending().signatureRepairReminderRequest);
}

TEST_F(SignatureFlowTest, TheLaunchSearchLeadsToTheReminderAndTheRepairButtonsDeferTheirFlows) {
    replacedOnDisk = {SignatureReplacedApp{"Notes", std::string("/Applications/Notes.app"), "/Applications/Notes.app"}};
    flow->checkSignatureReplacedAppsOnLaunch({"/Applications"});
    // The search answers through the queue, so the reminder can appear only while the test drains
    // it.
    ASSERT_TRUE(queue.drainUntil([&] { return flow->pending().signatureRepairReminderRequest.has_value(); }));

    const AppItem app = row("/Applications/Notes.app");
    flow->openRepairSheet(app);
    ASSERT_TRUE(flow->pending().signatureRepairApp);
    auto callbacks = flow->repairCallbacks();
    callbacks.onDismiss();
    EXPECT_FALSE(flow->pending().signatureRepairApp);
    callbacks.onChooseOfficialOriginal(app);
    EXPECT_FALSE(flow->pending().signatureRestoreSourceRequest) << "deferred to the next turn";
    ASSERT_TRUE(queue.drainUntil([&] { return flow->pending().signatureRestoreSourceRequest.has_value(); }));
    // No restore has failed on this way, so the text opens with a plain request to choose a copy
    // instead of a reason.
    EXPECT_EQ(flow->pending().signatureRestoreSourceRequest->intro->rfind("选择同版本的官方原版应用\n\n", 0), 0u);
    callbacks.onRestoreSignature(app);
    // Like the choice of an original, the restore begins only when the queue is drained.
    EXPECT_TRUE(restores.empty());
    settle();
    EXPECT_EQ(restores.size(), 1u);
}

// --- The repair sheet's model -------------------------------------------------------------

DataDirItem item(const std::string& name, DataDirType type, const std::string& status,
                 std::optional<std::string> destination = std::string("/Volumes/Drive/Data")) {
    DataDirItem i;
    i.name = name;
    i.path = "/Users/me/Library/Containers/" + name;
    i.type = type;
    i.status = status;
    // Rows point to the external drive unless a test passes no destination, which makes a linked
    // row that leads nowhere.
    i.linkedDestination = std::move(destination);
    return i;
}

// Signature checks can be held back and released by number, and the container scan, the running
// applications and the operation lock are set by plain members. Those members are changed between
// runs, not while one is under way.
class SignatureRepairModelTest : public ::testing::Test {
protected:
    void SetUp() override { makeModel(row("/Applications/Notes.app")); }
    // The queue is drained while the model still exists, because posted results may call back into
    // it.
    void TearDown() override {
        if (model) model->waitForWork();
        queue.drainUntil([&] { return !operations.isBusy(); });
        model.reset();
    }
    void makeModel(AppItem app) {
        SignatureRepairModel::Host host;
        host.operationState = &operations;
        host.post = [this](std::function<void()> work) { queue.post(std::move(work)); };
        host.onDismiss = [this] { ++dismissals; };
        host.onRestoreSignature = [this](const AppItem&) { handed.push_back("restore"); };
        host.onOpenDataDirs = [this](const AppItem&) { handed.push_back("data"); };
        SignatureRepairModel::Services s;
        s.resolveAppPath = [](const std::string& at) { return at; };
        s.checkSignature = [this](const std::string&) {
            std::unique_lock lock(checkMutex);
            // Checks are numbered as they start. Number n waits until releaseChecks(n) or higher
            // and returns entry n - 1, so the answer has to be in the list before its check is let
            // go.
            const int mine = ++checksStarted;
            EXPECT_TRUE(eventuallyUnder(checkReleased, lock, [&] { return releasedChecks >= mine; }))
                << "the test never let check " << mine << " go";
            return checks.at(mine - 1);
        };
        s.scanContainers = [this](const AppItem&) {
            ++containerScans;
            return scanResult;
        };
        s.runningApplications = [this] {
            std::vector<AppRunningState::RunningApplication> out;
            // The application counts as running once this many items have been restored: 1 makes
            // it appear between the first and the second, and -1 keeps it closed.
            if (appRunsAfter >= 0 && restoredItems.size() >= static_cast<size_t>(appRunsAfter))
                out.push_back({std::string("/Applications/Notes.app"), std::string("com.example.notes")});
            return out;
        };
        s.acquireOperationLock = [this]() -> std::variant<std::shared_ptr<void>, std::string> {
            if (lockRefusal) return *lockRefusal;
            lockHeld = true;
            // A shared pointer calls its deleter even when it holds null, so dropping the last
            // owner clears lockHeld just as releasing a real lock would.
            return std::shared_ptr<void>(nullptr, [this](void*) { lockHeld = false; });
        };
        s.restoreItem = [this](const DataDirItem& i, const DataDirMover::ProgressHandler& progress) {
            FileCopyProgress p;
            p.copiedBytes = 1024;
            // Progress is reported before the failure, as in a copy that breaks off midway. A
            // failing item is not added to restoredItems.
            progress(p);
            if (i.name == failingItem) throw Error("Test", 1, "磁盘已满");
            restoredItems.push_back(i.name);
            DataDirMover::CompletionResult result;
            if (i.name != "quiet") result.cleanupWarning = i.name + " 旧副本保留";
            return result;
        };
        model = std::make_unique<SignatureRepairModel>(std::move(app), std::move(host), std::move(s));
    }
    // Releases every check up to this number, so several can be let go in one step and finish in
    // either order.
    void releaseChecks(int upTo) {
        {
            std::lock_guard lock(checkMutex);
            releasedChecks = upTo;
        }
        checkReleased.notify_all();
    }

    AppOperationState operations;
    PostQueue queue;
    std::unique_ptr<SignatureRepairModel> model;
    std::mutex checkMutex;
    std::condition_variable checkReleased;
    int checksStarted = 0;
    int releasedChecks = 0;
    std::vector<SignatureRepairModel::SignatureCheck> checks;
    DataDirScanResult scanResult;
    std::atomic<int> containerScans{0};
    int appRunsAfter = -1;
    std::optional<std::string> lockRefusal;
    bool lockHeld = false;
    std::string failingItem;
    std::vector<std::string> restoredItems;
    int dismissals = 0;
    std::vector<std::string> handed;
};

TEST_F(SignatureRepairModelTest, OnlyTheNewestSignatureCheckPublishesAndAdHocNeverCountsAsRestored) {
    // Already true before appear(): otherwise the empty list would make step one look done before
    // anything was scanned.
    EXPECT_TRUE(model->isScanning);
    EXPECT_FALSE(model->stepOneDone());
    EXPECT_EQ(model->stepOneDetail(), "正在检查容器目录…");
    SignatureRepairModel::SignatureCheck adHoc{{true, false, false}, std::string("Developer ID Application: A"), true};
    SignatureRepairModel::SignatureCheck official{{false, false, false}, std::string("Developer ID Application: A"), true};
    // The order matters: the older check gets the official answer. If it were published after all,
    // the signature would wrongly count as restored.
    checks = {official, adHoc};
    model->appear();
    EXPECT_TRUE(model->isCheckingSignature);
    EXPECT_EQ(model->stepTwoDetail(), "正在检查签名…");
    // The first check must have taken its number before the second starts, or the two answers
    // could change places.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(checkMutex);
        return checksStarted == 1;
    }));
    model->recheck();  // supersedes the first check
    releaseChecks(2);
    ASSERT_TRUE(queue.drainUntil([&] { return !model->isCheckingSignature && !model->isScanning; }));
    // Waits out the superseded check too, so that a late answer from it would have arrived before
    // the state is examined.
    model->waitForWork();
    queue.drainUntil([] { return true; });
    EXPECT_FALSE(model->signatureRestored) << "the older, official answer was dropped";
    // The check also carries a Developer ID authority, but an ad-hoc signature is shown as what it
    // is.
    EXPECT_EQ(model->currentAuthority, "Ad-hoc");
    EXPECT_NE(model->stepTwoDetail().find("当前签名：Ad-hoc。"), std::string::npos);
    EXPECT_TRUE(model->stepOneDone());
    // The scan found no containers, so step one is done; the data folders stay closed until the
    // signature is restored as well.
    EXPECT_FALSE(model->canOpenDataDirs());

    checks.push_back(official);
    model->refreshSignatureState();
    releaseChecks(3);
    ASSERT_TRUE(queue.drainUntil([&] { return !model->isCheckingSignature; }));
    EXPECT_TRUE(model->signatureRestored);
    EXPECT_EQ(model->stepTwoDetail(), "签名已恢复：Developer ID Application: A");
    EXPECT_TRUE(model->canOpenDataDirs());
    // Closes the sheet and hands the application on, each exactly once.
    model->openDataDirs();
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(handed, (std::vector<std::string>{"data"}));

    // Unavailable status: no authority, and the detail says it cannot be checked.
    checks.push_back({{false, false, true}, std::string("X"), true});
    model->refreshSignatureState();
    releaseChecks(4);
    ASSERT_TRUE(queue.drainUntil([&] { return !model->isCheckingSignature; }));
    EXPECT_FALSE(model->currentAuthority);
    EXPECT_NE(model->stepTwoDetail().find("暂时无法检查签名"), std::string::npos);
}

TEST_F(SignatureRepairModelTest, WhichContainerRowsStepOneMustBringBack) {
    DataDirItem managed = item("managed", DataDirType::containers, "现有软链");
    managed.hasManagedLinkRecord = true;
    DataDirItem homeLink = item("Downloads", DataDirType::containers, "现有软链", std::string("/Users/me/Downloads"));
    homeLink.path = "/Users/me/Library/Containers/com.example.notes/Data/Downloads";
    // Three of the six rows stay, in their given order. "support" is dropped for its type, "no
    // destination" because it leads nowhere, and "local" because it is not linked. "managed" stays
    // with its link record set.
    const auto kept = SignatureRepairModel::containerItems({
        item("group", DataDirType::groupContainers, "已链接"),
        item("support", DataDirType::applicationSupport, "已链接"),
        item("pending", DataDirType::containers, "待规范"),
        item("no destination", DataDirType::containers, "已链接", std::nullopt),
        item("local", DataDirType::containers, "本地"),
        managed,
    });
    std::vector<std::string> names;
    for (const auto& i : kept) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"group", "pending", "managed"}));
}

TEST_F(SignatureRepairModelTest, RestoringStopsAtTheFirstFailureAndJoinsTheWarnings) {
    scanResult.items = {item("first", DataDirType::containers, "已链接"), item("second", DataDirType::groupContainers, "已链接"),
                        item("third", DataDirType::containers, "已链接")};
    model->scanContainerItems();
    ASSERT_TRUE(queue.drainUntil([&] { return !model->isScanning; }));
    EXPECT_EQ(model->linkedContainerItems.size(), 3u);
    EXPECT_FALSE(model->stepOneDone());
    EXPECT_EQ(model->stepOneDetail(),
              "还有 3 个容器目录指向外置盘。重装前必须先还原，否则重装后应用仍读不到数据。");
    EXPECT_FALSE(model->reinstallEnabled() && model->reinstallAction() == SignatureRepairModel::ReinstallAction::openAppStore);

    failingItem = "third";
    // Taken before the run, because the scan that follows a restore is recognized only by the
    // count going up.
    const int scansBefore = containerScans;
    model->restoreAllContainerItems();
    // Set within the call, together with the busy state, so a second click cannot start another
    // run.
    EXPECT_TRUE(model->isRestoring);
    EXPECT_TRUE(operations.isBusy());
    EXPECT_FALSE(model->canRestoreContainers());
    ASSERT_TRUE(queue.drainUntil([&] { return !operations.isBusy() && !model->isRestoring; }));
    // The third item threw before it was recorded; the two restored before it are not undone.
    EXPECT_EQ(restoredItems, (std::vector<std::string>{"first", "second"}));
    // The warnings of finished items survive the later failure and are joined by an empty line,
    // apart from the error message.
    EXPECT_EQ(model->cleanupWarning, "first 旧副本保留\n\nsecond 旧副本保留");
    EXPECT_EQ(model->errorMessage, "「third」还原失败：磁盘已满");
    EXPECT_FALSE(lockHeld) << "released before the busy state ended";
    // The fresh scan may be over by now: what counts is that it ran.
    EXPECT_TRUE(queue.drainUntil([&] { return containerScans > scansBefore && !model->isScanning; }))
        << "a fresh scan follows every run";
}

TEST_F(SignatureRepairModelTest, TheRunStopsWhenTheAppStartsAndNothingStartsWithoutTheLock) {
    scanResult.items = {item("first", DataDirType::containers, "已链接"), item("second", DataDirType::containers, "已链接")};
    model->scanContainerItems();
    ASSERT_TRUE(queue.drainUntil([&] { return !model->isScanning; }));

    appRunsAfter = 1;
    model->restoreAllContainerItems();
    ASSERT_TRUE(queue.drainUntil([&] { return !operations.isBusy() && !model->isRestoring; }));
    // The running applications are looked at again between items: after "first" the application is
    // there, and "second" is left alone.
    EXPECT_EQ(restoredItems, (std::vector<std::string>{"first"}));
    EXPECT_EQ(model->errorMessage, "「Notes.app」正在运行中，请先关闭该应用后再还原其数据目录。");

    // Running at the click: refused at once, nothing started.
    model->restoreAllContainerItems();
    // restoredItems still holds one entry, so the application still counts as running, and the
    // click is refused before the busy state is taken.
    EXPECT_FALSE(operations.isBusy());
    EXPECT_FALSE(model->isRestoring);
    appRunsAfter = -1;
    restoredItems.clear();

    lockRefusal = "后台正在连接外部存储，本次操作尚未开始。请稍后重试。";
    model->errorMessage.reset();
    // The run before ended with a new scan. It has to be over, so that the next click meets a
    // finished list and fails for the lock alone.
    queue.drainUntil([&] { return !model->isScanning; });
    model->restoreAllContainerItems();
    ASSERT_TRUE(queue.drainUntil([&] { return !operations.isBusy() && !model->isRestoring; }));
    EXPECT_TRUE(restoredItems.empty());
    // The refusal reaches the user word for word, and not one item was touched.
    EXPECT_EQ(model->errorMessage, *lockRefusal);

    // Busy elsewhere: nothing, not even a message.
    model->errorMessage.reset();
    auto other = operations.beginOperation();
    model->restoreAllContainerItems();
    EXPECT_FALSE(model->isRestoring);
    EXPECT_FALSE(model->errorMessage);
    operations.finish(*other, false);
}

TEST_F(SignatureRepairModelTest, StepsAndButtonsFollowTheApplication) {
    struct Case {
        const char* name;
        bool isFolder;
        AppBodyMigrationPolicy policy;
        std::string status;
        bool appStore;
        bool stepThree;
        SignatureRepairModel::ReinstallAction action;
    };
    using A = SignatureRepairModel::ReinstallAction;
    // The order of the cases matters: "partial" is an App Store application too, yet moving back
    // wins as long as part of it is on the external drive. Local-only applications and folders
    // have no third step and are just shown in Finder.
    for (const Case& c : {Case{"linked", false, AppBodyMigrationPolicy::standard, "已链接", false, true, A::moveBack},
                          Case{"partial", false, AppBodyMigrationPolicy::standard, "部分链接", true, true, A::moveBack},
                          Case{"store", false, AppBodyMigrationPolicy::standard, "本地", true, true, A::openAppStore},
                          Case{"local only", false, AppBodyMigrationPolicy::localOnly, "本地", false, false, A::revealInFinder},
                          Case{"suite", true, AppBodyMigrationPolicy::standard, "本地", false, false, A::revealInFinder}}) {
        SCOPED_TRACE(c.name);
        AppItem app = row("/Applications/Notes.app");
        app.isFolder = c.isFolder;
        app.bodyMigrationPolicy = c.policy;
        app.status = c.status;
        app.isAppStoreApp = c.appStore;
        makeModel(app);
        EXPECT_EQ(model->showsStepThree(), c.stepThree);
        EXPECT_EQ(model->reinstallAction(), c.action);
        // The text follows the action: an application on the external drive gets the note about
        // moving back, the others are told that it is local.
        EXPECT_EQ(model->reinstallText(),
                  c.action == A::moveBack ? "仅在覆盖安装前需要迁回本地。使用原版备份或官方原件可以直接修复外置盘上的应用。"
                                          : "应用本体在本地。");
    }
    // A scan that could not read everything keeps step 1 open with its own text.
    scanResult.readIssues.push_back(DataDirReadIssue("/Users/me/Library/Containers/x", true, "Permission denied", false));
    model->scanContainerItems();
    ASSERT_TRUE(queue.drainUntil([&] { return !model->isScanning; }));
    // No linked row was found, but an unread folder might hide one, so an empty list alone does
    // not finish the step.
    EXPECT_FALSE(model->stepOneDone());
    EXPECT_EQ(model->stepOneDetail(), "相关容器未能完整检查，请重新检查或先选择官方原件。");
    // The fixture's host sets no callback for choosing an original, and the model reports its
    // absence.
    EXPECT_FALSE(model->hasChooseOriginal());
}

}  // namespace

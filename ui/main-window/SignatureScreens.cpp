// Sample screens of the signature flows, each from the state the flow's own
// model reaches over sample services: the re-sign confirmation, the restore
// that asks for an official copy, the reminder, and the repair sheet while it
// checks, with containers still linked, and once the signature is official.
#include "apps/model/AppStatus.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/portable/TextKey.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/SignatureFlow.hpp"
#include "ui/main-window/SignatureRepairSheet.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <condition_variable>
#include <mutex>

namespace moorwick {
namespace {

const char* notes = "/Volumes/Moorwick External/Moorwick Library/Sparkly Notes.app";

AppItem sampleApp() {
    AppItem a;
    a.name = "Sparkly Notes.app";
    a.path = "/Applications/Sparkly Notes.app";
    a.bundleURL = notes;
    a.status = app_status::linked;
    a.signatureReplaced = true;
    a.isResigned = true;
    return a;
}

void postToInterface(std::function<void()> work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void settle(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A flow over sample services, kept for the process (the sheets it builds call back into it).
SignatureFlow& sampleFlow(SignatureFlow::Services services) {
    auto* operations = keptForTheRun(new AppOperationState());
    SignatureFlow::Host host;
    host.operationState = operations;
    host.post = postToInterface;
    host.isRunning = [](const std::string&) { return false; };
    host.chooseOriginal = [](std::function<void(std::optional<std::string>)> answer) { answer(std::nullopt); };
    services.resolveAppURL = [](const std::string&) { return std::string(notes); };
    services.bundleIdentifier = [](const std::string&) { return std::optional<std::string>("com.sparkly.notes"); };
    services.systemMajorVersion = [] { return 26; };
    return *keptForTheRun(new SignatureFlow(std::move(host), std::move(services)));
}

QWidget* resignConfirmation() {
    SignatureFlow::Services services;
    services.signingTarget = [](const std::string&) {
        SigningTarget t;
        t.url = notes;
        t.isSandboxed = true;
        t.fingerprint = "sample";
        t.temporarySpaceRequirement = {"/Volumes/Moorwick External/Moorwick Library", 412'000'000, 824'000'000};
        return t;
    };
    SignatureFlow& flow = sampleFlow(std::move(services));
    flow.performSingleResign(sampleApp(), std::nullopt);
    settle([&] { return flow.pending().manualResignRequest.has_value(); });
    return new WarningSheet(*flow.pending().manualResignRequest, [] {});
}

QWidget* restoreAsksForOriginal() {
    SignatureFlow::Services services;
    services.restore = [](const std::string&, const std::string&,
                          const std::optional<std::string>&) -> signing::SignatureOperationResult {
        throw CodeSigningQueries::SigningError::noBackupFound();
    };
    SignatureFlow& flow = sampleFlow(std::move(services));
    flow.performRestoreSignature(sampleApp());
    settle([&] { return flow.pending().signatureRestoreSourceRequest.has_value(); });
    return new WarningSheet(*flow.pending().signatureRestoreSourceRequest, [] {});
}

QWidget* reminder() {
    SignatureFlow& flow = sampleFlow({});
    flow.presentSignatureRepairReminderIfNeeded(
        {SignatureReplacedApp{"Sparkly Notes", std::string("/Applications/Sparkly Notes.app"), "/Applications/Sparkly Notes.app"},
         SignatureReplacedApp{"TextPad", std::string("/Applications/TextPad.app"), "/Applications/TextPad.app"}});
    return new WarningSheet(*flow.pending().signatureRepairReminderRequest, [] {});
}

DataDirItem linkedContainer(const std::string& name, DataDirType type) {
    DataDirItem i;
    i.name = name;
    i.path = "/Users/me/Library/" + std::string(type == DataDirType::groupContainers ? "Group Containers/" : "Containers/") + name;
    i.type = type;
    i.status = textKey("已链接");
    i.linkedDestination = "/Volumes/Moorwick External/Moorwick Library/Data/" + name;
    return i;
}

enum class RepairStage { checking, linked, restoring, restored };

// The repair sheet's application as a bundle the icon loader can read.
AppItem repairSample() {
    AppItem a = sampleApp();
    a.bundleURL = ScreenCatalog::shared().sampleApplication("Sparkly Notes.app", "com.sparkly.notes", notes);
    return a;
}

// The sheet asks for its icon in the background; a picture taken before it
// arrives would differ from run to run.
void settleIcon(QWidget*) {
    AppIconLoader::shared().drain();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Released when its sample window goes.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

QWidget* repairSheet(RepairStage stage) {
    auto* operations = keptForTheRun(new AppOperationState());
    auto gate = std::make_shared<Gate>();
    SignatureRepairModel::Host host;
    host.operationState = operations;
    // While it checks, the answers have not come back yet.
    if (stage == RepairStage::checking) host.post = [](std::function<void()>) {};
    else host.post = postToInterface;
    host.onRestoreSignature = [](const AppItem&) {};
    host.onChooseOfficialOriginal = [](const AppItem&) {};
    host.onDismiss = [] {};
    SignatureRepairModel::Services services;
    services.resolveAppURL = [](const std::string&) { return std::string(notes); };
    services.checkSignature = [stage](const std::string&) {
        SignatureRepairModel::SignatureCheck check;
        check.status.isResigned = stage != RepairStage::restored;
        check.authority = "Developer ID Application: Sparkly Software (MWTEST0001)";
        check.official = stage == RepairStage::restored;
        return check;
    };
    services.scanContainers = [stage](const AppItem&) {
        DataDirScanResult result;
        if (stage == RepairStage::linked || stage == RepairStage::restoring)
            result.items = {linkedContainer("com.sparkly.notes", DataDirType::containers),
                            linkedContainer("group.com.sparkly.shared", DataDirType::groupContainers)};
        return result;
    };
    services.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    services.acquireOperationLock = []() -> std::variant<std::shared_ptr<void>, std::string> {
        return std::shared_ptr<void>();
    };
    services.restoreItem = [gate](const DataDirItem&, const DataDirMover::ProgressHandler& progress) {
        FileCopyProgress p;
        p.copiedBytes = 48'300'000;
        p.totalBytes = 120'000'000;
        progress(p);
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return DataDirMover::CompletionResult{};
    };
    auto model = std::make_unique<SignatureRepairModel>(repairSample(), std::move(host), std::move(services));
    SignatureRepairModel& m = *model;
    m.appear();
    m.waitForWork();
    if (stage != RepairStage::checking) settle([&] { return !m.isScanning && !m.isCheckingSignature; });
    if (stage == RepairStage::restoring) {
        m.restoreAllContainerItems();
        settle([&] { return m.restoreProgressText.find("（") != std::string::npos ||
                            m.restoreProgressText.find("(") != std::string::npos; });
    }
    auto* sheet = new SignatureRepairSheet(std::move(model), false);
    if (stage == RepairStage::linked) sheet->setReinstallExpanded(true);
    QObject::connect(sheet, &QObject::destroyed, [gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
    });
    return sheet;
}

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(SignatureScreens) {
    using namespace moorwick;
    catalog.add({"resign-1-confirmation", [] { return resignConfirmation(); }, true, {}});
    catalog.add({"restore-1-official-copy", [] { return restoreAsksForOriginal(); }, true, {}});
    catalog.add({"signature-reminder", [] { return reminder(); }, true, {}});
    catalog.add({"repair-1-checking", [] { return repairSheet(RepairStage::checking); }, true, settleIcon});
    catalog.add({"repair-2-linked-containers", [] { return repairSheet(RepairStage::linked); }, true, settleIcon});
    catalog.add({"repair-3-restoring-containers", [] { return repairSheet(RepairStage::restoring); }, true, settleIcon});
    catalog.add({"repair-4-restored", [] { return repairSheet(RepairStage::restored); }, true, settleIcon});
}

// One takeover: under the operation lock and the application's launch lock,
// the staged update is copied beside the relocated copy, verified and
// switched into its place in one exchange, the replaced copy kept as a
// backup; then the portal is refreshed, ShipIt is stopped and its state
// cleared, the application started when ShipIt was asked to, and the
// takeover recorded as finished. Every state is in the receipt before the
// next change, so an interrupted takeover resumes and never copies blindly.
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "platform/files/DurableFile.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

using namespace shipit_support;

namespace {

// Signature statuses that mean "this package is refused", not "it could not be examined".
constexpr int refusedStatuses[] = {-67050, -67061, -67062, -67054, -67055, -67021, -67022, -67030, -67010, -67014, -67008};

bool isRefusal(const Error& e) {
    return e.domain() == osStatusDomain &&
           std::find(std::begin(refusedStatuses), std::end(refusedStatuses), e.code()) != std::end(refusedStatuses);
}

// Releases a held lock on every path out of a phase.
struct TakeoverLock {
    std::unique_ptr<OperationLock> lock;
    ~TakeoverLock() {
        if (lock) lock->release();
    }
};

// How long the takeover, which holds the operation lock meanwhile, waits for
// another writer's turn with ShipIt's state.
constexpr double stateCoordinationWait = 5.0;

// Other writers of ShipIt's state file that coordinate (the program's own
// processes and the updater) take the same exclusive lock on the folder
// that holds it, so the check and the change below are one step for them.
// A writer that keeps it past the wait leaves the folder unlocked here: the
// change is then not made, and tried again on a later pass.
class StateCoordination {
public:
    explicit StateCoordination(const std::string& stateFile) {
        folder_ = UniqueFd(::open(parentOf(stateFile).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder_.fd < 0) throw posixAt(parentOf(stateFile));
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(stateCoordinationWait));
        while (::flock(folder_.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) throw posixAt(parentOf(stateFile));
            if (std::chrono::steady_clock::now() >= deadline) return;
            TaskContext::sleep(0.01);
        }
        held_ = true;
    }

    bool held() const { return held_; }

private:
    UniqueFd folder_;
    bool held_ = false;
};

void removeStateFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw posixAt(path);
}

}  // namespace

// --- The request guard ---------------------------------------------------------------

bool ShipItUpdateRecovery::withCurrentRequest(const Candidate& candidate, CoordinationOption,
                                              const std::function<void()>& change) const {
    StateCoordination coordination(candidate.statePath);
    if (!coordination.held()) return false;
    if (!matchingInstallation(candidate)) return false;
    if (!ownsInstalledTarget(candidate)) return false;
    const std::string update = candidate.request.updatePath();
    if (present(update) && !(versionOf(candidate.request.targetPath()) == versionOf(update))) return false;
    operationLock().recheckWriterAdmission();
    change();
    return true;
}

// --- The run -----------------------------------------------------------------------------

void ShipItUpdateRecovery::finishedReceiptCleanUp(const Candidate& candidate, Receipt receipt) const {
    actions().stopInstaller(candidate);
    actions().clearInstallerState(candidate);
    if (!receipt.cleaned()) {
        receipt.installerStateCleaned = true;
        save(receipt);
    }
    removeStateFile(candidate.statePath);
}

bool ShipItUpdateRecovery::recover(const Candidate& candidate, const std::optional<DataPathIdentity>& previousRejection,
                                   const Report& report) const {
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    report(Step::waiting);
    bool installed = false;
    {
        TakeoverLock held{makeOperationLock()};
        if (!held.lock->tryAcquire()) {
            held.lock.reset();
            return false;
        }
        if (hasRollbackRequest(candidate)) return false;
        held.lock->recheckWriterAdmission();
        if (!matchingInstallation(candidate)) return false;
        const Activity activity = actions().busy(identifier, target);
        if (activity == Activity::updaterRunning) return false;
        report(Step::preparing);
        if (exists(receiptPath(candidate))) {
            Receipt receipt = readReceipt(receiptPath(candidate));
            // Asked once to quit and still running: nothing is forced.
            if (activity == Activity::applicationRunning && receipt.quitRequested.value_or(false) &&
                !ownsInstalledTarget(candidate))
                return false;
            if (receipt.complete) {
                if (!ownsInstalledTarget(candidate)) return false;
                actions().validate(target, identifier);
                return withCurrentRequest(candidate, CoordinationOption::forDeleting,
                                          [&] { finishedReceiptCleanUp(candidate, receipt); });
            }
        }
        std::shared_ptr<ApplicationLaunchGate::Lease> lease;
        try {
            lease = ApplicationLaunchGate::acquire(identifier, true, launchLocks());
            installed = install(candidate, report);
        } catch (const RejectedUpdate& rejected) {
            if (!previousRejection || !(rejected.identity() == *previousRejection)) throw;
            // The same package refused a second time: it is rolled back instead.
            TaskContext::checkCancellation();
            prepareAutomaticRollback(candidate, rejected.identity());
            return false;
        }
        lease.reset();
    }
    if (!installed) return false;
    faultPoint("shipit.recover.installed");
    return phaseTwo(candidate, report);
}

bool ShipItUpdateRecovery::phaseTwo(const Candidate& candidate, const Report& report) const {
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    report(Step::refreshing);
    actions().refresh(candidate.record);
    TakeoverLock held{makeOperationLock()};
    if (!held.lock->tryAcquire()) {
        held.lock.reset();
        return false;
    }
    auto match = matchingInstallation(candidate);
    if (!match) return false;
    if (!ownsInstalledTarget(candidate)) return false;
    if (actions().busy(identifier, target) == Activity::updaterRunning) return false;
    report(Step::finishing);
    bool handedBack = withCurrentRequest(candidate, CoordinationOption::none, [&] {
        actions().stopInstaller(candidate);
        actions().clearInstallerState(candidate);
    });
    if (!handedBack) return false;
    if (candidate.request.launchAfterInstallation && !candidate.recoveryNumber) {
        const Activity activity = actions().busy(identifier, target);
        if (activity == Activity::updaterRunning) return false;
        if (activity == Activity::idle) actions().launch(target);
    }
    finish(candidate, match->start);
    faultPoint("shipit.recover.finished");
    (void)withCurrentRequest(candidate, CoordinationOption::forDeleting,
                             [&] { removeStateFile(candidate.statePath); });  // a newer request stays for ShipIt
    AppLogger::shared().logContext("已自动完成 ShipIt 更新恢复", {{"bundle_id", identifier}}, LogLevel::info);
    return true;
}

// --- Installing --------------------------------------------------------------------------

// The copy is judged where it lies once switched in, after the last moment
// anything could change it on its way there (the waits for the application
// to quit come between the stage's checks and the switch). One that fails,
// for whatever reason, ends the takeover refused.
void ShipItUpdateRecovery::verifySwitched(const Candidate& candidate, const Receipt& receipt) const {
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    const std::string stage = standardized(receipt.stage);
    const bool oldAtStage = receipt.replacement && present(stage) && stillIs(receipt.replacement->identity, stage);
    try {
        actions().validate(target, identifier);
        if (oldAtStage) actions().sameDeveloper(stage, target);
    } catch (const std::exception& e) {
        endRefused(candidate, receipt, e.what());
    }
}

// The refusal is journaled first; then the last whole version goes back in
// place: the old copy from the stage's name (switched out a moment ago) or
// from the backup's (moved aside by an earlier pass), or, where nothing was
// installed before, the failed copy is taken out of the place. Where no
// whole old copy is left anywhere, what is installed stays: it is the only
// copy there is. This takeover's own copy, identified by the stage's
// identity, is removed wherever the swap left it. Every step re-checks the
// identities it acts on, so a pass killed half-way is finished by the next.
void ShipItUpdateRecovery::endRefused(const Candidate& candidate, Receipt receipt, const std::string& why) const {
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    const std::string parent = parentOf(target);
    const std::string stage = standardized(receipt.stage);
    if (!receipt.refused()) {
        receipt.refusal = Receipt::Refusal::recorded;
        save(receipt);
        AppLogger::shared().logContext("ShipIt 更新副本校验失败，接手已终止",
                                       {{"bundle_id", identifier}, {"error_description", why}}, LogLevel::warn);
    }
    faultPoint("shipit.install.refused");
    std::optional<std::string> backup;
    if (receipt.replacement) {
        const std::string named = standardized(receipt.replacement->backup);
        if (parentOf(named) == parent && hasPrefix(nameOf(named), ".moorwick-shipit-backup-") && extensionOf(named) == "app")
            backup = named;
    }
    const auto isOwnCopy = [&](const std::string& path) {
        return receipt.stageIdentity && present(path) && stillIs(*receipt.stageIdentity, path);
    };
    const auto isOldCopy = [&](const std::string& path) {
        return receipt.replacement && present(path) && stillIs(receipt.replacement->identity, path);
    };
    if (receipt.refusal != Receipt::Refusal::ended) {
        if (isOwnCopy(target)) {
            // Qualified: std::exchange would take a string that is not const.
            if (isOldCopy(stage)) {
                shipit_support::exchange(stage, target);
            } else if (backup && isOldCopy(*backup)) {
                shipit_support::exchange(*backup, target);
            } else if (!receipt.replacement && !present(stage)) {
                renameExclusive(target, stage);
            }
            DurableFile::syncDirectory(parent);
            if (!isOwnCopy(target))
                AppLogger::shared().logContext("ShipIt 更新切换后校验失败，已换回原版本", {{"bundle_id", identifier}}, LogLevel::warn);
        }
        for (const std::string& place : {stage, backup.value_or(stage)})
            if (isOwnCopy(place)) SignatureSnapshot::remove(place);
        DurableFile::syncDirectory(parent);
        receipt.refusal = Receipt::Refusal::ended;
        save(receipt);
    }
    throw RefusedTakeover();
}

void ShipItUpdateRecovery::verifyIncoming(const Candidate& candidate, const std::optional<std::string>& replacing) const {
    const std::string update = candidate.request.updatePath();
    const DataPathIdentity identity = capture(update);
    try {
        actions().validate(update, candidate.request.bundleIdentifier);
        if (replacing) actions().sameDeveloper(*replacing, update);
    } catch (const Error& e) {
        if (!isRefusal(e)) throw;
        // Only a package that is still the one examined counts as refused;
        // one replaced meanwhile is judged afresh next time.
        if (identity.matchesFilesystemObject(capture(update))) throw RejectedUpdate(identity);
        throw;
    }
}

bool ShipItUpdateRecovery::install(const Candidate& candidate, const Report& report) const {
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    const std::string parent = parentOf(target);
    const std::string path = receiptPath(candidate);

    Receipt receipt;
    if (exists(path)) {
        receipt = readReceipt(path);
        if (!(receipt.candidate == candidate) || receipt.complete) return false;
        // Refused once: a refusal cut short is finished (and said again);
        // an ended one is not tried again.
        if (receipt.refusal == Receipt::Refusal::ended) return false;
        if (receipt.refused()) endRefused(candidate, receipt, "resumed");
    } else {
        receipt.candidate = candidate;
        receipt.parentIdentity = capture(parent);
        receipt.stage = parent + "/.moorwick-shipit-" + uuid_text::random() + ".app";
        if (present(target)) {
            if (!isNewer(candidate)) return false;
            actions().validate(target, identifier);
            receipt.replacement = Receipt::Replacement{
                capture(target), parent + "/.moorwick-shipit-backup-" + uuid_text::random() + ".app"};
        }
        save(receipt);
        faultPoint("shipit.install.created");
    }
    const std::string stage = standardized(receipt.stage);
    if (parentOf(stage) != parent || !hasPrefix(nameOf(stage), ".moorwick-shipit-") || extensionOf(stage) != "app" ||
        !stillIs(receipt.parentIdentity, parent))
        throw invalidFileName();

    if (present(target)) {
        if (receipt.ready && receipt.stageIdentity && stillIs(*receipt.stageIdentity, target)) {
            // Switched in an earlier run: only the check of the switched-in
            // copy and the backup move may be left.
            verifySwitched(candidate, receipt);
            preserveReplacedApplication(receipt);
            DurableFile::syncDirectory(parent);
            return true;
        }
        if (!receipt.replacement || !stillIs(receipt.replacement->identity, target) || !isNewer(candidate)) return false;
    }
    verifyIncoming(candidate, receipt.replacement ? std::optional<std::string>(target) : std::nullopt);

    if (!receipt.ready) {
        if (present(stage)) {
            if (!receipt.stageIdentity || !stillIs(*receipt.stageIdentity, stage)) throw fileExists();
            SignatureSnapshot::remove(stage);  // this takeover's own incomplete copy
        }
        if (::mkdir(stage.c_str(), 0755) != 0) throw posixAt(stage);
        receipt.stageIdentity = capture(stage);
        save(receipt);
        faultPoint("shipit.install.staged");
        report(Step::copying);
        SignatureSnapshot::copyContents(candidate.request.updatePath(), stage, true);
        faultPoint("shipit.install.copied");
        report(Step::verifying);
        actions().validate(stage, identifier);
        DurableFileIO::syncTree(stage);
        receipt.ready = true;
        save(receipt);
        faultPoint("shipit.install.ready");
    }
    // A copy that was ready and now fails its check cannot be installed and
    // is never made again: the takeover ends refused. One that could not be
    // examined is tried again later.
    try {
        actions().validate(stage, identifier);
    } catch (const Error& e) {
        if (!isRefusal(e)) throw;
        endRefused(candidate, receipt, e.what());
    }
    if (receipt.replacement) {
        if (!present(target) || !stillIs(receipt.replacement->identity, target) || !isNewer(candidate)) return false;
        actions().validate(target, identifier);
        actions().sameDeveloper(target, stage);
    }
    if (actions().busy(identifier, target) == Activity::applicationRunning) {
        if (!receipt.replacement) return false;
        if (!receipt.quitRequested.value_or(false)) {
            receipt.quitRequested = true;
            save(receipt);
            actions().quit(identifier, target);
        }
    }
    if (!matchingInstallation(candidate) || !stillIs(receipt.parentIdentity, parent) || !receipt.stageIdentity ||
        !stillIs(*receipt.stageIdentity, stage))
        return false;
    if (actions().busy(identifier, target) != Activity::idle) return false;
    report(Step::switching);
    TaskContext::checkCancellation();
    operationLock().recheckWriterAdmission();
    if (!matchingInstallation(candidate)) return false;
    if (!receipt.replacement) {
        renameExclusive(stage, target);
    } else {
        if (!stillIs(receipt.replacement->identity, target) || !isNewer(candidate)) return false;
        exchange(stage, target);
    }
    faultPoint("shipit.install.switched");
    verifySwitched(candidate, receipt);
    preserveReplacedApplication(receipt);
    // The receipt that records the takeover as finished lives on another
    // volume: the switch and the backup's name reach this one's device first,
    // so a power cut never leaves a finished receipt over an undone switch.
    DurableFile::syncDirectory(parent);
    return true;
}

}  // namespace moorwick

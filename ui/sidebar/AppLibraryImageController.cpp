/*
 * Creates, opens, remounts and restores a library image, one operation at a time. Each entry hands
 * perform() a Prepare step that yields the record to mount; perform() claims the program-wide
 * operation and starts a task that takes the file lock, prepares, mounts, and stores the record
 * and the selected folder. The task works on copies of the services, not on members. Its results
 * come back through post, and the posted closures check alive_ before they use the controller. The
 * operation is finished by ended(), or by the closure itself when the controller is gone.
 */
#include "ui/sidebar/AppLibraryImageController.hpp"

#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/AppInstallationLocation.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/UnconfirmedEnd.hpp"

namespace moorwick {

namespace recovery = AppLibraryImageRecovery;

// What a task hands to ended(). Both fields empty is a quiet end: there was no record to mount, or
// an automatic restore met an image the user had ejected.
struct AppLibraryImageController::Outcome {
    std::optional<std::string> library;  // success: the new storage target
    std::optional<std::string> error;    // the text shown; none for a quiet end
};

AppLibraryImageController& AppLibraryImageController::shared() {
    // Never deleted, so its destructor does not run, and does not wait for a task, when the
    // program exits.
    static AppLibraryImageController* controller = new AppLibraryImageController(Services{});
    return *controller;
}

AppLibraryImageController::AppLibraryImageController(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), alive_(std::make_shared<AppLibraryImageController*>(this)) {
    // Each gap is filled on its own, so a caller may supply one service and keep the standard
    // rest. The store has to be settled before synchronizeAgent, whose default captures it.
    if (!services_.operations) services_.operations = &AppOperationState::shared();
    if (!services_.defaults) services_.defaults = &UserDefaults::standard();
    if (!services_.service) services_.service = AppLibraryImageService();
    if (!services_.isInstalled) services_.isInstalled = AppInstallationLocation::isInstalled;
    if (!services_.presentInstallationGuidance)
        services_.presentInstallationGuidance = [] {
            WarningSheet::presentModal(AppInstallationLocation::makeGuidanceRequest(), {});
        };
    if (!services_.lockFile) services_.lockFile = OperationLock::defaultFilePath();
    if (!services_.store) services_.store = &ContainerMountStore::shared();
    if (!services_.synchronizeAgent) {
        // The pointer is captured rather than this, because the function is copied into tasks
        // together with the other services.
        ContainerMountStore* store = services_.store;
        services_.synchronizeAgent = [store] { agents::ContainerMountAgentInstaller::installIfNeeded(*store); };
    }
    if (!services_.post) services_.post = runOnMainThread;
    record_ = recovery::loadRecord(*services_.defaults);
}

// The pointer is cleared before the wait, so closures that run from now on leave the controller
// alone. alive_ itself still exists during the wait, which is why they test the pointer as well as
// the lock.
AppLibraryImageController::~AppLibraryImageController() {
    *alive_ = nullptr;
    waitForOperation();
}

void AppLibraryImageController::later(std::function<void()> work) const {
    std::weak_ptr<AppLibraryImageController*> alive = alive_;
    services_.post([alive, work = std::move(work)] {
        if (auto self = alive.lock(); self && *self) work();
    });
}

void AppLibraryImageController::waitForOperation() {
    // Before the first operation task_ is null, and this returns at once.
    if (auto task = std::static_pointer_cast<AppOperationState::Task>(task_)) task->wait();
}

void AppLibraryImageController::setRecord(std::optional<LibraryImageRecord> record) {
    record_ = std::move(record);
    emit changed();
}

void AppLibraryImageController::clearErrorMessage() {
    if (!errorMessage_) return;
    errorMessage_.reset();
    emit changed();
}

bool AppLibraryImageController::installed() const { return services_.isInstalled(); }

void AppLibraryImageController::presentInstallationGuidance() const { services_.presentInstallationGuidance(); }

// MARK: entries

void AppLibraryImageController::create(const std::string& directory, const std::string& name, int64_t capacityGiB,
                                       Ready onReady) {
    if (!installed()) return presentInstallationGuidance();
    // Copied here because the step below runs inside the task, which must not read the
    // controller's members.
    const AppLibraryImageService service = *services_.service;
    UserDefaults* defaults = services_.defaults;
    std::weak_ptr<AppLibraryImageController*> alive = alive_;
    auto post = services_.post;
    perform(std::move(onReady), true, [=]() -> std::optional<LibraryImageRecord> {
        const LibraryImageRecord created = service.create(directory, name, capacityGiB);
        recovery::save(created, *defaults);
        // Kept even when its mount fails, so that a remount can be offered.
        post([alive, created] {
            if (auto self = alive.lock(); self && *self) (*self)->setRecord(created);
        });
        return created;
    });
}

void AppLibraryImageController::open(const std::string& imagePath, Ready onReady) {
    if (!installed()) return presentInstallationGuidance();
    const std::string chosen = volume_facts::standardizedPath(imagePath);
    UserDefaults* defaults = services_.defaults;
    perform(std::move(onReady), true, [=]() -> std::optional<LibraryImageRecord> {
        // The same image keeps what is known of it (its share, its backing volume).
        if (auto current = recovery::loadRecord(*defaults); current && current->imagePath == chosen) return current;
        return LibraryImageRecord::forImage(chosen);
    });
}

void AppLibraryImageController::remount(Ready onReady) {
    if (!installed()) return presentInstallationGuidance();
    UserDefaults* defaults = services_.defaults;
    // Without a stored record this yields none, and the task ends with no error text.
    perform(std::move(onReady), true, [=] { return recovery::loadRecord(*defaults); });
}

void AppLibraryImageController::restoreIfSelected(Ready onReady) {
    // Unlike the other entries, this one returns without showing the installation guidance.
    if (!installed()) return;
    setRecord(recovery::loadRecord(*services_.defaults));
    if (attemptedRestore_ || !recovery::selectedRecord(*services_.defaults) || services_.operations->isBusy()) return;
    // Set only when a selected record exists and no operation is running, so a call that came too
    // early does not use up the single attempt.
    attemptedRestore_ = true;
    UserDefaults* defaults = services_.defaults;
    perform(std::move(onReady), false, [=] { return recovery::selectedRecord(*defaults); });
}

// MARK: the operation

void AppLibraryImageController::perform(Ready onReady, bool resumesImage, Prepare prepare) {
    AppOperationState& operations = *services_.operations;
    if (isWorking_) return;
    // Nothing is begun while another operation runs or a termination is pending. beginOperation()
    // may still refuse by returning no id, and both cases end in the same message.
    const auto id = operations.isBusy() || operations.hasPendingTermination() ? std::nullopt : operations.beginOperation();
    if (!id) {
        // Another operation holds the window: a press that did nothing would
        // leave the person waiting for an image that never comes.
        errorMessage_ = localized("其他操作正在进行，请稍后重试。");
        emit changed();
        return;
    }
    // Set before the task starts, so a second press in the meantime returns at the top of this
    // function.
    isWorking_ = true;
    errorMessage_.reset();
    emit changed();

    const Services s = services_;
    std::weak_ptr<AppLibraryImageController*> alive = alive_;
    auto post = services_.post;
    auto loadedBack = [alive, post](const std::optional<LibraryImageRecord>& record) {
        post([alive, record] {
            if (auto self = alive.lock(); self && *self) (*self)->setRecord(record);
        });
    };
    // The id is finished on both paths. Without the second one, a controller destroyed during its
    // task would leave the shared operation state busy.
    auto end = [alive, post, id = *id, operations = s.operations](Outcome outcome) {
        post([alive, id, operations, outcome] {
            if (auto self = alive.lock(); self && *self) (*self)->ended(id, outcome);
            else operations->finish(id, true);
        });
    };
    task_ = operations.startTask(*id, [=] {
        Outcome outcome;
        // Declared outside the try block, so the lock is still in scope while the handler below
        // waits for an unconfirmed tool to end.
        OperationLock lock(*s.lockFile);
        if (!lock.acquireWithin(s.lockWait)) {
            outcome.error = localizedDescription(lock.diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt));
            return end(outcome);
        }
        try {
            // Asked again because the entry's check came before the wait for the lock; the record
            // is read again below for the same reason.
            if (!s.isInstalled()) throw AppInstallationLocationFailure();
            loadedBack(recovery::loadRecord(*s.defaults));
            const auto prepared = prepare();
            if (!prepared) return end(outcome);
            const auto pauses = DiskEjectionPauseStore::besideJournal(s.store->filePath());
            // An image the user ejected comes back only when they ask for it.
            if (!resumesImage && pauses.snapshot().blocksImage(*prepared)) return end(outcome);
            const auto mounted = s.service->mount(*prepared);
            // The record that mount() returned replaces the prepared one. The selected folder is
            // written further down, after the mount, so a failed mount leaves the earlier
            // selection standing.
            recovery::save(mounted.record, *s.defaults);
            loadedBack(mounted.record);
            if (resumesImage) pauses.resumeImage(mounted.record);
            s.defaults->set(recovery::selectedFolderKey, mounted.libraryPath);
            // Posted before the agent is synchronized, so an error there does not withhold a
            // library that is already mounted; the error text is still shown at the end.
            post([alive, onReady, library = mounted.libraryPath] {
                if (auto self = alive.lock(); self && *self && onReady) onReady(library);
            });
            s.synchronizeAgent();
            outcome.library = mounted.libraryPath;
        } catch (const ShellCommandUnconfirmedTermination& unconfirmed) {
            // Shown at once; the operation and its lock last while the tool may still work on the image.
            const std::string text = localizedDescription(unconfirmed);
            // Sent separately because end() is reached only after the wait below, which can take
            // as long as the tool runs.
            post([alive, text] {
                if (auto self = alive.lock(); self && *self) {
                    (*self)->errorMessage_ = text;
                    emit (*self)->changed();
                }
            });
            unconfirmed_end::waitForEnd(unconfirmed.process());
            // ended() sets the text once more, so a message dismissed during the wait appears
            // again when the operation closes.
            outcome.error = text;
        } catch (const Error& failure) {
            outcome.error = localizedDescription(failure);
            AppLogger::shared().logContext("应用库映像操作失败", {{"error", *outcome.error}}, LogLevel::error);
        }
        end(outcome);
    });
}

void AppLibraryImageController::ended(const std::string& id, const Outcome& outcome) {
    // An outcome without an error leaves errorMessage_ as it is; perform() already cleared it at
    // the start.
    if (outcome.error) errorMessage_ = outcome.error;
    isWorking_ = false;
    emit changed();
    services_.operations->finish(id, true);
}

}  // namespace moorwick

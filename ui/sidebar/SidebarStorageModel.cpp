/*
 * Turns new inputs, screen state, volume notices and ejection changes into rounds of space
 * readings. These changes lead to reconsider, which compares storageTaskID with the key of the
 * current run and starts a new run when they differ. A round goes through readLocal and
 * readTarget, then the nextReading_ timer leads back to readLocal. stopRun raises generation_, so
 * a result still under way from an earlier run is discarded on arrival. Nothing is read until
 * setOnScreen(true).
 */
#include "ui/sidebar/SidebarStorageModel.hpp"

#include "volumes/ejection/DiskEjectionController.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>


namespace moorwick {

SidebarStorageModel::SidebarStorageModel(QObject* parent) : SidebarStorageModel(Sources{}, parent) {}

SidebarStorageModel::SidebarStorageModel(Sources sources, QObject* parent) : QObject(parent), sources_(std::move(sources)) {
    if (!sources_.mountedExternalVolumeRoot) sources_.mountedExternalVolumeRoot = DiskEjectionController::mountedExternalVolumeRoot;
    if (!sources_.ejection) sources_.ejection = &DiskEjectionController::shared();
    ejectionObserver_ = sources_.ejection->addObserver([this] { reconsider(); });

    // Settles an announced unmount that no later notice confirms: after the interval, 10 seconds
    // by default, the path is dropped and the target may be read again.
    unmountGrace_ = new QTimer(this);
    unmountGrace_->setSingleShot(true);
    unmountGrace_->setInterval(sources_.unmountGrace);
    connect(unmountGrace_, &QTimer::timeout, this, [this] {
        // Only the latest announced path is forgotten; earlier ones wait for
        // their own mount or unmount.
        unmountingVolumePaths_.erase(gracePath_);
        gracePath_.clear();
        reconsider();
    });
    nextReading_ = new QTimer(this);
    // Single shot and started again at the end of a round, so a slow disk delays the next round
    // instead of letting rounds of one run pile up.
    nextReading_->setSingleShot(true);
    nextReading_->setInterval(sources_.refreshInterval);
    connect(nextReading_, &QTimer::timeout, this, &SidebarStorageModel::readLocal);
}

SidebarStorageModel::~SidebarStorageModel() {
    // Results already posted hold a QPointer and find the model gone. The ejection observer
    // captured a bare this, so it has to be removed before the object ends.
    readingPool_.waitForDone();
    sources_.ejection->removeObserver(ejectionObserver_);
}

void SidebarStorageModel::setInputs(const std::optional<std::string>& directory, bool showsTarget,
                                    uint64_t recordsRevision) {
    // The window hands the same inputs on at every change of its chrome; the
    // section is drawn again only for new ones (a new run says so itself).
    const bool same = directory_ == directory && showsTarget_ == showsTarget && recordsRevision_ == recordsRevision;
    directory_ = directory;
    showsTarget_ = showsTarget;
    recordsRevision_ = recordsRevision;
    reconsider();
    // Off screen, or while a shown target is suppressed, reconsider emits nothing at once, so new
    // inputs are announced here.
    if (!same) emit changed();
}

void SidebarStorageModel::setOnScreen(bool onScreen) {
    if (onScreen_ == onScreen) return;
    onScreen_ = onScreen;
    if (!onScreen) {
        unmountGrace_->stop();
        gracePath_.clear();
        unmountingVolumePaths_.clear();
        stopRun();
        return;
    }
    reconsider();
}

namespace {

std::string volumeKey(const std::string& path) { return DiskEjectionController::normalizedPath(path); }

}  // namespace

void SidebarStorageModel::volumeWillUnmount(const std::optional<std::string>& volumePath) {
    if (!volumePath) return;
    const std::string path = volumeKey(*volumePath);
    unmountingVolumePaths_.insert(path);
    gracePath_ = path;
    unmountGrace_->start();
    reconsider();
}

void SidebarStorageModel::volumeDidMountOrUnmount(const std::optional<std::string>& volumePath) {
    if (volumePath) unmountingVolumePaths_.erase(volumeKey(*volumePath));
    else unmountingVolumePaths_.clear();
    if (unmountingVolumePaths_.empty()) {
        unmountGrace_->stop();
        gracePath_.clear();
    }
    // Being part of the key, the count forces a new run even when the target's suppression is
    // unchanged, so another volume at the same path is read afresh.
    ++volumeRevision_;
    reconsider();
}

bool SidebarStorageModel::isTargetSuppressed() const {
    if (!directory_) return false;
    if (sources_.ejection->suppressesVolumeAccess(directory_)) return true;
    for (const auto& unmounting : unmountingVolumePaths_)
        if (DiskEjectionController::pathIsWithin(*directory_, unmounting)) return true;
    return false;
}

// For example, a shown target /Volumes/A at records revision 3, after one volume change and not
// suppressed, gives true-/Volumes/A-3-1-false.
std::string SidebarStorageModel::storageTaskID() const {
    return std::string(showsTarget_ ? "true" : "false") + "-" + directory_.value_or("") + "-" +
           std::to_string(recordsRevision_) + "-" + std::to_string(volumeRevision_) + "-" +
           (isTargetSuppressed() ? "true" : "false");
}

void SidebarStorageModel::reconsider() {
    if (!onScreen_) return;
    if (runKey_ && *runKey_ == storageTaskID()) return;
    startRun();
}

void SidebarStorageModel::stopRun() {
    runKey_.reset();
    ++generation_;
    nextReading_->stop();
}

void SidebarStorageModel::startRun() {
    stopRun();
    runKey_ = storageTaskID();
    runTarget_ = showsTarget_ ? directory_ : std::nullopt;
    runSuppressed_ = isTargetSuppressed();
    // Old figures are cleared so that they do not pass for the new run's; a suppressed target
    // keeps its last ones, since this run will not read it.
    if (!(runSuppressed_ && runTarget_)) {
        hasReadTarget_ = false;
        targetSpace_.reset();
        emit changed();
    }
    readLocal();
}

// work runs on a pool thread and must not touch the model; done runs on the interface thread. The
// result is posted to the application object because the model may be gone by then, and self is
// tested only there.
template <typename Work, typename Done>
void SidebarStorageModel::inBackground(Work work, Done done) {
    const uint64_t generation = generation_;
    QPointer<SidebarStorageModel> self(this);
    readingPool_.start([self, generation, work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, done = std::move(done), result = std::move(result)]() mutable {
                // A reading of a run that was cancelled meanwhile is dropped.
                if (!self || self->generation_ != generation) return;
                done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

void SidebarStorageModel::readLocal() {
    auto read = sources_.read;
    inBackground(
        [read] {
            // On macOS the user's data lives on this separate volume; the root is the fallback
            // when it gives no reading.
            auto space = read("/System/Volumes/Data");
            return space ? space : read("/");
        },
        [this](std::optional<StorageSpaceSnapshot> space) {
            localSpace_ = space;
            hasReadLocal_ = true;
            emit changed();
            readTarget();
        });
}

void SidebarStorageModel::readTarget() {
    if (runSuppressed_) {
        // The target's volume is left alone; once it is gone its figures go too.
        if (runTarget_ && !sources_.mountedExternalVolumeRoot(*runTarget_)) {
            targetSpace_.reset();
            hasReadTarget_ = true;
        }
        // The round still counts and the timer still starts, so the local figures stay fresh
        // during suppression.
        ++readings_;
        emit changed();
        nextReading_->start();
        return;
    }
    auto read = sources_.read;
    auto target = runTarget_;
    inBackground([read, target] { return target ? read(*target) : std::optional<StorageSpaceSnapshot>(); },
                 [this](std::optional<StorageSpaceSnapshot> space) {
                     targetSpace_ = space;
                     hasReadTarget_ = true;
                     ++readings_;
                     emit changed();
                     nextReading_->start();
                 });
}

}  // namespace moorwick

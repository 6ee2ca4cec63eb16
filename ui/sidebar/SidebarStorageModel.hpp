#pragma once
// What the sidebar's storage section shows: the space of the internal disk and
// of the chosen target's volume. Both are read off the interface thread every
// few seconds while the section is on screen; a run of readings starts over
// whenever the target, the records, the mounted volumes or the target's
// suppression change (the run's key). The target's volume is not touched
// while its drive is being ejected or paused, or after it announced that it
// will be unmounted. State changes only on the interface thread.
#include "ui/sidebar/StorageSpaceSnapshot.hpp"

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

class DiskEjectionController;

class SidebarStorageModel : public QObject {
    Q_OBJECT
public:
    struct Sources {
        std::function<std::optional<StorageSpaceSnapshot>(const std::string&)> read = StorageSpaceSnapshot::read;
        std::function<std::optional<std::string>(const std::string&)> mountedExternalVolumeRoot;
        DiskEjectionController* ejection = nullptr;  // the shared controller when not given
        std::chrono::milliseconds refreshInterval{5000};
        std::chrono::milliseconds unmountGrace{10000};
    };

    explicit SidebarStorageModel(QObject* parent = nullptr);
    SidebarStorageModel(Sources sources, QObject* parent = nullptr);
    ~SidebarStorageModel() override;

    void setInputs(const std::optional<std::string>& directory, bool showsTarget, uint64_t recordsRevision);
    // Coming on screen starts the readings; leaving stops them and forgets
    // the announced unmounts.
    void setOnScreen(bool onScreen);

    // Workspace notifications (volume path absent when the notification carries none).
    void volumeWillUnmount(const std::optional<std::string>& volumePath);
    void volumeDidMountOrUnmount(const std::optional<std::string>& volumePath);

    const std::optional<StorageSpaceSnapshot>& localSpace() const { return localSpace_; }
    const std::optional<StorageSpaceSnapshot>& targetSpace() const { return targetSpace_; }
    bool hasReadLocal() const { return hasReadLocal_; }
    bool hasReadTarget() const { return hasReadTarget_; }
    int volumeRevision() const { return volumeRevision_; }
    const std::set<std::string>& unmountingVolumePaths() const { return unmountingVolumePaths_; }
    const std::optional<std::string>& directory() const { return directory_; }
    bool showsTarget() const { return showsTarget_; }
    bool showsTargetBlock() const { return showsTarget_ && directory_.has_value(); }
    bool isTargetSuppressed() const;
    std::string storageTaskID() const;
    // Readings made since construction, for tests that wait for the next one.
    uint64_t readingsCompleted() const { return readings_; }

signals:
    void changed();

private:
    void reconsider();
    void startRun();
    void stopRun();
    void readLocal();
    void readTarget();
    template <typename Work, typename Done>
    void inBackground(Work work, Done done);

    Sources sources_;
    std::optional<std::string> directory_;
    bool showsTarget_ = true;
    uint64_t recordsRevision_ = 0;
    bool onScreen_ = false;

    std::optional<StorageSpaceSnapshot> localSpace_;
    std::optional<StorageSpaceSnapshot> targetSpace_;
    bool hasReadLocal_ = false;
    bool hasReadTarget_ = false;
    int volumeRevision_ = 0;
    std::set<std::string> unmountingVolumePaths_;
    QTimer* unmountGrace_ = nullptr;
    std::string gracePath_;

    // The run in progress: its key, its generation (a result of an older run
    // is dropped) and what it decided once at its start.
    std::optional<std::string> runKey_;
    uint64_t generation_ = 0;
    std::optional<std::string> runTarget_;
    bool runSuppressed_ = false;
    QTimer* nextReading_ = nullptr;
    uint64_t readings_ = 0;
    uint64_t ejectionObserver_ = 0;
    // The readings run here, so the model waits for its own before what they
    // read through goes away. Declared last: it goes first.
    QThreadPool readingPool_;
};

}  // namespace moorwick

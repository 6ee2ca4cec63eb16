#pragma once
// The library image as the window offers it: create a new image, open an
// existing one, mount the current one again, and once per process bring
// back the image selected as the storage target. Each ends the same way:
// the image mounted and verified, its record stored, the library folder in
// it the storage target, and the caller handed that folder.
//
// The controller decides when the image service may run: only as the
// application's one active operation, only while the program runs from an
// Applications folder, and holding the operation lock (waited for at most
// 15 s) from before the work is prepared until it ends. An image the user
// ejected is not brought back behind their back; asked for explicitly, it
// is, and its pause ends. A disk tool whose end could not be confirmed keeps
// the operation (and the lock) running while it may still work on the
// image, until it has ended.
//
// No widget: its state changes on the interface thread and is announced
// with `changed`; the work runs on the operation's own thread.
#include "core/volumes/LibraryImageRecord.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class AppOperationState;
class ContainerMountStore;
class UserDefaults;

class AppLibraryImageController : public QObject {
    Q_OBJECT
public:
    // Every member has the program's default when absent.
    struct Services {
        AppOperationState* operations = nullptr;  // the shared busy state
        UserDefaults* defaults = nullptr;         // the standard defaults
        std::optional<AppLibraryImageService> service;
        // Whether the program runs from an Applications folder.
        std::function<bool()> isInstalled;
        // Shows the guidance that asks for the move into an Applications folder.
        std::function<void()> presentInstallationGuidance;
        std::optional<std::string> lockFile;      // the program's operation lock
        ContainerMountStore* store = nullptr;     // the pause file lies beside its journal; the shared one
        // Brings the disk maintenance agent in line once an image is mounted.
        std::function<void()> synchronizeAgent;
        // Runs work on the interface thread later; from any thread.
        std::function<void(std::function<void()>)> post;
        double lockWait = 15;
    };
    using Ready = std::function<void(const std::string& libraryFolder)>;

    static AppLibraryImageController& shared();
    explicit AppLibraryImageController(Services services, QObject* parent = nullptr);
    ~AppLibraryImageController() override;

    bool isWorking() const { return isWorking_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::optional<LibraryImageRecord>& record() const { return record_; }
    bool attemptedRestore() const { return attemptedRestore_; }
    // The user dismissed the failure.
    void clearErrorMessage();

    void create(const std::string& directory, const std::string& name, int64_t capacityGiB, Ready onReady);
    void open(const std::string& imagePath, Ready onReady);
    void remount(Ready onReady);
    // The automatic restore of the selected image, at most once per process.
    void restoreIfSelected(Ready onReady);

    // Whether the running program counts as installed (the gate of every entry).
    bool installed() const;
    // Shows the installation guidance (create and open ask it first, as the controls do).
    void presentInstallationGuidance() const;
    // Blocks until the running operation's thread has ended; for tests.
    void waitForOperation();

signals:
    void changed();

private:
    using Prepare = std::function<std::optional<LibraryImageRecord>()>;
    struct Outcome;
    void perform(Ready onReady, bool resumesImage, Prepare prepare);
    void ended(const std::string& id, const Outcome& outcome);
    void later(std::function<void()> work) const;
    void setRecord(std::optional<LibraryImageRecord> record);

    Services services_;
    bool isWorking_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<LibraryImageRecord> record_;
    bool attemptedRestore_ = false;
    std::shared_ptr<void> task_;
    std::shared_ptr<AppLibraryImageController*> alive_;
};

}  // namespace moorwick

#pragma once
// What the data screen's tests share: a task center, busy state, ejection
// controller and stored settings of the test's own; the world's real home
// folder, journal, mover and volume migrator; an application with data
// folders in the user's Library; and waiting for the screen's workers and
// the task center's jobs.
#include "core/locks/OperationLock.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/data-directories/DataDirsScreen.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QApplication>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace moorwick::test {

inline const std::string worldHome = "/Users/tester";

class DataDirsFixture : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        center = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(dir / "history.json"), &operations,
            [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr,
            defaults.get());
        makeDirectories(dir / "support/mounts");
        store = std::make_unique<ContainerMountStore>(dir / "support/container-mounts.plist");
        toolCache = ToolDirectorySizeCacheStore::atPath(dir / "tool-sizes.json");
        appDataCache = ToolDirectorySizeCacheStore::atPath(dir / "app-data-sizes.json");
    }
    void TearDown() override {
        screen.reset();
        if (center) center->waitForWorkers();
        center.reset();
        UiTest::TearDown();
    }

    // The services of the test's own, the rest the program's.
    DataDirsScreen::Services services() {
        DataDirsScreen::Services s;
        s.taskCenter = center.get();
        s.operationState = &operations;
        s.ejection = &ejection;
        s.defaults = defaults.get();
        s.toolSizeCache = toolCache.get();
        s.appDataSizeCache = appDataCache.get();
        s.volumeNotifications = &volumes;
        // The journal, its launch locks and the staging mounts of this test:
        // a test never writes the user's own Moorwick folder.
        s.store = store.get();
        s.makeMover = [this] {
            DataDirMover::Configuration c;
            c.store = store.get();
            return std::make_unique<DataDirMover>(std::move(c));
        };
        s.migratorConfiguration = [this] {
            ContainerVolumeMigrator::Configuration c;
            c.store = store.get();
            c.stagingMountRootPath = dir / "support/mounts";
            return c;
        };
        s.homeDirectory = worldHome;
        // The test program lies in no Applications folder; the program would.
        s.isInstalled = [] { return true; };
        s.preparation.bundlePath = [] { return std::optional<std::string>("/Applications/Moorwick.app"); };
        s.presentInstallationGuidance = [this] { ++guidanceShown; };
        s.openURL = [this](const std::string& url) {
            openedURLs.push_back(url);
            return true;
        };
        return s;
    }

    DataDirsScreen& makeScreen(DataDirsScreen::Services s, bool active = true) {
        DataDirsScreen::Host host;
        host.changed = [this] { ++changes; };
        host.onBatchSizingChanged = [this](bool sizing) { batchSizing.push_back(sizing); };
        host.resolveRealAppPath = [](const AppItem& app) { return app.bundlePath.value_or(app.path); };
        host.onSelectExternalDrive = [this] { return chosenFolder; };
        screen = std::make_unique<DataDirsScreen>(host, std::move(s), active);
        return *screen;
    }
    DataDirsScreen& makeScreen() { return makeScreen(services()); }

    // A file with its folders.
    static void put(const std::string& path, const std::string& bytes) {
        makeDirectories(path.substr(0, path.find_last_of('/')));
        writeFile(path, bytes);
    }
    // An application of the user with data in the Library (and its bundle).
    AppItem makeApp(const std::string& name, const std::string& identifier) {
        const std::string bundle = "/Applications/" + name + ".app";
        makeBundle(bundle, {identifier});
        put(worldHome + "/Library/Application Support/" + name + "/notes.txt", std::string(4096, 'n'));
        put(worldHome + "/Library/Application Support/" + name + "/sub/deep.bin", std::string(8192, 'd'));
        put(worldHome + "/Library/Caches/" + identifier + "/cache.db", std::string(2048, 'c'));
        AppItem app;
        app.name = name + ".app";
        app.path = bundle;
        app.bundlePath = bundle;
        return app;
    }

    bool settle(const std::function<bool()>& condition) { return waitUntil(condition); }
    // The screen's workers done and what they posted delivered.
    void drain() {
        for (int i = 0; i < 3; ++i) {
            screen->waitForWorkers();
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    std::shared_ptr<MigrationJob> onlyJob() {
        auto jobs = center->jobs();
        return jobs.size() == 1 ? jobs.front() : nullptr;
    }
    bool jobFinished(const std::shared_ptr<MigrationJob>& job) { return job && MigrationJob::isFinished(job->status()); }
    // Presses the action of the request in the slot with this (translated) title.
    static void press(std::optional<WarningSheetRequest>& slot, const std::string& title) {
        ASSERT_TRUE(slot) << "no request to answer with " << title;
        const WarningSheetRequest request = *slot;
        slot.reset();
        for (const auto& action : request.actions)
            if (action.title == title) {
                action.handler();
                return;
            }
        FAIL() << "no action " << title << " in " << request.title;
    }

    AppOperationState operations{NotificationCenter::defaultCenter()};
    DiskEjectionController ejection;
    NotificationCenter volumes;
    std::unique_ptr<MigrationTaskCenter> center;
    std::unique_ptr<ContainerMountStore> store;
    std::unique_ptr<ToolDirectorySizeCacheStore> toolCache;
    std::unique_ptr<ToolDirectorySizeCacheStore> appDataCache;
    std::unique_ptr<DataDirsScreen> screen;
    int changes = 0;
    int guidanceShown = 0;
    std::vector<bool> batchSizing;
    std::vector<std::string> openedURLs;
    std::optional<std::string> chosenFolder;
};

}  // namespace moorwick::test

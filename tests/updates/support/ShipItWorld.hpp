#pragma once
// An Electron-style application moved out to an external volume of the
// world (its stub portal in a local Applications folder and its pair in the
// portal records), a ShipIt-style update offered for it that ShipIt failed
// to install, and a takeover service whose folders are the test's own.
// Signatures are real: the bundles are sealed by the world's codesign with
// the build's test authority (team MWTEST0001 is the application's own,
// MWTEST0002 another developer's).
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/updates/support/ShipItUpdater.hpp"
#include "updates/shipit/ShipItSystemActions.hpp"
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace moorwick::test {

inline bool lpresent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string shortVersionOf(const std::string& bundle) {
    return SignatureAppVersion::read(bundle).shortVersion.value_or("");
}

inline ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct ShipItWorld {
    using Recovery = ShipItUpdateRecovery;
    using Activity = Recovery::Activity;
    static constexpr const char* identifier = "com.example.chatterbox";
    static constexpr const char* appName = "Chatterbox.app";

    // The external volume the application was moved to, attached once per run.
    static const std::string& volume() {
        static const std::string mounted = worldCanAttachDisks() ? attachWorldDisk("ShipIt Ext", "160M") : "";
        return mounted;
    }

    TempDir dir;
    // The stores (portal records, ShipIt's caches, the recovery folder and
    // the locks): the test's folder, or one that must survive a power cut.
    std::string stores;
    std::string local = dir / "Applications";
    std::string caches = stores + "/Caches";
    std::string recoveryFolder = stores + "/shipit-recovery";
    std::string launchLocks = stores + "/launch-locks";
    std::string temporary = dir / "tmp";
    std::string downloads = dir / "Downloads";
    std::string resources = dir / "Resources";
    std::string library;
    std::string portal = local + "/" + appName;
    std::string target;
    AppSearchRecordStore records{stores + "/app-search-records.json"};
    AppTransferStore transfers{dir / "journal"};

    // What the scripted system actions saw and answer.
    std::mutex mutex;
    std::vector<Activity> answers;  // consumed one per busy call; then the fallback answers
    std::function<Activity()> fallback = [] { return Activity::idle; };
    std::vector<std::string> calls;
    std::function<void()> onStopInstaller;

    explicit ShipItWorld(const std::string& storeFolder = {}) : stores(storeFolder.empty() ? dir.path() : storeFolder) {
        for (const auto& folder : {local, caches, temporary, downloads, resources}) makeDirectories(folder);
        if (!volume().empty()) {
            library = volume() + "/Library-" + uuid_text::random().substr(0, 8);
            makeDirectories(library);
            target = library + "/" + appName;
        }
        writeFile(resources + "/Gantrel", "#!/bin/sh\necho stub launcher \"$@\"\n", 0755);
        ::setenv("MOORWICK_RESOURCES_DIR", resources.c_str(), 1);
    }

    bool ready() const { return !library.empty(); }

    void note(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    int count(const std::string& call) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    void answer(std::vector<Activity> next) {
        std::lock_guard lock(mutex);
        answers = std::move(next);
    }

    static void sign(const std::string& bundle, const std::string& team) {
        ASSERT_EQ(shell("codesign -f -s '" + team + "' '" + bundle + "' >/tmp/codesign.out 2>&1"), 0)
            << bundle << ": " << readFile("/tmp/codesign.out");
    }

    static void makeApp(const std::string& path, const std::string& version, const std::string& build,
                        const std::string& team) {
        BundleSpec spec{identifier, version, build};
        spec.executable = "Chatterbox";
        makeBundle(path, spec);
        for (int i = 0; i < 4; ++i)
            writeFile(path + "/Contents/Resources/part" + std::to_string(i) + ".dat",
                      std::string(32 * 1024, static_cast<char>('a' + i)) + version);
        writeFile(path + "/Contents/Resources/app-update.yml", "owner: example\nupdaterCacheDirName: chatterbox-updater\n");
        sign(path, team);
    }

    AppMigrationService relocation() {
        AppMigrationService::Options o;
        o.transferStore = &transfers;
        o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
        o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
        o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
        return AppMigrationService(o);
    }

    // The application as the relocation leaves it: the copy on the external
    // volume, its stub portal at the old place and the pair recorded.
    void moveOut(const std::string& version = "1.0", const std::string& build = "100") {
        makeApp(target, version, build, "MWTEST0001");
        relocation().createMacOSStubPortal(portal, target, false);
        records.record("Chatterbox", portal, target, true, true);
    }

    // A new version downloaded by the application's updater and staged, and
    // ShipIt's failed attempt to install it at the relocated copy.
    shipit_updater::Staged offerUpdate(const std::string& version = "2.0", const std::string& build = "200",
                                       const std::string& team = "MWTEST0001", bool launch = false) {
        const std::string download = downloads + "/" + version + "-" + uuid_text::random().substr(0, 4) + "/" + appName;
        makeApp(download, version, build, team);
        auto staged = shipit_updater::stage(caches, identifier, target, download, launch);
        EXPECT_NE(shipit_updater::install(staged.state, staged.update, target, identifier), 0)
            << "ShipIt's exchange across volumes must fail";
        return staged;
    }

    Recovery::Actions actions() {
        Recovery::Actions a = Recovery::Actions::standard();
        a.busy = [this](const std::string&, const std::string&) {
            std::lock_guard lock(mutex);
            calls.push_back("busy");
            if (answers.empty()) return fallback();
            Activity next = answers.front();
            answers.erase(answers.begin());
            return next;
        };
        a.refresh = [this](const AppSearchRecord&) { note("refresh"); };
        a.launch = [this](const std::string&) { note("launch"); };
        a.quit = [this](const std::string&, const std::string& url) { note("quit " + url); };
        a.stopInstaller = [this](const Recovery::Candidate&) {
            note("stopInstaller");
            if (onStopInstaller) onStopInstaller();
        };
        return a;
    }

    Recovery::Configuration configuration() {
        return Recovery::Configuration{records, caches, recoveryFolder, launchLocks, stores + "/operation.lock",
                                       [] {},   actions(), temporary};
    }

    std::unique_ptr<Recovery> service() { return std::make_unique<Recovery>(configuration()); }

    // The one candidate a scan finds.
    Recovery::Candidate candidate(const Recovery& recovery) {
        auto scan = recovery.scanCandidates();
        EXPECT_EQ(scan.candidates.size(), 1u) << "skips: " << scan.skips.size();
        if (scan.candidates.empty()) throw std::runtime_error("no candidate");
        return scan.candidates.front();
    }

    static Recovery::Report ignoreSteps() {
        return [](Recovery::Step) {};
    }
};

}  // namespace moorwick::test

// Before anything a transfer retained is touched, the migrator proves where
// the live data is; the retained copies of a folder are found as one proven
// chain; the entry of a retained copy's removal decides whether it may run
// now, holds the application's launch lock and books a failure once.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/FailureText.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;
using Failure = DataOperationSafetyFailure;

// A journal and a migrator whose mount probes the test decides: a set of
// paths that count as mount points and the volume each one shows.
struct CleanupFixture : JournalFixture {
    std::string library = dir / "home/Library/Containers";
    std::string folder = library + "/com.example.notes";
    std::set<std::string> mountPoints;
    std::map<std::string, std::string> mountedVolumes;
    int volumeChecks = 0;
    std::function<void()> duringVolumeCheck;
    std::unique_ptr<Migrator> migrator;

    CleanupFixture() {
        fs::create_directories(folder);
        fs::create_directories(dir / "Moorwick");
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootURL = dir / "mounts";
        c.homeDirectory = dir / "home";
        c.isMountPoint = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        c.mountedVolumeUUID = [this](const std::string& p) -> std::optional<std::string> {
            ++volumeChecks;
            if (duringVolumeCheck) std::exchange(duringVolumeCheck, nullptr)();
            auto found = mountedVolumes.find(p);
            if (found == mountedVolumes.end()) return std::nullopt;
            return found->second;
        };
        c.mountFlags = [](const std::string&) { return std::optional<uint32_t>(0); };
        migrator = std::make_unique<Migrator>(c);
    }

    // A finished migration onto a volume now mounted at the folder.
    R mountedMigration(const std::string& op = opA, const std::string& volume = volumeX) {
        R t = mountMigration(folder, op);
        t.createdVolumeUUID = volume;
        t.phase = R::Phase::awaitingUserVerification;
        t.sourceIdentity = identity(200);
        t.destinationIdentity = DataPathIdentity::capture(folder, volume);
        t.destinationVolumeUUID = volume;
        t.backupIdentity = t.sourceIdentity;
        t.baseline = snapshotBytes();
        mountPoints.insert(folder);
        mountedVolumes[folder] = volume;
        return t;
    }
    // The restore of `prior` back to the local folder, finished.
    R restoreAfter(const R& prior, const std::string& op = opB) {
        R t = prior;
        t.operationID = op;
        t.direction = R::Direction::restore;
        t.priorOperationID = prior.operationID;
        t.createdVolumeUUID.reset();
        t.destinationVolumeUUID.reset();
        t.sourceIdentity = *prior.destinationIdentity;
        t.destinationIdentity = DataPathIdentity::capture(folder);
        t.backupPath = dir / ("mounts/recovery-" + op);
        t.backupIdentity = prior.destinationIdentity;
        t.createdAt = at(30);
        mountPoints.erase(folder);
        return t;
    }
    void write(std::vector<R> transfers, std::vector<ContainerMountRecord> mounts = {},
               std::vector<ManagedDataLinkRecord> links = {}) {
        Document d;
        d.transfers = std::move(transfers);
        d.mounts = std::move(mounts);
        d.managedLinks = std::move(links);
        writeDocument(d);
    }
};

std::string conflict(const std::string& path) { return Failure::conflict(path).description(); }

}  // namespace

// ---- the proof of the live data ---------------------------------------------

TEST(ActiveDataProof, ProvesTheNewestCompletedPlaceOfEachKind) {
    {
        CleanupFixture f;
        const R migrated = f.mountedMigration();
        f.write({migrated}, {mountRecord(f.folder)});
        ASSERT_NO_THROW(f.store.transfers()) << failureText([&] { f.store.transfers(); });
        EXPECT_EQ(f.migrator->requireActiveData(migrated, std::nullopt), f.folder);
        EXPECT_EQ(f.volumeChecks, 1);
    }
    {
        CleanupFixture f;
        const R migrated = f.mountedMigration();
        const R restored = f.restoreAfter(migrated);
        f.write({migrated, restored});
        ASSERT_NO_THROW(f.store.transfers()) << failureText([&] { f.store.transfers(); });
        // The migration's own place is gone; its successor's is proved.
        EXPECT_EQ(f.migrator->requireActiveData(migrated, std::nullopt), f.folder);
        EXPECT_EQ(f.volumeChecks, 0) << "a restored folder is proved without any volume";
        EXPECT_EQ(f.migrator->currentActiveDataLocation(migrated.operationID),
                  Migrator::activeDataLocation(restored));
    }
}

TEST(ActiveDataProof, RefusesEveryPictureTheDiskDoesNotConfirm) {
    struct Case {
        const char* what;
        bool restored;  // the current place is a restore (else a mount migration)
        std::function<void(CleanupFixture&, R&)> change;
        std::function<std::string(CleanupFixture&)> expected;
        bool volumeChecked;
    } cases[] = {
        {"migration without its created volume", false, [](CleanupFixture&, R& t) { t.createdVolumeUUID.reset(); },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
        {"migration whose folder is an ordinary folder", false,
         [](CleanupFixture& f, R&) { f.mountPoints.clear(); }, [](CleanupFixture& f) { return conflict(f.folder); },
         false},
        {"migration with another volume mounted", false,
         [](CleanupFixture& f, R&) { f.mountedVolumes[f.folder] = volumeY; },
         [](CleanupFixture& f) { return MigrationError::unexpectedMountedVolume(f.folder).description(); }, true},
        {"migration whose volume root is another object", false,
         [](CleanupFixture&, R& t) { t.destinationIdentity->inode = *t.destinationIdentity->inode + 1; },
         [](CleanupFixture& f) { return conflict(f.folder); }, true},
        {"restore whose folder became a mount point", true, [](CleanupFixture& f, R&) { f.mountPoints.insert(f.folder); },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
        {"restore whose folder became a link", true,
         [](CleanupFixture& f, R&) {
             fs::rename(f.folder, f.folder + "-aside");
             fs::create_directory_symlink(f.folder + "-aside", f.folder);
         },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
        {"restore whose folder was replaced", true,
         [](CleanupFixture& f, R&) {
             fs::rename(f.folder, f.folder + "-aside");
             fs::create_directories(f.folder);
         },
         [](CleanupFixture& f) { return conflict(f.folder); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanupFixture f;
        R migrated = f.mountedMigration();
        std::vector<R> transfers{migrated};
        if (c.restored) transfers.push_back(f.restoreAfter(migrated));
        c.change(f, transfers.back());
        f.write(transfers, c.restored ? std::vector<ContainerMountRecord>{} : std::vector{mountRecord(f.folder)});
        // The journal's own validation may refuse the damage first; either
        // way nothing is proved and no volume is asked.
        const std::string journalRefusal = failureText([&] { f.store.transfers(); });
        const std::string text = failureText([&] { f.migrator->requireActiveData(migrated, std::nullopt); });
        EXPECT_TRUE(text == c.expected(f) || (text == journalRefusal && !c.volumeChecked)) << text;
        EXPECT_EQ(f.volumeChecks > 0, c.volumeChecked);
    }
}

TEST(ActiveDataProof, APinnedLocationMustMatchExactly) {
    CleanupFixture f;
    const R migrated = f.mountedMigration(opA, volumeY);
    f.write({migrated}, {mountRecord(f.folder, volumeY)});
    auto expected = Migrator::activeDataLocation(migrated);
    EXPECT_EQ(f.migrator->requireActiveData(migrated, expected), f.folder);
    expected.volumeUUID = ascii_case::lowercased(volumeY);
    EXPECT_EQ(failureText([&] { f.migrator->requireActiveData(migrated, expected); }), conflict(f.folder))
        << "a volume UUID spelt differently is another location";
    EXPECT_EQ(f.volumeChecks, 1) << "a pinned location that differs is refused before the disk is asked";
}

TEST(ActiveDataProof, AJournalThatChangesDuringTheVolumeCheckIsRefused) {
    CleanupFixture f;
    const R migrated = f.mountedMigration();
    f.write({migrated}, {mountRecord(f.folder)});
    // While the volume is being checked, a restore of the folder completes.
    R restored = f.restoreAfter(migrated);
    f.mountPoints.insert(f.folder);
    f.duringVolumeCheck = [&] { f.write({migrated, restored}); };
    EXPECT_EQ(failureText([&] { f.migrator->requireActiveData(migrated, std::nullopt); }), conflict(f.folder));
}

TEST(ActiveDataProof, AnUnknownOrUnfinishedTransferIsTheJournalsRefusal) {
    CleanupFixture f;
    R migrated = f.mountedMigration();
    migrated.phase = R::Phase::switching;
    migrated.baseline.reset();
    f.write({migrated}, {mountRecord(f.folder)});
    EXPECT_THROW(f.migrator->requireActiveData(migrated, std::nullopt), StoreError);
    R unknown = migrated;
    unknown.operationID = opC;
    EXPECT_THROW(f.migrator->requireActiveData(unknown, std::nullopt), StoreError);
}

TEST(ActiveDataProof, ALinkMigrationIsProvedByItsManagedLinkAndDestination) {
    struct Case {
        const char* what;
        std::function<void(CleanupFixture&, R&, ManagedDataLinkRecord&)> change;
        std::function<std::string(CleanupFixture&, const R&)> expected;  // empty: proved
    } cases[] = {
        {"the link in place", [](CleanupFixture&, R&, ManagedDataLinkRecord&) {}, {}},
        {"the original path gone", [](CleanupFixture& f, R&, ManagedDataLinkRecord&) { fs::remove(f.folder); }, {}},
        {"a real folder at the original path",
         [](CleanupFixture& f, R&, ManagedDataLinkRecord&) {
             fs::remove(f.folder);
             fs::create_directories(f.folder);
         },
         [](CleanupFixture& f, const R&) { return conflict(f.folder); }},
        {"a link that leads elsewhere",
         [](CleanupFixture& f, R&, ManagedDataLinkRecord&) {
             fs::remove(f.folder);
             fs::create_directories(f.dir / "Elsewhere");
             fs::create_directory_symlink(f.dir / "Elsewhere", f.folder);
         },
         [](CleanupFixture& f, const R&) { return conflict(f.folder); }},
        {"a link record of another transfer",
         [](CleanupFixture&, R&, ManagedDataLinkRecord& link) { link.operationID = opC; },
         [](CleanupFixture&, const R& t) { return conflict(t.activePath); }},
        {"a link record spelling the destination otherwise",
         [](CleanupFixture&, R&, ManagedDataLinkRecord& link) { link.destinationPath += "/"; },
         [](CleanupFixture&, const R& t) { return conflict(t.activePath); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanupFixture f;
        const std::string destination = f.dir / "Ext/com.example.notes";
        fs::create_directories(destination);
        fs::remove(f.folder);
        fs::create_directory_symlink(destination, f.folder);
        R t = symlinkMigration(f.folder, destination);
        t.activePath = destination;
        t.phase = R::Phase::awaitingUserVerification;
        t.destinationIdentity = DataPathIdentity::capture(destination);
        t.backupIdentity = identity(300);
        t.baseline = snapshotBytes();
        ManagedDataLinkRecord link;
        link.operationID = t.operationID;
        link.originalPath = f.folder;
        link.destinationPath = destination;
        link.destinationIdentity = *t.destinationIdentity;
        link.appName = "Notes";
        link.dataDirType = "container";
        link.createdAt = at(11);
        c.change(f, t, link);
        f.write({t}, {}, {link});
        const std::string text = failureText([&] { f.migrator->requireActiveData(t, std::nullopt); });
        if (c.expected)  // a link record the journal itself refuses proves nothing either
            EXPECT_TRUE(text == c.expected(f, t) || text == failureText([&] { f.store.transfers(); })) << text;
        else
            EXPECT_EQ(text, "no failure");
    }
}

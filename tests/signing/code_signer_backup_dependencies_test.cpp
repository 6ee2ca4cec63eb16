// What still depends on a backup record: unfinished signing operations,
// application moves and data migrated out of the application's containers.
#include "signing/CodeSigner.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

namespace moorwick::signing {
namespace {

// Plants one record at a time in a temporary folder and asks the signer whether a backup is still
// needed, first in a state that must not count and then in one that must. World holds the stores
// the signer reads through plain pointers, so a record saved there, or written as a raw file into
// a store's folder, is what the next query meets. The backup itself lives only in memory; no test
// writes a file at its record path.
test::BundleSpec specOf(const std::string& identifier) {
    test::BundleSpec spec;
    spec.identifier = identifier;
    return spec;
}

using test::TempDir;
using Phase = SignatureOperationRecord::Phase;

// Member order matters: every path and store is built from dir, so dir comes first. The signer
// comes after the stores whose addresses it is given, so it is destroyed before them.
struct World {
    TempDir dir;
    std::string backups = dir / "state/signature-backups";
    std::string recordPath = backups + "/com.example.tool.plist";
    std::string app = dir / "Applications/Tool.app";
    AppTransferStore transfers{dir / "transfers"};
    ContainerMountStore journal{dir / "Moorwick/container-mounts.plist"};
    std::unique_ptr<CodeSigner> signer;
    SignatureBackup backup;

    World() {
        test::makeDirectories(backups);
        test::makeBundle(app, specOf("com.example.tool"));
        CodeSigner::Configuration configuration;
        configuration.backupDirectoryPath = backups;
        configuration.homeDirectory = dir / "home";
        configuration.transferStore = &transfers;
        configuration.dataJournal = &journal;
        signer = std::make_unique<CodeSigner>(std::move(configuration));
        backup.bundleIdentifier = "com.example.tool";
        backup.originalPath = app;
    }
    // groups are the group names the application claims; excluding is the id of an operation to
    // disregard, so that a caller's own journal entry does not block it.
    bool depends(const std::vector<std::string>& groups = {}, const std::optional<std::string>& excluding = {}) {
        return signer->hasBackupDependencies(backup, recordPath, app, groups, excluding);
    }
    SignatureOperationRecord operationOn(const std::string& application, const std::string& identifier,
                                         const std::string& id) const {
        SignatureOperationRecord record;
        record.id = id;
        record.applicationPath = application;
        record.version.bundleIdentifier = identifier;
        record.directoryPath = path_of(application) + "/.Moorwick-signature-" + id;
        record.phase = Phase::prepared;
        return record;
    }
    // Keeps what precedes the last slash: "/x/Applications/Other.app" gives "/x/Applications",
    // which puts the operation's folder beside the application.
    static std::string path_of(const std::string& application) { return application.substr(0, application.rfind('/')); }
};

TEST(CodeSignerBackupDependencies, UnfinishedOperationsOfTheApplicationDepend) {
    World w;
    EXPECT_FALSE(w.depends());

    const std::string id = "5D2C1B0A-9E8F-4D7C-8B6A-5F4E3D2C1B0A";
    auto unrelated = w.operationOn(w.dir / "Applications/Other.app", "com.example.other", id);
    // Every record in this test carries the same id, so each write replaces the one before and a
    // query sees a single operation.
    w.signer->operations.write(unrelated);
    EXPECT_FALSE(w.depends());

    // The path still names Other.app, so the identifier alone makes this one count.
    auto sameIdentifier = unrelated;
    sameIdentifier.version.bundleIdentifier = "com.example.tool";
    w.signer->operations.write(sameIdentifier);
    EXPECT_TRUE(w.depends());
    EXPECT_FALSE(w.depends({}, id)) << "the caller's own operation";
    sameIdentifier.phase = Phase::abandoned;
    w.signer->operations.write(sameIdentifier);
    EXPECT_FALSE(w.depends());

    // The identifier is foreign again, so only the path nested in the bundle can match. A
    // committed operation still counts, unlike an abandoned one.
    auto inside = unrelated;
    inside.applicationPath = w.app + "/Contents/Helpers/Helper.app";
    inside.directoryPath = w.app + "/Contents/Helpers/.Moorwick-signature-" + id;
    inside.phase = Phase::committed;
    w.signer->operations.write(inside);
    EXPECT_TRUE(w.depends());
    auto sibling = unrelated;
    sibling.applicationPath = w.app + " Helper.app";
    w.signer->operations.write(sibling);
    EXPECT_FALSE(w.depends()) << "a sibling whose name begins with the bundle's name is not inside it";

    // Neither path nor identifier matches here; pointing at the backup's record file is enough.
    auto usesRecord = unrelated;
    usesRecord.legacyRecordPath = w.recordPath;
    w.signer->operations.write(usesRecord);
    EXPECT_TRUE(w.depends());
}

TEST(CodeSignerBackupDependencies, AJournalFileThatCannotBeReadDependsWhereItMayConcernTheApplication) {
    World w;
    test::makeDirectories(w.signer->operations.directoryPath);
    const std::string damaged = w.signer->operations.directoryPath + "/9B6A5F4E-3D2C-4B1A-8F9E-8D7C6B5A4F3E.plist";
    // The integer phase keeps this file from being read as a record, yet its application path can
    // still be compared. Another application's path does not count, so one damaged file does not
    // hold every backup.
    test::writePlist(damaged, plist::Value(plist::Dictionary{{"applicationPath", plist::Value(w.dir / "Other.app")},
                                                             {"phase", plist::Value(int64_t{7})}}));
    EXPECT_FALSE(w.depends());
    test::writePlist(damaged, plist::Value(plist::Dictionary{{"applicationPath", plist::Value(w.app)},
                                                             {"phase", plist::Value(int64_t{7})}}));
    EXPECT_TRUE(w.depends());
}

TEST(CodeSignerBackupDependencies, ApplicationMovesDependByPathOrBySignatureRelocation) {
    World w;
    AppTransferRecord move;
    move.operationID = "6E3D2C1B-0A9F-4E8D-9C7B-6A5F4E3D2C1B";
    move.appName = "Tool";
    move.sourcePath = w.dir / "Elsewhere/Tool.app";
    move.destinationPath = w.dir / "External/Tool.app";
    move.stagePath = w.dir / "External/.stage";
    w.transfers.save(move);
    // The shared name "Tool" is no match: source, destination and stage all lie away from the
    // application's path.
    EXPECT_FALSE(w.depends());

    move.destinationPath = w.app;
    w.transfers.save(move);
    EXPECT_TRUE(w.depends());

    // Sends the destination elsewhere again, so the path match just shown cannot explain the next
    // result. What is left to match is the relocated signature fact, with the backup's identifier
    // and record path.
    move.destinationPath = w.dir / "External/Tool.app";
    SignatureFact fact;
    fact.installationID = "0F5C2B9A-6E0D-4C1B-9A55-3C2D1E0F4A71";
    fact.applicationPath = move.sourcePath;
    fact.version.bundleIdentifier = "com.example.tool";
    fact.legacyBackupRecordPath = w.recordPath;
    move.signatureRelocations.push_back({"", SignatureFactRelocation::of(fact)});
    w.transfers.save(move);
    EXPECT_TRUE(w.depends());

    // A damaged move record that names the application.
    World damaged;
    // A second World keeps the valid move saved above from answering for the damaged one. Nothing
    // was saved through this store, so its folder is made by hand.
    test::makeDirectories(damaged.transfers.directoryPath());
    test::writeFile(damaged.transfers.recordPath("7F4E3D2C-1B0A-4F9E-8D7C-6B5A4F3E2D1C"),
                    "<plist><dict><key>destinationPath</key><string>" + damaged.app + "</string></dict></plist>");
    EXPECT_TRUE(damaged.depends());
}

TEST(CodeSignerBackupDependencies, DataStillMigratedOutOfTheContainersDepends) {
    World w;
    const std::string container = w.dir / "home/Library/Group Containers/group.example.tool";
    DataTransferRecord transfer;
    transfer.operationID = "8A5F4E3D-2C1B-4A0F-9E8D-7C6B5A4F3E2D";
    transfer.mode = DataTransferRecord::Mode::symlink;
    transfer.direction = DataTransferRecord::Direction::migrate;
    transfer.sourceID = container;
    transfer.appName = "Tool";
    // An unrelated identifier leaves the group container as the only link to the application.
    transfer.bundleIdentifier = "com.example.unrelated";
    transfer.dataDirType = "groupContainer";
    transfer.originalPath = container;
    transfer.activePath = container;
    transfer.destinationPath = w.dir / "External/group.example.tool";
    transfer.backupPath = container + ".moorwick-backup";
    transfer.sourceIdentity = DataPathIdentity{1, 100, std::nullopt};
    transfer.createdAt = plist::now();
    // The transfer is begun and never finished, so it stays open for both queries.
    w.journal.beginTransfer(transfer);

    EXPECT_FALSE(w.depends()) << "a folder of a group the application does not name";
    // The group name equals the last component of the container's path, and naming it turns the
    // same journal entry into a dependency.
    EXPECT_TRUE(w.depends({"group.example.tool"}));
}

}  // namespace
}  // namespace moorwick::signing

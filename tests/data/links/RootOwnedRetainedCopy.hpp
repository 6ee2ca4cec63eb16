#pragma once
// A folder of the user's Library migrated by copy and link whose retained
// copy (or a folder inside it) belongs to root, journaled in the user's own
// journal: the one the administrator mode reads back before it believes a
// request. The world's root makes and removes what root owns.
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/WorldElevationLog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

inline void asRoot(const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"elevate", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ProcessCommandRunner runner;
    const auto r = runner.run(std::getenv("MOORWICK_HOST"), arguments, 60);
    ASSERT_EQ(r.status, 0) << r.stderrText();
}

// Outside a world there is no root nor prompt to ask: false. Inside, the
// world's administrator prompt is told to approve from now on (a failure
// to tell it fails the test).
inline bool worldAdministratorApproves() {
    if (!std::getenv("MOORWICK_SANDBOX") || !std::getenv("MOORWICK_HOST")) return false;
    ProcessCommandRunner runner;
    const auto r = runner.run(std::getenv("MOORWICK_HOST"), {"policy", "elevation", "approve"}, 60);
    EXPECT_EQ(r.status, 0) << "the world's prompt was not set to approve: " << r.stderrText();
    return r.status == 0;
}

// How often the world's administrator prompt was asked to start the
// program's data-cleanup mode.
inline int dataCleanupHelperLaunches() {
    std::string log;
    try {
        log = worldElevationLog();
    } catch (...) {
        return 0;
    }
    int n = 0;
    for (size_t at = log.find("--privileged-data-cleanup"); at != std::string::npos;
         at = log.find("--privileged-data-cleanup", at + 1))
        ++n;
    return n;
}

// The administrator mode believes only the user's own journal, which a test
// run keeps out of; in the world's home a test stands for the program that
// owns it while this lives.
struct AsTheProgram {
    AsTheProgram() { process_kind::declare(ProcessKind::program); }
    ~AsTheProgram() { process_kind::declare(ProcessKind::testRun); }
};

// The journal of a folder moved by copy and link, its original kept at
// `backup` until the user confirms: the move's record and its link.
inline Document linkedAwaitingVerification(const std::string& original, const std::string& destination,
                                           const std::string& backup, const std::string& operationID,
                                           const TreeCopySnapshot& baseline) {
    R record = symlinkMigration(original, destination, operationID);
    record.dataDirType = "Application Support";
    record.backupPath = backup;
    record.sourceIdentity = DataPathIdentity::capture(backup);
    record.backupIdentity = record.sourceIdentity;
    record.destinationIdentity = DataPathIdentity::capture(destination);
    record.activePath = destination;
    record.phase = R::Phase::awaitingUserVerification;
    const std::string bytes = baseline.binaryPropertyList();
    record.baseline = plist::Data(bytes.begin(), bytes.end());
    ManagedDataLinkRecord link;
    link.operationID = operationID;
    link.originalPath = original;
    link.destinationPath = destination;
    link.destinationIdentity = *record.destinationIdentity;
    link.appName = "Notes";
    link.dataDirType = "Application Support";
    link.createdAt = at(11);
    Document d;
    d.transfers = {record};
    d.managedLinks = {link};
    return d;
}

struct RootOwnedRetainedCopy {
    TempDir external;
    std::string name = "Moorwick Root Copy " + uuid_text::random().substr(0, 8);
    std::string original = user_paths::library() + "/Application Support/" + name;
    std::string destination = external / name;
    std::string operationID = uuid_text::random();
    std::string backup = path_components::parent(original) + "/" + R::migrationBackupName(name, operationID);
    std::string deleting = path_components::parent(original) + "/" + R::deletingName(operationID);
    std::string journalFolder = path_components::parent(ContainerMountStore::defaultFilePath());
    ContainerMountStore store{ContainerMountStore::defaultFilePath()};

    // `rootOwned`: the part of the copy that belongs to root (relative; empty: all of it).
    explicit RootOwnedRetainedCopy(const std::string& rootOwned = "") {
        namespace fs = std::filesystem;
        fs::create_directories(original + "/Cache");
        writeFile(original + "/Cache/state.db", "data");
        writeFile(original + "/settings.plist", "x");
        fs::copy(original, destination, fs::copy_options::recursive);
        asRoot({"/bin/chown", "-R", "0:0", rootOwned.empty() ? original : original + "/" + rootOwned});
        // The baseline as the migration saw its source: root's.
        const auto snapshot = TreeCopySession::scanContents(original, {}, TreeCopyProfile::strictData, false, false, 0);
        fs::rename(original, backup);
        fs::create_directory_symlink(destination, original);

        Document d = linkedAwaitingVerification(original, destination, backup, operationID, snapshot);
        fs::create_directories(journalFolder);
        ::chmod(journalFolder.c_str(), 0700);
        writeFile(store.filePath(), d.encoded().serialize(plist::Format::binary), 0600);
    }
    ~RootOwnedRetainedCopy() {
        namespace fs = std::filesystem;
        ::chmod(journalFolder.c_str(), 0700);
        ::unlink(original.c_str());
        for (const auto& copy : {backup, deleting})
            if (fs::exists(fs::symlink_status(copy))) asRoot({"/bin/rm", "-rf", copy});
    }

    template <typename Mover = DataDirMover>
    std::unique_ptr<Mover> mover(bool allowsAdministratorPrompt, DataDirMover::SynchronizeDirectory synchronize = {}) {
        DataDirMover::Configuration c;
        c.store = &store;
        c.allowsAdministratorPrompt = allowsAdministratorPrompt;
        c.synchronizeDirectory = std::move(synchronize);
        return std::make_unique<Mover>(c);
    }
    bool copyLeft() const {
        namespace fs = std::filesystem;
        return fs::exists(fs::symlink_status(backup)) || fs::exists(fs::symlink_status(deleting));
    }
    void expectClosedWithTheLiveDataWhole() {
        EXPECT_FALSE(copyLeft()) << "root removed the retained copy under either name";
        const auto closed = store.transfer(operationID);
        EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt) << "the record is closed";
        EXPECT_EQ(readFile(destination + "/Cache/state.db"), "data");
        EXPECT_EQ(std::filesystem::read_symlink(original), destination);
    }
};

}  // namespace moorwick::test

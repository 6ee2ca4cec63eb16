// The data-cleanup mode: a data folder migrated by copy-and-link left its old
// copy beside the original place; when that copy belongs to root, this
// executable started again as root removes it, after proving it is still
// the recorded copy and the data's new place is intact. Requests that name
// anything else are refused before anything is removed.
#include "platform/portable/PathComponents.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
namespace cleanup = moorwick::PrivilegedDataCleanup;
using Phase = DataTransferRecord::Phase;

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failure of any
// kind, such as a parent folder that cannot be searched, reads as absent.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

template <typename F>
std::optional<Error> errorOf(F&& f) {
    // A normal return of f leads to nullopt, which the tests read as "not refused". Exceptions
    // other than Error pass through.
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

void asRoot(const std::vector<std::string>& command) {
    // Does nothing without a host, so the refusal test, which has no skip, can also run outside
    // the world.
    if (!std::getenv("MOORWICK_HOST")) return;
    std::vector<std::string> arguments{"elevate", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ProcessCommandRunner runner;
    auto r = runner.run(std::getenv("MOORWICK_HOST"), arguments, 60);
    EXPECT_EQ(r.status, 0) << r.stderrText();
}

// A folder of the user's Library migrated by copy-and-link, waiting for the
// removal of its retained copy.
struct MigratedFolder {
    TempDir external;
    // The folder lies in the user's real Library, so a random part of eight characters keeps it
    // apart from other data and from earlier runs. The members below build on name and external,
    // so the declaration order matters.
    std::string name = "Moorwick Test Data " + uuid_text::random().substr(0, 8);
    std::string original = user_paths::library() + "/Application Support/" + name;
    std::string destination = external / name;
    std::string operationID = uuid_text::random();
    std::string backup;
    cleanup::Request request;

    // `rootOwnedCache`: the folder holds a part that belongs to root, which
    // the user cannot remove.
    explicit MigratedFolder(bool rootOwnedCache = false) {
        shell("mkdir -p '" + original + "/Cache' && printf data > '" + original + "/Cache/state.db' && printf x > '" +
              original + "/settings.plist'");
        // Comes before the scan, so the baseline describes the folder in the state in which its
        // removal will find it.
        if (rootOwnedCache) asRoot({"/bin/chown", "-R", "0:0", original + "/Cache"});
        // Scanned while the folder is still at its original path. The rename below moves the same
        // folder, so this snapshot serves as the baseline of the retained copy.
        TreeCopySnapshot snapshot = TreeCopySession::scanContents(original, {}, TreeCopyProfile::strictData, false, false, 0);
        shell("cp -a '" + original + "' '" + destination + "'");
        // The backup name is built from the folder name and the operation id, beside the original.
        // The copy must be finished before the rename, and the rename must come before the link,
        // since symlink fails while the path is taken.
        backup = path_components::appending(path_components::parent(original),
                                            DataTransferRecord::migrationBackupName(name, operationID));
        ::rename(original.c_str(), backup.c_str());
        ::symlink(destination.c_str(), original.c_str());

        DataTransferRecord& t = request.transfer;
        t.operationID = operationID;
        t.mode = DataTransferRecord::Mode::symlink;
        t.direction = DataTransferRecord::Direction::migrate;
        t.appName = "Test";
        t.originalPath = original;
        t.activePath = destination;
        t.destinationPath = destination;
        t.backupPath = backup;
        // Taken from the backup path because the original path is a link by now. The rename kept
        // the folder itself, so one identity serves as both source and backup.
        t.sourceIdentity = DataPathIdentity::capture(backup);
        t.backupIdentity = t.sourceIdentity;
        t.destinationIdentity = DataPathIdentity::capture(destination);
        // Records the folder that holds the retained copy as well, in addition to the identity of
        // the copy itself.
        t.cleanupParentIdentity = DataPathIdentity::capture(path_components::parent(backup));
        t.phase = Phase::cleanupRequested;
        const std::string stored = snapshot.binaryPropertyList();
        t.baseline = plist::Data(stored.begin(), stored.end());

        DataTransferRecord& c = request.currentLocation;
        // Starts as a copy of the first record and becomes the next link of the chain: it has a
        // new id, its priorOperationID is the id of the migration, and its source is the place the
        // migration moved to.
        c = t;
        c.operationID = uuid_text::random();
        c.priorOperationID = operationID;
        c.sourceIdentity = *t.destinationIdentity;
        c.phase = Phase::awaitingUserVerification;
        writeJournal(journalOf(request));
    }
    // The user's journal as the mover leaves it while the deletion runs.
    static ContainerMountStore::Document journalOf(const cleanup::Request& r) {
        ContainerMountStore::Document d;
        d.transfers = {r.transfer, r.currentLocation};
        // Set in the journal but not in the request: a request that carries this time is refused,
        // as the "already removed" case shows. The baseline is the other difference, as it travels
        // in the request and is dropped from the journal.
        d.transfers[0].retainedCopyRemovedAt = plist::now();
        d.transfers[0].baseline.reset();
        return d;
    }
    static void writeJournal(const ContainerMountStore::Document& d) {
        const std::string journal = ContainerMountStore::defaultFilePath();
        // The old file is removed before the write because an earlier case may have left a link at
        // this path, and writing through it would change the link's target instead. This is the
        // user's default journal, so each new folder replaces it.
        shell("mkdir -p '" + path_components::parent(journal) + "'; rm -f '" + journal + "'");
        writeFile(journal, d.encoded().serialize(plist::Format::binary), 0600);
    }
    // Unlinking takes away the link at the original path and not the data behind it. An
    // interrupted removal may have left the copy under its deleting name, so both names are tried,
    // as root because part of the copy may belong to root.
    ~MigratedFolder() {
        ::unlink(original.c_str());
        for (const auto& copy : {backup, path_components::parent(backup) + "/" + DataTransferRecord::deletingName(operationID)})
            if (exists(copy)) asRoot({"/bin/rm", "-rf", copy});
    }
};

}  // namespace

TEST(PrivilegedDataCleanup, RequestsNamingAnythingElseAreRefused) {
    struct Case {
        const char* name;
        // Changes the request, unlike the second table, which changes the journal. "Another
        // original", for instance, adds a slash to one of two equal paths, and that difference in
        // text is enough for a refusal.
        std::function<void(cleanup::Request&, const MigratedFolder&)> change;
        bool malformed;  // else a tree-copy refusal
    } cases[] = {
        {"a volume migration", [](auto& r, auto&) { r.transfer.mode = DataTransferRecord::Mode::mount; }, true},
        {"still switching", [](auto& r, auto&) { r.transfer.phase = Phase::switching; }, true},
        {"already removed", [](auto& r, auto&) { r.transfer.retainedCopyRemovedAt = plist::now(); }, true},
        {"another original", [](auto& r, auto&) { r.currentLocation.originalPath += "/"; }, true},
        {"not the recorded sibling",
         [](auto& r, auto& m) { r.transfer.backupPath = path_components::parent(m.backup) + "/Elsewhere"; }, true},
        {"current location not switched", [](auto& r, auto&) { r.currentLocation.phase = Phase::copying; }, true},
        {"the copy inside the current data",
         [](auto& r, auto& m) { r.currentLocation.activePath = path_components::parent(m.backup); }, false},
        {"the live data on another volume",
         [](auto& r, auto&) {
             r.currentLocation.mode = DataTransferRecord::Mode::mount;
             r.currentLocation.createdVolumeUUID = "00000000-0000-0000-0000-000000000000";
         },
         true},  // no chain of the journal leads from a link migration onto a volume
        {"the copy replaced", [](auto& r, auto&) { r.transfer.backupIdentity->inode = 1; }, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so a case cannot inherit files or records from the one
        // before; its destructor cleans up at the end of the pass.
        MigratedFolder m;
        cleanup::Request request = m.request;
        c.change(request, m);
        // The journal is rewritten from the changed request, so the two agree wherever the change
        // touches both. The refusal then comes from what the request says and not from a mismatch
        // with the journal.
        MigratedFolder::writeJournal(MigratedFolder::journalOf(request));
        auto error = errorOf([&] { cleanup::perform(request, ::getuid()); });
        ASSERT_TRUE(error) << c.name;
        if (c.malformed) EXPECT_TRUE(error->isCocoa(cocoa_code::fileReadCorruptFile)) << c.name << ": " << error->description();
        else EXPECT_EQ(error->domain(), TreeCopyError::domain) << c.name << ": " << error->description();
        EXPECT_TRUE(exists(m.backup + "/Cache/state.db")) << c.name << ": nothing was removed";
    }

    // An attacker's request that the user's journal does not back: each is
    // refused as malformed, and nothing is removed.
    struct JournalCase {
        const char* name;
        // In the journal, transfers[0] is the migration whose copy is to be removed and
        // transfers[1] the current location, in the order journalOf puts them.
        std::function<void(ContainerMountStore::Document&, const MigratedFolder&)> change;
    } journalCases[] = {
        {"no such transfer", [](auto& d, auto&) { d.transfers.erase(d.transfers.begin()); }},
        {"another retained path",
         [](auto& d, auto& m) { d.transfers[0].backupPath = path_components::parent(m.backup) + "/Other"; }},
        {"deletion not begun", [](auto& d, auto&) { d.transfers[0].phase = Phase::awaitingUserVerification; }},
        {"the live data moved on",
         [](auto& d, auto&) {
             // A copy and not a reference, as push_back may move the elements. The chain now has a
             // third record after the current location, so the location named in the request is no
             // longer where it ends.
             auto next = d.transfers[1];
             next.operationID = uuid_text::random();
             next.priorOperationID = d.transfers[1].operationID;
             next.activePath = next.originalPath;
             d.transfers.push_back(next);
         }},
        {"a location the chain never reaches", [](auto& d, auto&) { d.transfers[1].priorOperationID.reset(); }},
        {"the journal replaced by a link", [](auto& d, auto&) { d.transfers.clear(); }},
    };
    for (const auto& c : journalCases) {
        MigratedFolder m;
        auto journal = MigratedFolder::journalOf(m.request);
        c.change(journal, m);
        MigratedFolder::writeJournal(journal);
        // The cleared journal written just above is replaced by a valid one, which is then moved
        // aside and linked to. The content is right, so the link alone is left as the reason to
        // refuse. The branch is found by the case's name, so the two texts must stay equal.
        if (std::string(c.name) == "the journal replaced by a link") {
            MigratedFolder::writeJournal(MigratedFolder::journalOf(m.request));
            const std::string real = ContainerMountStore::defaultFilePath();
            shell("mv '" + real + "' '" + real + ".real' && ln -s '" + real + ".real' '" + real + "'");
        }
        auto error = errorOf([&] { cleanup::perform(m.request, ::getuid()); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_TRUE(error->isCocoa(cocoa_code::fileReadCorruptFile)) << c.name << ": " << error->description();
        EXPECT_TRUE(exists(m.backup + "/Cache/state.db")) << c.name << ": nothing was removed";
    }
    // The temporary folder lives until the end of the full expression, so its files and journal
    // are still there while perform runs.
    EXPECT_TRUE(errorOf([&] { cleanup::perform(MigratedFolder().request, ::getuid() + 1); }))
        << "another user's request is not backed by that user's journal";

    // An earlier removal left the copy under both names: nothing is trusted.
    MigratedFolder both;
    shell("cp -a '" + both.backup + "' '" + path_components::parent(both.backup) + "/" +
          DataTransferRecord::deletingName(both.operationID) + "'");
    EXPECT_TRUE(errorOf([&] { cleanup::perform(both.request, ::getuid()); }));
    EXPECT_TRUE(exists(both.backup + "/Cache/state.db"));
    // Removed here as the user, because the destructor goes through asRoot, which does nothing
    // without a host.
    shell("rm -rf '" + path_components::parent(both.backup) + "/" + DataTransferRecord::deletingName(both.operationID) + "'");
}

TEST(PrivilegedDataCleanup, RootRemovesACopyTheUserMayNot) {
    if (!std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "needs the world's administrator prompt";
    ProcessCommandRunner runner;
    // An assertion and not an expectation, because the launches below depend on the prompt being
    // approved.
    ASSERT_EQ(runner.run(std::getenv("MOORWICK_HOST"), {"policy", "elevation", "approve"}, 60).status, 0);
    MigratedFolder m(true);
    // Changed since the snapshot: root refuses and keeps it.
    cleanup::Request changed = m.request;
    // This baseline is scanned from the data's new place, so it is well formed but does not
    // describe the retained copy. That lets the request get past the checks of its form and fail
    // on the comparison.
    const std::string stored = TreeCopySession::scanContents(m.destination, {}, TreeCopyProfile::strictData, false,
                                                             false, 0)
                                   .binaryPropertyList();
    changed.transfer.baseline = plist::Data(stored.begin(), stored.end());
    auto refused = errorOf([&] { PrivilegedAppTransfer::authorize(changed, PrivilegedAppTransfer::dataCleanupSwitch); });
    ASSERT_TRUE(refused);
    // The refusal comes back through authorize, so it carries the launcher's error domain, whereas
    // the direct calls of perform above are checked for the TreeCopyError domain or the corrupt
    // file code.
    EXPECT_EQ(refused->domain(), PrivilegedAppTransfer::errorDomain);
    EXPECT_TRUE(exists(m.backup + "/Cache/state.db"));

    // The user's own removal stops at root's part; root continues where it stopped.
    EXPECT_TRUE(errorOf([&] { cleanup::perform(m.request, ::getuid()); }));
    // Root's side is the built program, as in the application.
    PrivilegedAppTransfer::LaunchSettings program;
    // The refused launch above used the default settings, in which this test executable plays root
    // through its main; from here on the built program does.
    program.executable = [] { return std::optional<std::string>(MOORWICK_PROGRAM); };
    PrivilegedAppTransfer::authorize(m.request, PrivilegedAppTransfer::dataCleanupSwitch, {}, {}, program);
    EXPECT_FALSE(exists(m.backup)) << "root removed the retained copy";
    // Checked under the second name too, since a removal that stopped halfway could have left the
    // copy there while the backup path is already free.
    EXPECT_FALSE(exists(path_components::parent(m.backup) + "/" + DataTransferRecord::deletingName(m.operationID)));
    EXPECT_TRUE(exists(m.destination + "/Cache/state.db")) << "the live data is untouched";
}

int main(int argc, char** argv) {
    // Must run before the test framework starts: when the command line asks for the cleanup role,
    // the process does that work and ends without running a test.
    if (cleanup::runIfRequested(processArguments())) return 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

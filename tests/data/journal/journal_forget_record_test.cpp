// A record of the journal that cannot be read is that record's problem alone
// (its snapshot beside the journal damaged, or its own entry damaged or of
// the wrong type), and its way out is to be forgotten: the journal drops it
// with every byte of it kept aside, under names no later write clears, and a
// writer killed on the way leaves it listed, to be forgotten again.
#include "platform/portable/FolderNames.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/WorldDisks.hpp"

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

const std::string folderA = "/Users/tester/Library/Containers/com.example.a";
const std::string folderB = "/Users/tester/Library/Containers/com.example.b";
const std::string folderC = "/Users/tester/Library/Containers/com.example.c";
const std::string drive = "/Volumes/External/Moorwick/";

// The names in the journal's folder but the journal and its lock, sorted.
std::vector<std::string> besideNames(const JournalFixture& f) {
    auto names = folder_names::list(f.dir / "Moorwick");
    std::vector<std::string> out;
    for (const auto& name : names.value_or(std::vector<std::string>{}))
        if (name != "container-mounts.plist" && name != "container-mounts.plist.lock") out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// Three link migrations: A readable, B with a damaged entry of its own in
// the journal, C whose large snapshot beside the journal is damaged; and an
// entry that is no record at all.
struct ThreeRecords : JournalFixture {
    std::string sideFile;
    std::string sideBytes;

    ThreeRecords() {
        store.beginTransfer(symlinkMigration(folderA, drive + "a", opA));
        store.beginTransfer(symlinkMigration(folderB, drive + "b", opB));
        store.beginTransfer(symlinkMigration(folderC, drive + "c", opC));
        const plist::Data source = largeSnapshotBytes(7);
        store.prepareCopy(opC, drive + "c/./", identity(300, volumeX),
                          TreeCopySnapshot::fromPropertyList(std::string(source.begin(), source.end())));
        const auto names = besideNames(*this);
        EXPECT_EQ(names.size(), 1u);
        sideFile = dir / ("Moorwick/" + names.at(0));
        std::string changed = readFile(sideFile);
        changed[changed.size() / 2] ^= 0x5a;
        writeFile(sideFile, changed, 0600);
        sideBytes = changed;

        plist::Value document = plist::Value::parse(bytes());
        plist::Array& transfers = *(*document.mutableDictionary())["transfers"].mutableArray();
        for (auto& entry : transfers)
            if (*entry.find("operationID")->stringValue() == opB) entry.set("mode", int64_t{3});
        transfers.push_back(plist::Value("no record"));
        writeFile(journal, document.serialize(plist::Format::binary), 0600);
    }

    const UnreadableDataTransfer& unreadable(const ContainerMountStore::Inspection& inspection,
                                             const std::string& op) const {
        for (const auto& u : inspection.unreadableTransfers)
            if (u.operationID == op) return u;
        ADD_FAILURE() << "not listed: " << op;
        return inspection.unreadableTransfers.at(0);
    }
};

// Forgets `entry` in a child killed at the forget's fault point: true when
// the child died by that kill, not by an error or a finished forget.
::testing::AssertionResult forgetKilledAtItsFaultPoint(const std::string& journal,
                                                      const UnreadableDataTransfer& entry) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", "journal-forget.set-aside", 1);
        try {
            ContainerMountStore(journal).forgetUnreadableTransfer(entry);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the forgetting child ended with status " << status;
}

}  // namespace

TEST(JournalForgetRecord, EachDamagedRecordIsIsolatedAndForgottenWithItsBytesKeptAside) {
    ThreeRecords f;
    const auto inspection = ContainerMountStore(f.journal).recordsForInspection();
    ASSERT_EQ(inspection.transfers.size(), 1u);
    EXPECT_EQ(inspection.transfers[0].operationID, opA);
    ASSERT_EQ(inspection.unreadableTransfers.size(), 3u);
    const auto& b = f.unreadable(inspection, opB);
    EXPECT_EQ(b.originalPath, folderB);
    EXPECT_EQ(b.failingPath, f.journal) << "its own entry is what fails";
    const auto& c = f.unreadable(inspection, opC);
    EXPECT_EQ(c.failingPath, f.sideFile);
    const auto& none = f.unreadable(inspection, "");
    EXPECT_EQ(none.stored, plist::Value("no record"));

    // The readable record is changed and the damaged ones are written back as they were.
    R a = inspection.transfers[0];
    a.recoverableReason = "paused";
    f.store.updateTransfer(a);
    EXPECT_EQ(ContainerMountStore(f.journal).recordsForInspection().unreadableTransfers, inspection.unreadableTransfers);
    EXPECT_THROW(f.store.beginTransfer(symlinkMigration(folderB, drive + "b-again", "DDDDDDDD-0000-4000-8000-00000000000D")),
                 StoreError)
        << "a record that cannot be read still holds its folder";

    // Forgotten: the record's entry and its file beside the journal are kept aside.
    const auto kept = f.store.forgetUnreadableTransfer(c);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(plist::Value::parse(readFile(kept[0])), c.stored);
    EXPECT_EQ(readFile(kept[1]), f.sideBytes);
    struct stat st {};
    EXPECT_NE(::lstat(f.sideFile.c_str(), &st), 0) << "the file is kept aside, not also where the journal named it";
    EXPECT_EQ(storeError([&] { f.store.forgetUnreadableTransfer(c); }).storeCase(), StoreError::Case::conflict)
        << "a record no longer there is not forgotten twice";
    f.store.forgetUnreadableTransfer(b);
    f.store.forgetUnreadableTransfer(none);

    const auto after = ContainerMountStore(f.journal).recordsForInspection();
    EXPECT_TRUE(after.unreadableTransfers.empty());
    ASSERT_EQ(after.transfers.size(), 1u);
    EXPECT_EQ(after.transfers[0], a);
    EXPECT_NO_THROW(f.store.beginTransfer(symlinkMigration(folderC, drive + "c-again", "DDDDDDDD-0000-4000-8000-00000000000D")))
        << "the forgotten record no longer holds its folder";
    // Later writes keep what was set aside.
    R b2 = *f.store.transfer(opA);
    b2.recoverableReason = "paused again";
    f.store.updateTransfer(b2);
    EXPECT_EQ(besideNames(f).size(), 4u) << "three entries and one file kept aside";
    for (const auto& path : kept) EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
}

TEST(JournalForgetRecord, AWriterKilledBeforeTheJournalsWriteLeavesTheRecordToForgetAgain) {
    ThreeRecords f;
    const auto inspection = ContainerMountStore(f.journal).recordsForInspection();
    const UnreadableDataTransfer c = f.unreadable(inspection, opC);
    const std::string journal = f.bytes();
    ASSERT_TRUE(forgetKilledAtItsFaultPoint(f.journal, c));
    EXPECT_EQ(f.bytes(), journal) << "the journal was written before its fault point";

    // After a restart: still listed, its file now missing, and forgotten again.
    ContainerMountStore restarted(f.journal);
    const auto listed = restarted.recordsForInspection();
    ASSERT_EQ(listed.unreadableTransfers.size(), 3u);
    const UnreadableDataTransfer& again = f.unreadable(listed, opC);
    EXPECT_EQ(again.failingPath, f.sideFile);
    restarted.forgetUnreadableTransfer(again);
    EXPECT_EQ(restarted.recordsForInspection().unreadableTransfers.size(), 2u);
    bool sideKept = false;
    for (const auto& name : besideNames(f))
        if (name.find(".forgotten-") != std::string::npos && name.rfind(f.sideFile.substr(f.sideFile.rfind('/') + 1), 0) == 0)
            sideKept = readFile(f.dir / ("Moorwick/" + name)) == f.sideBytes;
    EXPECT_TRUE(sideKept) << "the file set aside by the killed writer is gone";
}

// The same for entries of other kinds: a writer killed at the fault point
// of a damaged mount record's (or a damaged manual pause's) forgetting
// leaves it listed, its bytes still in the journal, and it is forgotten
// after the restart. A pause that cannot be read is about the folder of its
// volume's mount record, and keeps that folder paused until it is forgotten.
TEST(JournalForgetRecord, AKilledForgetOfADamagedEntryOfAnotherKindLeavesItToForgetAgain) {
    const ContainerMountRecord pausedMount = mountRecord(folderA, volumeX);
    const struct {
        const char* what;
        JournalEntryKind kind;
        const char* list;
        const char* key;  // where the list is a map
        plist::Value entry;
        std::string folder;
    } cases[] = {
        {"a mount record", JournalEntryKind::mount, "mounts", nullptr,
         [] {
             plist::Value damaged = mountRecord(folderB, volumeY).encoded();
             damaged.set("externalRootPath", plist::Value(plist::Array{}));
             return damaged;
         }(),
         folderB},
        {"a manual pause", JournalEntryKind::manualMountPause, "manualMountPauses", volumeX,
         plist::Value(plist::Array{plist::Value(folderA)}), folderA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JournalFixture f;
        ContainerMountStore::Document d;
        d.schemaVersion = 13;
        d.mounts = {pausedMount};
        plist::Value stored = d.encoded();
        plist::Value& list = (*stored.mutableDictionary())[c.list];
        if (c.key) list.mutableDictionary()->emplace(c.key, c.entry);
        else list.mutableArray()->push_back(c.entry);
        ::mkdir((f.dir / "Moorwick").c_str(), 0700);
        writeFile(f.journal, stored.serialize(plist::Format::binary), 0600);
        const auto inspection = ContainerMountStore(f.journal).recordsForInspection();
        ASSERT_EQ(inspection.unreadableTransfers.size(), 1u);
        const UnreadableDataTransfer listed = inspection.unreadableTransfers[0];
        EXPECT_EQ(listed.kind, c.kind);
        EXPECT_EQ(listed.originalPath, c.folder);
        const bool pause = c.kind == JournalEntryKind::manualMountPause;
        EXPECT_EQ(f.store.isManuallyUnmounted(pausedMount), pause) << "a pause unread may have been this one";
        if (pause)
            EXPECT_TRUE(storeError([&] { f.store.setManuallyUnmounted(false, pausedMount); }).isHeldByUnreadable())
                << "nor is it lifted while unread";
        const std::string journal = f.bytes();

        ASSERT_TRUE(forgetKilledAtItsFaultPoint(f.journal, listed));
        EXPECT_EQ(f.bytes(), journal);

        ContainerMountStore restarted(f.journal);
        const auto again = restarted.recordsForInspection();
        ASSERT_EQ(again.unreadableTransfers, inspection.unreadableTransfers);
        const auto kept = restarted.forgetUnreadableTransfer(again.unreadableTransfers[0]);
        const auto after = restarted.recordsForInspection();
        EXPECT_TRUE(after.unreadableTransfers.empty());
        EXPECT_EQ(after.mounts, d.mounts);
        EXPECT_FALSE(restarted.isManuallyUnmounted(pausedMount));
        ASSERT_EQ(kept.size(), 1u);
        const plist::Value keptEntry = plist::Value::parse(readFile(kept[0]));
        EXPECT_EQ(c.key ? *keptEntry.find(c.key) : keptEntry, c.entry);
        const plist::Value written = plist::Value::parse(f.bytes());
        if (c.key) {
            EXPECT_FALSE(written.find(c.list)->find(c.key));
        } else {
            const plist::Array& items = *written.find(c.list)->arrayValue();
            EXPECT_EQ(std::count(items.begin(), items.end(), c.entry), 0);
        }
    }
}

// Forgetting a damaged mount record while its volume is still mounted at its
// folder would leave a mount nothing tracks: refused, the journal unchanged,
// until the volume is ejected.
TEST(JournalForgetRecord, ADamagedMountRecordIsNotForgottenWhileAVolumeIsMountedAtItsFolder) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string mounted = attachWorldDisk("Held Volume");
    JournalFixture f;
    ContainerMountStore::Document d;
    d.schemaVersion = 8;
    plist::Value stored = d.encoded();
    plist::Value damaged = mountRecord(mounted, volumeY).encoded();
    damaged.set("createdAt", plist::Value("yesterday"));
    (*stored.mutableDictionary())["mounts"].mutableArray()->push_back(damaged);
    ::mkdir((f.dir / "Moorwick").c_str(), 0700);
    writeFile(f.journal, stored.serialize(plist::Format::binary), 0600);
    const auto listed = f.store.recordsForInspection().unreadableTransfers;
    ASSERT_EQ(listed.size(), 1u);
    const std::string journal = f.bytes();

    try {
        f.store.forgetUnreadableTransfer(listed[0]);
        ADD_FAILURE() << "forgotten while its volume is mounted";
    } catch (const Error& refusal) {
        EXPECT_EQ(refusal.sourceText(), "此文件夹上仍挂载着卷时，不能忘记这条挂载记录；请先推出该卷。");
    }
    EXPECT_EQ(f.bytes(), journal);
    EXPECT_EQ(besideNames(f), std::vector<std::string>{}) << "nothing was set aside";

    detachWorldDisk("Held Volume");
    f.store.forgetUnreadableTransfer(listed[0]);
    EXPECT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty());
}

// The oldest journals kept their transfers and links in a form that is not
// read at all; a damaged entry of what they do keep (a mount record) is set
// aside on its own there too, written back through later writes and
// forgotten as in any other journal.
TEST(JournalForgetRecord, ADamagedEntryOfTheOldestJournalsIsSetAsideOnItsOwn) {
    JournalFixture f;
    ContainerMountStore::Document d;
    d.schemaVersion = 2;
    d.mounts = {mountRecord(folderA, volumeX)};
    plist::Value stored = d.encoded();
    plist::Value damaged = mountRecord(folderB, volumeY).encoded();
    damaged.set("volumeName", int64_t{7});
    (*stored.mutableDictionary())["mounts"].mutableArray()->push_back(damaged);
    ::mkdir((f.dir / "Moorwick").c_str(), 0700);
    writeFile(f.journal, stored.serialize(plist::Format::binary), 0600);

    const auto inspection = f.store.recordsForInspection();
    ASSERT_EQ(inspection.unreadableTransfers.size(), 1u);
    EXPECT_EQ(inspection.unreadableTransfers[0].originalPath, folderB);
    EXPECT_EQ(inspection.mounts, d.mounts);
    f.store.setRemountIntervention(volumeX, "reconnect the drive");
    EXPECT_EQ(f.store.recordsForInspection().unreadableTransfers, inspection.unreadableTransfers)
        << "a write keeps it as stored";
    EXPECT_EQ(storeError([&] { f.store.beginTransfer(symlinkMigration(folderB, drive + "b", opB)); }).storeCase(),
              StoreError::Case::conflict);
    f.store.forgetUnreadableTransfer(inspection.unreadableTransfers[0]);
    EXPECT_TRUE(f.store.recordsForInspection().unreadableTransfers.empty());
    EXPECT_NO_THROW(f.store.beginTransfer(symlinkMigration(folderB, drive + "b", opB)));
}

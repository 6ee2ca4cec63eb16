// One folder's record that cannot be read (its snapshot beside the journal
// too large, damaged, or a pipe; its own entry in the journal damaged or of
// the wrong type) is that folder's problem alone: another
// folder still moves out behind a link and comes back, while the damaged
// record stays as stored, is listed with the file and its failure, keeps its
// file beside the journal, and no transfer may begin at its folder.
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/DataTransferFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

const std::string otherFolder = "/Users/tester/Library/Containers/com.example.notes";
const std::string otherDestination = "/Volumes/External/Moorwick/com.example.notes";

// A link migration of another folder whose large baseline is kept beside the
// journal; the files beside it, sorted.
std::vector<std::string> recordLargeMigration(ContainerMountStore& store, const std::string& folder) {
    R r = symlinkMigration(otherFolder, otherDestination, opC);
    store.beginTransfer(r);
    const plist::Data source = largeSnapshotBytes(7);
    store.prepareCopy(opC, otherDestination + "/./", identity(300, volumeX),
                      TreeCopySnapshot::fromPropertyList(std::string(source.begin(), source.end())));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (name.rfind("container-mounts.plist.", 0) == 0 && name != "container-mounts.plist.lock")
            names.push_back(e.path());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Changes the stored entry of `op` in the journal, and nothing else of it.
void spoilEntry(const std::string& journal, const char* op, const std::function<void(plist::Value& entry)>& spoil) {
    plist::Value document = plist::Value::parse(readFile(journal));
    plist::Array* transfers = (*document.mutableDictionary())["transfers"].mutableArray();
    ASSERT_NE(transfers, nullptr);
    bool found = false;
    for (auto& entry : *transfers) {
        const plist::Value* id = entry.find("operationID");
        if (!id || !id->stringValue() || *id->stringValue() != op) continue;
        spoil(entry);
        found = true;
    }
    ASSERT_TRUE(found);
    writeFile(journal, document.serialize(plist::Format::binary), 0600);
}

}  // namespace

TEST(DataDirUnreadableRecord, AnotherFolderMovesAndComesBackWhileTheDamagedRecordIsListed) {
    const struct {
        const char* what;
        std::function<void(const std::string& journal, const std::string& kept)> spoil;
        bool inJournal = false;  // the journal's own entry, not the file beside it
        // A reader took the record before the damage: the reader that then
        // needs the snapshot refuses it as the journal's load does.
        bool afterTaken = false;
    } cases[] = {
        {"too large", [](const std::string&, const std::string& kept) {
             ASSERT_EQ(::truncate(kept.c_str(), baseline_file::maximumBytes + 1), 0);  // sparse: no real space
         }},
        {"damaged, size kept",
         [](const std::string&, const std::string& kept) {
             const std::string bytes = readFile(kept);
             std::string changed = bytes;
             changed[changed.size() / 2] ^= 0x5a;
             writeFile(kept, changed, 0600);
         }},
        {"damaged after a reader took its record",
         [](const std::string&, const std::string& kept) {
             std::string changed = readFile(kept);
             changed[changed.size() / 3] ^= 0x21;
             writeFile(kept, changed, 0600);
         },
         false, true},
        {"a pipe in its place",
         [](const std::string&, const std::string& kept) {
             ASSERT_EQ(::unlink(kept.c_str()), 0);
             ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
         }},
        {"its entry's phase of the wrong type",
         [](const std::string& journal, const std::string&) {
             spoilEntry(journal, opC, [](plist::Value& entry) { entry.set("phase", int64_t{7}); });
         },
         true},
        {"its entry's source identity no dictionary",
         [](const std::string& journal, const std::string&) {
             spoilEntry(journal, opC, [](plist::Value& entry) { entry.set("sourceIdentity", plist::Value("none")); });
         },
         true},
        {"its entry verified without a copy",
         [](const std::string& journal, const std::string&) {
             spoilEntry(journal, opC, [](plist::Value& entry) { entry.set("phase", plist::Value("verified")); });
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Transfer t(dir.path());
        const auto kept = recordLargeMigration(t.store, t.layout.journalFolder);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readFile(kept[0]).substr(0, 8), "MWBASELN") << "kept in the compact form";
        const std::string journal = t.store.filePath();
        const std::optional<R> taken = c.afterTaken ? t.store.transfer(opC) : std::nullopt;
        c.spoil(journal, kept[0]);
        if (taken) {
            ASSERT_TRUE(taken->sourceBaseline);
            EXPECT_THROW(baseline_file::decode(*taken->sourceBaseline), StoreError);
        }

        t.buildTree();
        const TreeCopySnapshot before = scanDataFolder(t.local);
        const std::string migration = t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        EXPECT_NO_THROW(requireTree(t.destination, before, false));
        const std::string restore = t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
        EXPECT_NO_THROW(requireTree(t.local, before, false));
        ASSERT_TRUE(t.store.transfer(restore));
        EXPECT_EQ(t.store.transfer(restore)->priorOperationID, migration);

        const auto inspection = t.store.recordsForInspection();
        ASSERT_EQ(inspection.unreadableTransfers.size(), 1u);
        EXPECT_EQ(inspection.unreadableTransfers[0].operationID, opC);
        EXPECT_EQ(inspection.unreadableTransfers[0].originalPath, otherFolder);
        EXPECT_EQ(inspection.unreadableTransfers[0].failingPath, c.inJournal ? journal : kept[0]);
        struct stat st {};
        EXPECT_EQ(::lstat(kept[0].c_str(), &st), 0) << "the file the record names stays with it";
        EXPECT_THROW(t.store.beginTransfer(symlinkMigration(otherFolder, otherDestination + "-again", opB)), StoreError);
    }
}

namespace {

const std::string heldFolder = "/Users/tester/Library/Containers/com.example.held";
const std::string keptFolder = "/Users/tester/Library/Containers/com.example.kept";

// One good entry of every kind the journal keeps besides transfers, each
// about a folder of its own, none about the folder that moves.
ContainerMountStore::Document goodEntries() {
    ContainerMountStore::Document d;
    d.schemaVersion = 8;
    d.mounts = {mountRecord(keptFolder + "-mounted", volumeX)};
    ContainerCleanupRecord cleanup;
    cleanup.id = "EEEEEEEE-0000-4000-8000-00000000000E";
    cleanup.mountRecord = mountRecord(keptFolder + "-cleaned", "22222222-0000-4000-8000-000000000002");
    cleanup.localPath = keptFolder + "-cleaned.backup";
    d.cleanups = {cleanup};
    ManagedDataLinkRecord link;
    link.operationID = "FFFFFFFF-0000-4000-8000-00000000000F";
    link.originalPath = keptFolder + "-linked";
    link.destinationPath = "/Volumes/External/Moorwick/kept-linked";
    link.destinationIdentity = identity(400);
    link.appName = "Notes";
    link.dataDirType = "container";
    link.createdAt = at(30);
    d.managedLinks = {link};
    DataTransferMaterial material;
    material.id = "99999999-0000-4000-8000-000000000009";
    material.appName = "Notes";
    material.originalPath = keptFolder + "-material";
    material.paths = {keptFolder + "-material.staging"};
    material.reason = "kept after a rollback";
    material.createdAt = at(40);
    d.preservedMaterials = {material};
    return d;
}

}  // namespace

// A damaged entry of each kind of the journal (it no longer decodes, or it
// decodes but breaks a rule of its own) is kept as stored and holds only what
// it still names: another folder moves out and back, every write keeps the
// entry's bytes, a transfer at its own folder (or, when it names nothing, on
// the road it may belong to) is refused, and forgetting it lifts that.
TEST(DataDirUnreadableRecord, ADamagedEntryOfEachKindHoldsOnlyWhatItNames) {
    using Kind = JournalEntryKind;
    const std::string heldVolume = "3333CCCC-0000-4000-8000-000000000003";
    auto spoiled = [](plist::Value entry, const char* key) {
        entry.set(key, int64_t{7});  // a text or a date where a number now stands
        return entry;
    };
    // The same entry decoding as ever, with one value that breaks a rule.
    auto breaking = [](plist::Value entry, const char* key, plist::Value value) {
        entry.set(key, std::move(value));
        return entry;
    };
    ContainerMountRecord mount = mountRecord(heldFolder, heldVolume);
    ContainerCleanupRecord cleanup = goodEntries().cleanups[0];
    cleanup.id = "EEEEEEEE-0000-4000-8000-0000000000E2";
    cleanup.mountRecord = mountRecord(heldFolder, heldVolume);
    cleanup.localPath = heldFolder + ".backup";
    ManagedDataLinkRecord link = goodEntries().managedLinks[0];
    link.operationID = "FFFFFFFF-0000-4000-8000-0000000000F2";
    link.originalPath = heldFolder;
    link.destinationPath = "/Volumes/External/Moorwick/held";
    DataTransferMaterial material = goodEntries().preservedMaterials[0];
    material.id = "99999999-0000-4000-8000-000000000092";
    material.originalPath = heldFolder;
    material.paths = {heldFolder + ".staging"};
    ManagedDataLinkRecord linkWithoutInode = link;
    linkWithoutInode.destinationIdentity = identity(0);
    R verifiedWithoutCopy = symlinkMigration(heldFolder, "/Volumes/External/Moorwick/held", opA);
    verifiedWithoutCopy.phase = R::Phase::verified;
    // What each still holds: its folder; when it names nothing, a move onto
    // any volume; when it names only a volume, a move onto that volume.
    enum class Holds { folder, volumeRoad, volume };
    const struct {
        const char* what;
        Kind kind;
        const char* list;
        plist::Value entry;
        std::string folder;  // as listed; empty when it names none
        Holds holds;
        const char* key = nullptr;  // the entry's key where the list is a map
        const char* rule = nullptr;  // the rule it breaks, where it decodes
        int64_t version = 0;         // the journal's, where it matters
    } cases[] = {
        {"a mount record", Kind::mount, "mounts", spoiled(mount.encoded(), "createdAt"), heldFolder, Holds::folder},
        {"a cleanup record", Kind::cleanup, "cleanups", spoiled(cleanup.encoded(), "kind"), heldFolder, Holds::folder},
        {"a link record", Kind::link, "managedLinks", spoiled(link.encoded(), "createdAt"), heldFolder, Holds::folder},
        {"a preserved material", Kind::material, "preservedMaterials", spoiled(material.encoded(), "reason"),
         heldFolder, Holds::folder},
        {"a mount entry that is no record", Kind::mount, "mounts", plist::Value("no record"), "", Holds::volumeRoad},
        {"a remount reason that is no text", Kind::remountIntervention, "remountInterventions",
         plist::Value(int64_t{7}), "", Holds::volume, heldVolume.c_str()},
        {"a manual mount pause that is no path", Kind::manualMountPause, "manualMountPauses",
         plist::Value(plist::Data{'/', 0}), "", Holds::volume, heldVolume.c_str()},
        {"a mount record of another version", Kind::mount, "mounts",
         breaking(mount.encoded(), "schemaVersion", plist::Value(int64_t{2})), heldFolder, Holds::folder, nullptr,
         "Invalid mount record"},
        {"a cleanup record whose copy has a relative path", Kind::cleanup, "cleanups",
         breaking(cleanup.encoded(), "localPath", plist::Value("held.backup")), heldFolder, Holds::folder, nullptr,
         "Invalid legacy cleanup path"},
        {"a link record whose copy has no inode", Kind::link, "managedLinks", linkWithoutInode.encoded(), heldFolder,
         Holds::folder, nullptr, "Invalid managed link identity"},
        {"a preserved material without a reason", Kind::material, "preservedMaterials",
         breaking(material.encoded(), "reason", plist::Value("")), heldFolder, Holds::folder, nullptr,
         "Invalid preserved preparation material"},
        {"a transfer whose phase and fields disagree", Kind::transfer, "transfers", verifiedWithoutCopy.encoded(),
         heldFolder, Holds::folder, nullptr, "Verified phase requires caller-supplied baseline"},
        {"a blank remount reason", Kind::remountIntervention, "remountInterventions", plist::Value(" \n"), "",
         Holds::volume, heldVolume.c_str(), "Invalid remount intervention"},
        {"a remount reason under a lower-case key", Kind::remountIntervention, "remountInterventions",
         plist::Value("reconnect the drive"), "", Holds::volume, "3333cccc-0000-4000-8000-000000000003",
         "Invalid remount intervention"},
        {"a pause in a journal older than pauses", Kind::manualMountPause, "manualMountPauses",
         plist::Value(heldFolder), "", Holds::volume, heldVolume.c_str(), "Invalid manual mount pause"},
        {"a pause that names no mount", Kind::manualMountPause, "manualMountPauses", plist::Value(heldFolder), "",
         Holds::volume, heldVolume.c_str(), "Invalid manual mount pause", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Transfer t(dir.path());
        const std::string journal = t.store.filePath();
        ContainerMountStore::Document d = goodEntries();
        if (c.version) d.schemaVersion = c.version;
        // What a damaged mount record says of its volume stays its own.
        if (c.kind == Kind::mount && !c.folder.empty()) d.remountInterventions[heldVolume] = "reconnect the drive";
        plist::Value stored = d.encoded();
        plist::Value& list = (*stored.mutableDictionary())[c.list];
        if (c.key) list.mutableDictionary()->emplace(c.key, c.entry);
        else list.mutableArray()->push_back(c.entry);
        writeFile(journal, stored.serialize(plist::Format::binary), 0600);
        auto keepsEntry = [&] {
            const plist::Value now = plist::Value::parse(readFile(journal));
            if (c.key) {
                const plist::Value* kept = now.find(c.list)->find(c.key);
                return kept && *kept == c.entry;
            }
            const plist::Array& items = *now.find(c.list)->arrayValue();
            return std::count(items.begin(), items.end(), c.entry) == 1;
        };

        const auto listed = t.store.recordsForInspection();
        ASSERT_FALSE(listed.validationError);
        ASSERT_EQ(listed.unreadableTransfers.size(), 1u);
        const UnreadableDataTransfer damaged = listed.unreadableTransfers[0];
        EXPECT_EQ(damaged.kind, c.kind);
        EXPECT_EQ(damaged.originalPath, c.folder);
        EXPECT_EQ(damaged.failingPath, journal);
        EXPECT_EQ(listed.mounts, d.mounts);
        EXPECT_EQ(listed.managedLinks, d.managedLinks);
        EXPECT_EQ(listed.preservedMaterials, d.preservedMaterials);
        EXPECT_FALSE(damaged.failure.description().empty()) << "listed with its cause";
        if (c.rule) EXPECT_EQ(damaged.failure.diagnosticFields().at("store_rule"), c.rule);

        t.buildTree();
        const TreeCopySnapshot before = scanDataFolder(t.local);
        t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        EXPECT_NO_THROW(requireTree(t.destination, before, false));
        t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
        EXPECT_NO_THROW(requireTree(t.local, before, false));
        EXPECT_TRUE(keepsEntry()) << "a write of other records keeps the damaged entry as stored";
        const auto after = t.store.recordsForInspection();
        EXPECT_EQ(after.unreadableTransfers, listed.unreadableTransfers);
        EXPECT_EQ(after.remountInterventions, d.remountInterventions);

        R ontoAVolume = mountMigration(heldFolder + "-elsewhere", opC);
        if (c.holds == Holds::volume) ontoAVolume.createdVolumeUUID = heldVolume;
        const R held = c.holds == Holds::folder ? symlinkMigration(heldFolder, "/Volumes/External/Moorwick/held-again", opB)
                                                : ontoAVolume;
        const StoreError refusal = storeError([&] { t.store.beginTransfer(held); });
        EXPECT_EQ(refusal.storeCase(), StoreError::Case::conflict);
        EXPECT_TRUE(refusal.isHeldByUnreadable()) << "refused for the record that waits in All Pending Items";
        EXPECT_EQ(refusal.sourceText(), StoreError::userText);
        if (c.holds == Holds::volume) {
            R elsewhere = mountMigration(heldFolder + "-other", opB);
            elsewhere.createdVolumeUUID = "44444444-0000-4000-8000-000000000004";
            EXPECT_NO_THROW(t.store.beginTransfer(elsewhere)) << "another volume is not held";
        }

        // Unread, a remount reason or a pause still keeps its volume waiting for the person.
        auto waits = [&] {
            return std::pair(t.store.remountIntervention(heldVolume).has_value(), t.store.manualMountPauseBlocks(held));
        };
        if (c.key) EXPECT_EQ(waits(), std::pair(c.kind == Kind::remountIntervention, c.kind == Kind::manualMountPause));

        t.store.forgetUnreadableTransfer(damaged);
        EXPECT_TRUE(t.store.recordsForInspection().unreadableTransfers.empty());
        if (c.key) EXPECT_EQ(waits(), std::pair(false, false));
        EXPECT_NO_THROW(t.store.beginTransfer(held)) << "forgotten, it holds nothing";
    }
}

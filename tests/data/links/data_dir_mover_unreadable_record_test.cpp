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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Transfer t(dir.path());
        const auto kept = recordLargeMigration(t.store, t.layout.journalFolder);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readFile(kept[0]).substr(0, 8), "MWBASELN") << "kept in the compact form";
        const std::string journal = t.store.filePath();
        c.spoil(journal, kept[0]);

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

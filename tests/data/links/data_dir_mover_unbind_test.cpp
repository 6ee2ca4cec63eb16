// Ending a link without moving data: link removal takes the link and its
// record, never what it points at; force unbind leaves an empty folder, keeps
// the history as preserved material, and needs no drive.
#include "data/links/DataDirMover.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/FailureText.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

class UnbindMover : public DataDirMover {
public:
    using DataDirMover::DataDirMover;
    std::optional<std::string> normalizeRetainingOriginal(const std::string&, const std::string&, const std::string&,
                                                          const std::string&, std::optional<DataDirType>,
                                                          const ProgressHandler&,
                                                          const std::optional<std::string>&) override {
        return std::nullopt;
    }
};

// A managed link of a custom folder to the drive.
struct ManagedLink : JournalFixture {
    std::string home = dir / "home";
    std::string local = home + "/Projects/Notes";
    std::string external = dir / "Ext/Notes";
    std::unique_ptr<UnbindMover> mover;
    ManagedDataLinkRecord link;

    ManagedLink() {
        fs::create_directories(home + "/Projects");
        fs::create_directories(external);
        writeFile(external + "/note.txt", "keep");
        fs::create_directories(dir / "Moorwick");
        fs::create_directory_symlink(external, local);
        link.operationID = uuid_text::random();
        link.originalPath = local;
        link.destinationPath = external;
        link.destinationIdentity = DataPathIdentity::capture(external);
        link.appName = "Notes";
        link.dataDirType = "自定义";
        link.createdAt = at(1);
        Document d;
        d.managedLinks = {link};
        writeDocument(d);
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        mover = std::make_unique<UnbindMover>(c);
    }
    DataDirItem item() const {
        DataDirItem i;
        i.path = local;
        i.type = DataDirType::custom;
        return i;
    }
};

}  // namespace

TEST(DataDirMoverUnbind, DeletingALinkTakesItsRecordAndNeverItsTarget) {
    ManagedLink f;
    ASSERT_TRUE(f.store.managedLink(f.local));
    f.mover->deleteLink(f.local);
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.local)));
    EXPECT_FALSE(f.store.managedLink(f.local)) << "the record went with the link";
    EXPECT_EQ(readFile(f.external + "/note.txt"), "keep");

    // A real folder is no link; an unmanaged link goes without a record to drop.
    fs::create_directories(f.local);
    EXPECT_EQ(failureText([&] { f.mover->deleteLink(f.local); }), DataDirError::notASymlink(f.local).description());
    EXPECT_TRUE(fs::is_directory(f.local));
    const std::string plain = f.home + "/plain";
    fs::create_directory_symlink(f.external, plain);
    f.mover->deleteLink(plain);
    EXPECT_FALSE(fs::exists(fs::symlink_status(plain)));
    EXPECT_EQ(readFile(f.external + "/note.txt"), "keep");
}

TEST(DataDirMoverUnbind, ARecordThatNoLongerDescribesTheLinkIsKeptAndTheLinkStays) {
    ManagedLink f;
    // Another writer changed the record meanwhile: the journal refuses the
    // removal and the link stays with it.
    auto changed = f.link;
    changed.appName = "Other";
    EXPECT_THROW(f.store.removeManagedLink(changed, {}), ContainerMountStoreError);
    EXPECT_EQ(f.store.managedLink(f.local), std::optional(f.link));
    // The check inside the journal lock stops the removal before it changes anything.
    EXPECT_THROW(f.store.removeManagedLink(f.link, [] { throw DataOperationSafetyFailure::conflict("x"); }),
                 DataOperationSafetyFailure);
    EXPECT_EQ(f.store.managedLink(f.local), std::optional(f.link));
}

TEST(DataDirMoverUnbind, ForceUnbindLeavesAnEmptyFolderAndKeepsTheHistoryWithoutTheDrive) {
    ManagedLink f;
    // The drive is gone: the link points nowhere now.
    fs::rename(f.dir / "Ext", f.dir / "Ext-away");
    EXPECT_EQ(failureText([&] { f.mover->resetExistingLink(f.item(), f.dir / "Elsewhere"); }),
              DataOperationSafetyFailure::conflict(f.local).description());
    EXPECT_TRUE(fs::is_symlink(f.local)) << "a link that leads elsewhere than expected stays";

    f.mover->resetExistingLink(f.item(), f.external);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.local)));
    EXPECT_TRUE(fs::is_empty(f.local));
    EXPECT_FALSE(f.store.managedLink(f.local));
    EXPECT_FALSE(f.store.recordsForInspection().preservedMaterials.empty()) << "the link's history is kept";
    for (const auto& entry : fs::directory_iterator(f.home + "/Projects"))
        EXPECT_EQ(entry.path().filename().string().rfind(".moorwick-unlink-", 0), std::string::npos)
            << "no staging folder is left";
    EXPECT_EQ(readFile(f.dir / "Ext-away/Notes/note.txt"), "keep");

    EXPECT_EQ(failureText([&] { f.mover->resetExistingLink(f.item(), f.external); }),
              DataDirError::notASymlink(f.local).description());
}

// A drive whose file system keeps no modes, owners, ACLs or attributes
// (exFAT, MS-DOS) cannot hold a data folder behind a link: a move onto it,
// or a link's folder normalized onto it, is refused before anything is
// journaled or made, with the drive's format named, and nothing of it is
// left on the drive, in the journal or at the folder.
#include "core/l10n/Localization.hpp"
#include "tests/data/links/DataTransferFixture.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The names a drive holds besides what the system keeps there itself.
std::vector<std::string> namesOn(const std::string& volume) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(volume)) {
        const std::string name = entry.path().filename();
        if (name == ".fseventsd" || name == ".Spotlight-V100" || name == ".Trashes") continue;
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(DataDirMoverUnholdingDrive, AMoveOntoTheDriveIsRefusedBeforeAnythingIsJournaledOrMade) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const struct {
        const char* format;
        const char* shown;
    } formats[] = {{"exfat", "ExFAT"}, {"msdos", "FAT32"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        const std::string drive = std::string("Stick ") + f.format;
        worldHost({"disk", "attach", drive, "--size", "64M", "--format", f.format});
        const std::string volume = "/Volumes/" + drive;
        TempDir dir;
        TransferLayout layout = TransferLayout::under(dir.path());
        layout.to = volume + "/Application Support";
        Transfer t(layout);
        t.buildTree();
        const auto before = scanDataFolder(t.local);
        const std::string refusal = DataDirError::unsupportedFileSystem(layout.to, drive, f.shown).description();
        EXPECT_NE(refusal.find(f.shown), std::string::npos) << refusal;

        // The move, through its public entry and on its own.
        EXPECT_EQ(failureText([&] { t.mover.migrateAndComplete(t.item(), t.to, std::nullopt, {}); }), refusal);
        EXPECT_EQ(failureText([&] { t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt); }),
                  refusal);
        EXPECT_TRUE(t.store.transfers().empty()) << "a refused move left a record";
        EXPECT_TRUE(namesOn(volume).empty()) << "a refused move made something on the drive";
        EXPECT_NO_THROW(requireTree(t.local, before, true)) << "the folder is not as it was";

        // A linked folder normalized onto the drive.
        TempDir other;
        Transfer linked(other.path());
        linked.linkEarlierPlace();
        const auto link = linked.store.managedLink(linked.local);
        ASSERT_TRUE(link);
        EXPECT_EQ(failureText([&] {
                      linked.mover.normalizeRetainingOriginal(linked.local, linked.earlier, layout.to + "/Sample", "",
                                                              DataDirType::applicationSupport, {}, std::nullopt);
                  }),
                  refusal);
        EXPECT_TRUE(linked.store.transfers().empty()) << "a refused normalization left a record";
        EXPECT_EQ(linked.store.managedLink(linked.local), link) << "the link's record changed";
        EXPECT_EQ(fs::read_symlink(linked.local), linked.earlier);
        EXPECT_TRUE(namesOn(volume).empty()) << "a refused normalization made something on the drive";
        detachWorldDisk(drive);
    }
}

// An application moved out to a drive that ignores owners, and back: the
// drive gives every item the mover's own group, so the groups it had come
// back from its portal record, where the user may give them; any other is
// reported with the finished move.
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/PhaseReads.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Every item's group by its path under the bundle, links not followed.
std::map<std::string, gid_t> groupsUnder(const std::string& root) {
    std::map<std::string, gid_t> groups;
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) groups[""] = st.st_gid;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = item.path().string();
        if (::lstat(path.c_str(), &st) == 0) groups[path.substr(root.size() + 1)] = st.st_gid;
    }
    return groups;
}

// A drive that ignores owners, a bundle of the admin group moved out to it.
struct OwnerlessRoundTrip {
    static inline int made = 0;
    std::string name = "Ownerless Reads " + std::to_string(++made);
    std::string volume = attachWorldDisk(name);
    Fixture f{volume + "/Applications"};

    OwnerlessRoundTrip() {
        worldHost({"volume", "update", volume, "-o", "noowners"});
        shell("chgrp -R -h admin '" + f.app + "'");
        auto out = f.transaction().start(f.out());
        EXPECT_TRUE(out.isSwitchComplete);
        // The moved copy is as old as an installed application's files.
        letFilesAge();
    }
    ~OwnerlessRoundTrip() { detachWorldDisk(name); }
};

}  // namespace

TEST(AppTransferOwnership, ARoundTripThroughADriveWithoutOwnersKeepsTheGroups) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string volume = attachWorldDisk("Ownerless");
    worldHost({"volume", "update", volume, "-o", "noowners"});
    const group* admin = ::getgrnam("admin");
    ASSERT_NE(admin, nullptr);
    const gid_t own = ::getegid();
    ASSERT_NE(admin->gr_gid, own) << "the test needs a group of the user's that is not its primary one";
    const gid_t adminGroup = admin->gr_gid;
    const gid_t foreign = 4;  // a group the user is not in
    ASSERT_NE(::getgrgid(foreign), nullptr);

    Fixture f(volume + "/Applications");
    shell("chgrp -R -h admin '" + f.app + "' && chgrp staff '" + f.app + "/Contents/Info.plist'");
    const auto before = groupsUnder(f.app);
    ASSERT_EQ(before.at(""), adminGroup);

    // The portal records beside the fixture's journal, as the shared ones lie beside the shared journal.
    const AppSearchRecordStore records(f.dir / AppSearchRecordStore::fileName);
    auto out = f.transaction().start(f.out());
    ASSERT_TRUE(out.isSwitchComplete);
    EXPECT_TRUE(out.warnings.empty()) << out.pendingMessage().value_or("");
    EXPECT_EQ(groupsUnder(f.moved).at("Contents/MacOS/Sample"), own) << "the drive keeps no group of its own";
    const auto remembered = records.rememberedOwnership(f.app, f.moved);
    ASSERT_TRUE(remembered) << "the owners outlive the move out";
    EXPECT_EQ(remembered->root, (AppBundleOwnership::Owner{::geteuid(), adminGroup}));
    EXPECT_EQ(remembered->differing,
              (std::map<std::string, AppBundleOwnership::Owner>{{"Contents/Info.plist", {::geteuid(), own}}}))
        << "only the items that differ from the bundle are kept";

    // An item whose group the user is not in (an installer's) cannot get it back.
    AppBundleOwnership withForeign = *remembered;
    withForeign.differing["Contents/Resources/large.bin"] = {::geteuid(), foreign};
    records.rememberOwnership("Sample", f.app, f.moved, withForeign);

    auto back = f.transaction().start(f.back());
    ASSERT_TRUE(back.isSwitchComplete);
    EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
    auto expected = before;
    expected["Contents/Resources/large.bin"] = own;
    EXPECT_EQ(groupsUnder(f.app), expected) << "every group the user may give is back, links included";
    ASSERT_EQ(back.warnings.size(), 1u) << back.pendingMessage().value_or("");
    EXPECT_EQ(back.warnings.front(),
              localizedFormat("%@ 个项目未能恢复移出前的所有者或群组（例如 %@），它们属于当前用户。",
                              {"1", "Contents/Resources/large.bin"}));
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_TRUE(hiddenItems(f.local).empty());
    detachWorldDisk("Ownerless");
}

// Giving the owners back moves every file's change time after the copy was
// read back; the digests of that reading still serve the re-check after it,
// so the move back reads the large file three times (its seal, the copy, the
// read-back) instead of four. A file of the copy rewritten before the owners
// come back or after the re-check is still read again and caught.
TEST(AppTransferOwnership, TheOwnersGivenBackAreNotASecondReadingOfTheCopy) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    {
        OwnerlessRoundTrip trip;
        // The source's seal is checked once the owners are back (reading
        // nothing of the copy).
        std::optional<gid_t> groupAtSeal;
        trip.f.onCheckpoint = [&](Checkpoint seen) {
            struct stat staged {};
            if (seen == Checkpoint::sourceSealChecked && ::lstat(stagedLargeResource(trip.f.local).c_str(), &staged) == 0)
                groupAtSeal = staged.st_gid;
        };
        const auto before = PhaseReads::processReads();
        auto back = trip.f.transaction().start(trip.f.back());
        const auto after = PhaseReads::processReads();
        EXPECT_EQ(groupAtSeal, std::optional<gid_t>(::getgrnam("admin")->gr_gid));
        ASSERT_TRUE(back.isSwitchComplete);
        EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
        struct stat st {};
        ASSERT_EQ(::lstat(trip.f.app.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, ::getgrnam("admin")->gr_gid) << "the owners are back";
        const int64_t large = 3 << 20;
        EXPECT_LT(after.readBytes - before.readBytes, 3 * large + large / 2)
            << "the copy was read again after its owners came back";
    }
    // Right after the owners came back the carried files are still leased:
    // a rewrite there waits for the lease and is caught all the same.
    const struct {
        Checkpoint point;
        bool aged;
    } steps[] = {{Checkpoint::copied, true}, {Checkpoint::sourceSealChecked, false}, {Checkpoint::verified, true}};
    for (const auto& [point, aged] : steps) {
        SCOPED_TRACE(AppTransferHooks::rawValue(point));
        OwnerlessRoundTrip trip;
        std::string changed;
        trip.f.onCheckpoint = [&](Checkpoint seen) {
            if (seen != point || !changed.empty()) return;
            if (aged) letFilesAge();
            changed = stagedLargeResource(trip.f.local);
            ASSERT_FALSE(changed.empty());
            rewriteKeepingSizeAndTime(changed);
        };
        EXPECT_THROW(trip.f.transaction().start(trip.f.back()), std::exception);
        ASSERT_FALSE(changed.empty()) << "the step was never reached";
        EXPECT_EQ(readFile(trip.f.moved + "/Contents/Resources/large.bin"), std::string(3 << 20, 'x'))
            << "the drive's copy stays as it was";
        EXPECT_EQ(trip.f.store.inventory().records.size(), 1u) << "the changed copy keeps the move on record";
    }
}

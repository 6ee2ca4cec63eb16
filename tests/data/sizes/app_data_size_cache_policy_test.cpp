// Which application data folders may have their sizes cached, the topology
// fingerprint of the mounts and links around a folder, and the identity
// under which a size is stored.
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/AppDataSizeCachePolicy.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The name is what follows the last slash: "/Users/u/Library/Caches/x" gives "x". Without a slash
// rfind returns npos, which plus one wraps to 0, so the whole path becomes the name.
DataDirItem row(const std::string& path, const std::string& status = DataDirStatus::local) {
    DataDirItem item;
    item.name = path.substr(path.rfind('/') + 1);
    item.path = path;
    item.status = status;
    return item;
}

ContainerMountRecord mount(const std::string& mountPoint, const std::string& uuid) {
    ContainerMountRecord record;
    record.mountPointPath = mountPoint;
    record.volumeUUID = uuid;
    return record;
}

// Neither completion date is set, so the record counts as unfinished work until a caller sets
// retainedCopyRemovedAt or rollbackCompletedAt.
DataTransferRecord transfer(const std::string& original, const std::string& staging) {
    DataTransferRecord record;
    record.originalPath = original;
    record.activePath = original;
    record.stagingPath = staging;
    return record;
}

}  // namespace

TEST(AppDataSizeCachePolicy, WithoutAValidJournalNothingIsCached) {
    const DataDirItem folder = row("/Users/u/Library/Caches/x");
    EXPECT_TRUE(AppDataSizeCachePolicy::empty().isCacheable(folder));
    EXPECT_FALSE(AppDataSizeCachePolicy(std::nullopt, {}).isCacheable(folder)) << "the journal could not be read";
    ContainerMountInspection invalid;
    // The inspection holds no record that could exclude the folder, so the error alone decides;
    // the same inspection without it allows caching in the last check.
    invalid.validationError = ContainerMountStoreError::invalidState("broken");
    EXPECT_FALSE(AppDataSizeCachePolicy(invalid, {}).isCacheable(folder)) << "the journal breaks its rules";
    EXPECT_TRUE(AppDataSizeCachePolicy(ContainerMountInspection{}, {}).isCacheable(folder));
}

TEST(AppDataSizeCachePolicy, FoldersOfUnfinishedWorkPausedMountsAndUnmountedVolumesAreNotCached) {
    TempDir dir;
    const std::string lib = dir / "Library";
    ASSERT_EQ(shell("mkdir -p '" + lib + "/Containers/app/Data/Paused/inner' '" + lib + "/Containers/app/Data/Sibling' '" +
                    lib + "/Staging/work' '" + lib + "/Elsewhere'"),
              0);
    // The link has to exist on disk: its row carries no destination, so the staging folder can be
    // found only by resolving the path.
    ASSERT_EQ(::symlink((lib + "/Staging/work").c_str(), (lib + "/IntoStaging").c_str()), 0);

    ContainerMountInspection inspection;
    inspection.transfers.push_back(transfer(lib + "/Moving", lib + "/Staging/work"));
    DataTransferRecord finished = transfer(lib + "/Done", lib + "/DoneStaging");
    // Apart from its paths, this date is all that sets the record apart from the unfinished one,
    // and it releases the transfer's folders.
    finished.retainedCopyRemovedAt = plist::Date(std::chrono::microseconds(1));
    inspection.transfers.push_back(finished);
    DataTransferRecord rolledBack = transfer(lib + "/Undone", lib + "/UndoneStaging");
    rolledBack.rollbackCompletedAt = plist::Date(std::chrono::microseconds(1));
    inspection.transfers.push_back(rolledBack);
    ContainerCleanupRecord cleanup;
    // A cleanup blocks both its local folder and the mount point in its mount record, folders
    // below included, as CleanMount/x shows.
    cleanup.localPath = lib + "/Cleaned";
    cleanup.mountRecord = mount(lib + "/CleanMount", "u");
    inspection.cleanups.push_back(cleanup);
    const AppDataSizeCachePolicy policy(inspection, {lib + "/Containers/app/Data/Paused"});

    DataDirItem linkIntoStaging = row(lib + "/IntoStaging", DataDirStatus::existingSymlink);
    DataDirItem linkWithDestination = row(lib + "/Other", DataDirStatus::linked);
    // The row's own path is unrelated to any record; the destination, below the original of the
    // unfinished transfer, rules it out.
    linkWithDestination.linkedDestination = lib + "/Moving/inside";
    DataDirItem split = row(lib + "/Split");
    // No path of this row or its members touches the work above, so being split is what rules it
    // out.
    split.weChatSplitMembers = {row(lib + "/Split/a"), row(lib + "/Split/b")};
    struct Case {
        const char* what;
        DataDirItem item;
        bool cacheable;
    };
    // Containment counts in both directions: Containers/app is refused for the pause below it,
    // Paused/inner for the one above it, while Sibling passes. The Elsewhere rows share one path
    // and differ in status alone, so status is what refuses the waiting and lost volumes.
    for (const auto& c : std::vector<Case>{
             {"a container with a paused mount inside", row(lib + "/Containers/app"), false},
             {"a folder inside the paused one", row(lib + "/Containers/app/Data/Paused/inner"), false},
             {"a sibling of the paused folder", row(lib + "/Containers/app/Data/Sibling"), true},
             {"a folder containing a transfer's staging", row(lib + "/Staging"), false},
             {"the original of an unfinished transfer", row(lib + "/Moving"), false},
             {"a link whose path resolves into a staging folder", linkIntoStaging, false},
             {"a link whose destination lies in unfinished work", linkWithDestination, false},
             {"a transfer whose retained copy was removed", row(lib + "/DoneStaging"), true},
             {"a transfer that was rolled back", row(lib + "/Undone"), true},
             {"a pending cleanup's folder", row(lib + "/Cleaned"), false},
             {"a pending cleanup's mount point", row(lib + "/CleanMount/x"), false},
             {"an unrelated folder", row(lib + "/Elsewhere"), true},
             {"a mounted volume", row(lib + "/Elsewhere", DataDirStatus::mounted), true},
             {"a volume waiting to mount", row(lib + "/Elsewhere", DataDirStatus::awaitingMount), false},
             {"a volume waiting for unlock", row(lib + "/Elsewhere", DataDirStatus::awaitingUnlock), false},
             {"a lost volume", row(lib + "/Elsewhere", DataDirStatus::volumeMissing), false},
             {"a split WeChat row", split, false},
         })
        EXPECT_EQ(policy.isCacheable(c.item), c.cacheable) << c.what;
}

TEST(AppDataSizeCachePolicy, TheFingerprintNamesTheVolumesAndLinksAtOrInsideAFolderInOrder) {
    ContainerMountInspection inspection;
    // The first UUID is partly in lower case, the second mount point ends in a slash, and x-y
    // merely begins with the same text as x. The fingerprint has to even out the first two and
    // leave out the third.
    inspection.mounts = {mount("/U/Library/Containers/x/Data/b", "1b2c3d4e-0000-4000-8000-00000000abcd"),
                         mount("/U/Library/Containers/x/", "AAAA"), mount("/U/Library/Containers/x-y", "CCCC")};
    ManagedDataLinkRecord link;
    link.originalPath = "/U/Library/Containers/x/Data/Library/Caches";
    link.destinationPath = "/Volumes/D/Caches";
    inspection.managedLinks = {link};
    // Compares with the path without its trailing slash, so x is reported as mounted only if the
    // policy trims the mount point before asking.
    auto mounted = [](const std::string& path) { return path == "/U/Library/Containers/x"; };
    const AppDataSizeCachePolicy policy(inspection, {}, mounted);

    // Entries are joined by semicolons in string order: L before M, and x/Data/b before x because
    // '/' (0x2F) sorts below the ':' (0x3A) that follows x. The final digit is the answer of the
    // mounted function, 0 for b and 1 for x.
    EXPECT_EQ(policy.topologyFingerprint(row("/U/Library/Containers/x")),
              "L:/U/Library/Containers/x/Data/Library/Caches->/Volumes/D/Caches;"
              "M:/U/Library/Containers/x/Data/b:1B2C3D4E-0000-4000-8000-00000000ABCD:0;"
              "M:/U/Library/Containers/x:AAAA:1");
    // A volume that encloses the folder is not named: x lies above b, so b's fingerprint holds b
    // alone.
    EXPECT_EQ(policy.topologyFingerprint(row("/U/Library/Containers/x/Data/b")),
              "M:/U/Library/Containers/x/Data/b:1B2C3D4E-0000-4000-8000-00000000ABCD:0");
    EXPECT_EQ(policy.topologyFingerprint(row("/U/Library/Containers/z")), "");

    // Mounting the volume changes the fingerprint of every folder around it.
    const AppDataSizeCachePolicy remounted(inspection, {}, [](const std::string&) { return true; });
    // Of the records only the link and b lie within x/Data, and b turning from 0 to 1 is the whole
    // difference.
    EXPECT_NE(remounted.topologyFingerprint(row("/U/Library/Containers/x/Data")),
              policy.topologyFingerprint(row("/U/Library/Containers/x/Data")));
}

TEST(AppDataSizeCachePolicy, TheIdentityNamesTheFolderItsTargetStatusAndFileNumbers) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real", (dir / "alias").c_str()), 0);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "real").c_str(), &st), 0);
    const std::string numbers = std::to_string(st.st_dev) + "\n" + std::to_string(st.st_ino);

    // Nothing exists at this path. It is merely tidied to Library/x, while the file numbers come
    // from the destination, where alias resolves to real.
    DataDirItem linked = row(dir / "Library/./x", DataDirStatus::linked);
    linked.linkedDestination = dir / "alias";
    EXPECT_EQ(ToolDirectorySizeCacheStore::identity(linked, std::nullopt),
              dir / "Library/x" + "\n" + dir / "real" + "\n已链接\n" + numbers);
    EXPECT_EQ(ToolDirectorySizeCacheStore::identity(row(dir / "real"), std::string()),
              dir / "real" + "\n" + dir / "real" + "\n本地\n" + numbers + "\ntopo=")
        << "an empty fingerprint differs from none";
    // Skips the two equal paths and the newline after each: paths of n bytes take 2n + 2, which
    // leaves status, file numbers and fingerprint.
    EXPECT_EQ(ToolDirectorySizeCacheStore::identity(row(dir / "real"), std::string("M:a")).value_or("").substr(
                  (dir / "real").size() * 2 + 2),
              "本地\n" + numbers + "\ntopo=M:a");

    // Without a folder there are no file numbers, hence no identity to store a size under.
    EXPECT_EQ(ToolDirectorySizeCacheStore::identity(row(dir / "missing"), std::nullopt), std::nullopt);
    // The path exists, so being split is the only reason for the absent identity.
    DataDirItem split = row(dir / "real");
    split.weChatSplitMembers = {row(dir / "real")};
    EXPECT_EQ(ToolDirectorySizeCacheStore::identity(split, std::nullopt), std::nullopt);

    // A new folder in the same place is another object.
    const auto before = ToolDirectorySizeCacheStore::identity(row(dir / "real"), std::nullopt);
    // The old folder is renamed, not deleted, so its inode number stays in use. A freed number
    // could be given to the new folder, and both identities would then be equal.
    ASSERT_EQ(::rename((dir / "real").c_str(), (dir / "old").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    EXPECT_NE(ToolDirectorySizeCacheStore::identity(row(dir / "real"), std::nullopt), before);
}

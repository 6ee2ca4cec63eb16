// The external disks that can carry a custom pair's volume: which one holds
// a path, the whole disk of a device identifier, the disk a pair's volume
// goes to, the order of the list, and the listing of the world's disks.
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/ExternalVolumeCatalog.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace moorwick;
using namespace moorwick::test;
namespace catalog = moorwick::external_volume_catalog;

namespace {

// The sizes are the same for every candidate and the model derives from the identifier, so only
// disk, mount point and encryption can decide a match in these tests.
catalog::Candidate candidate(const std::string& disk, const std::string& url, bool encrypted = false) {
    return {disk, "Disk " + disk, 1000, 500, url, encrypted};
}

TEST(ExternalVolumeCatalog, APathLiesOnTheMostSpecificMountPoint) {
    // The order is part of the test. The encrypted disk6 stands before disk7 at the same mount
    // point, so taking the first match would give the wrong disk. The trailing slash on disk5's
    // mount point must make no difference, and disk8 at the root holds every absolute path.
    const std::vector<catalog::Candidate> list{candidate("disk4", "/Volumes/Ext"), candidate("disk5", "/Volumes/Ext/Nested/"),
                                               candidate("disk6", "/Volumes/Backup", true),
                                               candidate("disk7", "/Volumes/Backup"), candidate("disk8", "/")};
    struct Case {
        const char* path;
        std::optional<std::string> disk;
    } cases[] = {
        {"/Volumes/Ext", "disk4"},
        {"/Volumes/Ext/", "disk4"},
        {"/Volumes/Ext/a/../b", "disk4"},
        {"/Volumes/Ext/Nested/deep", "disk5"},
        {"/Volumes/Ext-old/x", "disk8"},  // only the root's candidate holds it
        {"/Volumes/Backup/Data", "disk7"},  // the unencrypted one at an equal mount point
        {"/Users/u", "disk8"},
    };
    for (const auto& c : cases) {
        const auto found = catalog::matchingCandidate(c.path, list);
        // Both sides are optional identifiers, so a path that no candidate holds would show up as
        // a plain mismatch instead of a dereference of an empty result.
        EXPECT_EQ(found ? std::optional<std::string>(found->deviceIdentifier) : std::nullopt, c.disk) << c.path;
    }
    EXPECT_FALSE(catalog::matchingCandidate("/Volumes/Ext", {}));
    // In the first order disk4 comes before disk5, here after it, and disk5 wins both times: the
    // longer mount point decides, not the position in the list.
    std::vector<catalog::Candidate> reversed(list.rbegin(), list.rend());
    EXPECT_EQ(catalog::matchingCandidate("/Volumes/Ext/Nested/deep", reversed)->deviceIdentifier, "disk5");
    // Between two unencrypted candidates of one mount point the earlier wins.
    EXPECT_EQ(catalog::matchingCandidate("/Volumes/Twin", {candidate("disk1", "/Volumes/Twin"), candidate("disk2", "/Volumes/Twin")})
                  ->deviceIdentifier,
              "disk1");
}

TEST(ExternalVolumeCatalog, WholeDiskIdentifiersAndTheTargetOfAPair) {
    struct Case {
        const char* text;
        std::optional<std::string> whole;
    } cases[] = {{"disk4s2", "disk4"}, {"disk12s3s1", "disk12"}, {"disk5", "disk5"}, {"Disk4s2", std::nullopt},
                 {"disk", std::nullopt}, {"/dev/disk4s2", std::nullopt}, {" disk4s2", std::nullopt}, {"", std::nullopt}};
    // All slice suffixes go at once, so "disk12s3s1" gives "disk12". The text must begin with a
    // lower-case "disk" followed by a number; a leading space or a "/dev/" prefix gives no answer
    // rather than being trimmed.
    for (const auto& c : cases) EXPECT_EQ(catalog::wholeDiskIdentifierFromPhysicalStore(c.text), c.whole) << c.text;

    const std::vector<catalog::Candidate> list{candidate("disk4", "/Volumes/Ext"), candidate("disk6", "/Volumes/Locked", true)};
    using R = catalog::TargetResolution;
    // A ready target names the mount point of the disk, not the base path that led to it.
    EXPECT_EQ(catalog::resolve("/Volumes/Ext/Base", std::nullopt, list), R::ready("/Volumes/Ext"));
    // For an encrypted disk the whole candidate is handed on instead of a path.
    EXPECT_EQ(catalog::resolve("/Volumes/Locked/Base", std::nullopt, list), R::encrypted(list[1]));
    EXPECT_EQ(catalog::resolve("/Users/u/Elsewhere", std::string("/Volumes/Ext/Library"), list), R::ready("/Volumes/Ext"))
        << "the storage target's disk when the base lies on none";
    EXPECT_EQ(catalog::resolve("/Users/u/Elsewhere", std::nullopt, list), R::unavailable());
    EXPECT_NE(R::ready("/Volumes/Ext"), R::ready("/Volumes/Other"));
    // Equality covers the payload too: a copy that differs only in its free bytes makes a
    // different resolution.
    auto other = list[1];
    other.availableBytes = 1;
    EXPECT_NE(R::encrypted(list[1]), R::encrypted(other));

    std::vector<std::string> names{"disk10", "Backup 10", "backup 9", "disk9", "Archive"};
    // Case is ignored and runs of digits count as numbers. Plain byte order would put "Backup 10"
    // before "backup 9", and "disk10" before "disk9".
    std::sort(names.begin(), names.end(), catalog::namesAscending);
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "backup 9", "Backup 10", "disk9", "disk10"}));
}

TEST(ExternalVolumeCatalog, ListsPhysicalAPFSDisksOnly) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string apfs = attachPhysicalWorldDisk("Catalog APFS", "96M");
    attachWorldDisk("Catalog Image", "64M");
    // This disk is attached as a physical one, so its absence from the list can only be due to its
    // format, while the image above is left out for being an image.
    worldHost({"disk", "attach", "Catalog ExFAT", "--physical", "--format", "exfat", "--size", "64M"});
    ProcessCommandRunner runner;
    const auto listed = catalog::available(runner);
    std::vector<std::string> urls;
    for (const auto& c : listed) urls.push_back(c.url);
    EXPECT_NE(std::find(urls.begin(), urls.end(), apfs), urls.end()) << "the physical APFS disk";
    EXPECT_EQ(std::find(urls.begin(), urls.end(), "/Volumes/Catalog Image"), urls.end()) << "a disk image is no candidate";
    EXPECT_EQ(std::find(urls.begin(), urls.end(), "/Volumes/Catalog ExFAT"), urls.end()) << "no APFS container";
    for (const auto& c : listed) {
        // The host may list other disks as well, so the detailed checks apply only to the one
        // attached here. The search above has already reported it if it is missing.
        if (c.url != apfs) continue;
        EXPECT_EQ(c.model, "Catalog APFS");
        // The listed identifier is already that of the whole disk, so stripping slices changes
        // nothing.
        EXPECT_EQ(catalog::wholeDiskIdentifierFromPhysicalStore(c.deviceIdentifier), c.deviceIdentifier);
        EXPECT_GT(c.totalBytes, 0);
        EXPECT_GT(c.availableBytes, 0);
        EXPECT_FALSE(c.isEncrypted);
        EXPECT_EQ(catalog::wholeDiskIdentifier(apfs, runner), c.deviceIdentifier);
    }
    // The checks above are expectations, not assertions, so a failed one still reaches this line
    // and the disks are detached.
    for (const char* name : {"Catalog APFS", "Catalog Image", "Catalog ExFAT"}) detachWorldDisk(name);
}

}  // namespace

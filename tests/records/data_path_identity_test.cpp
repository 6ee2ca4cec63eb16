/*
 * Checks when two recorded identities of a path count as the same file system object, how an
 * identity is captured from disk and how it survives storage. Ordinarily inode and volume decide,
 * and the device number steps in where a volume UUID is missing. On volumes that renumber their
 * files the inode proves nothing, so volume and kind of file decide instead. The first test goes
 * through these rules with identities made by hand, and the later ones use real files, property
 * lists and an attached exFAT drive.
 */
#include "platform/portable/Error.hpp"
#include "records/DataPathIdentity.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;

namespace {
// Leaves the transient mark and the file type unset, which is also how an identity looks that was
// recorded before the kind was kept.
DataPathIdentity id(std::optional<uint64_t> dev, std::optional<uint64_t> ino, std::optional<std::string> uuid) {
    return DataPathIdentity{dev, ino, std::move(uuid)};
}

// Captured on a volume that keeps no numbers of its files.
DataPathIdentity transient(uint64_t dev, uint64_t ino, std::optional<std::string> uuid, uint32_t type = S_IFDIR) {
    DataPathIdentity identity = id(dev, ino, std::move(uuid));
    identity.transient = true;
    identity.fileType = type;
    return identity;
}
}  // namespace

TEST(DataPathIdentity, MatchingRules) {
    // The UUID outranks the device: devices 1 and 2 match under the same "U". If one side has no
    // UUID, the device decides, so 1 matches 1 but not 2. Two empty UUIDs match nothing, even with
    // equal device and inode, and inode 0 is never accepted. For transient identities 10 matches
    // 57 on the same volume, but there is no fallback to the device: an unknown volume means no
    // match. One transient side is enough for these rules to apply.
    struct Case {
        const char* what;
        DataPathIdentity a, b;
        bool matches;
    } cases[] = {
        {"same object", id(1, 10, "U"), id(1, 10, "U"), true},
        {"uuid differs only in case", id(1, 10, "abc-def"), id(1, 10, "ABC-DEF"), true},
        {"remounted under another device", id(1, 10, "U"), id(2, 10, "U"), true},
        {"no uuid on one side, same device", id(1, 10, std::nullopt), id(1, 10, "U"), true},
        {"no uuid on one side, other device", id(1, 10, std::nullopt), id(2, 10, "U"), false},
        {"both uuids empty", id(1, 10, ""), id(1, 10, ""), false},
        {"other inode", id(1, 10, "U"), id(1, 11, "U"), false},
        {"other volume", id(1, 10, "U"), id(1, 10, "V"), false},
        {"inode zero", id(1, 0, "U"), id(1, 0, "U"), false},
        {"volume only", id(std::nullopt, std::nullopt, "U"), id(std::nullopt, std::nullopt, "U"), false},
        // A volume that numbers its files anew at every mount: the number
        // proves nothing either way, the volume and the kind decide.
        {"transient, renumbered", transient(1, 10, "U"), transient(1, 57, "U"), true},
        {"transient, renumbered under another device", transient(1, 10, "U"), transient(2, 3, "U"), true},
        {"transient, recorded before the kind was kept", id(1, 10, "U"), transient(1, 57, "U"), true},
        {"transient, another kind", transient(1, 10, "U"), transient(1, 10, "U", S_IFREG), false},
        {"transient, another volume", transient(1, 10, "U"), transient(1, 10, "V"), false},
        {"transient, no volume known", transient(1, 10, std::nullopt), transient(1, 10, std::nullopt), false},
        {"transient, one volume unknown", transient(1, 10, "U"), transient(1, 10, std::nullopt), false},
        {"transient, inode zero", transient(1, 0, "U"), transient(1, 10, "U"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.matchesFilesystemObject(c.b), c.matches) << c.what;
        // The match has to be symmetric, because callers may hold the recorded identity on either
        // side.
        EXPECT_EQ(c.b.matchesFilesystemObject(c.a), c.matches) << c.what << " (reversed)";
    }
    EXPECT_NE(id(1, 10, "abc"), id(1, 10, "ABC")) << "equality keeps case even though the match ignores it";
    EXPECT_TRUE(id(std::nullopt, std::nullopt, "U").isVolumeOnly());
    // An empty UUID names no volume, so it does not make an identity of a volume either.
    EXPECT_FALSE(id(std::nullopt, std::nullopt, "").isVolumeOnly());
}

TEST(DataPathIdentity, CapturesTheLinkItselfAndReportsMissingPaths) {
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    // The target does not exist, so a capture that followed the link would fail here and not just
    // return another inode.
    ASSERT_EQ(::symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);
    auto file = DataPathIdentity::capture(dir / "file");
    auto link = DataPathIdentity::capture(dir / "dangling");
    struct stat st{};
    ::lstat((dir / "dangling").c_str(), &st);
    EXPECT_EQ(link.inode, st.st_ino);
    EXPECT_NE(file.inode, link.inode);
    // lstat refuses a regular file whose path ends in a slash, so the capture has to drop the
    // slash first.
    EXPECT_TRUE(file.matchesFilesystemObject(DataPathIdentity::capture(dir / "file/")));

    // Empty is not the same as absent: the volume is not asked for its UUID when the caller has
    // supplied one.
    auto given = DataPathIdentity::capture(dir / "file", std::string());
    EXPECT_EQ(given.volumeUUID, std::string()) << "a supplied volume UUID, even empty, is kept as given";

    try {
        DataPathIdentity::capture(dir / "missing");
        FAIL() << "capturing a missing path must fail";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(ENOENT));
    }
}

TEST(DataPathIdentity, StoredFormRoundTripsAndRejectsWrongKinds) {
    // The device is 2 to the power of 32 minus 1. Stored as a signed 32-bit number it would come
    // back as -1.
    DataPathIdentity full = id(4294967295u, 99, "UUID-1");
    // Goes through the serialized bytes and not only through the value in memory, so the number
    // types of the binary format are covered too.
    EXPECT_EQ(DataPathIdentity::decode(plist::Value::parse(full.encoded().serialize(plist::Format::binary))), full);
    EXPECT_FALSE(full.encoded().find("transient")) << "an identity of a numbering volume keeps its stored form";
    // Here the transient mark and the file type must come back as well, since matching depends on
    // both.
    const DataPathIdentity renumbered = transient(7, 8, "UUID-2", S_IFREG);
    EXPECT_EQ(DataPathIdentity::decode(plist::Value::parse(renumbered.encoded().serialize(plist::Format::binary))),
              renumbered);
    plist::Value wrongFlag;
    // A value of the wrong kind is an error and not treated as absent; otherwise a damaged record
    // would be matched by the stricter or looser set of rules without notice.
    wrongFlag.set("transient", "yes");
    EXPECT_THROW(DataPathIdentity::decode(wrongFlag), Error);
    // All fields are optional, so an empty dictionary is a valid identity that knows nothing.
    EXPECT_EQ(DataPathIdentity::decode(plist::Value(plist::Dictionary{})), DataPathIdentity{});
    EXPECT_FALSE(id(std::nullopt, 5, std::nullopt).encoded().find("device")) << "absent fields write no key";
    plist::Value bad;
    // Text is not converted, even when it reads as a number.
    bad.set("device", "12");
    EXPECT_THROW(DataPathIdentity::decode(bad), Error);
    plist::Value negative;
    // Taken over as unsigned, -1 would become the huge inode 18446744073709551615.
    negative.set("inode", int64_t{-1});
    EXPECT_THROW(DataPathIdentity::decode(negative), Error);
}

// An exFAT drive numbers its files as the system meets them: the folder at a
// recorded place shows another number once the drive was mounted again, and
// is still the recorded one; a file found there instead is not.
TEST(DataPathIdentity, OnADriveThatNumbersItsFilesAnewThePlaceAndKindDecide) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string drive = "Identity Card";
    const std::string root = "/Volumes/" + drive;
    test::worldHost({"disk", "attach", drive, "--size", "32M", "--format", "exfat"});
    ::mkdir((root + "/first").c_str(), 0755);
    ::mkdir((root + "/second").c_str(), 0755);
    test::writeFile(root + "/file", "x");
    // The order of these captures matters: the drive hands out numbers as files are met, and after
    // the second mount the files are looked up in another order.
    const auto recorded = DataPathIdentity::capture(root + "/second");
    const auto file = DataPathIdentity::capture(root + "/file");
    EXPECT_EQ(recorded.transient, true);
    EXPECT_EQ(recorded.fileType, uint32_t{S_IFDIR});

    test::detachWorldDisk(drive);
    // Attached again without size and format, so it is the same drive with its folders still on
    // it.
    test::worldHost({"disk", "attach", drive});
    // Looked up in another order than before, so that the numbers move.
    const auto file2 = DataPathIdentity::capture(root + "/file");
    ::access((root + "/first").c_str(), F_OK);
    const auto now = DataPathIdentity::capture(root + "/second");
    EXPECT_NE(now.inode, recorded.inode) << "the drive kept its numbers: the case shows nothing";
    EXPECT_TRUE(recorded.matchesFilesystemObject(now));
    EXPECT_TRUE(file.matchesFilesystemObject(file2));
    // Both lie on the same volume and numbers do not count, so the kind of file alone tells them
    // apart.
    EXPECT_FALSE(recorded.matchesFilesystemObject(file2)) << "a file where the folder was";

    test::TempDir home;
    EXPECT_FALSE(DataPathIdentity::capture(home.path()).transient) << "a volume that keeps its numbers";
    // The checks above use EXPECT, so a failed one still gets here and the drive does not stay
    // attached for later tests.
    test::detachWorldDisk(drive);
}

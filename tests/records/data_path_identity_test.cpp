#include "platform/portable/Error.hpp"
#include "records/DataPathIdentity.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;

namespace {
DataPathIdentity id(std::optional<uint64_t> dev, std::optional<uint64_t> ino, std::optional<std::string> uuid) {
    return DataPathIdentity{dev, ino, std::move(uuid)};
}
}  // namespace

TEST(DataPathIdentity, MatchingRules) {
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.matchesFilesystemObject(c.b), c.matches) << c.what;
        EXPECT_EQ(c.b.matchesFilesystemObject(c.a), c.matches) << c.what << " (reversed)";
    }
    EXPECT_NE(id(1, 10, "abc"), id(1, 10, "ABC")) << "equality keeps case even though the match ignores it";
    EXPECT_TRUE(id(std::nullopt, std::nullopt, "U").isVolumeOnly());
    EXPECT_FALSE(id(std::nullopt, std::nullopt, "").isVolumeOnly());
}

TEST(DataPathIdentity, CapturesTheLinkItselfAndReportsMissingPaths) {
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    ASSERT_EQ(::symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);
    auto file = DataPathIdentity::capture(dir / "file");
    auto link = DataPathIdentity::capture(dir / "dangling");
    struct stat st{};
    ::lstat((dir / "dangling").c_str(), &st);
    EXPECT_EQ(link.inode, st.st_ino);
    EXPECT_NE(file.inode, link.inode);
    EXPECT_TRUE(file.matchesFilesystemObject(DataPathIdentity::capture(dir / "file/")));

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
    DataPathIdentity full = id(4294967295u, 99, "UUID-1");
    EXPECT_EQ(DataPathIdentity::decode(plist::Value::parse(full.encoded().serialize(plist::Format::binary))), full);
    EXPECT_EQ(DataPathIdentity::decode(plist::Value(plist::Dictionary{})), DataPathIdentity{});
    EXPECT_FALSE(id(std::nullopt, 5, std::nullopt).encoded().find("device")) << "absent fields write no key";
    plist::Value bad;
    bad.set("device", "12");
    EXPECT_THROW(DataPathIdentity::decode(bad), Error);
    plist::Value negative;
    negative.set("inode", int64_t{-1});
    EXPECT_THROW(DataPathIdentity::decode(negative), Error);
}

/*
 * Writes each fixture to a temporary file, has Python print one of its values and compares that
 * with the expected text, so a mistake shared by the fixtures and the program's own parser cannot
 * go unnoticed.
 */
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/core/volumes/DiskutilFixtures.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

// Every fixture in the disk utility's format is read by a second, independent
// parser (Python's plistlib) as well as by the program's own, with the same result.
TEST(DiskutilFixtures, AnIndependentParserReadsThemAlike) {
    TempDir dir;
    diskutil::Info locked;
    locked.locked = true;
    // The ampersand and angle brackets have to be escaped in XML, and both parsers must give back
    // the plain text.
    locked.mountPoint = "/Users/tester/Library/Containers/O'Neil & <Co>";
    diskutil::ListedContainer c;
    c.volumes = {{"disk5s1", "AAAAAAAA-0000-4000-8000-000000000001", "Moorwick-x", true},
                 {"disk5s2", "BBBBBBBB-0000-4000-8000-000000000002", "微信", false}};
    // expected is the text Python prints: the length for an array, so one container gives 1, and
    // str() otherwise, so a plist true gives True.
    struct Case {
        std::string xml, key, expected;
    } cases[] = {
        {diskutil::info(locked), "MountPoint", locked.mountPoint},
        {diskutil::info(locked), "Locked", "True"},
        {diskutil::apfsList({c}), "Containers", "1"},
        {diskutil::errorPlist("Busy"), "ErrorMessage", "Busy"},
    };
    for (const auto& item : cases) {
        writeFile(dir / "fixture.plist", item.xml);
        auto ours = plist::Value::parse(item.xml);
        ASSERT_TRUE(ours.isDictionary());
        auto r = ProcessCommandRunner().run(
            "/usr/bin/python3",
            {"-c",
             "import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\nv=d[sys.argv[2]]\n"
             "sys.stdout.write(str(len(v)) if isinstance(v,list) else str(v))",
             dir / "fixture.plist", item.key},
            30);
        EXPECT_EQ(r.status, 0) << r.stderrText();
        EXPECT_EQ(r.stdoutText(), item.expected) << item.key;
    }
    EXPECT_EQ(plist::Value::parse(diskutil::info(locked)).string("MountPoint"), locked.mountPoint);
}

#include "tools/host/client/HostError.hpp"
#include "tools/host/client/Registry.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace moorwick::host;

namespace {

Registry sampleRegistry() {
    Registry r;
    r.user = "tester";
    DiskRecord disk;
    disk.name = "Moorwick External";
    disk.uuid = "11111111-2222-3333-4444-555555555555";
    disk.identifier = "disk4";
    disk.attached = true;
    disk.size = 1u << 30;
    disk.image = "/private/var/moorwick-host/disks/x.img";
    disk.container = ContainerRecord{"disk5", "AAAAAAAA-0000-0000-0000-000000000000", "disk4s1", 1000};
    VolumeRecord a;
    a.identifier = "disk5s1";
    a.name = "Moorwick External";
    a.uuid = "BBBBBBBB-0000-0000-0000-000000000001";
    a.mountPoint = "/Volumes/Moorwick External";
    a.mountOptions = {"nobrowse"};
    VolumeRecord b;
    b.identifier = "disk5s2";
    b.name = "disk5s1";  // a name that looks like another volume's identifier
    b.uuid = "BBBBBBBB-0000-0000-0000-000000000002";
    b.encrypted = b.locked = true;
    disk.volumes = {a, b};
    r.disks.push_back(disk);
    return r;
}

}  // namespace

TEST(Registry, SurvivesSaveAndLoad) {
    moorwick::test::TempDir dir;
    const std::string path = dir / "registry.json";
    Registry written = sampleRegistry();
    written.save(path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the registry must be readable by everyone in the world";
    Registry read = Registry::load(path);
    EXPECT_EQ(nlohmann::json(read), nlohmann::json(written));
    EXPECT_TRUE(Registry::load(dir / "missing.json").disks.empty()) << "a missing registry reads as empty";
}

TEST(Registry, KeepsTheBackingOfApfsDisksAndReadsOlderRegistriesAsExt4) {
    moorwick::test::TempDir dir;
    // Written before disks had a backing: external APFS disks were all ext4.
    moorwick::test::writeFile(dir / "old.json", R"({"version": 1, "disks": [
        {"name": "Macintosh HD", "internal": true, "format": "apfs"},
        {"name": "Old", "format": "apfs"},
        {"name": "Stick", "format": "exfat"}]})");
    Registry old = Registry::load(dir / "old.json");
    EXPECT_EQ(old.findDisk("Macintosh HD")->backing, "");
    EXPECT_EQ(old.findDisk("Old")->backing, "ext4");
    EXPECT_EQ(old.findDisk("Stick")->backing, "");

    Registry written = sampleRegistry();
    written.disks.front().format = "apfs";
    written.disks.front().backing = "btrfs";
    written.save(dir / "registry.json");
    EXPECT_EQ(Registry::load(dir / "registry.json").disks.front().backing, "btrfs");
}

TEST(Registry, KeepsTheBusOfADiskAttachedAsPhysical) {
    moorwick::test::TempDir dir;
    Registry written = sampleRegistry();
    written.save(dir / "plain.json");
    EXPECT_EQ(Registry::load(dir / "plain.json").disks.front().protocol, std::nullopt)
        << "a plain image names no bus";
    EXPECT_FALSE(nlohmann::json(written).at("disks").at(0).contains("protocol"));
    written.disks.front().protocol = "USB";
    written.save(dir / "physical.json");
    EXPECT_EQ(Registry::load(dir / "physical.json").disks.front().protocol, "USB");
}

TEST(Registry, DamagedFileIsReportedNotGuessed) {
    moorwick::test::TempDir dir;
    moorwick::test::writeFile(dir / "registry.json", "{\"disks\": [");
    EXPECT_THROW(Registry::load(dir / "registry.json"), HostError);
}

TEST(Registry, FindsVolumesByEveryKeyTheToolsUse) {
    Registry r = sampleRegistry();
    struct Case {
        std::string key;
        std::string expectedUUID;
    } cases[] = {
        {"disk5s1", "BBBBBBBB-0000-0000-0000-000000000001"},
        {"/dev/disk5s2", "BBBBBBBB-0000-0000-0000-000000000002"},
        {"bbbbbbbb-0000-0000-0000-000000000002", "BBBBBBBB-0000-0000-0000-000000000002"},
        {"/Volumes/Moorwick External", "BBBBBBBB-0000-0000-0000-000000000001"},
    };
    for (const auto& c : cases) {
        auto [disk, volume] = r.findVolume(c.key);
        ASSERT_NE(volume, nullptr) << c.key;
        EXPECT_EQ(volume->uuid, c.expectedUUID) << "key " << c.key << " found the wrong volume";
    }
    EXPECT_EQ(r.findVolume("disk9s1").second, nullptr);
    EXPECT_NE(r.findContainer("disk5"), nullptr);
    EXPECT_NE(r.findContainer("aaaaaaaa-0000-0000-0000-000000000000"), nullptr);
    EXPECT_EQ(r.findContainer("disk4"), nullptr) << "a physical disk is not a container";
    EXPECT_NE(r.findDisk("disk4"), nullptr);
    EXPECT_NE(r.findDisk("Moorwick External"), nullptr);
}


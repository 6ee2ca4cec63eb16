/*
 * Tests how two diskutil listings, of disks and of APFS containers, are joined into an inventory
 * of external drives, and how a drive's connection identifier is formed. The first tests give
 * parse() both plists and a lookup function, whose answer, an identifier or nullopt, decides
 * whether a disk counts as external. Containers are assigned to a drive through their physical
 * stores: disk5 rests on disk4s2, so its volumes belong to disk4. The last test uses the real
 * lookup, fed by a registry file that an environment variable names.
 */
#include "core/volumes/ExternalDiskInventory.hpp"
#include "tests/core/volumes/DiskutilFixtures.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// `diskutil list -plist` of an internal disk, an external USB disk with an APFS
// container, and the synthesized container disk.
const char* listing = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AllDisks</key>
	<array>
		<string>disk0</string>
		<string>disk4</string>
		<string>disk4s1</string>
		<string>disk4s2</string>
		<string>disk5</string>
		<string>disk5s1</string>
		<string>disk5s2</string>
	</array>
	<key>AllDisksAndPartitions</key>
	<array>
		<dict>
			<key>Content</key>
			<string>GUID_partition_scheme</string>
			<key>DeviceIdentifier</key>
			<string>disk0</string>
			<key>OSInternal</key>
			<false/>
			<key>Partitions</key>
			<array/>
			<key>Size</key>
			<integer>500277790720</integer>
		</dict>
		<dict>
			<key>Content</key>
			<string>GUID_partition_scheme</string>
			<key>DeviceIdentifier</key>
			<string>disk4</string>
			<key>OSInternal</key>
			<false/>
			<key>Partitions</key>
			<array>
				<dict>
					<key>Content</key>
					<string>EFI</string>
					<key>DeviceIdentifier</key>
					<string>disk4s1</string>
					<key>DiskUUID</key>
					<string>6A0E4E0B-6E0D-4E0A-8F1B-2C3D4E5F6071</string>
					<key>Size</key>
					<integer>209715200</integer>
					<key>VolumeName</key>
					<string>EFI</string>
					<key>VolumeUUID</key>
					<string>0E239BC6-F960-3107-89CF-1C97F78BB46B</string>
				</dict>
				<dict>
					<key>Content</key>
					<string>Apple_APFS</string>
					<key>DeviceIdentifier</key>
					<string>disk4s2</string>
					<key>DiskUUID</key>
					<string>7B1F5F1C-7F1E-4F1B-9A2C-3D4E5F607182</string>
					<key>Size</key>
					<integer>1000030986240</integer>
				</dict>
			</array>
			<key>Size</key>
			<integer>1000240963584</integer>
		</dict>
		<dict>
			<key>APFSPhysicalStores</key>
			<array>
				<dict>
					<key>DeviceIdentifier</key>
					<string>disk4s2</string>
				</dict>
			</array>
			<key>APFSVolumes</key>
			<array>
				<dict>
					<key>DeviceIdentifier</key>
					<string>disk5s1</string>
					<key>MountPoint</key>
					<string>/Volumes/Backup</string>
					<key>Size</key>
					<integer>1000030986240</integer>
					<key>VolumeName</key>
					<string>Backup</string>
					<key>VolumeUUID</key>
					<string>a1b2c3d4-0000-4000-8000-000000000001</string>
				</dict>
				<dict>
					<key>DeviceIdentifier</key>
					<string>disk5s2</string>
					<key>MountPoint</key>
					<string>/Users/tester/Library/Containers/com.example</string>
					<key>Size</key>
					<integer>1000030986240</integer>
					<key>VolumeName</key>
					<string>Moorwick-com.example-Data-3fa2b1</string>
					<key>VolumeUUID</key>
					<string>B1B2C3D4-0000-4000-8000-000000000002</string>
				</dict>
			</array>
			<key>Content</key>
			<string>GUID_partition_scheme</string>
			<key>DeviceIdentifier</key>
			<string>disk5</string>
			<key>OSInternal</key>
			<false/>
			<key>Partitions</key>
			<array/>
			<key>Size</key>
			<integer>1000030986240</integer>
		</dict>
	</array>
	<key>VolumesFromDisks</key>
	<array>
		<string>Backup</string>
	</array>
	<key>WholeDisks</key>
	<array>
		<string>disk0</string>
		<string>disk4</string>
		<string>disk5</string>
	</array>
</dict>
</plist>
)";

// The root of the XML has to be a dictionary, since the result is dereferenced directly.
plist::Dictionary dict(const std::string& xml) { return *plist::Value::parse(xml).dictionaryValue(); }

std::string apfs(std::vector<diskutil::ListedVolume> volumes, std::vector<std::string> stores = {"disk4s2"},
                 bool withReference = true) {
    diskutil::ListedContainer c{"disk5", "5B7C1D2E-3F40-4A5B-8C6D-7E8F9A0B1C2D", stores, volumes};
    std::string xml = diskutil::apfsList({c});
    if (!withReference) {
        auto at = xml.find("<key>ContainerReference</key>");
        // The closing tag is 9 characters long, so the erased range covers the key and its value
        // together; a key left without a value would break the plist. The first match is enough,
        // as there is only one container.
        auto end = xml.find("</string>", at) + 9;
        xml.erase(at, end - at);
    }
    return xml;
}

// Takes the place of the host lookup. disk5 gets nullopt, so the synthesized disk is not listed as
// a drive of its own, only as part of disk4.
std::optional<std::string> externalOnly(const std::string& device) {
    if (device == "disk4" || device == "disk6" || device == "disk10") return "BOOT:" + device;
    return std::nullopt;
}

// The first UUID is in lower case, to show that the inventory holds it in upper case. The second
// volume carries the program's own kind of name.
const std::vector<diskutil::ListedVolume> volumes = {
    {"disk5s1", "a1b2c3d4-0000-4000-8000-000000000001", "Backup"},
    {"disk5s2", "B1B2C3D4-0000-4000-8000-000000000002", "Moorwick-com.example-Data-3fa2b1"}};

}  // namespace

TEST(ExternalDiskInventory, ListsTheExternalDiskWithEverythingOnIt) {
    auto inventory = ExternalDiskInventory::parse(dict(listing), dict(apfs(volumes)), externalOnly);
    ASSERT_EQ(inventory.disks.size(), 1u);
    const auto& disk = inventory.disks[0];
    EXPECT_EQ(disk.deviceIdentifier, "disk4");
    EXPECT_EQ(disk.connectionID, "BOOT:disk4");
    EXPECT_EQ(disk.displayName, "Backup") << "the program's own volumes never name a drive";
    EXPECT_EQ(disk.volumeUUIDs, (std::set<std::string>{"A1B2C3D4-0000-4000-8000-000000000001",
                                                        "B1B2C3D4-0000-4000-8000-000000000002"}))
        << "the EFI partition's UUID is not the drive's";
    EXPECT_EQ(disk.containerUUIDs, (std::set<std::string>{"5B7C1D2E-3F40-4A5B-8C6D-7E8F9A0B1C2D"}));
    EXPECT_EQ(disk.mountPaths, (std::set<std::string>{"/Volumes/Backup", "/Users/tester/Library/Containers/com.example"}));
    // The drive and its two partitions, then the container and its two volumes, reached through
    // the store disk4s2.
    EXPECT_EQ(disk.deviceIdentifiers,
              (std::set<std::string>{"disk4", "disk4s1", "disk4s2", "disk5", "disk5s1", "disk5s2"}));
    EXPECT_TRUE(disk.mountMappingComplete);
    // Stored UUIDs are in upper case, so this lower-case query shows that the lookup ignores case.
    // An unknown UUID throws instead of giving an empty result.
    EXPECT_EQ(inventory.disk("b1b2c3d4-0000-4000-8000-000000000002").deviceIdentifier, "disk4");
    EXPECT_THROW(inventory.disk("FFFFFFFF-0000-4000-8000-000000000000"), DiskEjectionUnavailable);
}

TEST(ExternalDiskInventory, MissingListingsFailAndEmptyOnesYieldNothing) {
    plist::Dictionary empty;
    // A missing key is an error while an empty array is a valid answer, so a failed listing cannot
    // pass for a computer without external disks.
    EXPECT_THROW(ExternalDiskInventory::parse(empty, dict(apfs(volumes)), externalOnly), DiskEjectionUnavailable);
    EXPECT_THROW(ExternalDiskInventory::parse(dict(listing), empty, externalOnly), DiskEjectionUnavailable);
    plist::Dictionary noDisks{{"AllDisksAndPartitions", plist::Array{}}};
    plist::Dictionary noContainers{{"Containers", plist::Array{}}};
    EXPECT_TRUE(ExternalDiskInventory::parse(noDisks, noContainers, externalOnly).disks.empty());
}

TEST(ExternalDiskInventory, ContainersAcrossDisksOrWithoutReferences) {
    // A container without its reference is still the disk's, with an incomplete mapping.
    auto inventory = ExternalDiskInventory::parse(dict(listing), dict(apfs(volumes, {"disk4s2"}, false)), externalOnly);
    ASSERT_EQ(inventory.disks.size(), 1u);
    // The drive stays in the inventory, and the flag reports that its mounts could not be fully
    // assigned.
    EXPECT_FALSE(inventory.disks[0].mountMappingComplete);
    // A container spanning an unmapped store excludes the disk.
    inventory = ExternalDiskInventory::parse(dict(listing), dict(apfs(volumes, {"disk4s2", "disk9s2"})), externalOnly);
    // disk9s2 is not in the disk listing, so the container cannot be placed wholly on disk4, and
    // the drive is left out altogether rather than shown in part.
    EXPECT_TRUE(inventory.disks.empty());
    // Only the program's volume: the drive is named by its device identifier.
    inventory = ExternalDiskInventory::parse(dict(listing), dict(apfs({volumes[1]})), externalOnly);
    // The disk listing still contains Backup, yet it does not become the name: here only the
    // volumes of the APFS listing count.
    EXPECT_EQ(inventory.disks[0].displayName, "disk4");
}

TEST(ExternalDiskInventory, ConnectionsComeFromTheHostsDiskRegistry) {
    TempDir dir;
    // Each call replaces the whole file. The environment variable keeps pointing at the same path,
    // so rewriting the file changes what the next lookup sees.
    auto registry = [&](const std::string& disks) {
        writeFile(dir / "registry.json", R"({"version":1,"user":"tester","disks":[)" + disks + "]}");
    };
    // Kept apart from the other entries because it is written again later with only its identifier
    // changed.
    const std::string external =
        R"({"name":"External","uuid":"1D2C3B4A-0000-4000-8000-000000000001","identifier":"disk4","internal":false,"attached":true,"format":"apfs","volumes":[]})";
    // Each further entry fails a condition: disk0 is internal, disk7 is external and attached but
    // a disk image, and the last is detached and has no identifier.
    registry(external + R"(,
        {"name":"Macintosh HD","uuid":"1D2C3B4A-0000-4000-8000-000000000002","identifier":"disk0","internal":true,"attached":true,"volumes":[]},
        {"name":"Image","uuid":"1D2C3B4A-0000-4000-8000-000000000003","identifier":"disk7","internal":false,"attached":true,"protocol":"Disk Image","volumes":[]},
        {"name":"Detached","uuid":"1D2C3B4A-0000-4000-8000-000000000004","internal":false,"attached":false,"volumes":[]})");
    ::setenv("MOORWICK_HOST_REGISTRY", (dir / "registry.json").c_str(), 1);
    auto boot = ExternalDiskInventory::currentBootSessionUUID();
    ASSERT_TRUE(boot);
    auto first = ExternalDiskInventory::connectionID("disk4");
    ASSERT_TRUE(first);
    // rfind with position 0 can match only at the start, so this is a prefix test: the connection
    // identifier begins with the boot session and a colon.
    EXPECT_EQ(first->rfind(*boot + ":", 0), 0u);
    EXPECT_FALSE(ExternalDiskInventory::connectionID("disk0")) << "internal";
    EXPECT_FALSE(ExternalDiskInventory::connectionID("disk7")) << "disk image";
    EXPECT_FALSE(ExternalDiskInventory::connectionID("disk4s1")) << "not a whole disk";
    EXPECT_FALSE(ExternalDiskInventory::connectionID("disk9")) << "unknown";
    // Re-attached under another identifier, the same media is another attachment.
    std::string reattached = external;
    // Replaces five characters with five, and only in the identifier; name and UUID stay the same.
    reattached.replace(reattached.find("disk4"), 5, "disk6");
    registry(reattached);
    auto second = ExternalDiskInventory::connectionID("disk6");
    ASSERT_TRUE(second);
    // Media UUID and name are unchanged, yet the identifier differs, so one kept from the earlier
    // attachment does not match the new one.
    EXPECT_NE(*second, *first);
    ::unsetenv("MOORWICK_HOST_REGISTRY");
}

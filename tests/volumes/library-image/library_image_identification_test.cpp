// Which devices are the image's and which is its volume, from canned outputs
// of the disk tools in their real keys and types: the image list's faults,
// the APFS container's numbered checks, the choice among candidate volumes
// and the proof that the mounted volume is the expected one.
#include "core/l10n/Localization.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = AppLibraryImageService;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Listings are matched against this path. Tests also list the same image as
// "/Volumes/Ext/x/../Apps.sparsebundle" and with a trailing slash, and both spellings have to
// count as this image.
const std::string image = "/Volumes/Ext/Apps.sparsebundle";
// Kept in upper case on purpose: some tests pass the lower-case form, so a comparison that minds
// case would fail them.
const std::string uuid = "5B2C9A1E-0F4D-4C8B-9E1A-3D6F7A8B9C0D";

std::string xml(Dictionary d) { return Value(std::move(d)).serialize(plist::Format::xml); }

std::string info(Array images) { return xml({{"images", std::move(images)}}); }

Dictionary attached(const std::string& path, Array entities) {
    return {{"image-path", path}, {"image-type", "sparse bundle disk image"}, {"system-entities", std::move(entities)}};
}

// An empty mount leaves the mount-point key out altogether instead of writing an empty string, so
// an unmounted entity reaches the service with no such key.
Dictionary entity(const std::string& dev, const std::string& hint, const std::string& mount = {}) {
    Dictionary d{{"dev-entry", dev}, {"content-hint", hint}, {"potentially-mountable", true}};
    if (!mount.empty()) d["mount-point"] = mount;
    return d;
}

// A whole disk with its APFS partition but no volume entity. Container listings used with it have
// to name disk4s1 as their physical store to belong to this image.
Array apfsDisk() {
    return {entity("/dev/disk4", "GUID_partition_scheme"), entity("/dev/disk4s1", "Apple_APFS")};
}

std::string apfsList(Array containers) { return xml({{"Containers", std::move(containers)}}); }

// Passing nullopt leaves the Volumes key out, which is a fault (check 177). An empty array is a
// container without volumes, which gets past that check.
Dictionary container(Array stores, std::optional<Array> volumes) {
    Dictionary d{{"PhysicalStores", std::move(stores)}, {"ContainerReference", "disk5"}};
    if (volumes) d["Volumes"] = std::move(*volumes);
    return d;
}

Dictionary store(const std::string& id) { return {{"DeviceIdentifier", id}}; }

Dictionary volume(const std::string& id, const std::string& mount = {}) {
    Dictionary d{{"DeviceIdentifier", id}, {"Name", "Apps"}};
    if (!mount.empty()) d["MountPoint"] = mount;
    return d;
}

// The defaults describe a volume that can be accepted, so a case spoils one property at a time.
// Unlike entity(), an empty mount is written here as an empty MountPoint string.
std::string deviceInfo(const std::string& type, const std::string& volumeUUID, const std::string& mount,
                       bool writableVolume = true, bool writableMedia = true) {
    return xml({{"FilesystemType", type}, {"VolumeUUID", volumeUUID}, {"MountPoint", mount},
                {"WritableVolume", writableVolume}, {"WritableMedia", writableMedia}});
}

// A service whose tool output, mounted folders and file answers all come from the test. Member
// order matters: service is initialised from runner, so runner must be declared first. The first
// lambda captures this, so a copied Fixture would hold a service that still reads the original's
// mounted map.
struct Fixture {
    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    std::map<std::string, std::string> mounted;  // what is mounted at each folder
    // Answers with the UUID of the volume mounted at a folder. A folder the test never entered in
    // the map gives nullopt, which stands for a folder nothing answers for.
    Service service{runner, [this](const std::string& folder) -> std::optional<std::string> {
                        auto it = mounted.find(folder);
                        if (it == mounted.end()) return std::nullopt;
                        return it->second;
                    },
                    AppLibraryImageFileAccess([](const AppLibraryImageFileAccess::Request& r) {
                        // The kind of request is ignored: just the path "/Volumes/Taken" gets a
                        // true answer, so any other mount point counts as vacant.
                        AppLibraryImageFileAccess::Reply reply;
                        reply.value = r.text == "/Volumes/Taken";
                        return reply;
                    })};
    void hdiutil(const std::string& out) { runner->expect("/usr/bin/hdiutil info -plist", output(out)); }
    void apfs(const std::string& out) { runner->expect("/usr/sbin/diskutil apfs list -plist", output(out)); }
    void device(const std::string& dev, const std::string& out) {
        runner->expect("/usr/sbin/diskutil info -plist " + dev, output(out));
    }
};

// Runs a step and turns its Error into the text a user would read. A step that ends normally gives
// "no failure", so one comparison can check success too. Exceptions of other types are not caught
// and fail the test.
std::string failureText(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return localizedDescription(e);
    }
    return "no failure";
}

}  // namespace

TEST(LibraryImageIdentification, TheImageListGivesTheDevicesOfTheOneImageAtThatPath) {
    // Faults in the image list have a message of their own, different from the one the numbered
    // identity checks share in the tests below.
    const std::string deviceFailure = localized("无法核对映像对应的磁盘，请在 Finder 中检查后重试。");
    // An image that is not listed is an ordinary answer, an empty optional, and not a failure. The
    // next line shows that another image's entry does not change that.
    EXPECT_FALSE(Service::attachedDevices(info({}), image));
    EXPECT_FALSE(Service::attachedDevices(info({attached("/Volumes/Ext/Other.sparsebundle", apfsDisk())}), image));
    EXPECT_EQ(failureText([] { Service::attachedDevices(info({attached(image, {}), attached(image + "/", {})}), image); }),
              deviceFailure)
        << "the same image listed twice";
    EXPECT_EQ(failureText([] { Service::attachedDevices(xml({{"images", "none"}}), image); }), deviceFailure);
    // An entry for the right image without system-entities is refused, because its devices are
    // unknown. The next check gives the key with an empty array, and that is accepted.
    EXPECT_EQ(failureText([] { Service::attachedDevices(info({Dictionary{{"image-path", image}}}), image); }),
              deviceFailure);
    EXPECT_EQ(Service::attachedDevices(info({attached(image, {})}), image), std::vector<Service::ImageDevice>{})
        << "attached without entities is an empty list, not absent";

    // Malformed neighbours must not spoil a good entry: the image whose path is the number 42 is
    // passed over, and the entity without a dev-entry is dropped. The two entities left keep their
    // listed order, and the one with no mount gets nullopt.
    const auto devices = Service::attachedDevices(
        info({Dictionary{{"image-path", 42}},
              attached("/Volumes/Ext/x/../Apps.sparsebundle",
                       {Dictionary{{"content-hint", "none"}}, entity("/dev/disk4s1", "Apple_APFS", ""),
                        entity("/dev/disk5s1", "41504653-0000-11AA-AA11-00306543ECAC", "/Volumes/Apps")})}),
        image);
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, (std::vector<Service::ImageDevice>{{"/dev/disk4s1", std::nullopt, "Apple_APFS"},
                                                           {"/dev/disk5s1", "/Volumes/Apps",
                                                            "41504653-0000-11AA-AA11-00306543ECAC"}}));
    // The result is keyed "device" and "mount", the same form verifiedVolume takes further down.
    // The meaningless hint "x" does not keep a mounted entity out.
    const auto volumes = Service::attachedVolumes(info({attached(image, {entity("/dev/disk5s1", "x", "/Volumes/Apps")})}),
                                                  image);
    EXPECT_EQ(*volumes, (std::vector<Service::VolumeEntry>{{{"device", "/dev/disk5s1"}, {"mount", "/Volumes/Apps"}}}));
}

TEST(LibraryImageIdentification, TheVolumesOfTheImagesContainerAreAddedOnceAndItsFaultsAreNumbered) {
    {
        Fixture f;
        // The partition's hint is a type GUID in lower case instead of the name Apple_APFS, and
        // its container must be found all the same.
        f.hdiutil(info({attached(image, {entity("/dev/disk4", "GUID_partition_scheme"),
                                         entity("/dev/disk4s1", "7c3457ef-0000-11aa-aa11-00306543ecac"),
                                         entity("/dev/disk5s1", "41504653-0000-11AA-AA11-00306543ECAC")})}));
        // The first container sits on disk9s1, so its disk9s2 must not appear. The second sits on
        // disk4s1: its disk5s1 is already in the image list and is not repeated, while disk5s2 is
        // new and is appended as /dev/disk5s2.
        f.apfs(apfsList({container({store("disk9s1")}, Array{volume("disk9s2")}),
                         container({store("disk4s1")}, Array{volume("disk5s1", "/Volumes/Apps"), volume("disk5s2")})}));
        const auto devices = f.service.imageDevices(image);
        ASSERT_TRUE(devices);
        std::vector<std::string> nodes;
        for (const auto& d : *devices) nodes.push_back(d.device);
        EXPECT_EQ(nodes, (std::vector<std::string>{"/dev/disk4", "/dev/disk4s1", "/dev/disk5s1", "/dev/disk5s2"}));
        // Index 2 is /dev/disk5s1. The container listing puts it at /Volumes/Apps, but the image
        // list gave no mount, and the image list wins.
        EXPECT_FALSE(devices->at(2).mount) << "a device the image tool listed keeps what it said";
    }
    // All these cases end in the same user text, so the logged check number is what tells one
    // refusal from another. Exactly one container may hold the partition: no match and two matches
    // both stop at 171. That container must then have a single store and a volume list, or it
    // stops at 177. If the service's check numbers change, this table must change with them.
    struct Case {
        const char* name;
        std::string listing;
        unsigned check;
    } cases[] = {
        {"no container list", xml({{"Containers", "x"}}), 165},
        {"no container has the partition", apfsList({container({store("disk9s1")}, Array{})}), 171},
        {"two containers have it", apfsList({container({store("disk4s1")}, Array{}), container({store("disk4s1")}, Array{})}), 171},
        {"the container has a second store", apfsList({container({store("disk4s1"), store("disk8s1")}, Array{})}), 177},
        {"the container has no volume list", apfsList({container({store("disk4s1")}, std::nullopt)}), 177},
        {"a volume named with a slash", apfsList({container({store("disk4s1")}, Array{volume("disk5/s1")})}), 180},
        {"a volume not named disk", apfsList({container({store("disk4s1")}, Array{volume("vol5s1")})}), 180},
    };
    const std::string identity = localized("映像操作未完成，已有文件会保留。");
    for (const auto& c : cases) {
        Fixture f;
        f.hdiutil(info({attached(image, apfsDisk())}));
        f.apfs(c.listing);
        EXPECT_EQ(failureText([&] { f.service.imageDevices(image); }), identity) << c.name;
        // The helper returns the last number in the log, so it has to be read right after the
        // failing call. If nothing new were logged, it would return the number of an earlier
        // failure.
        EXPECT_EQ(lastLoggedCheck(), std::to_string(c.check)) << c.name;
    }
    Fixture none;
    none.hdiutil(info({}));
    EXPECT_FALSE(none.service.imageDevices(image));
    // The image list is scripted again because the next call asks the tool for itself.
    none.hdiutil(info({}));
    EXPECT_FALSE(none.service.attachedVolumes(image));
}

TEST(LibraryImageIdentification, TheImagesVolumeIsTheWritableAPFSCandidateSortedByNodePreferringItsMount) {
    // Two APFS candidates and a whole disk without a file system. The disk10s1 node comes first
    // both in this list and in plain text order, so picking disk9s1 proves that nodes are sorted
    // by number.
    const std::vector<Service::ImageDevice> devices{{"/dev/disk10s1", "/Volumes/Apps 1", std::nullopt},
                                                    {"/dev/disk9s1", std::nullopt, std::nullopt},
                                                    {"/dev/disk4", std::nullopt, "GUID_partition_scheme"}};
    auto script = [&](Fixture& f) {
        f.device("/dev/disk10s1", deviceInfo("apfs", uuid, "/Volumes/Apps 1"));
        f.device("/dev/disk9s1", deviceInfo("apfs", uuid, ""));
        f.device("/dev/disk4", xml({{"Content", "GUID_partition_scheme"}}));
    };
    // Nothing is mounted at "/Volumes/Apps", so the order decides and disk9s1 wins over disk10s1.
    // With "/Volumes/Apps 1" preferred, the mount of disk10s1 matches and beats the order.
    for (const auto& [preferred, chosen] : std::vector<std::pair<std::string, std::string>>{
             {"/Volumes/Apps", "/dev/disk9s1"}, {"/Volumes/Apps 1", "/dev/disk10s1"}}) {
        Fixture f;
        script(f);
        // The expected UUID is given in lower case and still matches, but the result carries the
        // upper-case text from the tool.
        const auto found = f.service.identifiedVolume(devices, std::string("5b2c9a1e-0f4d-4c8b-9e1a-3d6f7a8b9c0d"), preferred);
        EXPECT_EQ(found.device, chosen) << preferred;
        EXPECT_EQ(found.uuid, uuid) << "the tool's own text";
    }
    const std::string identity = localized("映像操作未完成，已有文件会保留。");
    // Without an expected UUID the volume's own properties decide. A mounted volume is refused for
    // WritableVolume being false although its media is writable, an unmounted one for
    // WritableMedia being false although WritableVolume is true. Both end at 214, as does a list
    // with no acceptable candidate. An APFS volume with an invalid UUID stops earlier, at 199,
    // instead of being passed over.
    struct Case {
        const char* name;
        std::vector<Service::ImageDevice> devices;
        std::vector<std::pair<std::string, std::string>> infos;
        std::optional<std::string> expected;
        unsigned check;
    } cases[] = {
        {"a node outside /dev/disk", {{"/dev/loop3", std::nullopt, std::nullopt}}, {}, std::nullopt, 195},
        {"information that is no dictionary", {{"/dev/disk5s1", std::nullopt, std::nullopt}},
         {{"/dev/disk5s1", Value(Array{}).serialize(plist::Format::xml)}}, std::nullopt, 197},
        {"an APFS volume without a UUID", {{"/dev/disk5s1", std::nullopt, std::nullopt}},
         {{"/dev/disk5s1", deviceInfo("apfs", "not-a-uuid", "")}}, std::nullopt, 199},
        {"a mounted read-only volume", {{"/dev/disk5s1", std::nullopt, std::nullopt}},
         {{"/dev/disk5s1", deviceInfo("apfs", uuid, "/Volumes/Apps", false)}}, std::nullopt, 214},
        {"an unmounted volume on read-only media", {{"/dev/disk5s1", std::nullopt, std::nullopt}},
         {{"/dev/disk5s1", deviceInfo("apfs", uuid, "", true, false)}}, std::nullopt, 214},
        {"mounted outside /Volumes", {{"/dev/disk5s1", std::nullopt, std::nullopt}},
         {{"/dev/disk5s1", deviceInfo("apfs", uuid, "/private/tmp/x")}}, std::nullopt, 214},
        {"another volume than expected", {{"/dev/disk5s1", std::nullopt, std::nullopt}},
         {{"/dev/disk5s1", deviceInfo("apfs", uuid, "")}}, std::string("00000000-0000-0000-0000-000000000000"), 214},
        {"no APFS at all", {{"/dev/disk5s1", std::nullopt, std::nullopt}},
         {{"/dev/disk5s1", deviceInfo("hfs", uuid, "")}}, std::nullopt, 214},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& [dev, out] : c.infos) f.device(dev, out);
        EXPECT_EQ(failureText([&] { f.service.identifiedVolume(c.devices, c.expected, "/Volumes/Apps"); }), identity)
            << c.name;
        EXPECT_EQ(lastLoggedCheck(), std::to_string(c.check)) << c.name;
        // Each scripted reply must have been used, which shows that the refusal came after the
        // device was looked up and not before.
        EXPECT_EQ(f.runner->pending(), 0u) << c.name;
    }
}

TEST(LibraryImageIdentification, AVerifiedVolumeIsMountedWritableInVolumesAndIsWhatTheFolderHolds) {
    const Service::VolumeEntry apps{{"device", "/dev/disk5s1"}, {"mount", "/Volumes/Apps"}};
    {
        Fixture f;
        // The folder's UUID is in lower case and the tool's in upper case, so this passes only if
        // the two are compared without regard to case.
        f.mounted["/Volumes/Apps"] = "5b2c9a1e-0f4d-4c8b-9e1a-3d6f7a8b9c0d";
        f.device("/dev/disk5s1", deviceInfo("apfs", uuid, "/Volumes/Apps"));
        const auto verified = f.service.verifiedVolume({apps}, uuid);
        EXPECT_EQ(verified.url, "/Volumes/Apps");
        EXPECT_EQ(verified.uuid, uuid);
    }
    const std::string identity = localized("映像操作未完成，已有文件会保留。");
    // The volume has to agree from two sides: the tool's information (up to 327) and what the
    // folder itself reports (329, for another UUID as well as for no answer). In the case with two
    // entries the first is good, yet the second still causes a refusal, so one match does not end
    // the checking. A list whose sole entry is not APFS ends at 332.
    struct Case {
        const char* name;
        std::vector<Service::VolumeEntry> volumes;
        std::vector<std::pair<std::string, std::string>> infos;
        std::optional<std::string> mountedThere;
        unsigned check;
    } cases[] = {
        {"an entry without its mount", {{{"device", "/dev/disk5s1"}}}, {}, uuid, 319},
        {"information that is no dictionary", {apps}, {{"/dev/disk5s1", Value(Array{}).serialize(plist::Format::xml)}}, uuid, 322},
        {"no valid UUID", {apps}, {{"/dev/disk5s1", deviceInfo("apfs", "", "/Volumes/Apps")}}, uuid, 324},
        {"the tool sees it elsewhere", {apps}, {{"/dev/disk5s1", deviceInfo("apfs", uuid, "/Volumes/Apps 1")}}, uuid, 327},
        {"not writable", {apps}, {{"/dev/disk5s1", deviceInfo("apfs", uuid, "/Volumes/Apps", false)}}, uuid, 327},
        {"another file system is mounted at the folder", {apps}, {{"/dev/disk5s1", deviceInfo("apfs", uuid, "/Volumes/Apps")}},
         std::string("00000000-0000-0000-0000-000000000000"), 329},
        {"nothing answers for the folder", {apps}, {{"/dev/disk5s1", deviceInfo("apfs", uuid, "/Volumes/Apps")}},
         std::nullopt, 329},
        {"a good entry, then one outside /Volumes",
         {apps, {{"device", "/dev/disk6s1"}, {"mount", "/private/tmp/Apps"}}},
         {{"/dev/disk5s1", deviceInfo("apfs", uuid, "/Volumes/Apps")},
          {"/dev/disk6s1", deviceInfo("apfs", uuid, "/private/tmp/Apps")}},
         uuid, 327},
        {"no APFS entry", {apps}, {{"/dev/disk5s1", deviceInfo("msdos", uuid, "/Volumes/Apps")}}, uuid, 332},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Leaving the folder out of the map, instead of storing an empty string, is what makes the
        // lookup give no answer.
        if (c.mountedThere) f.mounted["/Volumes/Apps"] = *c.mountedThere;
        for (const auto& [dev, out] : c.infos) f.device(dev, out);
        EXPECT_EQ(failureText([&] { f.service.verifiedVolume(c.volumes, uuid); }), identity) << c.name;
        EXPECT_EQ(lastLoggedCheck(), std::to_string(c.check)) << c.name;
    }
}

TEST(LibraryImageIdentification, AnOccupiedMountPointIsRefusedWithItsPath) {
    Fixture f;
    // A vacant path must pass first, otherwise a check that refuses every path would satisfy the
    // comparison below.
    EXPECT_EQ(failureText([&] { f.service.requireVacantMount("/Volumes/Apps"); }), "no failure");
    EXPECT_EQ(failureText([&] { f.service.requireVacantMount("/Volumes/Taken"); }),
              localizedFormat("映像挂载位置已被占用，请在 Finder 中检查后重试。\n\n%@", {"/Volumes/Taken"}));
}

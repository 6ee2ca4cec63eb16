#include "tools/host/broker/Broker.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/disks/VolumeEncryption.hpp"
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

TEST(Broker, RefusesCallersOtherThanRootAndTheWorldUser) {
    moorwick::test::TempDir dir;
    DiskManager disks(WorldUser{}, dir / "registry.json", dir / "dev");
    ElevationPolicy policy(dir / "policy", dir / "log");
    Broker broker(disks, policy, WorldUser{}, [] { return nlohmann::json(); });
    ucred stranger{1, 1000, 1000};
    try {
        broker.handle({{"verb", "list"}}, stranger, -1);
        FAIL() << "uid 1000 was served";
    } catch (const HostError& e) {
        EXPECT_EQ(e.hostCode(), HostErrorCode::notPermitted);
    }
    ucred user{1, 501, 20};
    EXPECT_NO_THROW(broker.handle({{"verb", "list"}}, user, -1));
    for (const nlohmann::json& bad : {nlohmann::json{{"verb", "mount"}}, nlohmann::json{{"verb", "no-such-verb"}},
                                      nlohmann::json::array(), nlohmann::json{{"verb", "elevate"}, {"argv", {"id"}}}}) {
        try {
            broker.handle(bad, user, -1);
            FAIL() << "accepted " << bad.dump();
        } catch (const HostError& e) {
            EXPECT_EQ(e.hostCode(), HostErrorCode::invalidRequest) << bad.dump();
        }
    }
}

TEST(ElevationPolicy, AnswersAndRecordsEveryRequestWithoutItsInput) {
    moorwick::test::TempDir dir;
    ElevationPolicy policy(dir / "policy", dir / "log");
    EXPECT_EQ(policy.current(), ElevationAnswer::approve) << "without a policy the prompt is approved";
    for (auto answer : {ElevationAnswer::cancel, ElevationAnswer::hang, ElevationAnswer::approve}) {
        policy.set(answer);
        EXPECT_EQ(policy.current(), answer);
    }
    EXPECT_THROW(elevationAnswerFromName("maybe"), HostError);
    policy.record(501, {"/bin/sh", "-c", "true"}, ElevationAnswer::cancel);
    const std::string log = moorwick::test::readFile(dir / "log");
    EXPECT_NE(log.find("\"answer\":\"cancel\""), std::string::npos) << log;
}

TEST(VolumeEncryption, PassphraseRulesAndKeyDerivation) {
    EXPECT_TRUE(acceptablePassphrase("correct horse"));
    for (const std::string& bad : {std::string(), std::string(1025, 'a'), std::string("a\nb"), std::string("a\rb"),
                                   std::string("a\0b", 3)})
        EXPECT_FALSE(acceptablePassphrase(bad)) << "accepted a passphrase of " << bad.size() << " bytes";
    const std::string key = VolumeEncryption::deriveKey("pw", "UUID-A");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key, VolumeEncryption::deriveKey("pw", "UUID-A"));
    EXPECT_NE(key, VolumeEncryption::deriveKey("pw", "UUID-B")) << "the volume UUID must salt the key";
}

// The broker's checks and policies, driven directly, without a world.
#include "tools/host/broker/Broker.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/disks/VolumeEncryption.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace moorwick::host;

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
    ucred userOutsideTheWorld{0, 501, 20};
    EXPECT_THROW(broker.handle({{"verb", "list"}}, userOutsideTheWorld, -1), HostError)
        << "a host account with the world user's uid was served";
    ucred hostRoot{0, 0, 0};
    EXPECT_NO_THROW(broker.handle({{"verb", "list"}}, hostRoot, -1));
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

TEST(Broker, ASystemThatWantsAdministratorRightsRefusesTheUsersDiskChanges) {
    moorwick::test::TempDir dir;
    DiskManager disks(WorldUser{}, dir / "registry.json", dir / "dev");
    ElevationPolicy policy(dir / "policy", dir / "log");
    Broker broker(disks, policy, WorldUser{}, [] { return nlohmann::json(); }, dir / "disk-commands");
    ucred user{1, 501, 20}, root{1, 0, 0};
    auto codeOf = [&](const nlohmann::json& request, const ucred& peer) -> std::optional<HostErrorCode> {
        try {
            broker.handle(request, peer, -1);
        } catch (const HostError& e) {
            return e.hostCode();
        }
        return std::nullopt;
    };
    const nlohmann::json unmount{{"verb", "unmount"}, {"target", "disk9s1"}};
    EXPECT_EQ(codeOf(unmount, user), HostErrorCode::notFound) << "by default the user may ask";
    EXPECT_EQ(broker.handle({{"verb", "policy"}, {"diskCommands", "administrator"}}, user, -1)["diskCommands"],
              "administrator");
    for (const nlohmann::json& change :
         {unmount, nlohmann::json{{"verb", "delete-volume"}, {"volume", "disk9s1"}},
          nlohmann::json{{"verb", "add-volume"}, {"container", "disk9"}, {"name", "x"}},
          nlohmann::json{{"verb", "mount"}, {"volume", "disk9s1"}},
          nlohmann::json{{"verb", "update-mount"}, {"mountPoint", "/Volumes/x"}, {"options", {"nobrowse"}}}}) {
        EXPECT_EQ(codeOf(change, user), HostErrorCode::notPermitted) << change.dump();
        EXPECT_NE(codeOf(change, root), HostErrorCode::notPermitted) << "root may: " << change.dump();
    }
    EXPECT_EQ(codeOf({{"verb", "lock"}, {"volume", "disk9s1"}}, user), HostErrorCode::notFound)
        << "unlocking and locking carry no rights check";
    EXPECT_EQ(codeOf({{"verb", "policy"}, {"diskCommands", "sometimes"}}, user), HostErrorCode::invalidRequest);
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

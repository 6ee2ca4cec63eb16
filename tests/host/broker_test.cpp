// The broker's checks and policies, driven directly, without a world.
#include "tools/host/broker/Broker.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/disks/VolumeEncryption.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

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

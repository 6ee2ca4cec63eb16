// The broker's checks and policies, driven directly, without a world.
#include "tools/host/broker/Broker.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/disks/VolumeEncryption.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <sys/stat.h>

using namespace moorwick::host;

// Drives the broker with hand-made peer credentials and JSON requests, and tells the reason for a
// refusal by the code of the HostError thrown. Each test builds its own temporary folder for the
// registry, policy and log, so no state passes from one test to the next. Within a test the order
// does matter, because policies set earlier decide the answers that follow. The last three tests
// leave the broker out and call the elevation policy and the volume encryption themselves.
TEST(Broker, RefusesCallersOtherThanRootAndTheWorldUser) {
    moorwick::test::TempDir dir;
    DiskManager disks(WorldUser{}, dir / "registry.json", dir / "dev");
    ElevationPolicy policy(dir / "policy", dir / "log");
    Broker broker(disks, policy, WorldUser{}, [](const nlohmann::json&) { return nlohmann::json(); });
    ucred stranger{1, 1000, 1000};
    try {
        broker.handle({{"verb", "list"}}, stranger, -1);
        FAIL() << "uid 1000 was served";
    } catch (const HostError& e) {
        EXPECT_EQ(e.hostCode(), HostErrorCode::notPermitted);
    }
    ucred user{1, 501, 20};
    EXPECT_NO_THROW(broker.handle({{"verb", "list"}}, user, -1));
    // The fields are pid, uid and gid. Only the pid differs from the caller served above, so the
    // refusal must rest on pid 0.
    ucred userOutsideTheWorld{0, 501, 20};
    EXPECT_THROW(broker.handle({{"verb", "list"}}, userOutsideTheWorld, -1), HostError)
        << "a host account with the world user's uid was served";
    ucred hostRoot{0, 0, 0};
    EXPECT_NO_THROW(broker.handle({{"verb", "list"}}, hostRoot, -1));
    // The caller here is one the broker serves, so the code must blame the request and not the
    // peer.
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

namespace {

// Members are built in the order they are declared and destroyed in reverse. The folder stays
// first because the others take paths inside it, and the broker last because it is built from the
// disks and the policy.
struct BrokerFixture {
    moorwick::test::TempDir dir;
    DiskManager disks{WorldUser{}, dir / "registry.json", dir / "dev"};
    ElevationPolicy policy{dir / "policy", dir / "log"};
    Broker broker{disks, policy, WorldUser{}, [](const nlohmann::json&) { return nlohmann::json::array(); }, dir / "disk-commands"};

    // Turns a refusal into a value: nullopt means the request was served. A check that the code is
    // not notPermitted therefore passes both on success and on any other failure. Exceptions of
    // other types pass through and fail the test.
    std::optional<HostErrorCode> codeOf(const nlohmann::json& request, const ucred& peer, bool bench = false) {
        try {
            broker.handle(request, peer, -1, bench);
        } catch (const HostError& e) {
            return e.hostCode();
        }
        return std::nullopt;
    }
};

// The two roots differ only in their pid, 1 inside the world and 0 outside it.
const ucred user{1, 501, 20}, worldRoot{1, 0, 0}, hostRoot{0, 0, 0};

}  // namespace

TEST(Broker, ASystemThatWantsAdministratorRightsRefusesTheUsersDiskChanges) {
    BrokerFixture f;
    // No disk is registered in the fresh folder, so a request that gets past the rights check ends
    // in notFound and touches no device.
    const nlohmann::json unmount{{"verb", "unmount"}, {"target", "disk9s1"}};
    EXPECT_EQ(f.codeOf(unmount, user), HostErrorCode::notFound) << "by default the user may ask";
    EXPECT_EQ(f.broker.handle({{"verb", "policy"}, {"diskCommands", "administrator"}}, hostRoot, -1)["diskCommands"],
              "administrator");
    for (const nlohmann::json& change :
         {unmount, nlohmann::json{{"verb", "delete-volume"}, {"volume", "disk9s1"}},
          nlohmann::json{{"verb", "add-volume"}, {"container", "disk9"}, {"name", "x"}},
          nlohmann::json{{"verb", "mount"}, {"volume", "disk9s1"}},
          nlohmann::json{{"verb", "update-mount"}, {"mountPoint", "/Volumes/x"}, {"options", {"nobrowse"}}},
          nlohmann::json{{"verb", "eject"}, {"disk", "disk9"}}, nlohmann::json{{"verb", "lock"}, {"volume", "disk9s1"}}}) {
        // The same unmount gave notFound before the policy changed. Getting notPermitted now shows
        // that rights are checked before the disk is looked up.
        EXPECT_EQ(f.codeOf(change, user), HostErrorCode::notPermitted) << change.dump();
        EXPECT_EQ(f.codeOf(change, user, true), HostErrorCode::notPermitted) << "the bench is no administrator: " << change.dump();
        EXPECT_NE(f.codeOf(change, worldRoot), HostErrorCode::notPermitted) << "root may: " << change.dump();
    }
    EXPECT_EQ(f.codeOf({{"verb", "unlock"}, {"volume", "disk9s1"}, {"passphrase", "p"}}, user), HostErrorCode::notFound)
        << "unlocking carries no rights check";
    EXPECT_EQ(f.codeOf({{"verb", "policy"}, {"diskCommands", "sometimes"}}, hostRoot), HostErrorCode::invalidRequest);
}

TEST(Broker, OnlyTheMachinesOwnerPlugsDisksCutsPowerAndSetsPolicies) {
    BrokerFixture f;
    const std::vector<nlohmann::json> ownersActs = {
        {{"verb", "policy"}, {"elevation", "approve"}},
        {{"verb", "policy"}, {"diskCommands", "user"}},
        {{"verb", "attach"}, {"name", "New"}},
        {{"verb", "detach"}, {"disk", "disk9"}},
        {{"verb", "power-cut"}, {"disk", "disk9"}},
        {{"verb", "populate"}},
    };
    f.policy.set(ElevationAnswer::cancel);
    for (const auto& act : ownersActs) {
        SCOPED_TRACE(act.dump());
        EXPECT_EQ(f.codeOf(act, user), HostErrorCode::notPermitted) << "the world's user";
        EXPECT_EQ(f.codeOf(act, worldRoot), HostErrorCode::notPermitted) << "root of the world";
        EXPECT_NE(f.codeOf(act, user, true), HostErrorCode::notPermitted) << "the bench";
        EXPECT_NE(f.codeOf(act, hostRoot), HostErrorCode::notPermitted) << "the host's root";
        // Permitted callers really carry out the first act, which sets the answer to approve.
        // Without this reset the read after the loop would not find cancel.
        f.policy.set(ElevationAnswer::cancel);
    }
    EXPECT_EQ(f.broker.handle({{"verb", "policy"}}, user, -1)["elevation"], "cancel") << "anyone may read the policies";
    EXPECT_EQ(f.codeOf({{"verb", "keyring-password"}}, worldRoot), HostErrorCode::notPermitted)
        << "the keyring is the user's";
}

TEST(Broker, RefusesNulCharactersAndNamesNoFolderCouldHave) {
    BrokerFixture f;
    // The explicit length keeps the NUL: ten characters, the NUL and two more make 13. Built
    // without a length, the string would end at "/Volumes/a".
    EXPECT_EQ(f.codeOf({{"verb", "unmount"}, {"target", std::string("/Volumes/a\0/etc", 13)}}, user),
              HostErrorCode::invalidRequest);
    EXPECT_EQ(f.codeOf({{"verb", "list"}, {std::string("k\0", 2), 1}}, user), HostErrorCode::invalidRequest);
    for (const std::string& name : {std::string(), std::string("a/b"), std::string("."), std::string(".."),
                                    std::string("tab\there"), std::string("bell\x07"), std::string(256, 'n')}) {
        // Host root and a size of 1 GiB leave the name as the thing to refuse. The longest name,
        // 256 bytes, is one more than Linux allows for a file name.
        EXPECT_EQ(f.codeOf({{"verb", "attach"}, {"name", name}, {"size", 1u << 30}}, hostRoot),
                  HostErrorCode::invalidRequest)
            << "disk name of " << name.size() << " bytes";
        // The container does not exist either, so invalidRequest shows that the name is judged
        // before the container is looked up.
        EXPECT_EQ(f.codeOf({{"verb", "add-volume"}, {"container", "disk9"}, {"name", name}}, hostRoot),
                  HostErrorCode::invalidRequest)
            << "volume name of " << name.size() << " bytes";
    }
}

TEST(ElevationPolicy, AnswersAndRecordsEveryRequestWithoutItsInput) {
    moorwick::test::TempDir dir;
    ElevationPolicy policy(dir / "policy", dir / "log");
    EXPECT_EQ(policy.current(), ElevationAnswer::approve) << "without a policy the prompt is approved";
    // Starting from the default approve, this order makes each round a real change of answer.
    for (auto answer : {ElevationAnswer::cancel, ElevationAnswer::hang, ElevationAnswer::approve}) {
        policy.set(answer);
        EXPECT_EQ(policy.current(), answer);
    }
    EXPECT_THROW(elevationAnswerFromName("maybe"), HostError);
    policy.record(501, {"/bin/sh", "-c", "true"}, ElevationAnswer::cancel);
    const std::string log = moorwick::test::readFile(dir / "log");
    EXPECT_NE(log.find("\"answer\":\"cancel\""), std::string::npos) << log;
}

TEST(ElevationPolicy, KeepsEachCommandLineShortAndTheLogWithinItsBound) {
    moorwick::test::TempDir dir;
    const std::string log = dir / "log";
    ElevationPolicy policy(dir / "policy", log, 8192);
    // A long argument of two-byte characters is cut between two of them; the
    // line says how long the whole command line was.
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
    policy.record(501, {"/bin/echo", "first", accents, "dropped"}, ElevationAnswer::cancel);
    // Parsing the whole file as one value works only while it holds a single record.
    const auto first = nlohmann::json::parse(moorwick::test::readFile(log));
    EXPECT_EQ(first["argc"], 4);
    // The sum is 9 + 5 + 6000 + 7 = 6021 bytes, with no separators counted and the dropped
    // argument included.
    EXPECT_EQ(first["argvBytes"], 9 + 5 + accents.size() + 7);
    ASSERT_EQ(first["argv"].size(), 3u) << first.dump();
    const std::string cut = first["argv"][2];
    EXPECT_LE(9 + 5 + cut.size(), recordedCommandLine);
    // Cutting back to a whole two-byte character gives up at most one byte, so the total is the
    // limit or one less.
    EXPECT_GT(9 + 5 + cut.size(), recordedCommandLine - 2);
    EXPECT_EQ(cut, accents.substr(0, cut.size())) << "the cut split a character";

    // Past its bound the log is rotated: each half stays within it, and the
    // latest lines read on from the newer half into the older.
    for (int i = 0; i < 300; ++i) policy.record(501, {"/bin/echo", "request-" + std::to_string(i)}, ElevationAnswer::approve);
    // A missing file gives -1, which fails the lower bound on the older half.
    auto sizeOf = [](const std::string& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    };
    EXPECT_LT(sizeOf(log), 8192 + 512);
    EXPECT_GT(sizeOf(log + ".1"), 8192 - 512);
    EXPECT_LT(sizeOf(log + ".1"), 8192 + 512);
    // 12000 is more than one half may hold, under 8704 bytes, so filling it takes lines from both
    // files.
    const std::string latest = policy.log(12000);
    ASSERT_FALSE(latest.empty());
    EXPECT_LE(latest.size(), 12000u);
    EXPECT_NE(latest.find("request-299\""), std::string::npos);
    EXPECT_GT(latest.size(), static_cast<size_t>(sizeOf(log))) << "the older half was not read";
    std::istringstream lines(latest);
    // Each line must parse by itself, so the size limit may not leave a partial line at the start.
    for (std::string line; std::getline(lines, line);) EXPECT_NO_THROW((void)nlohmann::json::parse(line)) << line;
}

TEST(VolumeEncryption, PassphraseRulesAndKeyDerivation) {
    EXPECT_TRUE(acceptablePassphrase("correct horse"));
    for (const std::string& bad : {std::string(), std::string(1025, 'a'), std::string("a\nb"), std::string("a\rb"),
                                   std::string("a\0b", 3)})
        EXPECT_FALSE(acceptablePassphrase(bad)) << "accepted a passphrase of " << bad.size() << " bytes";
    const std::string key = VolumeEncryption::deriveKey("pw", "UUID-A");
    EXPECT_EQ(key.size(), 64u);
    // Nothing random may enter the derivation, or the right passphrase would not give a volume's
    // key again.
    EXPECT_EQ(key, VolumeEncryption::deriveKey("pw", "UUID-A"));
    EXPECT_NE(key, VolumeEncryption::deriveKey("pw", "UUID-B")) << "the volume UUID must salt the key";
}

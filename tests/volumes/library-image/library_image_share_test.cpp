// The share connection: the child's command line and exit statuses as the
// built program gives them, how the parent reads the child's end, what the
// sandbox's root service refuses to hand to the kernel's SMB client, and a
// real Samba server on the loopback address that the stored credentials
// open. Where this machine's kernel has no SMB client, everything up to the
// kernel's mount is tested; the mount itself and what follows run only on a
// kernel that has one.
#include "platform/keychain/GenericPasswordStore.hpp"
#include "platform/metadata/linux/SandboxRootService.hpp"
#include "platform/netfs/NetworkFileSystem.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
namespace recovery = moorwick::AppLibraryImageRecovery;

namespace {

const std::string password = "share secret";

int childStatus(const std::vector<std::string>& arguments) {
    ProcessCommandRunner runner;
    std::vector<std::string> all{recovery::shareRoleSwitch};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runner.run(MOORWICK_PROGRAM, all, 60).status;
}

int cocoaCodeOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const ShellCommandUnconfirmedTermination&) {
        return -2;
    } catch (const Error& e) {
        return e.domain() == error_domain::cocoa ? e.code() : -1;
    }
    return 0;
}

std::string brokerRefusal(const nlohmann::json& request) {
    try {
        const auto answer = sandbox_root_service::call(request);
        return answer.ok ? "mounted" : answer.code;
    } catch (const Error& e) {
        return "unreachable";
    }
}

}  // namespace

TEST(LibraryImageShare, TheChildTakesOnlyOneShareAddressInSanitizedForm) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"no address", {}, 2},
        {"two addresses", {"smb://nas/Share", "smb://nas/Other"}, 2},
        {"an upper-case host", {"smb://NAS/Share"}, 2},
        {"a slash after the share", {"smb://nas/Share/"}, 2},
        {"a password", {"smb://tester:pw@nas/Share"}, 2},
        {"a query", {"smb://nas/Share?x=1"}, 2},
        {"a fragment", {"smb://nas/Share#x"}, 2},
        {"below the share", {"smb://nas/Share/Sub"}, 2},
        {"no share", {"smb://nas"}, 2},
        {"not a URL", {"not a url"}, 2},
        // Sanitized: the mount is tried, and no server answers there.
        {"a user and a port", {"smb://tester@127.0.0.1:1/Share"}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(childStatus(c.arguments), c.status) << c.name;
    EXPECT_FALSE(recovery::runNetworkMountIfRequested({"Moorwick", "--other", recovery::shareRoleSwitch}));
    EXPECT_FALSE(recovery::runNetworkMountIfRequested({"Moorwick"}));
}

TEST(LibraryImageShare, TheParentTellsAFailedChildFromOneThatDidNotEnd) {
    // Refused and failed alike: the same error.
    ProcessCommandRunner real;
    EXPECT_EQ(cocoaCodeOf([&] { recovery::connectShare("smb://NAS/Share", real, std::string(MOORWICK_PROGRAM)); }),
              cocoa_code::fileReadUnknown);
    EXPECT_EQ(cocoaCodeOf([&] { recovery::connectShare("smb://nas/Share", real, std::nullopt); }),
              cocoa_code::executableNotLoadable);
    FakeCommandRunner fake;
    const std::string line = std::string("/x/Moorwick ") + recovery::shareRoleSwitch + " smb://nas/Share";
    ShellCommandResult alive = timedOutResult();
    alive.runningProcess = ShellCommandProcessReference{99, 1, 2};
    fake.expect(line, alive);
    EXPECT_EQ(cocoaCodeOf([&] { recovery::connectShare("smb://nas/Share", fake, std::string("/x/Moorwick")); }), -2);
    fake.expect(line, timedOutResult());
    EXPECT_EQ(cocoaCodeOf([&] { recovery::connectShare("smb://nas/Share", fake, std::string("/x/Moorwick")); }),
              cocoa_code::fileReadUnknown);
    fake.expect(line, output("", 0));
    EXPECT_EQ(cocoaCodeOf([&] { recovery::connectShare("smb://nas/Share", fake, std::string("/x/Moorwick")); }), 0);
    EXPECT_EQ(fake.calls().back().timeout, recovery::shareMountTimeLimit);
}

TEST(LibraryImageShare, TheRootServiceHandsTheClientNoInjectedOptionOrPassword) {
    if (!sandbox_root_service::socketPath()) GTEST_SKIP() << "needs a sandbox world";
    const nlohmann::json base{{"verb", "mount-share"}, {"server", "127.0.0.1"}, {"share", "Share"}, {"user", "tester"}};
    struct Case {
        const char* name;
        const char* key;
        std::string value;
    } cases[] = {
        {"an option after the server", "server", "127.0.0.1,ip=10.0.0.1"},
        {"a blank in the server", "server", "127.0.0.1 -o"},
        {"an option after the share", "share", "Share,uid=0"},
        {"a path as the share", "share", "Share/../x"},
        {"an option after the user", "user", "tester,uid=0"},
        {"a domain in the user", "user", "DOMAIN\\tester"},
        {"a port that is no number", "port", "445,guest"},
        {"a line break in the password", "password", "pw\nusername=root"},
    };
    for (const auto& c : cases) {
        nlohmann::json request = base;
        request[c.key] = c.value;
        EXPECT_EQ(brokerRefusal(request), "invalid-request") << c.name;
    }
    nlohmann::json fine = base;
    fine["port"] = "1";
    fine["password"] = "pw";
    EXPECT_EQ(brokerRefusal(fine), kernelHasSMB() ? "system-failure" : "not-supported")
        << "nothing listens on port 1; without an SMB client the kernel cannot be asked at all";
}

TEST(LibraryImageShare, TheStoredCredentialsOpenTheShareOfARealServer) {
    if (!sandbox_root_service::socketPath() || !worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world";
    SambaServer server("Library", password);
    ASSERT_TRUE(server.running());
    const std::string url = "smb://tester@127.0.0.1:" + std::to_string(SambaServer::port) + "/Library";
    auto keychain = keychain::defaultStore();
    const auto item = netfs::credentialItem("127.0.0.1", std::to_string(SambaServer::port), "tester");
    keychain->remove(item);
    ASSERT_EQ(keychain->add(item, password, "Library share"), keychain::status::success);

    // The server accepts exactly what the keychain holds for it.
    std::string stored;
    ASSERT_EQ(keychain->copy(item, stored), keychain::status::success);
    EXPECT_EQ(shell("PASSWD='" + stored + "' smbclient //127.0.0.1/Library -p " + std::to_string(SambaServer::port) +
                    " -U tester -c 'mkdir seen' >/dev/null 2>&1"),
              0);
    struct stat st{};
    EXPECT_EQ(::stat((server.sharedFolder() + "/seen").c_str(), &st), 0);

    if (!kernelHasSMB()) {
        // The child gets as far as the kernel, which has no SMB client here.
        EXPECT_EQ(childStatus({url}), 1);
        EXPECT_EQ(cocoaCodeOf([&] { recovery::connectShare(url, *std::make_unique<ProcessCommandRunner>(), std::string(MOORWICK_PROGRAM)); }),
                  cocoa_code::fileReadUnknown);
        EXPECT_FALSE(recovery::mountedShare(url));
        // This machine's kernel has no SMB client: the share itself cannot
        // be mounted here, and what follows the mount runs elsewhere.
        return;
    }
    EXPECT_EQ(childStatus({url}), 0);
    const auto mountPoint = recovery::mountedShare(url);
    ASSERT_TRUE(mountPoint);
    EXPECT_EQ(::stat((*mountPoint + "/seen").c_str(), &st), 0);
    // A wrong password is refused by the server.
    keychain->update(item, "wrong", "Library share");
    shell("'" + std::string(std::getenv("MOORWICK_HOST")) + "' call '{\"verb\":\"unmount\",\"target\":\"" + *mountPoint + "\"}'");
    EXPECT_EQ(childStatus({url}), 1);
}

// Runs inside a world as its user: mount points swapped for links while the
// broker mounts on them, and renamed away before it unmounts them, must
// never lead the broker to a mount of the world's own.
#include "tests/host/HostTool.hpp"
#include "tests/support/Eventually.hpp"
#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/FileSystemMount.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace moorwick::host;

namespace {

class MountPointAttacks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
    }
};

const std::string home = "/Users/tester";

// The world's own mounts an attacker would aim at, by mount id.
std::map<std::string, unsigned long long> worldMounts() {
    std::map<std::string, unsigned long long> ids;
    for (const char* path : {"/etc", "/etc/passwd", "/etc/group", "/usr", "/usr/sbin"}) {
        auto found = mountAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW);
        ids[path] = found ? found->id : 0;
    }
    return ids;
}

// A request of the user's, straight to the broker (no bench).
std::optional<HostErrorCode> ask(const nlohmann::json& request) {
    try {
        BrokerClient(world_paths::brokerSocket).call(request);
    } catch (const HostError& e) {
        return e.hostCode();
    }
    return std::nullopt;
}

}  // namespace

TEST_F(MountPointAttacks, AFolderSwappedForALinkNeverRedirectsAMount) {
    const auto before = worldMounts();
    const std::string race = home + "/race", point = race + "/point", real = race + "/real";
    ASSERT_EQ(::mkdir(race.c_str(), 0755), 0);
    for (const std::string format : {"exfat", "apfs"}) {
        SCOPED_TRACE(format);
        const std::string disk = "Racer " + format;
        toolJson({"disk", "attach", "--size", "64M", "--format", format, disk});
        toolJson({"volume", "unmount", disk});
        ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);

        std::atomic<bool> stop{false}, pause{false}, parked{false};
        std::atomic<int> swaps{0};
        // The folder is there long enough for the broker to take it, then
        // swapped for a link to /etc for a moment, at random times. Every
        // fourth round is quiet, so a slow machine, where the racer wins every
        // round, still shows that the mount itself works.
        std::thread racer([&] {
            std::minstd_rand random(42);
            while (!stop) {
                if (pause) {
                    parked = true;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                parked = false;
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
                if (::rename(point.c_str(), real.c_str()) != 0) continue;  // mounted on: it stays
                ::symlink("/etc", point.c_str());
                ++swaps;
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
                ::unlink(point.c_str());
                // A mount that landed on the renamed folder pins it until the
                // round unmounts it; the folder goes back once it can.
                while (::rename(real.c_str(), point.c_str()) != 0 && !stop)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        int mounted = 0;
        for (int round = 0; round < 160; ++round) {
            const bool quiet = round % 4 == 3;
            parked = false;
            pause = quiet;
            if (quiet && !moorwick::test::eventually([&] { return parked.load(); })) {
                ADD_FAILURE() << "round " << round << ": the racer never paused";
                break;
            }
            auto refused = ask({{"verb", "mount"}, {"volume", disk}, {"mountPoint", point}});
            EXPECT_FALSE(quiet && refused) << "round " << round << ": refused with no race going on, code "
                                           << static_cast<int>(refused.value_or(HostErrorCode{}));
            if (!refused) {
                ++mounted;
                ASSERT_EQ(ask({{"verb", "unmount"}, {"target", disk}, {"force", true}}), std::nullopt);
            }
            ASSERT_EQ(worldMounts(), before) << "round " << round << ": a mount landed on the world's own folders";
        }
        stop = true;
        racer.join();
        ::rename(real.c_str(), point.c_str());
        EXPECT_GT(swaps.load(), 0) << "the racer never swapped the folder: the race was not tried";
        RecordProperty(format + "Mounted", mounted);
        EXPECT_EQ(::rmdir(point.c_str()), 0) << std::strerror(errno) << (isMountPoint(point) ? " (still mounted)" : "")
                                              << (isMountPoint(real) ? " (real still mounted)" : "");
        toolJson({"disk", "eject", disk});
    }
    EXPECT_EQ(::getpwnam("tester") != nullptr, true) << "the world's account file is gone";
}

TEST_F(MountPointAttacks, UnmountAndFlagChangesActOnTheRecordedMountOnly) {
    const auto before = worldMounts();
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "96M", "Trap"});
    const std::string container = disk["container"]["identifier"];
    toolJson({"volume", "unmount", "Trap"});
    toolJson({"volume", "add", "--nomount", container, "Trap Group"});
    toolJson({"volume", "add", "--nomount", container, "Trap Usr"});
    // Folders of the user named like the world's own, mounted on...
    for (const char* folder : {"/x", "/x/passwd", "/x/group", "/z", "/z/usr"})
        ASSERT_EQ(::mkdir((home + folder).c_str(), 0755), 0) << folder;
    toolJson({"volume", "mount", "--mount-point", home + "/x/passwd", "Trap"});
    toolJson({"volume", "mount", "--mount-point", home + "/x/group", "-o", "rdonly", "Trap Group"});
    toolJson({"volume", "mount", "--mount-point", home + "/z/usr", "Trap Usr"});
    // ...then their parents renamed away and replaced with links into the world.
    ASSERT_EQ(::rename((home + "/x").c_str(), (home + "/x.real").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (home + "/x").c_str()), 0);
    ASSERT_EQ(::rename((home + "/z").c_str(), (home + "/z.real").c_str()), 0);
    ASSERT_EQ(::symlink("/", (home + "/z").c_str()), 0);

    EXPECT_EQ(ask({{"verb", "update-mount"}, {"mountPoint", home + "/x/group"}, {"options", {"rw"}}}), std::nullopt);
    struct statvfs group{};
    ASSERT_EQ(::statvfs("/etc/group", &group), 0);
    EXPECT_TRUE(group.f_flag & ST_RDONLY) << "mount -u made the world's /etc/group writable";
    struct statvfs trapGroup{};
    ASSERT_EQ(::statvfs((home + "/x.real/group").c_str(), &trapGroup), 0);
    EXPECT_FALSE(trapGroup.f_flag & ST_RDONLY) << "the change belongs to the recorded volume";

    EXPECT_EQ(ask({{"verb", "unmount"}, {"target", home + "/x/passwd"}}), std::nullopt);
    EXPECT_EQ(ask({{"verb", "unmount"}, {"target", home + "/z/usr"}, {"force", true}}), std::nullopt);
    EXPECT_FALSE(isMountPoint(home + "/x.real/passwd"));
    EXPECT_FALSE(isMountPoint(home + "/z.real/usr"));
    EXPECT_EQ(worldMounts(), before) << "an unmount reached the world's own mounts";
    ASSERT_NE(::getpwnam("tester"), nullptr) << "the world's account file was unmounted";

    // Paths of the world's own mounts name no volume at all.
    for (const char* path : {"/etc/passwd", "/usr", "/etc/group"}) {
        EXPECT_EQ(ask({{"verb", "unmount"}, {"target", path}, {"force", true}}), HostErrorCode::notFound) << path;
        EXPECT_EQ(ask({{"verb", "update-mount"}, {"mountPoint", path}, {"options", {"rw"}}}), HostErrorCode::notFound)
            << path;
    }
    EXPECT_EQ(worldMounts(), before);
}

TEST_F(MountPointAttacks, VolumesCarryNeitherSetUserIdProgramsNorDevices) {
    toolJson({"disk", "attach", "--size", "64M", "Plain"});
    const std::string mountPoint = "/Volumes/Plain";
    for (const std::string& options : {std::string(), std::string("suid,dev")}) {
        SCOPED_TRACE(options);
        toolJson({"volume", "unmount", "Plain"});
        std::vector<std::string> mount{"volume", "mount", "Plain"};
        if (!options.empty()) mount.insert(mount.begin() + 2, {"-o", options});
        toolJson(mount);
        struct statvfs st{};
        ASSERT_EQ(::statvfs(mountPoint.c_str(), &st), 0);
        EXPECT_TRUE(st.f_flag & ST_NOSUID);
        EXPECT_TRUE(st.f_flag & ST_NODEV);
        // The plain "mount" of the world's PATH, as a user types it.
        moorwick::host::SubprocessResult listed = runSubprocess({"/bin/sh", "-c", "mount"});
        const auto line = listed.stdoutText.find(" on " + mountPoint + " (");
        ASSERT_NE(line, std::string::npos) << listed.stdoutText;
        const std::string words = listed.stdoutText.substr(line, listed.stdoutText.find('\n', line) - line);
        EXPECT_NE(words.find("nodev"), std::string::npos) << words;
        EXPECT_NE(words.find("nosuid"), std::string::npos) << words;
    }
    toolJson({"volume", "update", "-o", "rw", mountPoint});
    struct statvfs st{};
    ASSERT_EQ(::statvfs(mountPoint.c_str(), &st), 0);
    EXPECT_TRUE((st.f_flag & ST_NOSUID) && (st.f_flag & ST_NODEV)) << "mount -u took nosuid or nodev away";
}

// Moving a large data folder out to an external disk and back, behind a link
// and onto an APFS volume of its own, each move timed beside the same move
// done by hand between the same volumes, with the time and the bytes read by
// each phase of the program's move. A disabled test: run it by hand inside a
// world (scripts/bench-data-move, docs/benchmarks.md), never in the timed
// suite.
//
// By hand, on a spare copy of the folder made beforehand (not timed):
//   link out     cp -a; sync -f; rm -rf; ln -s
//   link back    rm; cp -a; sync -f; rm -rf
//   volume out   diskutil apfs addVolume; cp -a; sync -f; rm -rf; mount over the folder
//   volume back  unmount; mount elsewhere; cp -a back; sync -f; diskutil apfs deleteVolume
//
// Environment: MOORWICK_DATA_BENCH_QUICK=1 for a folder of about 110 MiB
// instead of 1.06 GB; MOORWICK_DATA_BENCH_ORDER=hand-first to time each move
// by hand before the program's move of the same kind (the program first
// otherwise).
#include "core/jobs/DataTransferProgress.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/processes/ProcessMemory.hpp"
#include "tests/support/BenchmarkRun.hpp"
#include "tests/support/IncompressibleFiller.hpp"
#include "tests/support/PhaseReads.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TransferPhaseName.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>

using namespace moorwick;
using namespace moorwick::test;
namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// 20,000 files of 256 B to 16 KiB in 100 folders and 17 files of 50 MB
// (1.06 GB), or 2,000 files in 20 folders and 3 of 32 MiB. Returns the bytes
// of its files.
int64_t makeDataFolder(const std::string& root, bool quick) {
    IncompressibleFiller fill;
    std::mt19937 random(13);
    int64_t total = 0;
    fs::create_directories(root);
    const int folders = quick ? 20 : 100;
    for (int folder = 0; folder < folders; ++folder) {
        const std::string dir = root + "/cache/f" + std::to_string(folder);
        fs::create_directories(dir);
        for (int n = 0; n < 100 * (quick ? 1 : 2); ++n) {
            const int64_t size = 256 + random() % (16 * 1024 - 256);
            fill.write(dir + "/item" + std::to_string(n) + ".db", size);
            total += size;
        }
    }
    fs::create_directories(root + "/media");
    const int large = quick ? 3 : 17;
    const int64_t largeSize = quick ? int64_t{32} << 20 : int64_t{50'000'000};
    for (int n = 0; n < large; ++n) {
        fill.write(root + "/media/clip" + std::to_string(n) + ".mov", largeSize);
        total += largeSize;
    }
    return total;
}

// The device of the volume `diskutil apfs addVolume` printed it made.
std::string createdDevice(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("Created new APFS Volume (\\S+)"))) return "";
    return m[1];
}

// The program's two roads over one journal, as the window builds them, and
// the folder they move.
struct Roads {
    Roads(const std::string& home, const std::string& journal, const std::string& local)
        : store(journal + "/container-mounts.plist"),
          disk(std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180)),
          mover(links(home, store)),
          migrator(volumes(home, journal, store, disk)) {
        item.name = "Bench Data";
        item.path = local;
        item.type = DataDirType::applicationSupport;
        item.associatedAppName = "Bench";
    }
    static DataDirMover::Configuration links(const std::string& home, ContainerMountStore& store) {
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        return c;
    }
    static ContainerVolumeMigrator::Configuration volumes(const std::string& home, const std::string& journal,
                                                          ContainerMountStore& store,
                                                          std::shared_ptr<DiskUtility> disk) {
        ContainerVolumeMigrator::Configuration c;
        c.disk = std::move(disk);
        c.store = &store;
        c.stagingMountRootPath = journal + "/mounts";
        c.homeDirectory = home;
        return c;
    }

    ContainerMountStore store;
    std::shared_ptr<DiskUtility> disk;
    DataDirMover mover;
    ContainerVolumeMigrator migrator;
    DataDirItem item;
};

}  // namespace

TEST(DataMoveBenchmark, DISABLED_MovesByLinkAndOntoAVolumeBesideMovesByHand) {
    if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
    const bool quick = environmentIs("MOORWICK_DATA_BENCH_QUICK", "1");
    const bool handFirst = environmentIs("MOORWICK_DATA_BENCH_ORDER", "hand-first");
    // The allocator as the program's main sets it, before any thread: its
    // pools decide part of what each move costs.
    process_memory::limitAllocatorPools();
    host({"disk", "attach", "Bench Disk", "--size", quick ? "1G" : "6G"});
    host({"policy", "volume-deletion", "delete"});
    const std::string drive = "/Volumes/Bench Disk";
    const std::string external = drive + "/Moorwick/Application Support";
    fs::create_directories(external);

    const std::string home = std::getenv("HOME");
    const std::string support = home + "/Library/Application Support";
    const std::string local = support + "/Bench Data";
    const std::string spare = support + "/Spare Data";
    const std::string journal = home + "/Library/Bench Journal";
    fs::create_directories(journal + "/mounts");
    const int64_t size = makeDataFolder(local, quick);
    ASSERT_EQ(shell("cp -a " + quoted(local) + " " + quoted(spare)), 0);
    const std::string syncBoth = "sync -f " + quoted(support) + " " + quoted(drive);
    ASSERT_EQ(shell(syncBoth), 0);

    Roads roads(home, journal, local);
    DataDirMover& mover = roads.mover;
    ContainerVolumeMigrator& migrator = roads.migrator;
    DataDirItem& item = roads.item;

    // The program's move of one kind, its phases sampled; its processor
    // time leaves out the sampler's own.
    auto move = [&](PhaseReads& phases, const std::function<void(const DataDirMover::ProgressHandler&)>& body) {
        DataTransferProgress progress;
        PhaseReads::Totals cost = PhaseReads::costOf([&] {
            PhaseReads::Sampler sampler(phases, [&] { return transferPhaseName(progress.snapshot()); });
            progress.track([&](const auto& handler) {
                body(handler);
                return 0;
            });
        });
        cost.cpuSeconds -= phases.samplerSeconds();
        return cost;
    };
    auto byHand = [&](const std::string& commands) {
        return PhaseReads::costOf([&] { EXPECT_EQ(shell(commands), 0) << commands; });
    };

    // ---- Behind a link
    const std::string handLinked = external + "/Spare Data";
    const std::string linkOut = "cp -a " + quoted(spare) + " " + quoted(handLinked) + " && " + syncBoth + " && rm -rf " +
                                quoted(spare) + " && ln -s " + quoted(handLinked) + " " + quoted(spare) + " && " +
                                syncBoth;
    const std::string linkBack = "rm " + quoted(spare) + " && cp -a " + quoted(handLinked) + " " + quoted(spare) +
                                 " && " + syncBoth + " && rm -rf " + quoted(handLinked) + " && " + syncBoth;
    PhaseReads linkOutPhases, linkBackPhases, volumeOutPhases, volumeBackPhases;
    PhaseReads::Totals programLinkOut, programLinkBack, programVolumeOut, programVolumeBack;
    PhaseReads::Totals handLinkOut, handLinkBack, handVolumeOut, handVolumeBack;

    if (handFirst) handLinkOut = byHand(linkOut);
    programLinkOut = move(linkOutPhases, [&](const auto& handler) {
        const auto result = mover.migrateAndComplete(item, external, std::nullopt, handler);
        EXPECT_FALSE(result.cleanupWarning) << *result.cleanupWarning;
    });
    ASSERT_TRUE(fs::is_symlink(local)) << "the link stands where the folder was";
    ASSERT_TRUE(fs::is_directory(external + "/Bench Data/media"));
    if (!handFirst) handLinkOut = byHand(linkOut);

    if (handFirst) handLinkBack = byHand(linkBack);
    programLinkBack = move(linkBackPhases, [&](const auto& handler) {
        const auto result = mover.restoreAndComplete(item, handler);
        EXPECT_FALSE(result.cleanupWarning) << *result.cleanupWarning;
    });
    ASSERT_TRUE(fs::is_directory(local) && !fs::is_symlink(local));
    ASSERT_FALSE(fs::exists(external + "/Bench Data")) << "the external copy was removed";
    if (!handFirst) handLinkBack = byHand(linkBack);

    // ---- Onto a volume of its own
    const auto container = roads.disk->volumeInfo(drive).apfsContainerReference;
    ASSERT_TRUE(container) << "the drive is no APFS volume";
    const std::string handMount = journal + "/hand-mount";
    fs::create_directories(handMount);
    std::string handDevice;
    auto handVolumeOutRun = [&] {
        return PhaseReads::costOf([&] {
            ProcessCommandRunner runner;
            // Made mounted at a place of its own, as a user would start.
            auto made = runner.run(DiskUtility::diskutilPath,
                                   {"apfs", "addVolume", *container, "APFS", "Spare Data", "-mountpoint", handMount}, 180);
            ASSERT_EQ(made.status, 0) << made.stderrText();
            handDevice = createdDevice(made.stdoutText());
            ASSERT_FALSE(handDevice.empty()) << made.stdoutText();
            const std::string commands = "cp -a " + quoted(spare) + "/. " + quoted(handMount) + " && sync -f " +
                                         quoted(handMount) + " && find " + quoted(spare) +
                                         " -mindepth 1 -delete && sync -f " + quoted(support) +
                                         " && /usr/sbin/diskutil unmount " + handDevice +
                                         " && /usr/sbin/diskutil mount -mountPoint " + quoted(spare) + " " + handDevice;
            ASSERT_EQ(shell(commands), 0) << commands;
        });
    };
    auto handVolumeBackRun = [&] {
        return PhaseReads::costOf([&] {
            const std::string commands = "/usr/sbin/diskutil unmount " + handDevice +
                                         " && /usr/sbin/diskutil mount -mountPoint " + quoted(handMount) + " " +
                                         handDevice + " && cp -a " + quoted(handMount) + "/. " + quoted(spare) +
                                         " && sync -f " + quoted(support) + " && /usr/sbin/diskutil apfs deleteVolume " +
                                         handDevice;
            ASSERT_EQ(shell(commands), 0) << commands;
        });
    };

    std::optional<ContainerMountRecord> mounted;
    if (handFirst) handVolumeOut = handVolumeOutRun();
    programVolumeOut = move(volumeOutPhases, [&](const auto& handler) {
        const auto result = migrator.migrateAndComplete(item, drive, "Bench", std::nullopt, handler);
        EXPECT_FALSE(result.cleanupWarning) << "the original folder was kept";
        mounted = result.record;
    });
    ASSERT_TRUE(mounted);
    ASSERT_TRUE(isMountPoint(local));
    if (!handFirst) handVolumeOut = handVolumeOutRun();

    if (handFirst) handVolumeBack = handVolumeBackRun();
    programVolumeBack = move(volumeBackPhases, [&](const auto& handler) {
        const auto warning = migrator.restoreAndComplete(*mounted, size, handler);
        EXPECT_FALSE(warning) << "the volume was kept";
    });
    ASSERT_FALSE(isMountPoint(local));
    ASSERT_TRUE(fs::is_directory(local + "/media"));
    if (!handFirst) handVolumeBack = handVolumeBackRun();

    std::printf("sample: %.1f MiB of files, order: %s first\n", static_cast<double>(size) / 1048576.0,
                handFirst ? "by hand" : "program");
    std::printf("| Move | Phase | Time | Read (x size) | From storage | Processor |\n|---|---|---:|---:|---:|---:|\n");
    linkOutPhases.print("link-out", size);
    linkBackPhases.print("link-back", size);
    volumeOutPhases.print("volume-out", size);
    volumeBackPhases.print("volume-back", size);
    // Both sides' time, bytes read, bytes fetched from storage and
    // processor time (user and system, commands included).
    auto row = [&](const char* kind, const PhaseReads::Totals& t, const PhaseReads::Totals& hand) {
        std::printf("| %s | move %.2f s | by hand %.2f s | ratio %.2f | read %.2fx | from storage %.1f MiB | "
                    "by hand read %.2fx | by hand from storage %.1f MiB | cpu %.2f s | by hand cpu %.2f s |\n",
                    kind, t.seconds, hand.seconds, t.seconds / hand.seconds,
                    static_cast<double>(t.readBytes) / static_cast<double>(size),
                    static_cast<double>(t.storageBytes) / 1048576.0,
                    static_cast<double>(hand.readBytes) / static_cast<double>(size),
                    static_cast<double>(hand.storageBytes) / 1048576.0, t.cpuSeconds, hand.cpuSeconds);
    };
    row("link-out", programLinkOut, handLinkOut);
    row("link-back", programLinkBack, handLinkBack);
    row("volume-out", programVolumeOut, handVolumeOut);
    row("volume-back", programVolumeBack, handVolumeBack);
    const int64_t mostRead = std::max({programLinkOut.readBytes, programLinkBack.readBytes,
                                       programVolumeOut.readBytes, programVolumeBack.readBytes});
    const double mostCpu = std::max({programLinkOut.cpuSeconds / handLinkOut.cpuSeconds,
                                     programLinkBack.cpuSeconds / handLinkBack.cpuSeconds,
                                     programVolumeOut.cpuSeconds / handVolumeOut.cpuSeconds,
                                     programVolumeBack.cpuSeconds / handVolumeBack.cpuSeconds});
    std::printf("link-out=%.2f link-back=%.2f volume-out=%.2f volume-back=%.2f read-x=%.2f cpu-x=%.2f\n",
                programLinkOut.seconds / handLinkOut.seconds, programLinkBack.seconds / handLinkBack.seconds,
                programVolumeOut.seconds / handVolumeOut.seconds, programVolumeBack.seconds / handVolumeBack.seconds,
                static_cast<double>(mostRead) / static_cast<double>(size), mostCpu);
}

namespace {

// Files of 256 B to 16 KiB, 200 to a folder: a package cache or a build
// output as the moves meet it. Returns the bytes of its files.
int64_t makeManySmallFiles(const std::string& root, int64_t files) {
    IncompressibleFiller fill;
    std::mt19937 random(17);
    int64_t total = 0;
    for (int64_t n = 0; n < files; ++n) {
        const std::string dir = root + "/cache/f" + std::to_string(n / 200);
        if (n % 200 == 0) fs::create_directories(dir);
        const int64_t size = 256 + random() % (16 * 1024 - 256);
        fill.write(dir + "/item" + std::to_string(n % 200) + ".db", size);
        total += size;
    }
    return total;
}

// The most this process held resident since the last reset (the kernel's
// high-water mark), in bytes; 0 when the system does not tell.
int64_t residentPeak() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
    std::fclose(status);
    return kib * 1024;
}

// What this process holds resident now, anonymous and file-backed, in bytes.
std::pair<int64_t, int64_t> residentNow() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return {0, 0};
    char line[256];
    long long kib = 0;
    std::pair<int64_t, int64_t> held{0, 0};
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "RssAnon: %lld kB", &kib) == 1) held.first = kib * 1024;
        if (std::sscanf(line, "RssFile: %lld kB", &kib) == 1) held.second = kib * 1024;
    }
    std::fclose(status);
    return held;
}

// The most each phase of a move held resident, as the phases' sampler sees it.
class PhaseResidence {
public:
    void sample(const std::string& phase) {
        const auto [anonymous, mapped] = residentNow();
        std::lock_guard guard(lock_);
        for (auto& p : phases_)
            if (p.name == phase) {
                p.anonymous = std::max(p.anonymous, anonymous);
                p.mapped = std::max(p.mapped, mapped);
                return;
            }
        phases_.push_back({phase, anonymous, mapped});
    }
    void print(const std::string& move) const {
        std::lock_guard guard(lock_);
        for (const auto& p : phases_)
            std::printf("| %s | %s | %.1f MiB | %.1f MiB |\n", move.c_str(), p.name.c_str(),
                        static_cast<double>(p.anonymous) / 1048576.0, static_cast<double>(p.mapped) / 1048576.0);
    }

private:
    struct Phase {
        std::string name;
        int64_t anonymous;
        int64_t mapped;
    };
    mutable std::mutex lock_;
    std::vector<Phase> phases_;
};

// Starts the high-water mark again from what is resident now.
void resetResidentPeak() {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

}  // namespace

// A folder of MOORWICK_DATA_BENCH_FILES small files moved out behind a link
// and back, then onto a volume of its own and back: the time, the bytes read
// over the folder's size and the peak memory of this process (the mover) for
// each (scripts/bench-data-move --files N).
TEST(DataMoveBenchmark, DISABLED_MovesAFolderOfManySmallFiles) {
    if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
    const char* count = std::getenv("MOORWICK_DATA_BENCH_FILES");
    if (!count) GTEST_SKIP() << "MOORWICK_DATA_BENCH_FILES names no folder size";
    const int64_t files = std::stoll(count);
    process_memory::limitAllocatorPools();
    // Room for the folder twice over at a block of slack a file, and two GiB.
    const int64_t driveGiB = (files * 2 * 12 * 1024 >> 30) + 2;
    host({"disk", "attach", "Bench Disk", "--size", std::to_string(driveGiB) + "G"});
    host({"policy", "volume-deletion", "delete"});
    const std::string drive = "/Volumes/Bench Disk";
    const std::string external = drive + "/Moorwick/Application Support";
    fs::create_directories(external);

    const std::string home = std::getenv("HOME");
    const std::string support = home + "/Library/Application Support";
    const std::string local = support + "/Bench Data";
    const std::string journal = home + "/Library/Bench Journal";
    fs::create_directories(journal + "/mounts");
    const int64_t size = makeManySmallFiles(local, files);
    ASSERT_EQ(shell("sync -f " + quoted(support) + " " + quoted(drive)), 0);

    Roads roads(home, journal, local);
    DataDirMover& mover = roads.mover;
    ContainerVolumeMigrator& migrator = roads.migrator;
    DataDirItem& item = roads.item;

    struct Move {
        const char* kind;
        double seconds = 0;
        int64_t read = 0;
        int64_t peak = 0;
    };
    std::vector<Move> moves;
    // The phases of each move with what each read, printed with the rest.
    std::vector<std::unique_ptr<PhaseReads>> phases;
    std::vector<std::unique_ptr<PhaseResidence>> residence;
    auto measured = [&](const char* kind, const std::function<void(const DataDirMover::ProgressHandler&)>& body) {
        process_memory::giveBackFreeMemory();
        resetResidentPeak();
        Move m{kind};
        phases.push_back(std::make_unique<PhaseReads>());
        residence.push_back(std::make_unique<PhaseResidence>());
        DataTransferProgress progress;
        const auto before = PhaseReads::processReads();
        m.seconds = seconds([&] {
            try {
                PhaseResidence& held = *residence.back();
                PhaseReads::Sampler sampler(*phases.back(), [&] {
                    std::string phase = transferPhaseName(progress.snapshot());
                    held.sample(phase);
                    return phase;
                });
                progress.track([&](const auto& handler) {
                    body(handler);
                    return 0;
                });
            } catch (const Error& e) {
                // The whole failure, for the person who runs the benchmark.
                std::printf("failed: %s: %s\n", kind, e.what());
                for (const Error* at = &e; at; at = at->underlying())
                    for (const auto& [key, value] : at->userInfo()) std::printf("  %s = %s\n", key.c_str(), value.c_str());
                std::fflush(stdout);
                throw;
            }
        });
        m.read = PhaseReads::processReads().readBytes - before.readBytes;
        m.peak = residentPeak();
        std::printf("moved: %s %.2f s\n", kind, m.seconds);
        std::fflush(stdout);
        moves.push_back(m);
    };

    measured("link-out", [&](const auto& handler) {
        const auto result = mover.migrateAndComplete(item, external, std::nullopt, handler);
        EXPECT_FALSE(result.cleanupWarning) << *result.cleanupWarning;
    });
    ASSERT_TRUE(fs::is_symlink(local));
    measured("link-back", [&](const auto& handler) {
        const auto result = mover.restoreAndComplete(item, handler);
        EXPECT_FALSE(result.cleanupWarning) << *result.cleanupWarning;
    });
    ASSERT_TRUE(fs::is_directory(local) && !fs::is_symlink(local));
    std::optional<ContainerMountRecord> mounted;
    measured("volume-out", [&](const auto& handler) {
        const auto result = migrator.migrateAndComplete(item, drive, "Bench", std::nullopt, handler);
        EXPECT_FALSE(result.cleanupWarning) << "the original folder was kept";
        mounted = result.record;
    });
    ASSERT_TRUE(mounted);
    ASSERT_TRUE(isMountPoint(local));
    measured("volume-back", [&](const auto& handler) {
        const auto warning = migrator.restoreAndComplete(*mounted, size, handler);
        EXPECT_FALSE(warning) << "the volume was kept";
    });
    ASSERT_FALSE(isMountPoint(local));
    ASSERT_TRUE(fs::is_directory(local + "/cache/f0"));

    std::printf("sample: %lld files, %.1f MiB\n", static_cast<long long>(files), static_cast<double>(size) / 1048576.0);
    std::printf("| Move | Phase | Time | Read (x size) | From storage |\n|---|---|---:|---:|---:|\n");
    for (size_t i = 0; i < moves.size(); ++i) phases[i]->print(std::string("files-") + moves[i].kind, size);
    std::printf("| Move | Phase | Most resident, anonymous | Most resident, mapped files |\n|---|---|---:|---:|\n");
    for (size_t i = 0; i < moves.size(); ++i) residence[i]->print(std::string("files-") + moves[i].kind);
    std::printf("| Move | Time | Read (x size) | Peak memory |\n|---|---:|---:|---:|\n");
    int64_t mostRead = 0, mostHeld = 0;
    for (const auto& m : moves) {
        std::printf("| files-%s | %.2f s | %.2fx | %.1f MiB |\n", m.kind, m.seconds,
                    static_cast<double>(m.read) / static_cast<double>(size), static_cast<double>(m.peak) / 1048576.0);
        mostRead = std::max(mostRead, m.read);
        mostHeld = std::max(mostHeld, m.peak);
    }
    std::printf("files=%lld peak=%.1fMiB read-x=%.2f\n", static_cast<long long>(files),
                static_cast<double>(mostHeld) / 1048576.0, static_cast<double>(mostRead) / static_cast<double>(size));
}

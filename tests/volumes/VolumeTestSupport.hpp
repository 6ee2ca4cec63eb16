#pragma once
// What the volume tests on real volumes of the world share: a disk of the
// test's own and the folders a migrator works in, the host's commands, the
// looks at a path, the scans and proofs of a tree as the migrator compares
// them, and a failure's text.
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/PathExists.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::test {

// Runs moorwick-host (disk attach, eject, ...) and expects it to succeed.
inline ShellCommandResult host(const std::vector<std::string>& arguments) {
    ProcessCommandRunner runner;
    ShellCommandResult r = runner.run(std::getenv("MOORWICK_HOST"), arguments, 120);
    EXPECT_EQ(r.status, 0) << "moorwick-host failed: " << r.stderrText();
    return r;
}

// Why a test on a disk of its own cannot run here; nothing when it can.
inline std::optional<std::string> worldDiskUnavailable() {
    if (std::getenv("MOORWICK_SANDBOX") == nullptr || std::string(std::getenv("MOORWICK_SANDBOX")) != "1")
        return "not inside a sandbox world";
    if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices here";
    return std::nullopt;
}

// Attaches a new disk named "<prefix> <n>", n counting that prefix's disks in
// this process, so that every test of a world has a disk of its own.
inline std::string attachNumberedWorldDisk(const std::string& prefix, const std::string& size) {
    static std::map<std::string, int> attached;
    const std::string name = prefix + " " + std::to_string(++attached[prefix]);
    host({"disk", "attach", name, "--size", size});
    return name;
}

// The support folder (the journal, the staging mount points) and the home
// folders up to Application Support, below `root`.
inline void makeMigratorFolders(const std::string& root) {
    ASSERT_EQ(::mkdir((root + "/support").c_str(), 0700), 0);
    for (const char* d : {"home", "home/Library", "home/Library/Application Support"})
        ASSERT_EQ(::mkdir((root + "/" + d).c_str(), 0755), 0);
}

// A migrator on the world's disks, its journal `store`, its staging mount
// points and home below `root` (as made by makeMigratorFolders).
inline ContainerVolumeMigrator::Configuration worldMigratorConfiguration(std::shared_ptr<DiskUtility> disk,
                                                                         ContainerMountStore& store,
                                                                         const std::string& root) {
    ContainerVolumeMigrator::Configuration c;
    c.disk = std::move(disk);
    c.store = &store;
    c.stagingMountRootPath = root + "/support/mounts";
    c.homeDirectory = root + "/home";
    return c;
}


inline bool isMountPoint(const std::string& path) { return DataOperationSafety::isMountPoint(path); }

// The tree as a volume transfer records it: the volume's own system entries left out.
inline TreeCopySnapshot scan(const std::string& root) {
    return TreeScanner::scanContents(root, ContainerVolumeMigrator::volumeSystemArtifacts(),
                                     TreeCopyProfile::strictData, true, false, 0);
}

inline TreeCopySnapshot baselineOf(const DataTransferRecord& transfer) {
    return baseline_file::decode(*transfer.baseline);
}

// Every object, its content, modes, times, links and attributes, as recorded.
inline void expectSameTree(const std::string& at, const TreeCopySnapshot& recorded, const std::string& what) {
    EXPECT_NO_THROW(SnapshotComparison::verifyUnchanged(at, recorded, TreeCopyProfile::strictData,
                                                        DataTransferVerification::sourceUnchanged))
        << what;
}

// A copy of the baseline as the transfer's verification accepts it.
inline void expectCopyOf(const std::string& at, const TreeCopySnapshot& baseline, const std::string& what) {
    EXPECT_NO_THROW(SnapshotComparison::verifyCopy(at, baseline, TreeCopyProfile::strictData,
                                                   DataTransferVerification::copyResult))
        << what;
}

// The translated text of the error the call throws; empty when it succeeds.
inline std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return localizedDescription(e);
    }
    return "";
}

}  // namespace moorwick::test

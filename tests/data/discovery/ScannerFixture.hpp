#pragma once
// A home folder of its own for the data folder scanner's tests: its Library,
// its journal (empty until a test writes one), and a scanner over both whose
// mount-point and volume answers the test chooses.
#include "data/discovery/DataDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "records/DataPathTopology.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace moorwick::test {

inline void makeFolder(const std::string& path) { std::filesystem::create_directories(path); }

inline void makeSymlink(const std::string& path, const std::string& target) {
    makeFolder(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// The marker the link operations leave with a target, as they write it.
inline DataDirScanner::ManagedLinkMetadata markerFor(const std::string& link, const std::string& target,
                                                     DataDirType type) {
    return {1, DataDirScanner::managedLinkIdentifier, journal_path::standardized(link),
            journal_path::standardized(target), data_dir_type::rawValue(type)};
}

inline void writeMarker(const std::string& markerPath, const DataDirScanner::ManagedLinkMetadata& marker,
                        plist::Format format = plist::Format::binary) {
    writeFile(markerPath, marker.encoded().serialize(format));
}

struct ScannerFixture {
    TempDir dir;
    std::string home = dir / "home";
    std::string library = home + "/Library";
    std::string journal = library + "/Application Support/Moorwick/container-mounts.plist";
    ContainerMountStore store{journal};
    std::set<std::string> mountPoints;          // what the scanner's mount-point test says is mounted
    std::map<std::string, bool> online, locked;  // volume UUID -> answer
    int volumeQueries = 0;

    ScannerFixture() { makeFolder(library + "/Application Support/Moorwick"); }

    DataDirScanner::Options options() {
        DataDirScanner::Options o;
        o.homeDir = home;
        o.mountStore = &store;
        o.isMountPoint = [this](const std::string& path) {
            return mountPoints.count(journal_path::standardized(path)) != 0;
        };
        o.isVolumeOnline = [this](const std::string& uuid) {
            ++volumeQueries;
            return online.count(uuid) ? online.at(uuid) : false;
        };
        o.isVolumeLocked = [this](const std::string& uuid) { return locked.count(uuid) ? locked.at(uuid) : false; };
        return o;
    }

    void writeJournal(const ContainerMountStore::Document& document) const {
        writeFile(journal, document.encoded().serialize(plist::Format::binary), 0600);
    }
};

}  // namespace moorwick::test

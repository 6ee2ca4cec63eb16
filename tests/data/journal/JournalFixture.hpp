#pragma once
// Records and journals for the data migration journal's tests: a store on a
// private journal file, and transfer records in the shapes the movers write.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace moorwick::test {

using R = DataTransferRecord;
using StoreError = ContainerMountStoreError;
using Document = ContainerMountStore::Document;

inline constexpr const char* opA = "AAAAAAAA-0000-4000-8000-00000000000A";
inline constexpr const char* opB = "BBBBBBBB-0000-4000-8000-00000000000B";
inline constexpr const char* opC = "CCCCCCCC-0000-4000-8000-00000000000C";
inline constexpr const char* volumeX = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* volumeY = "66666666-7777-4888-8999-AAAAAAAAAAAA";

inline DataPathIdentity identity(uint64_t inode, std::optional<std::string> volume = std::nullopt) {
    return DataPathIdentity{uint64_t{42}, inode, std::move(volume)};
}

inline plist::Date at(double seconds) { return plist::dateFromSeconds(1700000000 + seconds); }

// A snapshot of a one-folder tree, encoded as the journal keeps it.
inline plist::Data snapshotBytes(uint32_t uid = 501, uint64_t rootInode = 7) {
    TreeCopySnapshot s;
    TreeCopySnapshot::Entry root;
    root.kind = TreeCopySnapshot::Entry::Kind::directory;
    root.identity = {42, rootInode};
    root.uid = uid;
    root.gid = 20;
    s.entries.push_back(root);
    TreeCopySnapshot::Entry file;
    file.path = "data.bin";
    file.identity = {42, rootInode + 1};
    file.uid = uid;
    file.gid = 20;
    file.size = 3;
    s.entries.push_back(file);
    std::string bytes = s.binaryPropertyList();
    return plist::Data(bytes.begin(), bytes.end());
}

// The same of a folder of `files` files: a snapshot the journal keeps beside it.
inline plist::Data largeSnapshotBytes(uint64_t rootInode, int files = 3000) {
    TreeCopySnapshot s;
    TreeCopySnapshot::Entry root;
    root.kind = TreeCopySnapshot::Entry::Kind::directory;
    root.identity = {42, rootInode};
    root.uid = 501;
    root.gid = 20;
    s.entries.push_back(root);
    for (int n = 0; n < files; ++n) {
        TreeCopySnapshot::Entry file;
        file.path = "cache/item" + std::to_string(n) + ".db";
        file.identity = {42, rootInode + 1 + static_cast<uint64_t>(n)};
        file.uid = 501;
        file.gid = 20;
        file.size = 100 + n;
        s.entries.push_back(file);
    }
    std::string bytes = s.binaryPropertyList();
    return plist::Data(bytes.begin(), bytes.end());
}

inline ContainerMountRecord mountRecord(const std::string& mountPoint, const std::string& volume = volumeX) {
    ContainerMountRecord m;
    m.appName = "Notes";
    m.bundleIdentifier = "com.example.notes";
    m.dataDirType = "container";
    m.mountPointPath = mountPoint;
    m.volumeUUID = volume;
    m.volumeName = "Moorwick-notes";
    m.externalRootPath = "/Volumes/External";
    m.createdAt = at(0);
    return m;
}

// A link migration of `original` to `destination`, as its intent is recorded.
inline R symlinkMigration(const std::string& original, const std::string& destination, const std::string& op = opA) {
    R t;
    t.operationID = op;
    t.mode = R::Mode::symlink;
    t.direction = R::Direction::migrate;
    t.sourceID = original;
    t.appName = "Notes";
    t.bundleIdentifier = "com.example.notes";
    t.dataDirType = "container";
    t.originalPath = original;
    t.activePath = original;
    t.destinationPath = destination;
    const std::string parent = original.substr(0, original.rfind('/'));
    const std::string name = original.substr(original.rfind('/') + 1);
    t.backupPath = parent + "/" + R::migrationBackupName(name, op);
    t.sourceIdentity = identity(100);
    t.createdAt = at(10);
    return t;
}

// A volume migration of `original` onto a new volume mounted in its place.
inline R mountMigration(const std::string& original, const std::string& op = opA) {
    R t;
    t.operationID = op;
    t.mode = R::Mode::mount;
    t.direction = R::Direction::migrate;
    t.appName = "Notes";
    t.bundleIdentifier = "com.example.notes";
    t.dataDirType = "container";
    t.originalPath = original;
    t.activePath = original;
    t.destinationPath = original;
    t.backupPath = original.substr(0, original.rfind('/')) + "/.moorwick-backup-" + op;
    t.sourceIdentity = identity(200);
    t.createdVolumeUUID = volumeX;
    t.createdAt = at(20);
    return t;
}

// A store on its own journal in a temporary folder.
struct JournalFixture {
    TempDir dir;
    std::string journal = dir / "Moorwick/container-mounts.plist";
    ContainerMountStore store{journal};

    std::string bytes() const { return readFile(journal); }
    void writeDocument(const Document& d) const {
        ::mkdir((dir / "Moorwick").c_str(), 0700);
        writeFile(journal, d.encoded().serialize(plist::Format::binary), 0600);
    }
    Document document() const { return Document::decode(plist::Value::parse(bytes())); }
};

// The store's error of a call, or a test failure when it did not refuse.
template <typename F>
StoreError storeError(F&& body) {
    try {
        body();
    } catch (const StoreError& e) {
        return e;
    }
    ADD_FAILURE() << "the journal accepted what it must refuse";
    return StoreError::unreadable();
}

}  // namespace moorwick::test

// What the scanner says one folder is, and when a link counts as the
// program's own.
#include "data/model/DataDirStatus.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"
#include "tests/support/WorldDisks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick::test {
namespace {

using Inspection = DataDirScanner::Inspection;

// Builds a journal record for a mounted volume in which just the mount point, the volume and the
// encryption vary. The volume identifier has to match the key a test uses to set whether the
// volume is online or locked.
ContainerMountRecord volumeRecord(const std::string& mountPoint, const std::string& volume, bool encrypted) {
    ContainerMountRecord record;
    record.appName = "Notes";
    record.bundleIdentifier = "com.example.notes";
    record.dataDirType = "Containers";
    record.mountPointPath = mountPoint;
    record.volumeUUID = volume;
    record.volumeName = "Moorwick-notes";
    record.externalRootPath = "/Volumes/External";
    record.createdAt = plist::dateFromSeconds(1700000000);
    record.isEncrypted = encrypted;
    return record;
}

// Builds the journal's record of a managed link. The identity of the destination is captured
// during the call, and the tests here create the destination before they call this.
ManagedDataLinkRecord linkRecord(const std::string& original, const std::string& destination, DataDirType type) {
    ManagedDataLinkRecord link;
    link.operationID = "AAAAAAAA-0000-4000-8000-00000000000A";
    link.originalPath = original;
    link.destinationPath = destination;
    link.destinationIdentity = DataPathIdentity::capture(destination, "11111111-2222-4333-8444-555555555555");
    link.appName = "Notes";
    link.bundleIdentifier = "com.example.notes";
    link.dataDirType = data_dir_type::rawValue(type);
    link.createdAt = plist::dateFromSeconds(1700000000);
    return link;
}

// Each case combines what lies at the path with what the journal and the volume say, and expects
// one status. The rows go from cases without a record to those where a record overrides the disk.
TEST(ItemInspection, AVolumeRecordOutranksALinkAndALinkOutranksALocalFolder) {
    const char* volume = "11111111-2222-4333-8444-555555555555";
    enum class OnDisk { folder, file, nothing, managedLink, foreignLink, danglingLink };
    struct Case {
        const char* what;
        OnDisk onDisk;
        bool recorded;
        bool encrypted, mounted, online, locked;
        const char* status;
        // Whether a destination is reported. It is false for a recorded volume even if a link lies
        // at the path, because the record is then the answer.
        bool hasTarget;
    } cases[] = {
        {"a plain folder", OnDisk::folder, false, false, false, false, false, DataDirStatus::local, false},
        {"a regular file", OnDisk::file, false, false, false, false, false, DataDirStatus::notFound, false},
        {"nothing", OnDisk::nothing, false, false, false, false, false, DataDirStatus::notFound, false},
        {"a link with its marker", OnDisk::managedLink, false, false, false, false, false, DataDirStatus::linked, true},
        {"a link without marker", OnDisk::foreignLink, false, false, false, false, false,
         DataDirStatus::existingSymlink, true},
        {"a dangling link", OnDisk::danglingLink, false, false, false, false, false, DataDirStatus::existingSymlink,
         true},
        {"a recorded volume mounted, though locked", OnDisk::folder, true, true, true, true, true,
         DataDirStatus::mounted, false},
        {"a recorded encrypted volume present and locked, over a managed link", OnDisk::managedLink, true, true, false,
         true, true, DataDirStatus::awaitingUnlock, false},
        {"a recorded plain volume present", OnDisk::folder, true, false, false, true, true,
         DataDirStatus::awaitingMount, false},
        {"a recorded volume not present, over a foreign link", OnDisk::foreignLink, true, true, false, false, false,
         DataDirStatus::volumeMissing, false},
        {"a recorded volume not present, nothing at the path", OnDisk::nothing, true, false, false, false, false,
         DataDirStatus::volumeMissing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so that no folder, journal or mount state is left over from
        // the one before.
        ScannerFixture f;
        const std::string path = f.library + "/Containers/com.example.notes";
        const std::string target = f.dir / "elsewhere/com.example.notes";
        makeFolder(f.dir / "elsewhere");
        switch (c.onDisk) {
            case OnDisk::folder: makeFolder(path); break;
            // Here the path itself is a file, so its parent folder is made on its own first.
            case OnDisk::file: makeFolder(f.library + "/Containers"); writeFile(path, "x"); break;
            case OnDisk::nothing: break;
            case OnDisk::managedLink:
                makeFolder(target);
                // The marker lies inside the target folder and names the link, the target and the
                // type. This is the one difference from the foreign link below.
                writeMarker(target + "/.moorwick-link-metadata.plist", markerFor(path, target, DataDirType::containers));
                makeSymlink(path, target);
                break;
            case OnDisk::foreignLink: makeFolder(target); makeSymlink(path, target); break;
            // The parent of the target exists but the target does not. The link is still reported
            // as existing, together with where it points.
            case OnDisk::danglingLink: makeSymlink(path, target); break;
        }
        if (c.recorded) {
            ContainerMountStore::Document document;
            document.mounts = {volumeRecord(path, volume, c.encrypted)};
            f.writeJournal(document);
        }
        // The mounted state comes from the fixture's set of mount points and not from a real
        // mount, so the case can also claim a volume that is both mounted and locked.
        if (c.mounted) f.mountPoints.insert(path);
        f.online[volume] = c.online;
        f.locked[volume] = c.locked;
        DataDirScanner scanner(f.options());
        // Loads the journal's records before the question is asked.
        scanner.refreshMountRecords(std::nullopt);
        Inspection found = scanner.inspectItem(path, DataDirType::containers);
        EXPECT_EQ(found.status, c.status);
        EXPECT_EQ(found.linkedDestination.has_value(), c.hasTarget);
        if (c.hasTarget) EXPECT_EQ(*found.linkedDestination, target);
    }
}

// Starts from a marker that matches and changes one field per case, so each refusal can be traced
// to that field. The XML case shows that the format of the file does not matter.
TEST(ItemInspection, AMarkerVouchesOnlyForTheLinkTargetAndTypeItNames) {
    struct Case {
        const char* what;
        std::function<void(DataDirScanner::ManagedLinkMetadata&)> change;
        plist::Format format;
        bool managed;
    } cases[] = {
        {"the marker as written", [](auto&) {}, plist::Format::binary, true},
        {"the marker in the XML form", [](auto&) {}, plist::Format::xml, true},
        {"another source", [](auto& m) { m.sourcePath += "-moved"; }, plist::Format::binary, false},
        {"another target", [](auto& m) { m.destinationPath += "-copy"; }, plist::Format::binary, false},
        {"a target spelled with a trailing slash", [](auto& m) { m.destinationPath += "/"; }, plist::Format::binary,
         false},
        {"another type", [](auto& m) { m.dataDirType = "Application Support"; }, plist::Format::binary, false},
        {"a later schema", [](auto& m) { m.schemaVersion = 2; }, plist::Format::binary, false},
        {"another program", [](auto& m) { m.managedBy = "com.example.other"; }, plist::Format::binary, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string link = f.library + "/Caches/com.example.notes";
        const std::string target = f.dir / "store/com.example.notes";
        makeFolder(target);
        makeSymlink(link, target);
        auto marker = markerFor(link, target, DataDirType::caches);
        // The marker is changed before it is written. The link and the target on disk stay the
        // same in all cases.
        c.change(marker);
        writeMarker(target + "/.moorwick-link-metadata.plist", marker, c.format);
        DataDirScanner scanner(f.options());
        // The answer is checked twice, from the direct question and from the status of the
        // inspected item, so that the two cannot drift apart.
        EXPECT_EQ(scanner.isMoorwickManagedLink(link, target, DataDirType::caches), c.managed);
        EXPECT_EQ(scanner.inspectItem(link, DataDirType::caches).status,
                  c.managed ? DataDirStatus::linked : DataDirStatus::existingSymlink);
    }
}

TEST(ItemInspection, WhatIsNoMarkerIsNotReadAsOne) {
    struct Case {
        const char* what;
        // Each case gets the path where the marker belongs and the bytes of a good one, so it can
        // spoil a single property or put something else there.
        std::function<void(const std::string& markerPath, const std::string& goodBytes)> make;
    } cases[] = {
        {"a key missing",
         [](const std::string& path, const std::string&) {
             plist::Dictionary d;
             // Just two keys are written. The source, the target and the type are left out, so
             // there is nothing to compare the link with.
             d["schemaVersion"] = plist::Value(int64_t{1});
             d["managedBy"] = plist::Value(DataDirScanner::managedLinkIdentifier);
             writeFile(path, plist::Value(d).serialize(plist::Format::binary));
         }},
        {"a version written as text",
         [](const std::string& path, const std::string& good) {
             // The value is the right one but a text instead of a number, which must not be
             // converted.
             auto value = plist::Value::parse(good);
             value.set("schemaVersion", plist::Value("1"));
             writeFile(path, value.serialize(plist::Format::binary));
         }},
        {"a marker padded far beyond any marker's size",
         [](const std::string& path, const std::string& good) {
             // The marker is good apart from the extra 256 KiB, so the refusal must come from its
             // size.
             auto value = plist::Value::parse(good);
             value.set("padding", plist::Value(std::string(256 * 1024, 'x')));
             writeFile(path, value.serialize(plist::Format::binary));
         }},
        {"a pipe", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"a folder", [](const std::string& path, const std::string&) { makeFolder(path); }},
        {"random bytes", [](const std::string& path, const std::string&) { writeFile(path, "bplist00\x01\x02garbage"); }},
    };
    // The pipe has no writer, so a reader that opened it in the ordinary blocking way would hang
    // the test instead of failing it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string link = f.home + "/.npm";
        const std::string target = f.dir / "store/.npm";
        makeFolder(target);
        makeSymlink(link, target);
        const std::string good = markerFor(link, target, DataDirType::dotFolder).encoded().serialize(plist::Format::binary);
        c.make(target + "/.moorwick-link-metadata.plist", good);
        DataDirScanner scanner(f.options());
        // Whatever lies at the marker's place, the link itself remains visible as an existing one.
        EXPECT_EQ(scanner.inspectItem(link, DataDirType::dotFolder).status, DataDirStatus::existingSymlink);
    }
}

// A file cannot hold a marker inside it, so the marker goes into the same folder under a hidden
// name made from a dot, the file's name and the usual marker name.
TEST(ItemInspection, AFileTargetKeepsItsMarkerBesideIt) {
    ScannerFixture f;
    const std::string link = f.library + "/Preferences/com.example.notes.plist";
    const std::string target = f.dir / "store/com.example.notes.plist";
    makeFolder(f.dir / "store");
    writeFile(target, "prefs");
    makeSymlink(link, target);
    DataDirScanner scanner(f.options());
    const std::string beside = f.dir / "store/.com.example.notes.plist.moorwick-link-metadata.plist";
    EXPECT_EQ(scanner.markerPath(target), beside);
    // For a folder the marker is expected inside, under its plain name. markerPath therefore
    // depends on what the target is on disk, and the target has to exist before it is asked.
    EXPECT_EQ(scanner.markerPath(f.dir / "store"), f.dir / "store/.moorwick-link-metadata.plist");
    // Asked before and after the marker is written, with the same scanner, so the second answer
    // must not come from the first.
    EXPECT_EQ(scanner.inspectItem(link, DataDirType::preferences).status, DataDirStatus::existingSymlink);
    writeMarker(beside, markerFor(link, target, DataDirType::preferences));
    EXPECT_EQ(scanner.inspectItem(link, DataDirType::preferences).status, DataDirStatus::linked);
}

// Mode 0 on the parent keeps the attributes of the folder below from being read. That is neither
// "not found" nor "local", and the row has to say so.
TEST(ItemInspection, APathWhoseAttributesCannotBeReadIsShownUnreadableNeverLocal) {
    if (::getuid() == 0) GTEST_SKIP() << "root reads every folder";
    ScannerFixture f;
    const std::string folder = f.library + "/Application Support/Locked/Notes";
    makeFolder(folder);
    ASSERT_EQ(::chmod((f.library + "/Application Support/Locked").c_str(), 0), 0);
    DataDirScanner scanner(f.options());
    // The result is taken while the parent is closed, and its mode is restored before any
    // assertion can leave the test.
    Inspection found = scanner.inspectItem(folder, DataDirType::applicationSupport);
    ::chmod((f.library + "/Application Support/Locked").c_str(), 0755);
    EXPECT_EQ(found.status, DataDirStatus::unreadable);
    // Exactly one issue is recorded, and it names the folder that was asked about, not the closed
    // parent. The assertion guards the indexing below.
    ASSERT_EQ(scanner.readIssues().size(), 1u);
    EXPECT_EQ(scanner.readIssues()[0].url(), folder);
    EXPECT_TRUE(scanner.readIssues()[0].isPermissionDenied());

    DataDirItem item;
    item.path = folder;
    // Set to true beforehand, so that the false expected below must come from applying the result.
    item.isMigratable = true;
    scanner.applyInspectionResult(item, found, std::nullopt);
    EXPECT_EQ(item.status, DataDirStatus::unreadable);
    EXPECT_FALSE(item.isMigratable) << "a folder that cannot be examined must not be offered for a move";
    EXPECT_TRUE(item.nonMigratableReason.has_value());
    EXPECT_TRUE(item.matchesVisibility(false, false)) << "a folder the user cannot see moved needs showing with why";
    EXPECT_TRUE(item.needsRecoveryOrAttention());
}

// A link counts as run-time metadata in two ways. Names such as SingletonLock are enough whatever
// the target is; any other name needs a target without a slash that does not exist beside the
// link.
TEST(ItemInspection, RuntimeMetadataLinksAreKnownByNameOrByADanglingBareTarget) {
    struct Case {
        const char* name;
        const char* target;
        bool siblingExists;
        bool metadata;
    } cases[] = {
        {"SingletonLock", "host-1234", true, true},
        {"SingletonLock", "/tmp/elsewhere", false, true},
        {"RunningChromeVersion", "120.0", false, true},
        {"Cache", "Cache-1", false, true},
        {"Cache", "Cache-1", true, false},
        {"Cache", "../Cache-1", false, false},
        {"Cache", "/missing/Cache-1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
        ScannerFixture f;
        const std::string folder = f.library + "/Application Support/Browser";
        makeFolder(folder);
        // The target is created as a folder beside the link, so "Cache-1" resolves and the link
        // called Cache is an ordinary one.
        if (c.siblingExists) makeFolder(folder + "/" + c.target);
        makeSymlink(folder + "/" + c.name, c.target);
        DataDirScanner scanner(f.options());
        EXPECT_EQ(scanner.isRuntimeMetadataSymlink(folder + "/" + c.name), c.metadata);
    }
    ScannerFixture f;
    makeFolder(f.home + "/plain");
    DataDirScanner scanner(f.options());
    // A folder that is no link is not metadata.
    EXPECT_FALSE(scanner.isRuntimeMetadataSymlink(f.home + "/plain"));
}

// The link has a name that would make it metadata, so the record in the journal has to win over
// the rule for names.
TEST(ItemInspection, ARecordedManagedLinkIsNeverRuntimeMetadata) {
    ScannerFixture f;
    const std::string link = f.library + "/Caches/SingletonLock";
    const std::string target = f.dir / "store/SingletonLock";
    makeFolder(target);
    makeSymlink(link, target);
    ContainerMountStore::Document document;
    document.managedLinks = {linkRecord(link, target, DataDirType::caches)};
    f.writeJournal(document);
    DataDirScanner scanner(f.options());
    // Asked before the journal is loaded, when the name alone decides. This shows that the change
    // below is due to the loaded record.
    EXPECT_TRUE(scanner.isRuntimeMetadataSymlink(link));
    // The record is taken into account after this call, which names the application the record
    // belongs to.
    scanner.refreshMountRecords("com.example.notes");
    EXPECT_FALSE(scanner.isRuntimeMetadataSymlink(link));
}

// A relative link escapes if its target, read from the link's own folder, ends outside the folder
// searched. From "sub", "../x" is still inside; from the top it is not.
TEST(ItemInspection, RelativeLinksThatLeaveTheFolderAreFound) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // inside the folder: path -> target
        bool escapes;
    } cases[] = {
        {"no links", {}, false},
        {"a link leaving from the top", {{"a", "../x"}}, true},
        {"a link one level down that stays", {{"sub/b", "../x"}}, false},
        {"a link that climbs out through its own folder", {{"c", "sub/../../x"}}, true},
        {"a link to the folder itself", {{"sub/d", ".."}}, false},
        {"an absolute link", {{"e", "/usr/local/lib"}}, false},
        {"the marker's name at the top is not examined", {{".moorwick-link-metadata.plist", "../x"}}, false},
        {"the marker's name one level down is", {{"sub/.moorwick-link-metadata.plist", "../../x"}}, true},
        {"a hidden folder is searched too", {{".hidden/tool", "../../lib/tool"}}, true},
    };
    // Worked through for "sub/../../x" at the top: into sub, back to the folder, then up to its
    // parent, so it leaves. ".hidden/tool" with "../../lib/tool" ends in .local/lib, outside
    // .local/bin.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string folder = f.home + "/.local/bin";
        // The folders exist in each case, also where no link uses them, so an ordinary or hidden
        // folder alone must not count as an escape.
        makeFolder(folder + "/sub");
        makeFolder(folder + "/.hidden");
        for (const auto& [path, target] : c.links) makeSymlink(folder + "/" + path, target);
        EXPECT_EQ(DataDirScanner::hasEscapingRelativeSymlink(folder), c.escapes);
    }
    ScannerFixture f;
    // The folder behind the link holds an escaping link. The answer is still false, because a
    // folder that is itself a link is not searched.
    makeFolder(f.dir / "real/bin");
    makeSymlink(f.dir / "real/bin/a", "../../x");
    makeSymlink(f.home + "/.local/bin", f.dir / "real/bin");
    EXPECT_FALSE(DataDirScanner::hasEscapingRelativeSymlink(f.home + "/.local/bin")) << "the folder is itself a link";
    // A folder that does not exist gives false and not an error.
    EXPECT_FALSE(DataDirScanner::hasEscapingRelativeSymlink(f.home + "/missing"));
}

// A drive anyone can write to may carry a marker naming any link: the marker
// counts only with the journal's record of that link, and a drive that is
// pulled out leaves the recorded link a managed one.
TEST(ItemInspection, AMarkerOnAnExternalDriveNeedsTheJournalsRecord) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string volume = attachWorldDisk("Scan Markers");
    ScannerFixture f;
    const std::string link = f.library + "/Caches/com.example.notes";
    const std::string target = volume + "/Relocated/Caches/com.example.notes";
    // The second link stands for a marker that someone else wrote: it matches its link in every
    // field, just like the first, and lacks nothing but the journal's record.
    const std::string foreign = f.library + "/Caches/com.example.forged";
    const std::string forgedTarget = volume + "/Relocated/Caches/com.example.forged";
    makeFolder(target);
    makeFolder(forgedTarget);
    writeMarker(target + "/.moorwick-link-metadata.plist", markerFor(link, target, DataDirType::caches));
    writeMarker(forgedTarget + "/.moorwick-link-metadata.plist", markerFor(foreign, forgedTarget, DataDirType::caches));
    makeSymlink(link, target);
    makeSymlink(foreign, forgedTarget);

    {
        // No journal has been written yet, so a marker on the drive that matches is not enough.
        DataDirScanner scanner(f.options());
        EXPECT_EQ(scanner.inspectItem(link, DataDirType::caches).status, DataDirStatus::existingSymlink)
            << "a marker on a drive without the journal's record is foreign";
    }
    ContainerMountStore::Document document;
    // Just the first link is recorded. The other one keeps its matching marker, which makes the
    // record the one difference between them.
    document.managedLinks = {linkRecord(link, target, DataDirType::caches)};
    f.writeJournal(document);
    // The record has to be found whether the scanner has already loaded the journal or has to look
    // into it when the question comes.
    for (bool journalRead : {false, true}) {
        SCOPED_TRACE(journalRead ? "the scan read the journal" : "the journal asked directly");
        DataDirScanner scanner(f.options());
        if (journalRead) scanner.refreshMountRecords("com.example.notes");
        EXPECT_EQ(scanner.inspectItem(link, DataDirType::caches).status, DataDirStatus::linked);
        EXPECT_EQ(scanner.inspectItem(foreign, DataDirType::caches).status, DataDirStatus::existingSymlink);
        // The same link and target are asked about under another type, which neither the marker
        // nor the record names.
        EXPECT_FALSE(scanner.isMoorwickManagedLink(link, target, DataDirType::logs)) << "the record names another type";
    }

    // The marker went with the drive, so from here on the journal's record alone can vouch for the
    // link.
    detachWorldDisk("Scan Markers");
    DataDirScanner scanner(f.options());
    scanner.refreshMountRecords("com.example.notes");
    Inspection pulled = scanner.inspectItem(link, DataDirType::caches);
    EXPECT_EQ(pulled.status, DataDirStatus::linked) << "the link of a pulled drive is still the program's";
    // The destination is still reported although nothing exists there now.
    EXPECT_EQ(pulled.linkedDestination, target);
    // Without a record the other link stays a foreign one, with the drive attached or not.
    EXPECT_EQ(scanner.inspectItem(foreign, DataDirType::caches).status, DataDirStatus::existingSymlink);
}

}  // namespace
}  // namespace moorwick::test

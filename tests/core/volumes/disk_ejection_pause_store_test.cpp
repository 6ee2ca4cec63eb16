// The pause file: what a read accepts and refuses, how each change adds,
// widens, drops or keeps pauses, that readers and changers in several
// processes take turns through the file's lock (and give up on a holder that
// hangs), and that a writer killed in the middle of its write leaves the old
// file or the new one.
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
using Snapshot = DiskEjectionPauseStore::Snapshot;

namespace {

const std::string volumeA = "11111111-1111-1111-1111-111111111111";
const std::string volumeB = "22222222-2222-2222-2222-222222222222";
const std::string imageVolume = "33333333-3333-3333-3333-333333333333";

// Runs the step and answers the case of the DiskEjectionError it throws. Other exception types are
// not caught here and fail the test by themselves. If nothing is thrown, the failure is recorded
// at once and finder is returned just to have a value; the callers compare with invalidState, so
// their check fails as well.
DiskEjectionError::Case failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const DiskEjectionError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no DiskEjectionError";
    return DiskEjectionError::Case::finder;
}

// Builds a disk as the inventory would report it. The device identifier, name and container UUID
// are the same for every disk made here, so tests tell disks apart by connection, volumes and
// mount paths.
ExternalDiskInventory::Disk disk(const std::string& connection, std::set<std::string> volumes,
                                 std::set<std::string> mounts = {"/Volumes/Ext"}) {
    ExternalDiskInventory::Disk d;
    d.deviceIdentifier = "disk4";
    d.connectionID = connection;
    d.displayName = "Ext";
    d.volumeUUIDs = std::move(volumes);
    // The letters in this UUID let the query test ask for the same container in lower case.
    d.containerUUIDs = {"AAAAAAAA-0000-0000-0000-000000000000"};
    d.mountPaths = std::move(mounts);
    return d;
}

// The image path is fixed, so two records from this helper mean the same image even when their
// volume UUIDs differ. Passing std::nullopt gives a record that can be recognised by its path
// alone.
LibraryImageRecord image(std::optional<std::string> volume = imageVolume) {
    LibraryImageRecord r = LibraryImageRecord::forImage("/Volumes/Store/Images/Apps.sparsebundle");
    r.volumeUUID = std::move(volume);
    return r;
}

plist::Value document(const std::string& path) { return plist::Value::readFile(path); }

// Writes the pause file directly, without going through the store, so a test can put any
// combination of keys and values into it.
void writeDocument(const std::string& path, plist::Dictionary d) {
    writeFile(path, plist::Value(std::move(d)).serialize(plist::Format::binary), 0600);
}

// A complete drive pause that the store accepts. The refusal cases change one field of it at a
// time, so that field must be the reason for the refusal.
plist::Dictionary drivePause(const std::string& connection, plist::Array mounts = {"/Volumes/Ext"}) {
    return {{"id", "44444444-4444-4444-4444-444444444444"}, {"displayName", "Ext"}, {"connectionID", connection},
            {"volumeUUIDs", plist::Array{volumeA}}, {"containerUUIDs", plist::Array{}}, {"mountPaths", mounts}};
}

}  // namespace

TEST(DiskEjectionPauseStore, NoFileIsNothingPausedAndTheFirstDrivePauseWritesTheFirstSchema) {
    TempDir dir;
    DiskEjectionPauseStore store(dir / DiskEjectionPauseStore::fileName);
    // A missing file reads as an empty snapshot and not as an error; only a file that exists but
    // is not acceptable is refused.
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_FALSE(store.snapshot().blocks({volumeA}, {"/Volumes/Ext"}, std::nullopt));
    // Every maintenance pass reads: reading alone leaves nothing in the folder.
    EXPECT_EQ(test::listedNames(dir.path()), std::vector<std::string>{});

    const auto first = store.pause(disk("boot:1", {volumeA}));
    // The connection decides whether a drive is already paused. This call brings volumeB as well,
    // but boot:1 has its pause, so the first one comes back and volumeB is not added.
    const auto again = store.pause(disk("boot:1", {volumeA, volumeB}));
    EXPECT_EQ(first.id, again.id) << "one pause per connection";
    EXPECT_EQ(again.volumeUUIDs, std::set<std::string>{volumeA}) << "the existing pause is returned as it was";
    const plist::Value written = document(store.filePath());
    // Version 1 is kept as long as there are no image pauses. The first image pause moves the file
    // to version 2, and the end of the last one moves it back.
    EXPECT_EQ(written.integer("schemaVersion"), 1);
    EXPECT_EQ(written.find("images"), nullptr);
    ASSERT_EQ(store.snapshot().pauses.size(), 1u);
    EXPECT_EQ(store.snapshot().pauses.front(), first);

    struct stat st{};
    ASSERT_EQ(::stat(store.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder the reader cannot write, with or without a lock file in it:
    // the pauses are read all the same.
    for (const bool withLock : {true, false}) {
        TempDir readOnly;
        const std::string path = readOnly / DiskEjectionPauseStore::fileName;
        DiskEjectionPauseStore(path).pause(disk("boot:1", {volumeA}));
        // The lock file sits beside the pause file, with ".lock" added to its name. In the second
        // round it is missing and an ordinary user cannot create it in a folder with mode 0555, so
        // the read has to manage without it.
        if (!withLock) ::unlink((path + ".lock").c_str());
        // Removes write permission from the folder while the store reads. The mode is put back
        // afterwards because files cannot be deleted from a folder that is not writable.
        ASSERT_EQ(::chmod(readOnly.path().c_str(), 0555), 0);
        EXPECT_EQ(DiskEjectionPauseStore(path).snapshot().pauses.size(), 1u) << withLock;
        ::chmod(readOnly.path().c_str(), 0755);
    }
}

TEST(DiskEjectionPauseStore, AnythingButAValidRegularFileRefusesEveryReadAndChangeAndStaysUntouched) {
    TempDir dir;
    const std::string path = dir / DiskEjectionPauseStore::fileName;
    // The link's target is a valid pause file with no pauses, so the case with the link can be
    // refused for being a link and for nothing else.
    writeFile(dir / "elsewhere.plist", plist::Value(plist::Dictionary{{"schemaVersion", 1}, {"pauses", plist::Array{}}})
                                            .serialize(plist::Format::binary));
    // One object that must be refused. The plant step puts it at the pause file's path, and the
    // name identifies the row when a check fails.
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link to a valid file", [&] { ASSERT_EQ(::symlink((dir / "elsewhere.plist").c_str(), path.c_str()), 0); }},
        {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a file over 1 MiB", [&] { writeFile(path, std::string(DiskEjectionPauseStore::maximumFileSize + 1, 'x'), 0600); }},
        {"no property list", [&] { writeFile(path, "not a plist", 0600); }},
        {"schema 3", [&] { writeDocument(path, {{"schemaVersion", 3}, {"pauses", plist::Array{}}}); }},
        {"an image pause in schema 1",
         [&] {
             // Image pauses belong to schema 2. The version number and the images key contradict
             // each other here, and the whole file is refused rather than read without the key.
             writeDocument(path, {{"schemaVersion", 1},
                                  {"pauses", plist::Array{}},
                                  {"images", plist::Array{plist::Dictionary{{"imagePath", "/Volumes/Ext/A.sparsebundle"},
                                                                            {"volumeUUIDs", plist::Array{imageVolume}},
                                                                            {"mountPaths", plist::Array{}}}}}});
         }},
        {"a drive pause with the root as a mount path",
         [&] { writeDocument(path, {{"schemaVersion", 1}, {"pauses", plist::Array{drivePause("c", {"/"})}}}); }},
        {"a drive pause with a relative mount path",
         [&] { writeDocument(path, {{"schemaVersion", 1}, {"pauses", plist::Array{drivePause("c", {"Ext"})}}}); }},
        {"a drive pause without its connection",
         [&] { writeDocument(path, {{"schemaVersion", 1}, {"pauses", plist::Array{drivePause("")}}}); }},
        {"two pauses of one connection",
         [&] {
             // The second pause gets its own id, which leaves the shared connection "c" as the
             // only duplicate.
             auto second = drivePause("c");
             second["id"] = "55555555-5555-5555-5555-555555555555";
             writeDocument(path, {{"schemaVersion", 1}, {"pauses", plist::Array{drivePause("c"), second}}});
         }},
        {"a pause id that is no UUID",
         [&] {
             auto bad = drivePause("c");
             bad["id"] = "not-a-uuid";
             writeDocument(path, {{"schemaVersion", 1}, {"pauses", plist::Array{bad}}});
         }},
    };
    for (const auto& c : cases) {
        // The row before may have left a folder at this path, which unlink would not remove.
        shell("rm -rf '" + path + "'");
        c.plant();
        struct stat before{};
        // Looks at the planted object itself. For the link, stat would report the target and miss
        // a replacement of the link.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
        DiskEjectionPauseStore store(path);
        // Opening a pipe for reading normally waits until a writer comes, so the row with the pipe
        // also shows that the store answers without hanging.
        EXPECT_EQ(failureOf([&] { store.snapshot(); }), DiskEjectionError::Case::invalidState) << c.name;
        EXPECT_EQ(failureOf([&] { store.pause(disk("boot:1", {volumeA})); }), DiskEjectionError::Case::invalidState) << c.name;
        EXPECT_EQ(failureOf([&] { store.pauseImage(image(), {}, {}); }), DiskEjectionError::Case::invalidState) << c.name;
        EXPECT_EQ(failureOf([&] { store.resumeImage(image()); }), DiskEjectionError::Case::invalidState) << c.name;
        // An inventory without disks leaves nothing to end, yet the file is still read and its
        // state reported as invalid.
        EXPECT_EQ(failureOf([&] { store.reconcile({}); }), DiskEjectionError::Case::invalidState) << c.name;
        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
        // A write that renames a new file into place would show as a different inode, even with
        // equal contents.
        EXPECT_EQ(before.st_ino, after.st_ino) << c.name << ": never repaired or replaced";
        EXPECT_EQ(before.st_size, after.st_size) << c.name;
    }
    // Schema 2 without the images key is a valid file.
    shell("rm -rf '" + path + "'");
    writeDocument(path, {{"schemaVersion", 2}, {"pauses", plist::Array{drivePause("c")}}});
    EXPECT_EQ(DiskEjectionPauseStore(path).snapshot().pauses.size(), 1u);
}

TEST(DiskEjectionPauseStore, ImagePausesWidenMergeAndEndOnlyThroughTheirImage) {
    TempDir dir;
    DiskEjectionPauseStore store(dir / DiskEjectionPauseStore::fileName);
    // A drive pause that has to survive the image changes below, so that a change to one kind
    // cannot silently rewrite the other.
    store.pause(disk("boot:1", {volumeA}));

    // Nothing to pause by: no UUID given and none in the record.
    EXPECT_EQ(failureOf([&] { store.pauseImage(image(std::nullopt), {}, {}); }), DiskEjectionError::Case::invalidState);
    EXPECT_EQ(failureOf([&] { store.pauseImage(image(std::nullopt), {"not a uuid"}, {}); }),
              DiskEjectionError::Case::invalidState);
    // The record has a usable volume UUID here, so the relative mount path alone causes the
    // refusal.
    EXPECT_EQ(failureOf([&] { store.pauseImage(image(), {}, {"relative"}); }), DiskEjectionError::Case::invalidState);
    EXPECT_TRUE(store.snapshot().images.empty()) << "a refused pause writes nothing";

    // The last character is a lower-case "a". It is expected back as "A", which shows that UUIDs
    // are raised to upper case when a pause is stored.
    auto lowerCase = image("33333333-3333-3333-3333-33333333333a");
    store.pauseImage(lowerCase, {volumeB}, {"/Volumes/Apps"});
    // Same image path, so the entry is widened and not replaced. The first call stored volumeB and
    // the UUID ending in "A"; this one adds imageVolume, which makes three UUIDs, and a second
    // mount path.
    store.pauseImage(image(), {}, {"/Volumes/Apps 1"});
    const Snapshot paused = store.snapshot();
    ASSERT_EQ(paused.images.size(), 1u) << "one entry per image";
    EXPECT_EQ(paused.images.front().volumeUUIDs,
              (std::set<std::string>{volumeB, imageVolume, "33333333-3333-3333-3333-33333333333A"}));
    EXPECT_EQ(paused.images.front().mountPaths, (std::set<std::string>{"/Volumes/Apps", "/Volumes/Apps 1"}));
    EXPECT_EQ(paused.pauses.size(), 1u) << "the drive pause stays";
    EXPECT_EQ(document(store.filePath()).integer("schemaVersion"), 2);

    // A drive coming back never ends an image pause.
    store.reconcile({{disk("boot:2", {volumeA, imageVolume})}});
    // The disk under boot:2 also carries volumeA, so its drive pause ends. The image pause stays
    // although the same disk shows imageVolume.
    EXPECT_EQ(store.snapshot().images.size(), 1u);

    // Resuming another image changes nothing; one whose image moved ends the
    // pause by its volume, in any letter case.
    struct stat before{};
    ASSERT_EQ(::stat(store.filePath().c_str(), &before), 0);
    LibraryImageRecord other = LibraryImageRecord::forImage("/Volumes/Other/B.sparsebundle");
    // This record shares neither path nor volume UUID with the paused image, so there is no match
    // and the file must not be written again.
    store.resumeImage(other);
    struct stat unchanged{};
    ASSERT_EQ(::stat(store.filePath().c_str(), &unchanged), 0);
    EXPECT_EQ(before.st_ino, unchanged.st_ino) << "nothing to resume writes nothing";
    // The folder differs from the paused path ("Store 1" instead of "Store"), which leaves the
    // volume UUID as the only way to find the pause.
    LibraryImageRecord moved = LibraryImageRecord::forImage("/Volumes/Store 1/Images/Apps.sparsebundle");
    moved.volumeUUID = "33333333-3333-3333-3333-333333333333";
    for (char& c : *moved.volumeUUID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    store.resumeImage(moved);
    EXPECT_TRUE(store.snapshot().images.empty());
    EXPECT_EQ(document(store.filePath()).integer("schemaVersion"), 1) << "the last image pause gone: the first schema";
    EXPECT_EQ(document(store.filePath()).find("images"), nullptr);

    // Without a volume UUID a record resumes by its image path only.
    store.pauseImage(image(), {}, {});
    // The file name is the same but the folder is not. The whole path is compared, so the pause
    // stays.
    store.resumeImage(LibraryImageRecord::forImage("/Volumes/Elsewhere/Apps.sparsebundle"));
    EXPECT_EQ(store.snapshot().images.size(), 1u);
    store.resumeImage(image(std::nullopt));
    EXPECT_TRUE(store.snapshot().images.empty());
}

TEST(DiskEjectionPauseStore, ADrivePauseEndsOnlyWhenTheOneDriveIsSeenUnderANewConnection) {
    // The drive pause is always taken under boot:1 with volumeA; each row gives the disks seen
    // afterwards and says whether that pause must remain.
    struct Case {
        const char* name;
        std::vector<ExternalDiskInventory::Disk> disks;
        bool kept;
    } cases[] = {
        {"attached again", {disk("boot:2", {volumeA})}, false},
        {"still attached in the same connection", {disk("boot:1", {volumeA})}, true},
        {"away", {disk("boot:3", {volumeB})}, true},
        {"two disks carry the volume", {disk("boot:2", {volumeA}), disk("boot:3", {volumeA, volumeB})}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DiskEjectionPauseStore store(dir / DiskEjectionPauseStore::fileName);
        store.pause(disk("boot:1", {volumeA}));
        store.pauseImage(image(), {}, {});
        // In the first row volumeA turns up once, under boot:2, and the pause ends. In the last
        // row two disks carry it, so it is not clear which one is the paused drive and the pause
        // is kept. A drive that is not seen at all counts as still away.
        const Snapshot after = store.reconcile({c.disks});
        EXPECT_EQ(after.pauses.size(), c.kept ? 1u : 0u) << c.name;
        EXPECT_EQ(after, store.snapshot()) << c.name << ": what it answered is what the file holds";
        EXPECT_EQ(after.images.size(), 1u) << c.name;
    }
}

TEST(DiskEjectionPauseStore, QueriesMatchUpperCaseUUIDsAndMountPathsAtSlashBoundaries) {
    TempDir dir;
    DiskEjectionPauseStore store(dir / DiskEjectionPauseStore::fileName);
    store.pause(disk("boot:1", {volumeA}, {"/Volumes/Ext"}));
    LibraryImageRecord paused = image();
    // The library path blocks everything below it. The image path blocks only itself, as the row
    // with "/bands/0" shows.
    paused.libraryPath = "/Volumes/Apps";
    // An "e" followed by the combining accent U+0301. The query spells the same letter as the
    // single character U+00E9, so paths must be brought to one Unicode form before they are
    // compared.
    store.pauseImage(paused, {}, {"/Volumes/Cafe\xCC\x81"});  // stored decomposed
    const Snapshot s = store.snapshot();
    // Most rows fill just one of the three inputs, which shows that a single match is enough to
    // block.
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> uuids;
        std::vector<std::string> paths;
        std::optional<std::string> container;
        bool blocked;
    } cases[] = {
        {"the drive's volume in lower case", {"11111111-1111-1111-1111-111111111111"}, {}, std::nullopt, true},
        {"the drive's container in lower case", {}, {}, "aaaaaaaa-0000-0000-0000-000000000000", true},
        {"the mount path itself", {}, {"/Volumes/Ext"}, std::nullopt, true},
        {"below the mount path", {}, {"/Volumes/Ext/Apps/A.app"}, std::nullopt, true},
        {"the same name precomposed", {}, {"/Volumes/Caf\xC3\xA9/A.app"}, std::nullopt, true},
        {"a sibling that shares the prefix", {}, {"/Volumes/Ext2"}, std::nullopt, false},
        {"another letter case", {}, {"/volumes/ext"}, std::nullopt, false},
        {"the image file", {}, {image().imagePath}, std::nullopt, true},
        {"inside the image bundle", {}, {image().imagePath + "/bands/0"}, std::nullopt, false},
        {"inside the image's library", {}, {"/Volumes/Apps/Tool.app"}, std::nullopt, true},
        {"nothing paused", {std::nullopt, volumeB}, {"/Volumes/Other"}, std::nullopt, false},
    };
    // A path matches when it equals the stored one or continues with a slash:
    // "/Volumes/Ext/Apps/A.app" is below "/Volumes/Ext", "/Volumes/Ext2" is not. Letter case
    // matters for paths but not for the UUIDs asked for, and an empty UUID in the list matches
    // nothing.
    for (const auto& c : cases) EXPECT_EQ(s.blocks(c.uuids, c.paths, c.container), c.blocked) << c.name;
    // A record asks for its volume, its backing volume, its image and its library.
    LibraryImageRecord onPausedDrive = LibraryImageRecord::forImage("/Volumes/Moved/Apps.sparsebundle");
    // The image lies at a new path and has no volume UUID, so only its backing volume can connect
    // it with the paused drive.
    onPausedDrive.backingVolumeUUID = volumeA;
    EXPECT_TRUE(s.blocksImage(onPausedDrive));
    EXPECT_TRUE(s.blocksImage(paused));
    EXPECT_FALSE(s.blocksImage(LibraryImageRecord::forImage("/Volumes/Other/B.sparsebundle")));

    // Stored UUIDs are compared as stored: one kept in lower case matches nothing.
    const std::string path = dir / "lower.plist";
    auto lowerPause = drivePause("c", {"/Volumes/Low"});
    // The UUID asked for is raised to upper case before the comparison and the stored one is not,
    // so even this identical spelling does not match.
    lowerPause["volumeUUIDs"] = plist::Array{"abcdefab-0000-0000-0000-000000000000"};
    writeDocument(path, {{"schemaVersion", 1}, {"pauses", plist::Array{lowerPause}}});
    EXPECT_FALSE(DiskEjectionPauseStore(path).snapshot().blocks({"abcdefab-0000-0000-0000-000000000000"}, {}, std::nullopt));
}

TEST(DiskEjectionPauseStore, ChangersInSeveralProcessesTakeTurnsAndAHungHolderIsRefusedInBoundedTime) {
    TempDir dir;
    DiskEjectionPauseStore store(dir / DiskEjectionPauseStore::fileName);
    // Eight processes each pause their own image at once: none is lost.
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it runs no destructors and none of the test program's
        // exit work. Otherwise it could delete the folder the parent and the other children still
        // use.
        if (child == 0) {
            try {
                LibraryImageRecord r = LibraryImageRecord::forImage("/Volumes/Ext/I" + std::to_string(i) + ".sparsebundle");
                // Five rounds for the same image merge into one entry, so 40 changes must end as
                // eight entries. The read, change and write have to happen under one lock, or a
                // process could write back an old state and drop another's entry. All eight images
                // name the same volume and still keep separate entries.
                for (int k = 0; k < 5; ++k) store.pauseImage(r, {imageVolume}, {"/Volumes/I" + std::to_string(i)});
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(store.snapshot().images.size(), 8u);

    // A process that holds the lock and hangs: readers and changers give up
    // with the unreadable-state error instead of waiting with it.
    int ready[2];
    // The child writes its byte after flock has returned, so once the parent has read it the lock
    // is certainly held.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Opens the lock file that the changes above left behind; without O_CREAT it would not
        // make a new one.
        int fd = ::open(store.lockFilePath().c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // The time covers one refused read and one refused change, so both waits together must stay
    // below 15 seconds.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { store.snapshot(); }), DiskEjectionError::Case::invalidState);
    EXPECT_EQ(failureOf([&] { store.resumeImage(image()); }), DiskEjectionError::Case::invalidState);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(store.snapshot().images.size(), 8u) << "the lock goes with its holder";

    // A link planted at the lock's path is refused, not followed.
    ::unlink(store.lockFilePath().c_str());
    // The link's target does not exist. An open that followed the link and was allowed to create
    // files would make it, which the last check looks for.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), store.lockFilePath().c_str()), 0);
    EXPECT_EQ(failureOf([&] { store.snapshot(); }), DiskEjectionError::Case::invalidState);
    EXPECT_NE(::access((dir / "elsewhere").c_str(), F_OK), 0) << "nothing was made through the link";
}

TEST(DiskEjectionPauseStore, AWriterKilledAtEachStepOfItsWriteLeavesTheOldFileOrTheNew) {
    // The steps are in the order in which a write passes them. The rename decides: before it the
    // path still names the old file, after it the new one.
    for (const char* step : {"durable-write.created", "durable-write.written", "durable-write.synced",
                             "durable-write.before-rename", "durable-write.renamed", "durable-write.folder-synced"}) {
        TempDir dir;
        DiskEjectionPauseStore store(dir / DiskEjectionPauseStore::fileName);
        store.pause(disk("boot:1", {volumeA}));
        ASSERT_TRUE(killedAt(step, [&] { store.pauseImage(image(), {}, {}); })) << step;
        const Snapshot after = store.snapshot();
        EXPECT_EQ(after.pauses.size(), 1u) << step << ": the drive pause is never lost";
        // The first four steps must leave just the drive pause; in the last two the image pause is
        // already visible.
        const bool renamed = std::string(step) == "durable-write.renamed" || std::string(step) == "durable-write.folder-synced";
        EXPECT_EQ(after.images.size(), renamed ? 1u : 0u) << step;
        // The next change goes through as if nothing had happened.
        store.pauseImage(image(), {}, {});
        // Whatever the killed writer left behind, such as an unfinished file or the lock file,
        // must not stop this change.
        EXPECT_EQ(store.snapshot().images.size(), 1u) << step;
    }
}

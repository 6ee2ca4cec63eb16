// Update protection: a record is written before any flag is set, only the
// recorded objects are ever unlocked, an object that was locked before stays
// locked, a replaced object is refused, and a damaged record blocks exactly
// the operations on the paths it may own.
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::shell;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

// A flag read that fails is reported against the test, but the test goes on.
bool locked(const std::string& path) {
    uint32_t flags = 0;
    EXPECT_EQ(file_flags::getAt(path, flags), 0);
    return file_flags::isImmutable(flags);
}

// Leaves nothing locked behind for the folder's removal.
struct Unlocker {
    std::vector<std::string> paths;
    ~Unlocker() {
        // Results are ignored because a test may have removed or replaced some of these paths, or
        // flags may not work here at all.
        for (const auto& p : paths) file_flags::setOwnerImmutable(p, false);
    }
};

// Tries the flag on a throwaway file, so a test can skip where flags cannot be set instead of
// failing.
bool flagsWork(const std::string& folder) {
    std::string probe = folder + "/.probe";
    writeFile(probe, "x");
    bool ok = file_flags::setOwnerImmutable(probe, true) == 0;
    // The flag has to come off before the unlink, because an immutable file cannot be deleted.
    file_flags::setOwnerImmutable(probe, false);
    ::unlink(probe.c_str());
    return ok;
}

// Member order matters. The stores and the app path are built from dir, so it comes first;
// unlocker comes last, so it is destroyed first and clears the flags while the folder still exists
// and before it is removed.
struct Fixture {
    TempDir dir;
    AppTransferStore transfers{dir / "journal"};
    AppUpdateProtectionStore store{transfers};
    std::string app = dir / "Sample.app";
    Unlocker unlocker;

    Fixture() {
        shell("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources'");
        writeFile(app + "/Contents/Info.plist", "<plist/>");
        writeFile(app + "/Contents/MacOS/Sample", "exe", 0755);
        writeFile(app + "/Contents/Resources/data", "data");
        // All seven objects of the sample app: the root, three folders and three files.
        unlocker.paths = {app + "/Contents/Resources/data", app + "/Contents/MacOS/Sample", app + "/Contents/Info.plist",
                          app + "/Contents/Resources", app + "/Contents/MacOS", app + "/Contents", app};
    }
    // Writes straight into the store's folder without going through the store, so a test can plant
    // contents the store would have to reject. The folder is made here because the store may not
    // have written anything yet.
    void writeRaw(const std::string& name, const plist::Value& v) {
        shell("mkdir -p '" + store.directoryPath() + "'");
        writeFile(store.directoryPath() + "/" + name, v.serialize(plist::Format::binary));
    }
};

// A made-up identity that belongs to nothing on disk; two of them differ only by inode.
DataPathIdentity id(uint64_t inode) { return DataPathIdentity{uint64_t{5}, inode, std::nullopt}; }

}  // namespace

TEST(AppUpdateProtectionStore, RecordsThatFailValidationAreIssues) {
    Fixture f;
    const std::string goodID = "A0000000-0000-4000-8000-000000000001";
    // The entry with the empty relative path stands for the application itself and carries the
    // record's own identity, inode 7. Nothing here has to exist on disk for the inventory to
    // accept it.
    AppUpdateProtectionRelocation good{goodID, "/Applications/A.app", id(7), {{"", id(7)}, {"Contents/x", id(8)}}, std::nullopt};
    struct Case {
        const char* what;
        // Applied to a fresh copy of the good record, so the damage of one case does not carry
        // into the next.
        std::function<void(AppUpdateProtectionRelocation&)> damage;
    };
    const Case cases[] = {
        {"root path", [](auto& r) { r.path = "/"; }},
        {"relative path", [](auto& r) { r.path = "Applications/A.app"; }},
        {"trailing slash", [](auto& r) { r.path = "/Applications/A.app/"; }},
        {"dot-dot", [](auto& r) { r.path = "/Applications/../A.app"; }},
        {"duplicate entries", [](auto& r) { r.entries.push_back(r.entries.back()); }},
        {"doubled slash", [](auto& r) { r.entries[1].relativePath = "Contents//x"; }},
        {"leading slash", [](auto& r) { r.entries[1].relativePath = "/Contents"; }},
        {"inode zero", [](auto& r) { r.entries[1].identity.inode = 0; }},
        {"root entry of another object", [](auto& r) { r.entries[0].identity = id(9); }},
    };
    f.writeRaw(goodID + ".plist", good.encoded());
    int n = 2;
    for (const auto& c : cases) {
        AppUpdateProtectionRelocation r = good;
        r.id = "A0000000-0000-4000-8000-00000000000" + std::to_string(n++);
        c.damage(r);
        f.writeRaw(r.id + ".plist", r.encoded());
    }
    // The contents are valid, but the id inside is not the one in the file name, and that alone
    // makes it an issue.
    f.writeRaw("a0000000-0000-4000-8000-0000000000ff.plist", good.encoded());
    writeFile(f.store.directoryPath() + "/notes.txt", "ignored");
    auto inventory = f.store.inventory();
    ASSERT_EQ(inventory.records.size(), 1u);
    EXPECT_EQ(inventory.records[0], good);
    // Nine damaged records and one misnamed file make ten issues; notes.txt counts neither as a
    // record nor as an issue.
    EXPECT_EQ(inventory.issues.size(), std::size(cases) + 1) << "every damaged form and the misnamed file";
}

TEST(AppUpdateProtectionStore, DamagedRecordBlocksOnlyOverlappingPaths) {
    Fixture f;
    shell("mkdir -p '" + f.dir / "Elsewhere.app" + "'");
    // The link's own path shares no prefix with the application's, so it is blocked only if the
    // link is followed.
    ASSERT_EQ(::symlink(f.app.c_str(), (f.dir / "Linked.app").c_str()), 0);
    // The record lacks everything but its path, which is enough to tell which operations it may
    // concern.
    plist::Value damaged{plist::Dictionary{{"path", f.app}}};
    f.writeRaw("B0000000-0000-4000-8000-000000000001.plist", damaged);

    // The application itself, a folder inside it, a folder that holds it and a link to it: overlap
    // counts both up and down the tree.
    for (const std::string& path : {f.app, f.app + "/Contents", f.dir.path(), f.dir / "Linked.app"}) {
        try {
            f.store.matchingRecord(path);
            ADD_FAILURE() << "not blocked: " << path;
        } catch (const AppTransferError& e) {
            // The error points at the damaged record file, not at the application that was asked
            // about.
            EXPECT_EQ(e.path(), f.store.directoryPath() + "/B0000000-0000-4000-8000-000000000001.plist");
        }
    }
    EXPECT_EQ(f.store.matchingRecord(f.dir / "Elsewhere.app"), std::nullopt);
    EXPECT_THROW(f.store.forget(f.app, DataPathIdentity::capture(f.app)), AppTransferError);

    // A file nothing can be read from blocks only its own record id.
    ::unlink((f.store.directoryPath() + "/B0000000-0000-4000-8000-000000000001.plist").c_str());
    writeFile(f.store.directoryPath() + "/C0000000-0000-4000-8000-000000000001.plist", "garbage");
    EXPECT_EQ(f.store.matchingRecord(f.app), std::nullopt);
    // Built in memory with the id of the garbage file's name. Looking up by path above passes the
    // file over, but asking for this very id has to fail.
    AppUpdateProtectionRelocation named{"C0000000-0000-4000-8000-000000000001", f.app, DataPathIdentity::capture(f.app), {}, {}};
    EXPECT_THROW(f.store.currentRecord(named, f.app, named.identity), AppTransferError);
}

TEST(AppUpdateProtectionStore, ProtectSuspendResumeAndForget) {
    Fixture f;
    if (!flagsWork(f.dir.path())) GTEST_SKIP() << "file flags need the sandbox's root service or root";
    std::string before = f.app + "/Contents/Resources/data";
    // Locked before protect runs, so that protect meets a lock it did not set.
    ASSERT_EQ(file_flags::setOwnerImmutable(before, true), 0);

    f.store.protect(f.app);
    auto record = f.store.matchingRecord(f.app);
    ASSERT_TRUE(record);
    // Seven objects less the one already locked leaves six.
    EXPECT_EQ(record->entries.size(), 6u) << "the file locked before is not the program's";
    EXPECT_EQ(record->entries.front().relativePath, "");
    // The list includes the file locked beforehand, so all seven are locked although only six are
    // recorded.
    for (const auto& p : f.unlocker.paths) EXPECT_TRUE(locked(p)) << p;

    f.store.protect(f.app);
    EXPECT_EQ(f.store.inventory().records.size(), 1u) << "protecting twice records once";

    // Unlocking goes by the recorded entries, which is why the data file, not being one of them,
    // keeps its lock.
    f.store.suspendForExchange(*record, f.app);
    EXPECT_FALSE(locked(f.app));
    EXPECT_FALSE(locked(f.app + "/Contents/MacOS/Sample"));
    EXPECT_TRUE(locked(before)) << "a lock found before stays";
    AppUpdateProtectionRelocation different = *record;
    // One changed field is enough: the record handed in must equal the stored one, or nothing is
    // suspended.
    different.adoptedLegacyLock = false;
    EXPECT_THROW(f.store.suspendForExchange(different, f.app), AppTransferError);

    f.store.resume(f.app, true);
    EXPECT_TRUE(locked(f.app + "/Contents/MacOS/Sample"));
    f.store.suspendForExchange(*record, f.app);
    // Forgetting takes the application's present identity along with its path.
    f.store.forget(f.app, DataPathIdentity::capture(f.app));
    EXPECT_EQ(f.store.matchingRecord(f.app), std::nullopt);
    // After forget there is no record. With true a missing record is an error; with false resume
    // quietly does nothing.
    EXPECT_THROW(f.store.resume(f.app, true), AppTransferError);
    EXPECT_NO_THROW(f.store.resume(f.app, false));
}

// An application locked by an earlier version (no record of ours) is adopted
// as exactly the objects found locked, folders and files alike, in the
// walk's order; one with nothing locked leaves no record.
TEST(AppUpdateProtectionStore, AdoptingALegacyLockRecordsOnlyTheLockedObjects) {
    Fixture f;
    if (!flagsWork(f.dir.path())) GTEST_SKIP() << "file flags need the sandbox's root service or root";
    EXPECT_EQ(f.store.adoptLegacyLock(f.app, {}), std::nullopt);
    EXPECT_TRUE(f.store.inventory().records.empty());

    // Locked in an order unlike the one expected below, where the root comes first, so the
    // record's order cannot come from the order of locking.
    for (const auto* relative : {"/Contents/MacOS", "/Contents/Resources/data", ""})
        ASSERT_EQ(file_flags::setOwnerImmutable(f.app + relative, true), 0) << relative;
    auto adopted = f.store.adoptLegacyLock(f.app, {});
    ASSERT_TRUE(adopted);
    EXPECT_TRUE(adopted->adoptedLegacyLock);
    std::vector<std::string> paths;
    for (const auto& e : adopted->entries) {
        paths.push_back(e.relativePath);
        // The empty relative path is the application itself, so no slash is added for it.
        const std::string at = e.relativePath.empty() ? f.app : f.app + "/" + e.relativePath;
        EXPECT_TRUE(e.identity.matchesFilesystemObject(DataPathIdentity::capture(at))) << at;
    }
    // "Contents" was not locked and is left out, even though objects beneath it are recorded.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "Contents/MacOS", "Contents/Resources/data"}));
    auto stored = f.store.matchingRecord(f.app);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == *adopted);
    EXPECT_TRUE(f.store.adoptLegacyLock(f.app, {}) == adopted) << "adopted once, then found";
}

TEST(AppUpdateProtectionStore, ReplacedObjectsAreRefusedAndExchangesRecorded) {
    Fixture f;
    if (!flagsWork(f.dir.path())) GTEST_SKIP() << "file flags need the sandbox's root service or root";
    f.store.protect(f.app);
    auto record = *f.store.matchingRecord(f.app);
    // The flags must be off before the rename below, since an entry in an immutable folder cannot
    // be replaced.
    f.store.suspendForExchange(record, f.app);

    // Replacing an entry makes locking stop there: the entries after it in
    // locking order (the last ones) are already locked, the root is not.
    std::string replaced = f.app + "/Contents/MacOS/Sample";
    writeFile(f.dir / "other", "other", 0755);
    // The path stays the same but now leads to another inode, so only the recorded identity shows
    // the change.
    ASSERT_EQ(::rename((f.dir / "other").c_str(), replaced.c_str()), 0);
    try {
        f.store.resume(f.app, true);
        ADD_FAILURE() << "a replaced object was locked";
    } catch (const AppTransferError& e) {
        EXPECT_EQ(e.path(), replaced);
    }
    // The root is first in the record and last to be locked, so a stop on the way leaves it
    // unlocked.
    EXPECT_FALSE(locked(f.app));
    EXPECT_FALSE(locked(replaced));
    for (const auto& e : record.entries) {
        // Plain string order picks the entries after the replaced one: "Contents/Resources" and
        // "Contents/Resources/data". Locking runs from the back of the record, so these two were
        // done before it stopped.
        if (e.relativePath > "Contents/MacOS/Sample") EXPECT_TRUE(locked(f.app + "/" + e.relativePath)) << e.relativePath;
        // Clears what the interrupted resume had locked, or the rm below could not delete the old
        // application.
        file_flags::setOwnerImmutable(e.relativePath.empty() ? f.app : f.app + "/" + e.relativePath, false);
    }

    // An exchange swapped in a new copy that lacks one file: the record
    // follows the new objects and forgets the missing one.
    std::string fresh = f.dir / "Fresh.app";
    // The copy gives every object a new inode, and the move puts it at the old path, so no
    // recorded identity fits any more.
    shell("cp -a '" + f.app + "' '" + fresh + "' && rm '" + fresh + "/Contents/Resources/data' && rm -rf '" + f.app +
          "' && mv '" + fresh + "' '" + f.app + "'");
    f.store.commitExchange(record, f.app);
    auto committed = *f.store.matchingRecord(f.app);
    EXPECT_EQ(committed.id, record.id);
    // All seven objects were recorded this time, so six remain without the data file.
    EXPECT_EQ(committed.entries.size(), record.entries.size() - 1);
    EXPECT_TRUE(locked(f.app));
    // The old record is passed again although the stored one has moved on; a repeated commit must
    // accept that and leave the stored record as it is.
    f.store.commitExchange(record, f.app);
    EXPECT_EQ(*f.store.matchingRecord(f.app), committed) << "committing again only re-applies the flags";
    f.store.suspendForExchange(committed, f.app);

    // A copy is not the same object: a same-object move refuses it.
    shell("cp -a '" + f.app + "' '" + f.dir / "Copy.app" + "'");
    // Registered before the call, so the copy's root is unlocked at the end even if the call were
    // to lock it.
    f.unlocker.paths.push_back(f.dir / "Copy.app");
    // The copy has the same contents but other inodes, and the identity decides.
    EXPECT_THROW(f.store.commitSameObjectMove(committed, f.dir / "Copy.app"), AppTransferError);
}

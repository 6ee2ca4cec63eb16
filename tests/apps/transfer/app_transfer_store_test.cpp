// The journal folder of application transfers: records come back exactly,
// damaged files are reported and kept with the paths they still name,
// archiving never splits a record from its manifests, and the change
// notification reaches observers only after the store let go of its lock.
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::readFile;
using moorwick::test::shell;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

constexpr const char* kID = "0F6C9A3E-1B2D-4C5E-8F90-A1B2C3D4E5F6";

AppTransferRecord sample(const std::string& operationID = kID) {
    AppTransferRecord r;
    r.operationID = operationID;
    r.appName = "Sample";
    r.sourcePath = "/Applications/Sample.app";
    r.destinationPath = "/Volumes/Ext/Sample.app";
    r.createdAt = plist::now();
    r.stagePath = "/Volumes/Ext/.moorwick-transfer-1";
    r.sourceIdentity = r.sourceParentIdentity = r.destinationParentIdentity = DataPathIdentity{1, 2, std::nullopt};
    return r;
}

bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct Observer {
    explicit Observer(std::function<void()> onPost = {}) : onPost(std::move(onPost)) {
        token = NotificationCenter::defaultCenter().addObserver(notification_name::recordsDidChange, [this](const std::string&) {
            ++count;
            if (this->onPost) this->onPost();
        });
    }
    ~Observer() { NotificationCenter::defaultCenter().removeObserver(token); }
    std::function<void()> onPost;
    uint64_t token = 0;
    int count = 0;
};

}  // namespace

TEST(AppTransferStore, SavesReadsAndNotifiesOutsideItsLock) {
    TempDir dir;
    AppTransferStore store(dir / "journal");
    EXPECT_EQ(store.operationLockPath(), dir / "journal/operation.lock");
    std::string shared = AppTransferStore().operationLockPath();
    EXPECT_EQ(shared.substr(shared.size() - 23), "Moorwick/operation.lock") << "only the default store shares the lock";

    // An observer on another thread reads the store: were the lock still held
    // by the saving thread, that read would never finish.
    std::optional<AppTransferRecord> seen;
    Observer observer([&] {
        auto reader = std::async(std::launch::async, [&] { return store.record(kID); });
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "notified while locked";
        seen = reader.get();
    });
    store.save(sample());
    EXPECT_EQ(observer.count, 1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->operationID, kID);
    EXPECT_EQ(store.record(kID).appName, "Sample");

    try {
        store.record("A0000000-0000-4000-8000-000000000000");
        ADD_FAILURE() << "a missing record is an error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(ENOENT));
    }
}

TEST(AppTransferStore, FailingHookKeepsThePreviousRecord) {
    TempDir dir;
    bool refuse = false;
    AppTransferStore store(dir / "journal", [&](const AppTransferRecord&) {
        if (refuse) throw posixError(EACCES);
    });
    store.save(sample());
    refuse = true;
    Observer observer;
    AppTransferRecord changed = sample();
    changed.appName = "Changed";
    EXPECT_THROW(store.save(changed), Error);
    EXPECT_EQ(observer.count, 0);
    EXPECT_EQ(store.record(kID).appName, "Sample");
}

TEST(AppTransferStore, InventoryReportsDamagedRecordsWithTheirPaths) {
    TempDir dir;
    AppTransferStore missing(dir / "none");
    EXPECT_TRUE(missing.inventory().records.empty());
    EXPECT_FALSE(present(dir / "none")) << "looking creates no folder";

    AppTransferStore store(dir / "journal");
    AppTransferRecord older = sample("11111111-1111-4111-8111-111111111111");
    older.createdAt = plist::dateFromSeconds(1000);
    store.save(sample());
    store.save(older);
    store.writeBaseline({}, "source", kID);
    ASSERT_EQ(::mkdir((dir / "journal/archived").c_str(), 0755), 0);
    writeFile(dir / "journal/notes.plist", "x");

    // Content that decodes, under a name that is not its canonical id.
    shell("cp '" + dir / "journal" + "/" + kID + ".plist' '" + dir / "journal/0f6c9a3e-1b2d-4c5e-8f90-a1b2c3d4e5f6.plist'");
    // A damaged record that still names paths.
    plist::Value damaged{plist::Dictionary{}};
    damaged.set("appName", "Broken");
    damaged.set("sourcePath", "/Applications/../Applications/Broken.app");
    damaged.set("destinationPath", "/");
    damaged.set("stagePath", "relative/path");
    damaged.set("portalStagePath", std::string("/a\0b", 4));
    damaged.set("cleanupItems", plist::Array{plist::Dictionary{{"path", "/Applications/Broken.app"}, {"originalPath", 7}}});
    damaged.set("legacyPortals", plist::Array{plist::Dictionary{{"externalPath", "/Volumes/Ext/Broken.app"}}});
    writeFile(dir / "journal/22222222-2222-4222-8222-222222222222.plist", damaged.serialize(plist::Format::binary));

    auto inventory = store.inventory();
    ASSERT_EQ(inventory.records.size(), 2u);
    EXPECT_EQ(inventory.records[0].operationID, older.operationID) << "oldest first";
    ASSERT_EQ(inventory.issues.size(), 2u);
    EXPECT_EQ(inventory.issues[0].appName, "Sample") << "a lower-case name is not the record's own";
    EXPECT_EQ(inventory.issues[1].appName, "Broken");
    EXPECT_EQ(inventory.issues[1].knownPaths,
              (std::vector<std::string>{"/Applications/Broken.app", "/Volumes/Ext/Broken.app"}));
    EXPECT_TRUE(present(dir / "journal/22222222-2222-4222-8222-222222222222.plist")) << "damaged records are kept";

    // A record nested deeper than any list may be is one more damaged record.
    std::string deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    writeFile(dir / "journal/33333333-3333-4333-8333-333333333333.plist", deep + "</plist>");
    inventory = store.inventory();
    EXPECT_EQ(inventory.records.size(), 2u);
    EXPECT_EQ(inventory.issues.size(), 3u);

    TempDir other;
    ASSERT_EQ(::symlink((dir / "journal").c_str(), (other / "link").c_str()), 0);
    AppTransferStore linked(other / "link");
    try {
        linked.inventory();
        ADD_FAILURE() << "a linked journal folder is refused";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isCocoa(258));
    }
    EXPECT_THROW(linked.save(sample()), Error);
}

TEST(AppTransferStore, RecordFilesAreReadOnlyAsTheSameRegularFile) {
    TempDir dir;
    AppTransferStore store(dir / "journal");
    store.save(sample());
    std::string path = store.recordPath(kID);
    ASSERT_EQ(::rename(path.c_str(), (dir / "real.plist").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "real.plist").c_str(), path.c_str()), 0);
    EXPECT_THROW(AppTransferStore::recordData(path), Error) << "a link is not followed";
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    try {
        AppTransferStore::recordData(path);
        ADD_FAILURE() << "a FIFO is no record";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isCocoa(258));
    }
    EXPECT_THROW(store.baselinePath(kID, "../escape"), Error);
    EXPECT_TRUE(AppTransferStore::exists(path));
    EXPECT_FALSE(AppTransferStore::exists(dir / "absent"));

    // A record whose status cannot be read failed to be read; it is not a "non-regular file".
    ::unlink(path.c_str());
    store.save(sample());
    files::FaultingFileSystem faulting(dir.path());
    files::ScopedFileSystem installed(faulting);
    faulting.arm({files::FaultingFileSystem::Fault::error, EIO, 1, "fstat"});
    try {
        AppTransferStore::recordData(path);
        ADD_FAILURE() << "a failed read is no record";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(EIO)) << e.what();
        EXPECT_EQ(e.userInfo().at(user_info_key::filePath), path);
    }
}

TEST(AppTransferStore, ArchivingKeepsRecordAndManifestsTogether) {
    TempDir dir;
    AppTransferStore store(dir / "journal");
    std::string journal = dir / "journal";

    // Manifests alone go to the archive; a second call finds nothing.
    store.writeBaseline({}, "source", kID);
    EXPECT_EQ(store.archive(kID, false), journal + "/archived");
    EXPECT_TRUE(present(journal + "/archived/" + kID + "-source.manifest"));
    EXPECT_EQ(store.archive(kID, false), std::nullopt);

    // A name already taken in the archive stops before the journal loses anything.
    store.save(sample());
    store.writeBaseline({}, "source", kID);
    writeFile(journal + "/archived/" + kID + ".plist", "someone else's");
    EXPECT_THROW(store.archive(kID, false), Error);
    EXPECT_TRUE(present(store.recordPath(kID)));
    EXPECT_TRUE(present(store.baselinePath(kID, "source")));

    // An abandoned transfer gets a folder of its own with its summary.
    auto first = store.archive(kID, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->find(journal + "/archived/unfinished-" + std::string(kID) + "-"), 0u);
    EXPECT_TRUE(present(*first + "/" + kID + ".plist"));
    EXPECT_TRUE(present(*first + "/" + kID + "-source.manifest"));
    auto summary = plist::Value::readFile(*first + "/archive-summary.plist");
    EXPECT_EQ(summary.string("status"), "incomplete");
    EXPECT_EQ(summary.string("reason"), "用户选择忽略错误结束任务");
    EXPECT_EQ(summary.string("archivedAt")->size(), 20u);
    EXPECT_FALSE(present(store.recordPath(kID)));
    EXPECT_EQ(store.archive(kID, true), std::nullopt);
}

TEST(AppTransferStore, InterruptedArchiveIsFinishedInItsOwnFolder) {
    TempDir dir;
    AppTransferStore store(dir / "journal");
    std::string journal = dir / "journal";
    store.save(sample());
    store.writeBaseline({}, "candidate", kID);
    store.writeBaseline({}, "source", kID);
    // The state a crash leaves: the folder made, two files linked, one manifest already gone from the journal.
    std::string folder = journal + "/archived/unfinished-" + std::string(kID) + "-5E0F0000-0000-4000-8000-000000000000";
    ASSERT_EQ(shell("mkdir -p '" + folder + "'"), 0);
    for (const char* name : {"-candidate.manifest", "-source.manifest"}) {
        ASSERT_EQ(::link((journal + "/" + kID + name).c_str(), (folder + "/" + kID + name).c_str()), 0);
    }
    ASSERT_EQ(::unlink(store.baselinePath(kID, "candidate").c_str()), 0);

    EXPECT_EQ(store.inventory().records.size(), 1u) << "the record stays findable until the end";
    EXPECT_EQ(store.archive(kID, true), folder);
    for (const char* name : {".plist", "-candidate.manifest", "-source.manifest"}) {
        EXPECT_TRUE(present(folder + "/" + kID + name)) << name;
        EXPECT_FALSE(present(journal + "/" + kID + name)) << name;
    }
}

TEST(AppTransferStore, MissingManifestsTellAbsentFromDamaged) {
    TempDir dir;
    AppTransferStore store(dir / "journal");
    AppTransferRecord r = sample();
    r.hasSourceBaseline = true;
    store.writeBaseline({}, "source", kID);
    EXPECT_FALSE(app_transfer_journal_integrity::missingManifests(r, store, false));

    writeFile(store.baselinePath(kID, "source"), "damaged");
    EXPECT_FALSE(app_transfer_journal_integrity::missingManifests(r, store, true));
    EXPECT_TRUE(app_transfer_journal_integrity::missingManifests(r, store, false));
    ::unlink(store.baselinePath(kID, "source").c_str());
    EXPECT_TRUE(app_transfer_journal_integrity::missingManifests(r, store, true));
    try {
        app_transfer_journal_integrity::requireVerifiedManifests(r, store);
        ADD_FAILURE() << "a record without its manifest cannot verify a copy again";
    } catch (const AppTransferError& e) {
        EXPECT_EQ(e.path(), r.destinationPath);
        EXPECT_EQ(e.texts().size(), 2u);
    }
}

// A manifest is read from disk every time: one written anew by anyone since
// it was last read comes back as it is now, never as it was.
TEST(AppTransferStore, AManifestReadAgainIsWhatTheFileHoldsNow) {
    TempDir dir;
    AppTransferStore store(dir / "journal");
    AppTransferBaseline first;
    first.linkTarget = "first";
    store.writeBaseline(first, "source", kID);
    EXPECT_EQ(store.readBaseline(kID, "source"), first);
    EXPECT_EQ(store.readBaseline(kID, "source"), first);

    AppTransferBaseline second = first;
    second.linkTarget = "second";
    AppTransferStore(dir / "journal").writeBaseline(second, "source", kID);
    EXPECT_EQ(store.readBaseline(kID, "source"), second);

    // Another operation's manifest, then the first one's again.
    const std::string other = "1A2B3C4D-1B2D-4C5E-8F90-A1B2C3D4E5F6";
    store.writeBaseline(first, "source", other);
    EXPECT_EQ(store.readBaseline(other, "source"), first);
    EXPECT_EQ(store.readBaseline(kID, "source"), second);
}

namespace {

// A baseline of every kind a manifest holds: a scanned bundle with folders,
// files, links, a pipe, two names of one file, an attribute and a root entry
// left out, with the volume; every field a scan may not fill, set by hand; a
// link's baseline; and an empty one.
std::vector<AppTransferBaseline> baselinesOfEveryKind(const TempDir& dir) {
    const std::string app = dir / "App.app";
    EXPECT_EQ(shell("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Cache' && printf code > '" + app +
                    "/Contents/MacOS/App' && ln '" + app + "/Contents/MacOS/App' '" + app + "/Contents/Same' && ln -s MacOS '" +
                    app + "/Contents/Link' && mkfifo '" + app + "/Contents/Pipe' && printf x > '" + app + "/Cache/x'"),
                0);
    EXPECT_EQ(::setxattr((app + "/Contents/MacOS/App").c_str(), "user.tag", "v", 1, 0), 0);
    AppTransferBaseline scanned;
    scanned.tree = TreeCopySession::scanContents(app, {"Cache"}, TreeCopyProfile::appBundle, false, false, 0);
    scanned.volumeUUID = "5C0F9A3E-1B2D-4C5E-8F90-A1B2C3D4E5F6";
    const auto& entries = scanned.tree->entries;
    const auto has = [&](auto&& test) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (test(i)) return true;
        return false;
    };
    using Kind = TreeCopySnapshot::Entry::Kind;
    EXPECT_TRUE(has([&](size_t i) { return entries.kind(i) == Kind::symbolicLink; }));
    EXPECT_TRUE(has([&](size_t i) { return entries.kind(i) == Kind::namedPipe; }));
    EXPECT_TRUE(has([&](size_t i) { return entries.hardlinkGroup(i).has_value(); }));
    EXPECT_TRUE(has([&](size_t i) { return !entries.extendedAttributes(i).empty(); }));
    EXPECT_EQ(scanned.tree->excludedRootEntries, std::set<std::string>{"Cache"});

    AppTransferBaseline filled = scanned;
    TreeCopySnapshot& tree = *filled.tree;
    tree.restoredRootOwnership = TreeCopySnapshot::Ownership{501, 20};
    tree.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{true, false, TreeCopySnapshot::Ownership{0, 0}};
    tree.externalFileHardlinks = std::map<std::string, int64_t>{{"Contents/MacOS/App", 3}};
    TreeCopyEntryList byHand;
    for (auto entry : entries) {
        if (entry.kind == Kind::file) {
            entry.digest = TreeCopyBytes(32, 0xA5);
            entry.acl = "access:\nuser::rwx\nuser:1000:r-x\n";
            entry.resourceFork = TreeCopySnapshot::ResourceFork{4096, TreeCopyBytes(32, 0x5A)};
            entry.flags = 0x8000;
            entry.birthTime = {-2, 999999999};
        }
        byHand.push_back(entry);
    }
    tree.entries = std::move(byHand);

    AppTransferBaseline link;
    link.linkTarget = "/Volumes/Ext/App.app";
    link.linkIdentity = DataPathIdentity{7, 8, std::nullopt};
    return {scanned, filled, link, AppTransferBaseline{}};
}

}  // namespace

// Manifests are written and read entry by entry; a file of either kind reads
// back the same baseline as the whole-value form of every earlier run, and
// what the writing store hands back is, down to the order and filing of the
// entries, what a store of a new process decodes from the file. A damaged
// one is still refused.
TEST(AppTransferStore, ManifestsReadBackTheSameInEveryStoredForm) {
    TempDir dir;
    const auto baselines = baselinesOfEveryKind(dir);
    AppTransferStore store(dir / "journal");
    for (const auto& baseline : baselines) {
        const std::string streamed = baseline.binaryPropertyList();
        EXPECT_EQ(AppTransferBaseline::decode(plist::Value::parse(streamed)), baseline) << "read as one value";
        for (auto format : {plist::Format::binary, plist::Format::xml})
            EXPECT_EQ(AppTransferBaseline::fromPropertyList(baseline.encoded().serialize(format)), baseline);
        store.writeBaseline(baseline, "source", kID);
        const AppTransferBaseline written = store.readBaseline(kID, "source");
        const AppTransferBaseline decoded = AppTransferStore(dir / "journal").readBaseline(kID, "source");
        EXPECT_EQ(written, baseline);
        EXPECT_EQ(decoded, baseline);
        if (!baseline.tree) continue;
        const auto& a = written.tree->entries;
        const auto& b = decoded.tree->entries;
        EXPECT_EQ(a.isOrdered(), b.isOrdered());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a.parent(i), b.parent(i)) << a.path(i);
            EXPECT_EQ(a.name(i), b.name(i)) << a.path(i);
        }
    }

    const AppTransferBaseline& tree = baselines.front();
    plist::Value damaged = tree.encoded();
    damaged.set("tree", "not a record");
    plist::Value brokenEntry = tree.encoded();
    plist::Value treeRecord = *brokenEntry.find("tree");
    plist::Array items = *treeRecord.find("entries")->arrayValue();
    items[1] = plist::Value(int64_t(3));
    treeRecord.set("entries", plist::Value(std::move(items)));
    brokenEntry.set("tree", treeRecord);
    for (const auto& bad : {damaged, brokenEntry, plist::Value(plist::Array{})}) {
        EXPECT_ANY_THROW(AppTransferBaseline::fromPropertyList(bad.serialize(plist::Format::binary)));
    }
}

// What the store wrote is known to it, but a manifest changed in storage
// afterwards is read as it is now: damaged, it is refused, also when its
// decoded form is at hand from the write or from a read before.
TEST(AppTransferStore, AManifestChangedInStorageAfterItWasWrittenIsNotTakenFromMemory) {
    TempDir dir;
    const AppTransferBaseline baseline = baselinesOfEveryKind(dir).front();
    const std::string uuid = *baseline.volumeUUID;
    AppTransferStore store(dir / "journal");
    const std::string path = store.baselinePath(kID, "source");
    const std::string spare = dir / "spare.manifest";
    struct Change {
        const char* name;
        std::function<void()> apply;
        std::optional<std::string> readsVolume;  // nullopt: refused
    };
    const auto edit = [&](const std::function<void(std::string&)>& change) {
        std::string bytes = readFile(path);
        change(bytes);
        writeFile(path, bytes);
    };
    const std::vector<Change> changes{
        {"header altered", [&] { edit([](std::string& b) { b[0] = 'c'; }); }, std::nullopt},
        {"truncated", [&] { edit([](std::string& b) { b.resize(b.size() - 40); }); }, std::nullopt},
        {"emptied", [&] { edit([](std::string& b) { b.clear(); }); }, std::nullopt},
        {"a value altered in place",
         [&] { edit([&](std::string& b) { b.replace(b.find(uuid), 1, "6"); }); },
         "6" + uuid.substr(1)},
        {"swapped for a link to the same bytes",
         [&] { ASSERT_EQ(shell("cp '" + path + "' '" + spare + "' && ln -sf '" + spare + "' '" + path + "'"), 0); },
         std::nullopt},
        {"swapped for a pipe", [&] { ASSERT_EQ(shell("rm '" + path + "' && mkfifo '" + path + "'"), 0); }, std::nullopt},
        {"swapped for a folder", [&] { ASSERT_EQ(shell("rm '" + path + "' && mkdir '" + path + "'"), 0); }, std::nullopt},
    };
    for (const auto& change : changes) {
        for (bool readBefore : {false, true}) {
            SCOPED_TRACE(std::string(change.name) + (readBefore ? ", read before" : ", only written"));
            ASSERT_EQ(shell("rm -rf '" + path + "' '" + spare + "'"), 0);
            store.writeBaseline(baseline, "source", kID);
            if (readBefore) ASSERT_EQ(store.readBaseline(kID, "source"), baseline);
            change.apply();
            if (change.readsVolume) {
                EXPECT_EQ(store.readBaseline(kID, "source").volumeUUID, change.readsVolume);
            } else {
                EXPECT_ANY_THROW(store.readBaseline(kID, "source"));
            }
        }
    }
}

// The backup records: a record goes to disk and back with the keys of later
// versions kept; identifiers, record paths and snapshot names that could
// lead elsewhere are refused; a record file that is a link, a FIFO, a folder,
// huge or damaged is never decoded; a kept original is proven before it is
// handed out; material identifiers tell record files apart; a backup record
// belongs only to the installation it was taken from; pending deletions of
// material, readable or not, hold back the material they may concern.
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SignatureStores.hpp"
#include "core/signing/SigningError.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Case = CodeSigningQueries::SigningError::Case;

namespace {

constexpr const char* kBundle = "com.example.notes";

// The case of the signing error `run` throws; nothing when it throws none.
std::optional<Case> signingErrorOf(const std::function<void()>& run) {
    // Exceptions of other types are not caught here and fail the test, so they cannot pass for an
    // empty result.
    try {
        run();
    } catch (const CodeSigningQueries::SigningError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

// The paths are declared before the members built from them. `SetUp` makes the backups folder but
// not the cleanup folder, so a test starts with no place for pending deletions.
struct HistoryStoreTest : ::testing::Test {
    TempDir dir;
    std::string backups = dir / "Support/signature-backups";
    SignatureHistoryStore store{backups, dir / "Support/signature-backups-operations/history-cleanup"};
    std::string apps = dir / "Applications";
    std::string app = apps + "/Notes.app";

    void SetUp() override {
        BundleSpec spec;
        spec.identifier = kBundle;
        makeBundle(app, spec);
        makeDirectories(backups);
    }

    // A record of schema 2, whose original lies in the backups folder itself under `snapshotName`.
    // It has no fingerprint of the original, so `verifiedSnapshot` refuses it until `keptOriginal`
    // adds one.
    SignatureBackup backupOf(const std::string& bundle) {
        SignatureBackup b;
        b.bundleIdentifier = kBundle;
        b.signingIdentity = "Developer ID Application: Example (MWTEST0001)";
        b.originalPath = bundle;
        b.backupDate = plist::dateFromSeconds(1700000000);
        b.schemaVersion = 2;
        b.snapshotName = "original-1.app";
        b.applicationIdentity = DataPathIdentity::capture(bundle);
        b.version = SignatureAppVersion::read(bundle);
        return b;
    }

    // A kept original of the application in `folder`, recorded in the returned record.
    SignatureBackup keptOriginal(const std::string& folder) {
        // `folder` has to exist already. The fingerprint is taken from the copy, so the record is
        // proven by what really lies in the folder.
        SignatureBackup b = backupOf(app);
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a
        // function with a result does not allow.
        EXPECT_EQ(shell("cp -a '" + app + "' '" + folder + "/original-1.app'"), 0);
        b.originalFingerprint = SignatureSnapshot::fingerprint(folder + "/original-1.app");
        b.restorableFingerprints = std::vector<std::string>{"current"};
        return b;
    }

    std::string record() { return backups + "/" + kBundle + ".plist"; }
};

}  // namespace

TEST_F(HistoryStoreTest, ARecordComesBackWithTheKeysOfLaterVersionsKept) {
    // Nearly every optional part of a record is filled in, so that the comparison below also
    // covers the nested ones.
    SignatureBackup b = backupOf(app);
    b.originalFingerprint = std::string(64, 'a');
    b.restorableFingerprints = std::vector<std::string>{"x", "y"};
    b.originalSignatureWasValid = true;
    // The identities and paths from here on belong to nothing on disk. Writing and reading a
    // record must not look them up; that is left to the methods that use them.
    b.cleanup = SignatureBackupCleanup{{1, 2, "A"}, DataPathIdentity{1, 3, std::string("A")}, "fp", std::nullopt, false};
    b.originalDeveloper = OriginalDeveloperIdentity{"Developer ID Application: Example", "MWTEST0001", "anchor", "ab"};
    b.originalApplicationGroups = std::vector<std::string>{"group.example"};
    b.applicationParentLocation = SignatureDirectoryLocation{"/Applications", "U", "Applications", {1, 4, "U"}};
    b.relocation = SignatureBackupRelocation{"original-1.app", {1, 5, "U"}, {1, 6, "U"},
                                             SignatureDirectoryLocation{"/Volumes/E/M", "E", "M", {2, 7, "E"}},
                                             "original-2.app", std::nullopt, std::nullopt, {}, true, false};
    // `stored` holds the raw keys of the record. A key that no field stands for has to travel
    // through it, or rewriting the record would lose it.
    b.stored.set("laterKey", "kept");
    store.write(b, record());
    EXPECT_NE(readFile(record()).find("<?xml"), std::string::npos) << "backup records are XML property lists";

    auto back = store.read(kBundle);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    EXPECT_EQ(back->stored.string("laterKey"), "kept");
    // Fields cleared are removed from the file; other keys stay.
    back->cleanup.reset();
    back->relocation.reset();
    store.write(*back, record());
    // `readRecord` takes the path of a file, whereas `read` takes a bundle identifier and finds
    // the file itself.
    auto again = store.readRecord(record());
    EXPECT_FALSE(again.cleanup);
    // Looks at the raw keys, where a leftover would show even if the decoded field were empty.
    EXPECT_FALSE(again.stored.find("relocation"));
    EXPECT_EQ(again.stored.string("laterKey"), "kept");
    EXPECT_FALSE(store.read("com.example.absent")) << "no file: no record";
}

TEST_F(HistoryStoreTest, NamesThatCouldLeadElsewhereAreRefused) {
    // A record's path is the folder, the identifier and `.plist`, so `../escape` would name
    // `escape.plist` beside the backups folder. The string with the NUL is built with its length,
    // as the literal would otherwise end at `x`.
    for (const std::string id : {std::string(), std::string("a/b"), std::string("../escape"),
                                 std::string("x\0y", 3), std::string("/abs")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(signingErrorOf([&] { store.recordPath(id); }), Case::snapshotInvalid);
        EXPECT_EQ(signingErrorOf([&] { store.read(id); }), Case::snapshotInvalid);
    }
    const SignatureBackup b = backupOf(app);
    // A record must lie directly in the folder and end in `.plist`. The fourth path lands in
    // `signature-backups-x`, whose name begins with that of the real folder; a comparison of bare
    // prefixes would let it through. The last one is the folder itself.
    for (const std::string url : {backups + "/retired/x.plist", dir / "Support/x.plist", backups + "/x.txt",
                                  backups + "/../signature-backups-x/x.plist", backups}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(store.containsRecord(url));
        EXPECT_EQ(signingErrorOf([&] { store.write(b, url); }), Case::snapshotInvalid);
        EXPECT_EQ(signingErrorOf([&] { store.readRecord(url); }), Case::snapshotInvalid);
    }
    // The path is brought into standard form before it is judged: `/./` drops out and leaves a
    // file directly in the folder.
    EXPECT_TRUE(store.containsRecord(backups + "/./x.plist"));
    // A folder given loosely still names its files in standard form, as the journals require.
    const SignatureHistoryStore loose{dir / "Support/./signature-backups/", store.cleanupDirectoryPath};
    // Both the `/./` and the trailing slash of the folder have to vanish for this to equal
    // `record()`.
    EXPECT_EQ(loose.recordPath(kBundle), record());
    EXPECT_EQ(loose.snapshotPath(b), backups + "/original-1.app");
    EXPECT_EQ(loose.snapshotParent(b), backups);

    // A record stored under another application's name answers for none.
    store.write(b, backups + "/com.example.other.plist");
    // `write` accepts any `.plist` name directly in the folder, so `read` must compare the
    // identifier inside the record with the one asked for. Here the file says `com.example.notes`.
    EXPECT_EQ(signingErrorOf([&] { store.read("com.example.other"); }), Case::snapshotInvalid);
}

TEST_F(HistoryStoreTest, ARecordFileThatIsNoSoundFileIsNeverDecoded) {
    // A sound record for the link below to lead to: following the link would decode without
    // trouble, so just the check for links can refuse it.
    store.write(backupOf(app), backups + "/sound.plist");
    // `make` puts one unsuitable thing at the path it is given.
    struct Hostile {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Opening a FIFO for reading normally waits for a writer, so a careless read would hang the
    // test instead of failing it. The huge file is grown with `truncate` to 300 MiB, most of it a
    // hole that takes up hardly any disk space.
    const std::vector<Hostile> cases{
        {"a link to a sound record", [&](const std::string& p) { makeLink(p, backups + "/sound.plist"); }},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [](const std::string& p) { makeDirectories(p); }},
        {"a huge file", [](const std::string& p) {
             writeFile(p, "<?xml");
             ASSERT_EQ(::truncate(p.c_str(), 300ll << 20), 0);
         }},
        {"a damaged property list", [](const std::string& p) { writeFile(p, "<plist><dict><key>x"); }},
        {"a record without its date", [&](const std::string& p) {
             // The record is sound apart from this one missing key, so nothing else can cause the
             // refusal.
             auto v = backupOf(app).encoded();
             v.erase("backupDate");
             writeFile(p, v.serialize(plist::Format::xml));
         }},
        {"a location with a field missing", [&](const std::string& p) {
             auto v = backupOf(app).encoded();
             // The location is an optional part, but a half-filled one spoils the whole record; it
             // is not treated as if it were absent.
             v.set("snapshotLocation", plist::Value{plist::Dictionary{{"path", "/Volumes/E"}}});
             writeFile(p, v.serialize(plist::Format::xml));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = record();
        // A recursive delete is needed because one of the rounds leaves a folder at this path.
        ASSERT_EQ(shell("rm -rf '" + path + "'"), 0);
        // A failed ASSERT inside `make` leaves only the lambda, so the loop still goes on to the
        // checks below.
        c.make(path);
        EXPECT_THROW(store.read(kBundle), Error);
        EXPECT_THROW(store.readRecord(path), Error);
    }
}

TEST_F(HistoryStoreTest, AKeptOriginalIsHandedOutOnlyOnceProven) {
    SignatureBackup b = keptOriginal(backups);
    const std::string snapshot = backups + "/original-1.app";
    EXPECT_EQ(store.snapshotPath(b), snapshot);
    EXPECT_EQ(store.snapshotParent(b), backups);
    // The same path as `snapshotPath` gives, but returned only after the bundle's content was
    // compared with the recorded fingerprint.
    EXPECT_EQ(store.verifiedSnapshot(b), snapshot);

    // One change to an otherwise sound record, with the case it has to lead to.
    struct Variant {
        const char* name;
        std::function<void(SignatureBackup&)> change;
        Case expected;
    };
    // Of the schemas tried in these tests, 2 and 3 have kept originals that can be proven; none, 1
    // and 4 are turned away first as `legacyBackupIncomplete`. `original-../../x.app` has the
    // right beginning and ending, so a name must also be checked for slashes or climbing parts.
    const std::vector<Variant> variants{
        {"no schema", [](SignatureBackup& r) { r.schemaVersion.reset(); }, Case::legacyBackupIncomplete},
        {"schema 1", [](SignatureBackup& r) { r.schemaVersion = 1; }, Case::legacyBackupIncomplete},
        {"schema 4", [](SignatureBackup& r) { r.schemaVersion = 4; }, Case::legacyBackupIncomplete},
        {"no fingerprint", [](SignatureBackup& r) { r.originalFingerprint.reset(); }, Case::snapshotInvalid},
        {"another fingerprint", [](SignatureBackup& r) { r.originalFingerprint = std::string(64, '0'); },
         Case::snapshotInvalid},
        {"a name leading out", [](SignatureBackup& r) { r.snapshotName = "original-../../x.app"; }, Case::snapshotInvalid},
        {"a name of another kind", [](SignatureBackup& r) { r.snapshotName = "Notes.app"; }, Case::snapshotInvalid},
        {"schema 3 without a location", [](SignatureBackup& r) { r.schemaVersion = 3; }, Case::snapshotInvalid},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        // Works on a copy, so that the changes do not add up from round to round.
        SignatureBackup changed = b;
        v.change(changed);
        EXPECT_EQ(signingErrorOf([&] { store.verifiedSnapshot(changed); }), v.expected);
    }

    // The original changed on disk, or replaced by a link to a matching copy.
    writeFile(snapshot + "/Contents/Resources/added", "x");
    EXPECT_EQ(signingErrorOf([&] { store.verifiedSnapshot(b); }), Case::snapshotInvalid);
    // The added file is removed first, so the moved bundle matches the fingerprint again. The link
    // then leads to a matching copy, and the link itself is the one thing wrong.
    ASSERT_EQ(shell("rm -rf '" + snapshot + "/Contents/Resources/added' && mv '" + snapshot + "' '" + dir.path() +
                    "/moved.app'"),
              0);
    makeLink(snapshot, dir / "moved.app");
    EXPECT_EQ(signingErrorOf([&] { store.verifiedSnapshot(b); }), Case::snapshotInvalid);

    // A backup folder reached through a link is no place for kept originals.
    SignatureHistoryStore linked{dir / "linked-backups", store.cleanupDirectoryPath};
    // The link is made after the store was built, so it has to be noticed at the time of use and
    // not when the store is constructed.
    makeLink(dir / "linked-backups", backups);
    EXPECT_EQ(signingErrorOf([&] { linked.snapshotParent(b); }), Case::snapshotInvalid);
}

TEST_F(HistoryStoreTest, AnExternalOriginalIsFoundWhereItsVolumeIsMountedAndProvenByIdentity) {
    // A plain folder plays the volume's root, so that it can be taken away by a rename.
    const std::string volume = dir / "VolumeA";
    const std::string folder = volume + "/Moorwick Backups";
    makeDirectories(folder);
    SignatureBackup b = keptOriginal(folder);
    // Schema 3 keeps the original outside the backups folder and needs two more things: the
    // location of its folder and the identity of the bundle.
    b.schemaVersion = 3;
    b.snapshotLocation = SignatureDirectoryLocation::capture(folder, volume);
    b.snapshotIdentity = DataPathIdentity::capture(folder + "/original-1.app");
    EXPECT_EQ(store.verifiedSnapshot(b), folder + "/original-1.app");

    // The bundle on disk still matches its fingerprint and just the recorded identity is that of
    // `app`. Equal content is not enough for an external original.
    auto foreign = b;
    foreign.snapshotIdentity = DataPathIdentity::capture(app);
    EXPECT_EQ(signingErrorOf([&] { store.verifiedSnapshot(foreign); }), Case::snapshotInvalid);
    auto noIdentity = b;
    // A missing identity is refused as well and does not mean that the check can be skipped.
    noIdentity.snapshotIdentity.reset();
    EXPECT_EQ(signingErrorOf([&] { store.verifiedSnapshot(noIdentity); }), Case::snapshotInvalid);

    // Detached: the record still names its recorded place; the original
    // cannot be proven, while the question of whether it is missing says
    // that its storage is away.
    ASSERT_EQ(::rename(volume.c_str(), (dir / "Detached").c_str()), 0);
    EXPECT_EQ(store.snapshotPath(b), folder + "/original-1.app");
    // The same absence gets two answers: whoever wants to use the original is told that it cannot
    // be proven, whoever asks whether it is gone is told to wait for the storage.
    EXPECT_EQ(signingErrorOf([&] { store.verifiedSnapshot(b); }), Case::snapshotInvalid);
    EXPECT_EQ(signingErrorOf([&] { store.snapshotIsMissing(b); }), Case::backupStorageUnavailable);
}

TEST_F(HistoryStoreTest, AKeptOriginalIsMissingOnlyWhereItsFolderIsReachable) {
    SignatureBackup b = keptOriginal(backups);
    // The answer is true only where the absence is certain; the rest of the test goes through the
    // cases in which it has to stay false.
    EXPECT_FALSE(store.snapshotIsMissing(b));
    ASSERT_EQ(shell("rm -rf '" + backups + "/original-1.app'"), 0);
    EXPECT_TRUE(store.snapshotIsMissing(b));

    auto legacy = b;
    legacy.schemaVersion.reset();
    // The bundle was deleted above, and still the answer is false: for a record without a schema,
    // a name is enough not to call the original missing.
    EXPECT_FALSE(store.snapshotIsMissing(legacy)) << "an old record that names an original";
    legacy.snapshotName.reset();
    EXPECT_TRUE(store.snapshotIsMissing(legacy)) << "an old record that names none";
    auto unnamed = b;
    unnamed.snapshotName = "x.app";
    // No `x.app` exists either, but the name is not of the kind given to kept originals, so its
    // absence proves nothing.
    EXPECT_FALSE(store.snapshotIsMissing(unnamed));
    auto later = b;
    later.schemaVersion = 9;
    // How an unknown schema stores its original cannot be told, so it is not declared missing.
    EXPECT_FALSE(store.snapshotIsMissing(later));

    // A store reached through a link has no reachable local folder.
    SignatureHistoryStore linked{dir / "linked-backups", store.cleanupDirectoryPath};
    makeLink(dir / "linked-backups", backups);
    // The folder behind the link exists and is reachable; the link alone disqualifies it.
    EXPECT_FALSE(linked.isOnlineLocalSnapshotParent(dir / "linked-backups"));
    // A trailing slash makes no difference to the comparison with the store's own folder.
    EXPECT_TRUE(store.isOnlineLocalSnapshotParent(backups + "/"));
}

TEST_F(HistoryStoreTest, MaterialIdentifiersTellRecordFilesApartAndSelectOne) {
    // Record files in this subfolder are listed in the inventory, although `containsRecord` does
    // not accept them.
    makeDirectories(backups + "/retired");
    SignatureBackup b = backupOf(app);
    store.write(b, record());
    // The same content in two files, which the identifiers below have to tell apart.
    store.write(b, backups + "/copy.plist");
    writeFile(backups + "/README.txt", "not a record");
    // Written directly, because `write` refuses paths in a subfolder.
    writeFile(backups + "/retired/old.plist", b.encoded().serialize(plist::Format::xml));
    ASSERT_EQ(::mkfifo((backups + "/fifo.plist").c_str(), 0600), 0);

    auto inventory = store.recordInventory();
    // The listing is sorted with upper case first, and the content of `retired` follows the folder
    // itself. It contains everything found, even what is no record.
    EXPECT_EQ(inventory.entries,
              (std::vector<std::string>{backups + "/README.txt", record(), backups + "/copy.plist",
                                        backups + "/fifo.plist", backups + "/retired",
                                        backups + "/retired/old.plist"}));
    // Records are picked by the ending `.plist` alone. The FIFO is therefore among them, and
    // whoever opens a record has to check what kind of file it is.
    EXPECT_EQ(inventory.records(), (std::vector<std::string>{record(), backups + "/copy.plist",
                                                             backups + "/fifo.plist",
                                                             backups + "/retired/old.plist"}));

    const std::string id = store.materialID(record());
    // The prefix `history:` has 8 characters and is followed by 64 lower-case hexadecimal digits,
    // so the search for foreign characters below begins at position 8.
    ASSERT_EQ(id.size(), 8u + 64u);
    EXPECT_EQ(id.substr(0, 8), "history:");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    EXPECT_EQ(store.materialID(record()), id) << "the identifier is stable";
    // The file's place goes into the identifier along with its content; otherwise choosing one of
    // two equal records could hit the wrong one.
    EXPECT_NE(store.materialID(backups + "/copy.plist"), id) << "the same content in another file";
    EXPECT_NO_THROW(store.materialID(backups + "/fifo.plist")) << "a FIFO is not opened";

    // The result pairs the file's path with the decoded record. The inventory also holds a FIFO at
    // this point, which must not get in the way of the search.
    auto selected = store.selectedRecord(store.materialID(backups + "/copy.plist"));
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->first, backups + "/copy.plist");
    EXPECT_EQ(selected->second, b);
    // An identifier of the right form that belongs to no file gives an empty result and not an
    // error.
    EXPECT_FALSE(store.selectedRecord("history:" + std::string(64, '0')));

    // Content changed: the old identifier names nothing any more.
    const std::string before = store.materialID(backups + "/copy.plist");
    auto changed = b;
    changed.signingIdentity = "ad-hoc";
    store.write(changed, backups + "/copy.plist");
    EXPECT_NE(store.materialID(backups + "/copy.plist"), before);
    EXPECT_FALSE(store.selectedRecord(before));
}

// The arguments after the record are the bundle in question, its current fingerprint, its fact and
// the record's file. The bundle has to match in identifier, version and identity.
TEST_F(HistoryStoreTest, ARecordBelongsOnlyToTheInstallationItWasTakenFrom) {
    const std::string current = "current";
    SignatureBackup b = backupOf(app);
    b.restorableFingerprints = std::vector<std::string>{current};
    EXPECT_TRUE(store.belongs(b, app, current, std::nullopt, record()));
    // Without a current fingerprint there is nothing to look up in the restorable list, so
    // identity and version decide.
    EXPECT_TRUE(store.belongs(b, app, std::nullopt, std::nullopt, std::nullopt));

    // Another bundle at another place, same identifier and version.
    const std::string copy = apps + "/Copy.app";
    // The copy agrees in identifier, version and content, and differs in its inode and path.
    ASSERT_EQ(shell("cp -a '" + app + "' '" + copy + "'"), 0);
    EXPECT_FALSE(store.belongs(b, copy, current, std::nullopt, record()));
    // ... unless its fact binds that record file to it.
    SignatureFact fact;
    // The fact describes the copy and names the record file in `legacyBackupRecordPath`; that
    // explicit link outweighs the identity that does not match.
    fact.installationID = "4D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4D";
    fact.applicationPath = copy;
    fact.applicationIdentity = DataPathIdentity::capture(copy);
    fact.version = SignatureAppVersion::read(copy);
    fact.legacyBackupRecordPath = record();
    EXPECT_TRUE(store.belongs(b, copy, current, fact, record()));
    EXPECT_TRUE(store.belongs(b, copy, current, fact, std::nullopt)) << "the record file defaults to the store's";
    // The binding holds for the one file that the fact names, even when the content of the record
    // is the same.
    EXPECT_FALSE(store.belongs(b, copy, current, fact, backups + "/other.plist"));

    EXPECT_FALSE(store.belongs(b, app, "another", std::nullopt, record())) << "a fingerprint it cannot restore";
    // A record of schema 2 without the list can vouch for no fingerprint and is refused, while the
    // same record as schema 1 is accepted.
    auto noList = b;
    noList.restorableFingerprints.reset();
    EXPECT_FALSE(store.belongs(noList, app, current, std::nullopt, record()));
    noList.schemaVersion = 1;
    EXPECT_TRUE(store.belongs(noList, app, current, std::nullopt, record())) << "old records list no fingerprints";
    auto otherVersion = b;
    // Another build of the same application is a different version, even at the same place with
    // the same inode.
    otherVersion.version->buildVersion = "999";
    EXPECT_FALSE(store.belongs(otherVersion, app, current, std::nullopt, record()));
    auto otherBundle = b;
    otherBundle.bundleIdentifier = "com.example.other";
    EXPECT_FALSE(store.belongs(otherBundle, app, current, std::nullopt, std::nullopt));

    // An old record without an identity: by where its original path leads.
    auto old = b;
    // With the identity gone, the original path is followed instead: it leads to `app` and so to
    // the bundle in question.
    old.applicationIdentity.reset();
    EXPECT_TRUE(store.belongs(old, app, current, std::nullopt, record()));
    // A path that leads nowhere cannot show which bundle was meant.
    old.originalPath = apps + "/Gone.app";
    EXPECT_FALSE(store.belongs(old, app, current, std::nullopt, record()));
    // This path does exist but leads to the copy, which is not the bundle asked about.
    old.originalPath = copy;
    EXPECT_FALSE(store.belongs(old, app, current, std::nullopt, record()));
}

TEST_F(HistoryStoreTest, PendingDeletionsHoldBackTheMaterialTheyMayConcern) {
    // An empty folder is enough here, since a deletion is recognised by path and identity and not
    // by what the bundle contains.
    const std::string snapshot = backups + "/original-1.app";
    makeDirectories(snapshot);
    // The id is given in lower case, to see it come back in upper case below. The digest has the
    // form of a material identifier, and the manifest's root is the target itself.
    SignatureMaterialDeletion d;
    d.id = "8a3b1c2d-0000-4000-8000-000000000001";
    d.targetPath = snapshot;
    d.parentIdentity = DataPathIdentity::capture(backups);
    d.targetIdentity = DataPathIdentity::capture(snapshot);
    d.manifest.rootIdentity = d.targetIdentity;
    d.recordPath = record();
    d.recordDigest = "history:abc";
    d.moveToTrash = true;

    EXPECT_TRUE(store.deletionInventory().deletions.empty()) << "a missing folder holds no deletion";
    // The cleanup folder does not exist yet, so writing the first deletion has to make it.
    store.writeDeletion(d);
    auto inventory = store.deletionInventory();
    ASSERT_EQ(inventory.deletions.size(), 1u);
    // The spelling of the id is the one thing allowed to differ from what was written.
    auto expected = d;
    expected.id = "8A3B1C2D-0000-4000-8000-000000000001";
    EXPECT_EQ(inventory.deletions[0], expected);
    EXPECT_EQ(inventory.deletions[0].targetPath, snapshot);
    EXPECT_TRUE(inventory.deletions[0].moveToTrash);
    // The record file alone is enough for a match, here without a snapshot or a digest.
    EXPECT_TRUE(store.hasPendingDeletion(record(), std::nullopt, std::nullopt, inventory));
    // The snapshot path is enough too, even though the record file asked about is another one.
    EXPECT_TRUE(store.hasPendingDeletion(backups + "/x.plist", snapshot, std::nullopt, inventory));
    EXPECT_FALSE(store.hasPendingDeletion(backups + "/x.plist", backups + "/original-2.app", std::nullopt, inventory));

    // `d` still has its lower-case id, and must nevertheless lead to the file written under the
    // upper-case one.
    store.removeDeletion(d);
    EXPECT_TRUE(store.deletionInventory().deletions.empty());
    // Removing a deletion that is already gone is no error, so a repeated attempt can pass over
    // it.
    EXPECT_NO_THROW(store.removeDeletion(d));

    // Unreadable deletion records: each holds back what it may concern.
    const std::string folder = store.cleanupDirectoryPath;
    // Goes around `writeDeletion` to place content in the folder that the store itself would not
    // write.
    auto put = [&](const std::string& name, plist::Value v) {
        writeFile(folder + "/" + name, v.serialize(plist::Format::binary));
    };
    // Incomplete without its manifest, but the target path is still legible and names
    // `original-7.app`.
    auto partial = d.encoded();
    partial.erase("manifest");
    partial.set("targetPath", backups + "/original-7.app");
    put("8A3B1C2D-0000-4000-8000-000000000002.plist", partial);
    // The target path leads elsewhere and the record file is gone, but the target's identity is
    // still that of `snapshot`.
    auto byIdentity = d.encoded();
    byIdentity.erase("started");
    byIdentity.set("targetPath", dir / "elsewhere.app");
    byIdentity.erase("recordPath");
    put("8A3B1C2D-0000-4000-8000-000000000003.plist", byIdentity);
    // Neither of the two identities is left and the target path leads elsewhere; the record file
    // and its digest remain as clues.
    auto byDigest = d.encoded();
    byDigest.erase("parentIdentity");
    byDigest.set("targetPath", dir / "elsewhere2.app");
    byDigest.erase("targetIdentity");
    put("8A3B1C2D-0000-4000-8000-000000000004.plist", byDigest);
    inventory = store.deletionInventory();
    // A damaged deletion is kept in a list of its own, with whatever could still be read from it,
    // and is not dropped.
    ASSERT_EQ(inventory.unreadableRecords.size(), 3u);
    EXPECT_TRUE(inventory.deletions.empty());
    EXPECT_TRUE(store.hasPendingDeletion(backups + "/x.plist", backups + "/original-7.app", std::nullopt, inventory))
        << "by its target path";
    // The snapshot still exists on disk, so its present identity can be compared with the recorded
    // one. Its path is named by none of the three records.
    EXPECT_TRUE(store.hasPendingDeletion(backups + "/x.plist", snapshot, std::nullopt, inventory))
        << "by its target's identity";
    EXPECT_TRUE(store.hasPendingDeletion(record(), std::nullopt, std::string("history:abc"), inventory))
        << "by the record file with its material identifier";
    // Another digest means that the record file has changed since the deletion was noted, so an
    // unreadable deletion with the same path no longer holds it back.
    EXPECT_FALSE(store.hasPendingDeletion(record(), std::nullopt, std::string("history:def"), inventory));
    // Neither path is mentioned in the three records and `original-9.app` does not exist, so no
    // clue fits and the material is free.
    EXPECT_FALSE(store.hasPendingDeletion(backups + "/y.plist", backups + "/original-9.app", std::nullopt, inventory));

    // A file that tells nothing may concern anything; so does a foreign name.
    writeFile(folder + "/garbage.plist", "not a property list");
    inventory = store.deletionInventory();
    EXPECT_TRUE(store.hasPendingDeletion(backups + "/y.plist", backups + "/original-9.app", std::nullopt, inventory));
    // Taken away again, because it would hold back everything and would also be counted below.
    ASSERT_EQ(shell("rm '" + folder + "/garbage.plist'"), 0);
    // The content is complete and valid, but its id ends in 01 while the file's name ends in FF.
    writeFile(folder + "/8A3B1C2D-0000-4000-8000-0000000000FF.plist", d.encoded().serialize(plist::Format::binary));
    inventory = store.deletionInventory();
    EXPECT_TRUE(inventory.deletions.empty()) << "a deletion under another record's name is not trusted";
    // The three damaged records from above and the one under the foreign name.
    EXPECT_EQ(inventory.unreadableRecords.size(), 4u);
}

TEST_F(HistoryStoreTest, ACleanupFolderThatCannotBeUsedHoldsBackEverything) {
    const std::string elsewhere = dir / "elsewhere";
    makeDirectories(elsewhere);
    // The parent has to exist before a link or a file can be put at the cleanup folder's place.
    makeDirectories(dir / "Support/signature-backups-operations");
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        ::unlink(store.cleanupDirectoryPath.c_str());
        if (link) makeLink(store.cleanupDirectoryPath, elsewhere);
        else writeFile(store.cleanupDirectoryPath, "x");
        // The inventory does not throw here; it reports the folder as unavailable and leaves the
        // decision to its reader.
        auto inventory = store.deletionInventory();
        ASSERT_TRUE(inventory.unavailableDirectory);
        EXPECT_EQ(inventory.unavailableDirectory->kind, SignatureMaterial::Kind::unavailableDirectory);
        EXPECT_EQ(inventory.unavailableDirectory->url, store.cleanupDirectoryPath);
        // Neither a snapshot nor a digest is given and nothing is known to match. With the folder
        // unreadable, a deletion could be pending for anything, so the answer has to be yes.
        EXPECT_TRUE(store.hasPendingDeletion(record(), std::nullopt, std::nullopt, inventory));
        // The id is a proper UUID, so the refusal below is owed to the folder and not to the name
        // of the file.
        SignatureMaterialDeletion d;
        d.id = "8A3B1C2D-0000-4000-8000-000000000001";
        d.targetPath = "/x";
        EXPECT_THROW(store.writeDeletion(d), Error);
        EXPECT_EQ(shell("test -z \"$(ls -A '" + elsewhere + "')\""), 0) << "something was written through the link";
    }
}

TEST_F(HistoryStoreTest, DeletionRecordsThatAreNoSoundFilesAreReportedNotTrusted) {
    SignatureMaterialDeletion d;
    d.id = "8A3B1C2D-0000-4000-8000-000000000001";
    d.targetPath = backups + "/original-1.app";
    // The one sound record, which has to come through unharmed by its neighbours.
    store.writeDeletion(d);
    const std::string folder = store.cleanupDirectoryPath;
    // The link leads to the sound record; if it were followed, the same deletion would appear a
    // second time.
    makeLink(folder + "/8A3B1C2D-0000-4000-8000-000000000002.plist", folder + "/8A3B1C2D-0000-4000-8000-000000000001.plist");
    ASSERT_EQ(::mkfifo((folder + "/8A3B1C2D-0000-4000-8000-000000000003.plist").c_str(), 0600), 0);
    makeDirectories(folder + "/8A3B1C2D-0000-4000-8000-000000000004.plist");
    // Begins like a binary property list and is then grown to 300 MiB, so a look at the first
    // bytes would not give it away. The size has to be checked before the content is read.
    writeFile(folder + "/8A3B1C2D-0000-4000-8000-000000000005.plist", "bplist00");
    ASSERT_EQ(::truncate((folder + "/8A3B1C2D-0000-4000-8000-000000000005.plist").c_str(), 300ll << 20), 0);
    auto forged = d.encoded();
    // The id is made to fit the file's name, which leaves the target path as the fault: from
    // `<dir>/Support/signature-backups` the two steps up lead to `<dir>/Outside`.
    forged.set("id", "8A3B1C2D-0000-4000-8000-000000000006");
    forged.set("targetPath", backups + "/../../Outside");
    writeFile(folder + "/8A3B1C2D-0000-4000-8000-000000000006.plist", forged.serialize(plist::Format::binary));

    const auto inventory = store.deletionInventory();
    ASSERT_EQ(inventory.deletions.size(), 1u);
    EXPECT_EQ(inventory.deletions[0].id, d.id);
    // The link, the FIFO, the folder, the huge file and the forged record, with the ids ending in
    // 02 to 06.
    ASSERT_EQ(inventory.unreadableRecords.size(), 5u);
    // The list follows the file names, so the forged record, with the highest id, stands at index
    // 4. Its path is reported as written, without being brought into standard form.
    EXPECT_EQ(inventory.unreadableRecords[4].targetPath, backups + "/../../Outside") << "what it still tells";
    // Whatever the kind of damage, the entry has to say what is wrong, even where no content could
    // be read.
    for (const auto& entry : inventory.unreadableRecords) EXPECT_FALSE(entry.detail.empty()) << entry.url;
}

TEST_F(HistoryStoreTest, ARecordFileIsReadOnlyAsARegularFileWithinItsLimit) {
    const std::string file = dir / "record";
    writeFile(file, "0123456789");
    EXPECT_EQ(SignatureRecordFile::read(file, 100, false), "0123456789");
    // The last argument permits a file above the limit and returns its end: of ten bytes with a
    // limit of 4, the last four remain.
    EXPECT_EQ(SignatureRecordFile::read(file, 4, true), "6789") << "only the end of a long file";
    try {
        // Without that permission the read fails as a whole; it does not return the first four
        // bytes as if they were the file.
        SignatureRecordFile::read(file, 4, false);
        ADD_FAILURE() << "a file above the limit was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 263);
    }
    makeLink(dir / "link", file);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    makeDirectories(dir / "folder");
    // ELOOP is the system's answer when a link is met where none may be followed. The file behind
    // this one is sound and within the limit.
    try {
        SignatureRecordFile::read(dir / "link", 100, false);
        ADD_FAILURE() << "a link was followed";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ELOOP);
    }
    // Both exist and neither is a link, so they are refused for not being regular files. The read
    // must also not wait for a writer on the FIFO.
    for (const char* name : {"fifo", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(signingErrorOf([&] { SignatureRecordFile::read(dir / name, 100, false); }), Case::snapshotInvalid);
    }
    // A missing file keeps its own error, so a caller can tell that there is no record from a
    // record that cannot be used.
    try {
        SignatureRecordFile::read(dir / "missing", 100, false);
        ADD_FAILURE() << "a missing file was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// The signing journal: a record goes to disk and comes back field for field;
// every journal file that is not a sound record of its own name (a link, a
// FIFO, a folder, a huge or damaged file, a record that names paths outside
// its application's folder) is reported as unreadable, with what it still
// tells, instead of being trusted, skipped silently or hanging the reader;
// a record of an application on a volume mounted elsewhere follows it there.
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureStores.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Both spell the same UUID. Tests ask in lower case and expect the upper-case form in file names,
// folder names and the `id` field, so a mix-up of the two shows.
constexpr const char* kID = "5e0c3a1f-7b2d-4c8e-9f10-2a3b4c5d6e7f";
constexpr const char* kUpperID = "5E0C3A1F-7B2D-4C8E-9F10-2A3B4C5D6E7F";

// The three entries cover a folder, a regular file and a link. The root entry has an empty path
// and repeats the 77 of `rootIdentity`. The folder has no digest while the other two have one, so
// both states of the optional must survive storage.
SignatureRemovalManifest sampleManifest() {
    SignatureRemovalManifest m;
    m.rootIdentity = DataPathIdentity{1, 77, std::string("VOL-UUID")};
    m.entries.push_back({"", 77, S_IFDIR, 0755, 0, 1700000000, 12, std::nullopt});
    m.entries.push_back({"Contents/MacOS/main", 78, S_IFREG, 0755, 0x2, 1700000001, 999999999, std::string(64, 'f')});
    // A large inode must come back unchanged.
    m.entries.push_back({"Contents/link", 0x7000000000000001ull, S_IFLNK, 0777, 0, 0, 0, std::string(64, 'e')});
    return m;
}

// Members are initialised in the order they are declared, so `dir` has to stay first: the other
// paths are built from it. It is also destroyed last. The journal folder is not created here,
// which lets a test start from a missing journal.
struct OperationStoreTest : ::testing::Test {
    TempDir dir;
    std::string backups = dir / "Support/signature-backups-test";
    SignatureOperationStore store{backups};
    std::string apps = dir / "Applications";
    std::string app = apps + "/Notes.app";

    // This has to run before `record()`, which captures identities and reads the version from the
    // bundle on disk.
    void SetUp() override {
        BundleSpec spec;
        spec.identifier = "com.example.notes";
        makeBundle(app, spec);
    }

    // Builds the smallest record the store accepts, tied to the real bundle. It leaves `phase` and
    // the optional parts at their defaults. Pass another id to get a record that is sound but
    // belongs under a different file name.
    SignatureOperationRecord record(const std::string& id = kID) {
        SignatureOperationRecord r;
        r.schemaVersion = 2;
        r.id = uuid_text::canonical(id);
        r.kind = SignatureOperationRecord::Kind::restore;
        // The half second shows that a fraction of a second is not dropped on the way through the
        // file.
        r.createdAt = plist::dateFromSeconds(1700000000.5);
        r.applicationPath = app;
        r.applicationIdentity = DataPathIdentity::capture(app);
        r.applicationParentIdentity = DataPathIdentity::capture(apps);
        r.version = SignatureAppVersion::read(app);
        r.originalFingerprint = std::string(64, 'a');
        // The store accepts a working folder only next to the application and under this dotted
        // prefix. For `kID` it is `.Moorwick-signature-5E0C3A1F-...` inside `Applications`. Tests
        // below break one of the two conditions at a time.
        r.directoryPath = apps + "/.Moorwick-signature-" + r.id;
        return r;
    }

    // The name is put together here by hand, so comparing it with `store.recordPath` is a real
    // check. The id is used as given, without changing its case.
    std::string fileOf(const std::string& id) { return store.directoryPath + "/" + id + ".plist"; }
    void put(const std::string& name, const plist::Value& value) {
        makeDirectories(store.directoryPath);
        writeFile(store.directoryPath + "/" + name, value.serialize(plist::Format::binary));
    }
};

// Fills in the optional parts of a record. The path, identity and version inside the nested parts
// are copied from `r`, so set those on the record first and call this afterwards, or the parts
// will disagree with the record.
SignatureOperationRecord fullRecord(SignatureOperationRecord r) {
    r.directoryIdentity = DataPathIdentity{5, 6, std::string("VOL")};
    // No volume text here, unlike `directoryIdentity` above, so that both forms of an identity
    // pass through the encoder.
    r.candidateIdentity = DataPathIdentity{5, 7, std::nullopt};
    r.candidateFingerprint = std::string(64, 'c');
    r.phase = SignatureOperationRecord::Phase::cleaning;
    SignatureFact fact;
    fact.installationID = "0D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4D";
    fact.applicationPath = r.applicationPath;
    fact.applicationIdentity = r.applicationIdentity;
    fact.version = r.version;
    fact.signatureWasReplaced = false;
    // A key that the fact type has no field for. It lives only in `stored`, and the round-trip
    // test looks for it again after reading.
    fact.stored.set("engineOnly", "kept");
    r.pendingFact = fact;
    r.oldApplicationManifest = sampleManifest();
    r.cleanupManifest = sampleManifest();
    r.cleanupStarted = true;
    r.legacyRecordPath = "/Backups/com.example.notes.plist";
    r.originalSourcePath = "/Backups/original-1.app";
    SignatureOriginalBackupIntent intent;
    intent.recordPath = "/Backups/com.example.notes.plist";
    intent.parentIdentity = DataPathIdentity{1, 2, std::string("A")};
    intent.recordParentIdentity = DataPathIdentity{1, 3, std::string("A")};
    intent.backup.bundleIdentifier = "com.example.notes";
    intent.backup.signingIdentity = "Developer ID Application: Example (MWTEST0001)";
    intent.backup.originalPath = r.applicationPath;
    intent.backup.backupDate = plist::dateFromSeconds(1600000000);
    intent.backup.schemaVersion = 3;
    intent.backup.snapshotName = "original-1.app";
    intent.backup.restorableFingerprints = std::vector<std::string>{"x", "y"};
    intent.backup.snapshotLocation =
        SignatureDirectoryLocation{"/Volumes/Ext/Moorwick Backups", "EXT-UUID", "Moorwick Backups", {9, 10, "EXT-UUID"}};
    intent.snapshotIdentity = DataPathIdentity{9, 11, std::string("EXT-UUID")};
    intent.removalManifest = sampleManifest();
    intent.completed = true;
    intent.movesOriginal = false;
    r.originalBackup = intent;
    SignatureRecoveryRequirements requirements{r.applicationPath, "/Backups/original-1.app", {1, 4, "A"},
                                               std::string(64, 'd'), "com.example.notes", true,
                                               {"group.example"}, {"TEAM.example"}};
    r.recoveryRequirements = SignatureRecoveryRequirementsRecord::of(requirements);
    r.updateProtection = plist::Value{plist::Dictionary{{"id", "X"}, {"path", "/p"}}};
    r.unconfirmedCommand = ShellCommandProcessReference{4242, 17, 18};
    // Text outside ASCII, to show that the encoding keeps it.
    r.warning = "警告";
    return r;
}

}  // namespace

TEST_F(OperationStoreTest, ARecordComesBackFieldForFieldUnderItsUpperCaseName) {
    // The second pass writes to the same file as the first, since both records share one id. The
    // inventory must therefore still hold one record, which shows that a write replaces the older
    // one.
    for (auto r : {record(), fullRecord(record())}) {
        store.write(r);
        const std::string file = fileOf(kUpperID);
        ASSERT_EQ(shell("test -f '" + file + "'"), 0);
        EXPECT_EQ(readFile(file).substr(0, 6), "bplist") << "the journal is a binary property list";
        // Reading takes the lower-case id and must still find the file with the upper-case name.
        auto back = store.read(kID);
        ASSERT_TRUE(back);
        // Comparing encoded forms covers many fields at once, but a field that the encoder left
        // out would be missing on both sides. That is why some fields are checked one by one after
        // the loop.
        EXPECT_EQ(back->encoded(), r.encoded());
        EXPECT_EQ(back->id, kUpperID);
        auto listed = store.inventory();
        ASSERT_EQ(listed.records.size(), 1u);
        EXPECT_TRUE(listed.unreadable.empty());
        EXPECT_EQ(listed.records[0].encoded(), r.encoded());
    }
    // The file now holds the full record, written by the last pass of the loop.
    auto full = *store.read(kID);
    EXPECT_EQ(full.originalBackup->backup, fullRecord(record()).originalBackup->backup);
    EXPECT_EQ(full.pendingFact->stored.string("engineOnly"), "kept") << "a fact's unknown keys travel with it";
    EXPECT_EQ(full.recoveryRequirements->originalApplicationPath, "/Backups/original-1.app");
    // This inode needs 63 bits. Passed through a double, which keeps 53, it would come back as
    // 0x7000000000000000 and point to a different file.
    EXPECT_EQ(full.oldApplicationManifest->entries[2].inode, 0x7000000000000001ull);
    EXPECT_EQ(full.summary().id, kUpperID);
    EXPECT_EQ(full.summary().phase, SignatureOperationRecord::Phase::cleaning);
    // The candidate sits in the working folder under the application's own file name.
    EXPECT_EQ(full.candidatePath(), apps + "/.Moorwick-signature-" + kUpperID + "/Notes.app");

    store.remove(full);
    EXPECT_FALSE(store.read(kID));
    EXPECT_NO_THROW(store.remove(full)) << "removing an absent record is no failure";
    EXPECT_TRUE(store.inventory().records.empty());
}

TEST_F(OperationStoreTest, KindsAndPhasesAreStoredAsTheirTexts) {
    EXPECT_EQ(SignatureOperationRecord::kindText(SignatureOperationRecord::Kind::sign), "sign");
    EXPECT_EQ(SignatureOperationRecord::kindText(SignatureOperationRecord::Kind::restore), "restore");
    EXPECT_EQ(SignatureOperationRecord::kindFromText("restore"), SignatureOperationRecord::Kind::restore);
    // Matching is exact: a different case gives no kind instead of the nearest one.
    EXPECT_FALSE(SignatureOperationRecord::kindFromText("Sign"));
    auto v = record().encoded();
    EXPECT_EQ(v.string("kind"), "restore");
    // `record()` sets no phase, so this also fixes the default of a new record.
    EXPECT_EQ(v.string("phase"), "preparing");
    EXPECT_EQ(v.string("id"), kUpperID);
}

// The two situations must stay distinct. A journal that is not there yet is simply empty, while
// something else standing in its place is an error, because answering "empty" would hide records
// that block an application.
TEST_F(OperationStoreTest, AMissingJournalHoldsNothingAndAFolderOfAnotherKindIsRefused) {
    EXPECT_TRUE(store.inventory().records.empty());
    EXPECT_FALSE(store.read(kID));
    EXPECT_NO_THROW(store.remove(record()));

    const std::string elsewhere = dir / "elsewhere";
    makeDirectories(elsewhere);
    // The parent has to exist before a link or a file can be put where the journal belongs.
    makeDirectories(dir / "Support");
    // The link comes first. On the second pass `unlink` removes the link itself and not the folder
    // behind it; on the first pass there is nothing to remove and its result is ignored.
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link in place of the journal folder" : "a file in place of the journal folder");
        ::unlink(store.directoryPath.c_str());
        if (link) makeLink(store.directoryPath, elsewhere);
        else writeFile(store.directoryPath, "not a folder");
        EXPECT_THROW(store.inventory(), Error);
        EXPECT_THROW(store.write(record()), Error);
        EXPECT_THROW(store.read(kID), Error);
        // `ls -A` also prints dotted names, so a hidden temporary file left behind the link would
        // be noticed too.
        EXPECT_EQ(shell("test -z \"$(ls -A '" + elsewhere + "')\""), 0) << "something was written through the link";
    }
}

TEST_F(OperationStoreTest, IdsThatAreNoUUIDNameNoFile) {
    // The third id begins with a complete UUID, so a check of the prefix alone would let it
    // through and the path would climb out with `/..`. The id becomes part of a file name, so the
    // whole text has to be a UUID.
    for (const std::string id : {"", "../escape", "5E0C3A1F-7B2D-4C8E-9F10-2A3B4C5D6E7F/..", "not-a-uuid"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(store.recordPath(id), CodeSigningQueries::SigningError);
        auto r = record();
        r.id = id;
        EXPECT_THROW(store.write(r), CodeSigningQueries::SigningError);
    }
    EXPECT_EQ(store.recordPath(kID), fileOf(kUpperID));
}

TEST_F(OperationStoreTest, EveryHostileJournalFileIsReportedAndNoneIsTrusted) {
    // This write also creates the journal folder that the cases below put their files in.
    store.write(record());  // one sound record among them
    const std::string sound = fileOf(kUpperID);
    // Encodes a sound record with the file's own id and then applies one change, so that a
    // mismatch between id and file name cannot be what gets the entry refused.
    auto other = [&](const char* id, auto change) {
        auto v = record(id).encoded();
        change(v);
        return v;
    };
    struct Case {
        std::string name;  // of the file in the journal
        // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this
        // function, not the whole test.
        std::function<void(const std::string& path)> make;
        bool namesTheApplication;  // what can still be read names it
    };
    // Keep the rows sorted by the bytes of their names, because the results are compared by index.
    // Upper-case letters sort before lower-case ones, so `...0D` comes before `...0c`. The first
    // five cannot be decoded and so name no application. Opening the FIFO in the ordinary way
    // would wait for a writer that never comes.
    const std::vector<Case> cases{
        {"11111111-0000-4000-8000-000000000001.plist", [&](const std::string& p) { makeLink(p, sound); }, false},
        {"11111111-0000-4000-8000-000000000002.plist",
         [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"11111111-0000-4000-8000-000000000003.plist", [&](const std::string& p) { makeDirectories(p); }, false},
        {"11111111-0000-4000-8000-000000000004.plist",
         [&](const std::string& p) {
             // The file starts like a binary property list and is then extended with zeros to 300
             // MiB (314,572,800 bytes), so looking at the first bytes is not enough to turn it
             // away.
             writeFile(p, "bplist00");
             ASSERT_EQ(::truncate(p.c_str(), 300ll << 20), 0);
         },
         false},
        {"11111111-0000-4000-8000-000000000005.plist", [&](const std::string& p) { writeFile(p, "<plist><dict>"); },
         false},
        // Parseable but missing a field: what it still tells names the application.
        {"11111111-0000-4000-8000-000000000006.plist",
         [&](const std::string& p) {
             writeFile(p, other("11111111-0000-4000-8000-000000000006", [](plist::Value& v) { v.erase("phase"); })
                              .serialize(plist::Format::binary));
         },
         true},
        // A temporary folder that is not ours, or not beside the application.
        {"11111111-0000-4000-8000-000000000007.plist",
         [&](const std::string& p) {
             writeFile(p, other("11111111-0000-4000-8000-000000000007", [&](plist::Value& v) {
                              // The right parent, but a name without the prefix. Cleaning up such
                              // a folder could delete the user's own files.
                              v.set("directoryPath", apps + "/Documents");
                          }).serialize(plist::Format::binary));
         },
         true},
        {"11111111-0000-4000-8000-000000000008.plist",
         [&](const std::string& p) {
             writeFile(p, other("11111111-0000-4000-8000-000000000008", [&](plist::Value& v) {
                              // The reverse of the case before: the name has the prefix, but the
                              // parent is not the application's folder.
                              v.set("directoryPath", dir / "Users/.Moorwick-signature-x");
                          }).serialize(plist::Format::binary));
         },
         true},
        {"11111111-0000-4000-8000-000000000009.plist",
         [&](const std::string& p) {
             writeFile(p, other("11111111-0000-4000-8000-000000000009", [&](plist::Value& v) {
                              // Taken as text with `..` resolved, this lands beside the
                              // application and has the prefix; as written it passes through
                              // another folder.
                              v.set("directoryPath", apps + "/x/../.Moorwick-signature-y");
                          }).serialize(plist::Format::binary));
         },
         true},
        {"11111111-0000-4000-8000-00000000000A.plist",
         [&](const std::string& p) {
             writeFile(p, other("11111111-0000-4000-8000-00000000000A", [&](plist::Value& v) {
                              // Resolved, this path is `Notes.app` one level above `Applications`,
                              // so it is not the bundle under test. The identity in the record
                              // still is that bundle's.
                              v.set("applicationPath", apps + "/../Notes.app");
                          }).serialize(plist::Format::binary));
         },
         true},
        // A record stored under another record's name.
        {"11111111-0000-4000-8000-00000000000B.plist",
         [&](const std::string& p) { writeFile(p, record("22222222-0000-4000-8000-000000000000").encoded().serialize(plist::Format::binary)); },
         true},
        {"11111111-0000-4000-8000-00000000000D.plist",
         [&](const std::string& p) {
             writeFile(p, other("11111111-0000-4000-8000-00000000000D", [](plist::Value& v) {
                              v.set("phase", "exchanging");
                          }).serialize(plist::Format::binary));
         },
         true},
        // The right record under its name in lower case: removing it by its id would leave it behind.
        {"11111111-0000-4000-8000-00000000000c.plist",
         [&](const std::string& p) { writeFile(p, record("11111111-0000-4000-8000-00000000000c").encoded().serialize(plist::Format::binary)); },
         true},
    };
    for (const auto& c : cases) c.make(store.directoryPath + "/" + c.name);
    // Neither list may mention this file; the exact counts below would catch it.
    writeFile(store.directoryPath + "/notes.txt", "not a record, not listed");

    const auto listed = store.inventory();
    ASSERT_EQ(listed.records.size(), 1u) << "only the sound record is trusted";
    EXPECT_EQ(listed.records[0].id, kUpperID);
    // An ASSERT, since the loop indexes `unreadable` with positions from `cases`.
    ASSERT_EQ(listed.unreadable.size(), cases.size());
    const auto identity = DataPathIdentity::capture(app);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& entry = listed.unreadable[i];
        EXPECT_EQ(entry.url, store.directoryPath + "/" + cases[i].name);
        EXPECT_FALSE(entry.detail.empty());
        EXPECT_EQ(entry.applicationPath.has_value(), cases[i].namesTheApplication);
        // Whatever it tells, an unreadable entry blocks the application it may concern.
        EXPECT_TRUE(entry.concerns(app, identity));
    }
    // The link still points at the sound record, which is unchanged.
    EXPECT_EQ(store.read(kID)->encoded(), record().encoded());
}

// An entry that tells nothing concerns every application asked about, which errs towards blocking.
// Once it tells something, a matching path, identity or candidate identity is needed.
TEST_F(OperationStoreTest, AnUnreadableEntryConcernsOnlyTheApplicationItMayName) {
    // A real second bundle in the same folder, so the two differ in path and inode but share
    // parent and volume.
    const std::string other = dir / "Applications/Other.app";
    BundleSpec spec;
    spec.identifier = "com.example.other";
    makeBundle(other, spec);
    const auto appID = DataPathIdentity::capture(app);
    const auto otherID = DataPathIdentity::capture(other);
    using Entry = SignatureOperationStore::UnreadableRecord;
    struct Case {
        const char* name;
        Entry entry;
        bool concernsApp, concernsOther;
    };
    // The entry values are, in order, the file's location, the application path, its identity, the
    // candidate's identity and the detail text. In the unstandardized row,
    // `Applications//./Notes.app/` reduces to the same path as `app`.
    const std::vector<Case> cases{
        {"tells nothing", {"u", std::nullopt, std::nullopt, std::nullopt, "d"}, true, true},
        {"names the path", {"u", app, std::nullopt, std::nullopt, "d"}, true, false},
        {"names the path unstandardized", {"u", apps + "//./Notes.app/", std::nullopt, std::nullopt, "d"}, true, false},
        {"names another path", {"u", dir / "Applications/Gone.app", std::nullopt, std::nullopt, "d"}, false, false},
        {"carries the identity", {"u", std::nullopt, appID, std::nullopt, "d"}, true, false},
        {"carries it as its candidate", {"u", std::nullopt, std::nullopt, otherID, "d"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.concerns(app, appID), c.concernsApp);
        EXPECT_EQ(c.entry.concerns(other, otherID), c.concernsOther);
    }
}

TEST_F(OperationStoreTest, ARecordFollowsItsApplicationFolderToWhereItsVolumeIsMountedNow) {
    // A folder standing for a volume mounted at one place, then at another:
    // the same inode on the same volume, below a different mount point.
    const std::string firstMount = dir / "VolumeA";
    const std::string secondMount = dir / "VolumeB";
    makeDirectories(firstMount + "/Apps");
    const std::string parent = firstMount + "/Apps";
    ASSERT_EQ(shell("cp -a '" + app + "' '" + parent + "/'"), 0);

    SignatureOperationRecord r = record();
    // Schema 3 is the one that is relocated here; the end of the test shows schema 2 staying put.
    r.schemaVersion = 3;
    r.applicationPath = parent + "/Notes.app";
    r.directoryPath = parent + "/.Moorwick-signature-" + r.id;
    r.applicationParentIdentity = DataPathIdentity::capture(parent);
    // Called after the paths are set, because it copies `applicationPath` into the nested parts.
    r = fullRecord(r);
    r.pendingFact->applicationPath = r.applicationPath;
    // This is what the search relies on: the folder's path relative to the mount point, here
    // `Apps`, together with its identity. It has to be captured while the folder is still at
    // `VolumeA`.
    r.originalBackup->backup.applicationParentLocation = SignatureDirectoryLocation::capture(parent, firstMount);
    EXPECT_EQ(r.originalBackup->backup.applicationParentLocation->relativePath, "Apps");

    // Where it was recorded: unchanged.
    EXPECT_EQ(r.resolvingApplicationLocation(std::vector<std::string>{}).encoded(), r.encoded());

    // A rename keeps the inode and the volume, so only the path changes. The recorded folder no
    // longer exists from here on, and the mount points passed in start to matter.
    ASSERT_EQ(::rename(firstMount.c_str(), secondMount.c_str()), 0);
    // The first mount point does not exist and must be passed over without ending the search. The
    // second joined with `Apps` gives a folder whose identity matches.
    auto moved = r.resolvingApplicationLocation(std::vector<std::string>{dir / "Nowhere", secondMount});
    EXPECT_EQ(moved.applicationPath, secondMount + "/Apps/Notes.app");
    EXPECT_EQ(moved.directoryPath, secondMount + "/Apps/.Moorwick-signature-" + std::string(kUpperID));
    // Paths inside nested parts have to move along with the record, or the pending fact would
    // describe an application at the old place.
    EXPECT_EQ(moved.pendingFact->applicationPath, moved.applicationPath);
    EXPECT_EQ(moved.id, r.id);

    // Not mounted anywhere now.
    EXPECT_THROW(
        {
            try {
                r.resolvingApplicationLocation(std::vector<std::string>{dir / "Nowhere"});
            } catch (const CodeSigningQueries::SigningError& e) {
                EXPECT_EQ(e.errorCase(), CodeSigningQueries::SigningError::Case::backupStorageUnavailable);
                // Thrown again so that the surrounding EXPECT_THROW still sees the exception after
                // its case has been checked.
                throw;
            }
        },
        CodeSigningQueries::SigningError);

    // A record whose parent identity is not the location's folder is refused.
    auto forged = r;
    // The record now claims the identity of `Applications`, while its saved location describes
    // `VolumeB/Apps`. The two contradict each other, which is reported as an invalid snapshot and
    // not as storage that is unavailable.
    forged.applicationParentIdentity = DataPathIdentity::capture(apps);
    try {
        forged.resolvingApplicationLocation(std::vector<std::string>{secondMount});
        // Reached only when no exception was thrown.
        ADD_FAILURE() << "a forged location was followed";
    } catch (const CodeSigningQueries::SigningError& e) {
        EXPECT_EQ(e.errorCase(), CodeSigningQueries::SigningError::Case::snapshotInvalid);
    }

    // A different folder with the same relative path on another "volume" is not taken.
    makeDirectories(dir / "Impostor/Apps");
    // `Impostor/Apps` exists and fits the relative path, but it is a newly made folder with
    // another inode. The path alone must not be enough.
    EXPECT_THROW(r.resolvingApplicationLocation(std::vector<std::string>{dir / "Impostor"}), CodeSigningQueries::SigningError);

    // Records of other schemas are never moved.
    auto older = r;
    // Only the schema differs from the record that was moved above. It comes back unchanged and
    // without an error, even though its recorded folder is gone and a matching mount point is
    // offered.
    older.schemaVersion = 2;
    EXPECT_EQ(older.resolvingApplicationLocation(std::vector<std::string>{secondMount}).encoded(), older.encoded());
}

// The writer applies the reader's rules. A record that got to disk without passing them would turn
// into an unreadable entry and block its application.
TEST_F(OperationStoreTest, ARecordThatWouldNotReadBackIsNeverWritten) {
    auto elsewhere = record();
    elsewhere.directoryPath = dir / "Users/.Moorwick-signature-x";
    auto unnamed = record();
    unnamed.directoryPath = apps + "/Temporary";
    auto relative = record();
    relative.applicationPath = "Applications/Notes.app";
    // One fault each: the wrong parent, a name without the prefix, and a relative application
    // path. All three carry `kID`, so the read after each refusal would find anything that had
    // been left under that name.
    for (const auto* r : {&elsewhere, &unnamed, &relative}) {
        EXPECT_THROW(store.write(*r), Error);
        EXPECT_FALSE(store.read(kID));
    }
}

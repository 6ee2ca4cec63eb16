// Every store of the program against a power cut: once a write has returned
// the new content survives; a power cut at any step of a write (the writer
// killed there, then the power cut) leaves the complete old or the complete
// new content, never a torn or empty store. The stores live under the home
// folder, which in this test's world is a disk image of its own.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/signing/SignatureStores.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/log/LogRecordCoding.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/MigrationTaskHistoryStore.hpp"
#include "tests/support/PowerCut.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace moorwick;

namespace {

// Puts every store in the table through the same rounds: write a value, cut the power of the disk
// image that holds the home folder, then read the value back from disk. A writer runs normally in
// the opening round and is killed at a named step of the durable write in the later ones. What a
// cut leaves behind is the starting state of the next round, so rounds depend on their order.
// Separate tests do the same for drained log entries and for update protection records, which are
// compared as sets of folder names.
std::string home() { return std::getenv("HOME"); }

// One store: write a value through it, read back the value it holds now
// (nothing when it holds none; a store that cannot be read fails the test).
struct Store {
    // Names the store in failure traces, since the same assertions run for each entry of the
    // table.
    const char* name;
    // Has to return only once the value is stored: entries whose store works in the background
    // wait for it in here, because the test may cut the power right after the call.
    std::function<void(const std::string& value)> write;
    // Opens a new store object or reads the file itself, so the answer comes from what the disk
    // kept and not from the memory of the object that wrote.
    std::function<std::optional<std::string>()> read;
};

std::string logFolder() { return home() + "/Library/Logs/Moorwick"; }

// A logger writing into the log folder under the home; its settings are
// stored once, so that no settings write of its own meets a fault point meant
// for the store under test.
std::unique_ptr<AppLogger> makeLogger(UnifiedLogSink& unified, UserDefaults& defaults) {
    std::string logPath = logFolder() + "/Moorwick_Log.txt";
    // The unharmed first write of a round stores this path; later calls find it equal and skip the
    // set. Otherwise a kill meant for the summary file would strike the settings file, which
    // passes the same steps.
    if (defaults.string(AppLogger::logPathKey) != logPath) defaults.set(AppLogger::logPathKey, logPath);
    AppLogger::Options o;
    // The options hold plain pointers, so callers declare the defaults and the sink before the
    // logger and thereby destroy them after it.
    o.userDefaults = &defaults;
    o.unifiedLog = &unified;
    return std::make_unique<AppLogger>(std::move(o));
}

// The migration journal accepts an intervention only for a volume it holds a
// mount of: the first write puts one mount there.
constexpr const char* journalVolume = "11111111-2222-4333-8444-555555555555";

// Under a test the journal may not live in the program's own folder.
std::string journalPath() { return home() + "/Journal/container-mounts.plist"; }

void seedJournal() {
    // An existing journal is left alone. Seeding again would wipe the intervention under test, and
    // its own durable write would pass the fault points first, so a kill would hit the seed
    // instead of the intervention.
    if (store_file::read(journalPath())) return;
    ContainerMountRecord mount;
    mount.appName = "Notes";
    mount.bundleIdentifier = "com.example.notes";
    mount.dataDirType = "container";
    mount.mountPointPath = home() + "/Library/Containers/com.example.notes";
    // Must be the volume that the table entry passes to setRemountIntervention, or the journal has
    // no mount to attach the intervention to.
    mount.volumeUUID = journalVolume;
    mount.volumeName = "Moorwick-notes";
    mount.externalRootPath = "/Volumes/External";
    mount.createdAt = plist::dateFromSeconds(1700000000);
    ContainerMountStore::Document document;
    document.mounts.push_back(mount);
    // The folder comes first, as the write below puts its file into it.
    user_paths::createDirectories(home() + "/Journal");
    DurableFile::write(document.encoded().serialize(plist::Format::binary), journalPath());
}

std::string sizeCachePath() { return home() + "/Library/Caches/Moorwick/app-sizes.json"; }

// The stores of the program's data folder, in a folder of their own (a test
// may never write the real one).
std::string dataFolder() { return home() + "/Library/Application Support/MoorwickData"; }
std::string transferFolder() { return dataFolder() + "/app-transfers"; }

// One fixed id for each save, so all writes concern the same operation and the reader can take the
// front record of the inventory.
constexpr const char* transferID = "5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B";

AppTransferRecord transferRecord(const std::string& appName) {
    AppTransferRecord r;
    r.operationID = transferID;
    r.appName = appName;
    r.sourcePath = "/Applications/Notes.app";
    r.destinationPath = "/Volumes/External/Applications/Notes.app";
    r.createdAt = plist::now();
    r.stagePath = "/Volumes/External/Applications/.moorwick-transfer-1";
    // One identity serves all three fields; the record is only stored and read back here, so the
    // paths need not exist.
    r.sourceIdentity = r.sourceParentIdentity = r.destinationParentIdentity = DataPathIdentity{1, 2, std::nullopt};
    return r;
}

// Creates the folder on each call, so a caller can make a bundle in it straight away. It lies
// under the home and is not the /Applications that the sample records name.
std::string applicationsFolder() {
    user_paths::createDirectories(home() + "/Applications");
    return home() + "/Applications";
}

// The signature fact of one application whose installation is the value's carrier.
SignatureFact signatureFact(const std::string& value) {
    SignatureFact fact;
    // Stays the same from write to write, so that a new value replaces the fact instead of adding
    // a second one beside it; the reader looks at the front fact only.
    fact.installationID = "7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
    fact.applicationPath = "/Applications/Notes.app";
    fact.applicationIdentity = DataPathIdentity{1, 2, std::nullopt};
    fact.version = {"com.example.notes", std::nullopt, std::nullopt};
    fact.legacyBackupRecordPath = value;
    return fact;
}

// A signing journal record whose warning is the value's carrier.
SignatureOperationRecord signatureOperation(const std::string& value) {
    SignatureOperationRecord record;
    record.id = "3C4D5E6F-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
    record.applicationPath = "/Applications/Notes.app";
    record.applicationIdentity = DataPathIdentity{1, 2, std::nullopt};
    record.applicationParentIdentity = DataPathIdentity{1, 3, std::nullopt};
    record.version = {"com.example.notes", std::nullopt, std::nullopt};
    record.originalFingerprint = std::string(64, 'a');
    // Built from the id, so the id has to be set above: the path ends in
    // "signature-3C4D5E6F-1E2F-4A3B-8C4D-5E6F7A8B9C0D".
    record.directoryPath = "/Applications/.Moorwick-signature-" + record.id;
    record.warning = value;
    return record;
}

// A backup record whose signing identity is the value's carrier.
SignatureBackup signatureBackup(const std::string& value) {
    SignatureBackup backup;
    backup.bundleIdentifier = "com.example.notes";
    backup.signingIdentity = value;
    backup.originalPath = "/Applications/Notes.app";
    backup.schemaVersion = 2;
    return backup;
}

// The folder is shared by four table entries: facts, signing journal, backup records and
// deletions. Each later one therefore works beside the files the earlier ones left.
SignatureHistoryStore signatureHistory() {
    return SignatureHistoryStore::forBackupDirectory(dataFolder() + "/signature-backups");
}

// A made-up process number, used both to register the presence and to look it up again, so the two
// sides must agree on it.
constexpr int32_t presenceProcess = 4242;

// The admission asks this function who the current process is, which lets the test put its value
// into the executable path: "first" is registered as "/Applications/first".
WriterAdmission presenceOf(const std::string& value) {
    return WriterAdmission(dataFolder(), [value] {
        return WriterProcessIdentity{presenceProcess, static_cast<uint32_t>(::getuid()), 1, 2, "/Applications/" + value};
    });
}

// Builds the table anew for each call. The lambdas capture nothing and work out their paths from
// the home folder when they run, so a write and the read after it share nothing but the disk.
std::vector<Store> stores() {
    return {
        {"user defaults",
         [](const std::string& value) { UserDefaults(home() + "/Library/Preferences/com.quorlen.Moorwick.plist").set("Probe", value); },
         [] { return UserDefaults(home() + "/Library/Preferences/com.quorlen.Moorwick.plist").string("Probe"); }},
        {"operation summaries",
         [](const std::string& value) {
             CapturingUnifiedLog unified;
             UserDefaults defaults(home() + "/Library/Preferences/log-settings.plist");
             auto logger = makeLogger(unified, defaults);
             // The value travels as the operation id, the second argument, which is what the
             // reader returns.
             logger->logOperationSummary("probe", value, "success", std::nullopt, std::nullopt, {});
             // Without the drain the lambda could return with the summary still queued, and the
             // cut would then lose a value that the test counts as written.
             logger->drain();
         },
         []() -> std::optional<std::string> {
             auto bytes = store_file::read(logFolder() + "/.Moorwick_Log.operations.json");
             if (!bytes) return std::nullopt;
             auto records = log_coding::decodeSummaryList(*bytes);  // a torn file throws here
             if (records.empty()) return std::nullopt;
             // Summaries pile up over the rounds, so the last one is the one to compare: it
             // carries either the new value or that of the round before.
             return records.back().operationID;
         }},
        {"redaction maps",
         [](const std::string& value) {
             // The map's id also names its file: "20240501-093012-abcd" is read back below from
             // 20240501-093012-abcd.json, so the two have to change together.
             DiagnosticRedactionMapStore(home() + "/Library/Application Support/Moorwick/DiagnosticMaps", 10)
                 .save({"20240501-093012-abcd", "2024-05-01 09:30:12", {{"<item_abcd>", value}}, {}});
         },
         []() -> std::optional<std::string> {
             auto text = store_file::read(home() + "/Library/Application Support/Moorwick/DiagnosticMaps/20240501-093012-abcd.json");
             if (!text) return std::nullopt;
             auto record = DiagnosticRedactionMapRecord::fromJSON(*text);
             // Thrown rather than returned as nothing, so the failure tells a damaged map from a
             // missing one.
             if (!record) throw std::runtime_error("the map does not parse");
             return record->tokens.at("<item_abcd>");
         }},
        {"task history",
         [](const std::string& value) {
             MigrationTaskHistoryStore::Entry entry;
             entry.id = "AAAAAAAA-0000-4000-8000-00000000000A";
             entry.title = value;
             MigrationTaskHistoryStore(home() + "/Library/Application Support/Moorwick/migration-task-history.json")
                 .save({entry});
         },
         []() -> std::optional<std::string> {
             // A torn history is kept aside and read as empty.
             auto entries =
                 MigrationTaskHistoryStore(home() + "/Library/Application Support/Moorwick/migration-task-history.json")
                     .load();
             // Nothing equals neither the old nor the new value, so a history that was torn and
             // set aside still fails the test.
             if (entries.empty()) return std::nullopt;
             return entries.back().title.rendered();
         }},
        {"migration journal",
         [](const std::string& value) {
             // Has to come before the store is used. It writes in the first round only, which runs
             // without a kill.
             seedJournal();
             ContainerMountStore(journalPath()).setRemountIntervention(journalVolume, value);
         },
         []() { return ContainerMountStore(journalPath()).remountIntervention(journalVolume); }},
        {"application size cache",
         [](const std::string& value) {
             AppSizeCacheStore store(sizeCachePath());
             store.save({{"/Applications/Notes.app", {value, 1, std::nullopt, false}}}, std::chrono::system_clock::now());
             store.load();  // waits for the save
         },
         []() -> std::optional<std::string> {
             // A damaged table is read as a fresh one.
             auto snapshot = AppSizeCacheStore(sizeCachePath()).load();
             auto it = snapshot.entries.find("/Applications/Notes.app");
             // A table that was lost or started afresh lacks this entry, and the resulting nothing
             // fails the comparison in the test.
             if (it == snapshot.entries.end()) return std::nullopt;
             return it->second.size;
         }},
        {"application list cache",
         [](const std::string& value) {
             AppItem row;
             row.name = value;
             row.path = "/Applications/Notes.app";
             row.bundlePath = row.path;
             row.status = "local";
             AppListCacheStore store(home() + "/Library/Caches/Moorwick/lists");
             AppListCacheStore::Source source;
             source.directories.push_back({"/Applications", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"});
             store.save({row}, AppListCacheStore::Pane::local, source, {});
             // The save may still be under way when the call above returns; draining keeps the
             // fault points inside this lambda.
             store.drain();
         },
         []() -> std::optional<std::string> {
             AppListCacheStore store(home() + "/Library/Caches/Moorwick/lists");
             // Takes the file from the store but decodes it here, so that damage shows as an
             // exception and not as whatever the store would make of a bad cache.
             auto bytes = store_file::read(store.filePath(AppListCacheStore::Pane::local));
             if (!bytes) return std::nullopt;
             auto rows = AppListCacheStore::Snapshot::decode(nlohmann::json::parse(*bytes)).rows;  // a torn file throws here
             if (rows.empty()) return std::nullopt;
             return rows.front().name;
         }},
        {"application transfer records",
         [](const std::string& value) { AppTransferStore(transferFolder()).save(transferRecord(value)); },
         []() -> std::optional<std::string> {
             AppTransferStore store(transferFolder());
             auto inventory = store.inventory();
             // The inventory lists damaged records apart from good ones. Looking at the records
             // alone would report a torn one as absent.
             if (!inventory.issues.empty()) throw std::runtime_error("a damaged record: " + inventory.issues.front().message);
             if (inventory.records.empty()) return std::nullopt;
             return inventory.records.front().appName;
         }},
        {"signature facts",
         [](const std::string& value) { SignatureFactStore(dataFolder() + "/signature-backups").write(signatureFact(value)); },
         []() -> std::optional<std::string> {
             auto inventory = SignatureFactStore(dataFolder() + "/signature-backups").inventory();
             if (!inventory.unreadable.empty()) throw std::runtime_error("a damaged fact: " + inventory.unreadable.front().detail);
             if (inventory.facts.empty()) return std::nullopt;
             return inventory.facts.front().legacyBackupRecordPath;
         }},
        {"signing journal",
         [](const std::string& value) {
             SignatureOperationStore(dataFolder() + "/signature-backups").write(signatureOperation(value));
         },
         []() -> std::optional<std::string> {
             auto inventory = SignatureOperationStore(dataFolder() + "/signature-backups").inventory();
             if (!inventory.unreadable.empty()) throw std::runtime_error("a damaged record: " + inventory.unreadable.front().detail);
             if (inventory.records.empty()) return std::nullopt;
             return inventory.records.front().warning;
         }},
        {"signature backup records",
         [](const std::string& value) {
             const auto history = signatureHistory();
             // The record's path is derived from the bundle identifier, which the reader repeats;
             // each write thus replaces the same record.
             history.write(signatureBackup(value), history.recordPath("com.example.notes"));
         },
         []() -> std::optional<std::string> {
             auto record = signatureHistory().read("com.example.notes");  // a torn record throws here
             if (!record) return std::nullopt;
             return record->signingIdentity;
         }},
        {"signature material deletions",
         [](const std::string& value) {
             SignatureMaterialDeletion deletion;
             deletion.id = "5E6F7A8B-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
             deletion.targetPath = "/Applications/original-1.app";
             deletion.recordDigest = value;
             signatureHistory().writeDeletion(deletion);
         },
         []() -> std::optional<std::string> {
             auto inventory = signatureHistory().deletionInventory();
             // Two kinds of trouble count as damage: a folder that could not be listed, and single
             // records that could not be read.
             if (inventory.unavailableDirectory || !inventory.unreadableRecords.empty())
                 throw std::runtime_error("a damaged deletion record");
             if (inventory.deletions.empty()) return std::nullopt;
             return inventory.deletions.front().recordDigest;
         }},
        {"writer presence",
         [](const std::string& value) { presenceOf(value).registerCurrentProcess(); },
         []() -> std::optional<std::string> {
             WriterAdmission admission = presenceOf("");
             WriterPresence presence;
             try {
                 presence = admission.readPresence(presenceProcess);
             } catch (const Error& e) {
                 // Only a missing file means that no presence is stored. Any other error goes on
                 // to the test, so a torn presence cannot pass for an absent one.
                 if (e.isCocoa(cocoa_code::fileReadNoSuchFile)) return std::nullopt;
                 throw;
             }
             // Cuts off the 14 characters that presenceOf put in front: "/Applications/first"
             // gives "first". A shorter path would make substr throw.
             return presence.process.executablePath.substr(std::string("/Applications/").size());
         }},
    };
}

// The steps in the order a write passes them, with the rename between the fourth and the fifth.
// The names must match the fault points exactly, as a step that is not reached fails the test.
const char* const writeSteps[] = {"durable-write.created",       "durable-write.written",  "durable-write.synced",
                                  "durable-write.before-rename", "durable-write.renamed", "durable-write.folder-synced"};

class StoresPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no store is touched where the
        // home's power cannot be cut.
        if (auto why = test::homePowerCutUnavailable(); !why.empty()) GTEST_SKIP() << why;
    }
};

}  // namespace

TEST_F(StoresPowerCut, AWrittenValueSurvivesAndACutMidWriteLeavesOldOrNew) {
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.name);
        store.write("first");
        // An empty text means that the cut worked; otherwise the text says what went wrong, and
        // the assertion prints it.
        ASSERT_EQ(test::cutHomePower(), "");
        ASSERT_EQ(store.read(), "first") << "a value whose write returned was lost by the power cut";

        std::string previous = "first";
        for (const char* step : writeSteps) {
            std::string next = std::string("after ") + step;
            // True only if the writer was killed at this step. A write that ran to its end would
            // prove nothing about the step, so it stops the test.
            ASSERT_TRUE(test::killedAt(step, [&] { store.write(next); })) << "the write did not reach " << step;
            ASSERT_EQ(test::cutHomePower(), "");
            auto now = store.read();
            // Either value is accepted at each step, before and after the rename alike. An empty
            // optional equals no string, so a vanished value fails too.
            ASSERT_TRUE(now == previous || now == next)
                << "after a power cut at " << step << " the store holds " << now.value_or("nothing");
            // The survivor is the old content of the next round. If the kill at "created" leaves
            // "first", the round for "written" accepts "first" or "after durable-write.written".
            // The assertion above guarantees that there is a value to take.
            previous = *now;
        }
    }
}

TEST_F(StoresPowerCut, LogEntriesDrainedBeforeACutAreKept) {
    CapturingUnifiedLog unified;
    UserDefaults defaults(home() + "/Library/Preferences/log-settings.plist");
    {
        auto logger = makeLogger(unified, defaults);
        for (int i = 0; i < 50; ++i) logger->log("entry " + log_text::number(i) + " of the session before the cut");
        logger->log("a trace line", LogLevel::trace);
        // The promise covers drained entries only, so this has to come before the logger goes and
        // the power is cut.
        logger->drain();
    }
    ASSERT_EQ(test::cutHomePower(), "");
    // A missing log reads as an empty text, so the search below fails cleanly instead of the test
    // ending here.
    std::string main = store_file::read(logFolder() + "/Moorwick_Log.txt").value_or("");
    // Looks for the last of the entries 0 to 49; the line break in the search text also demands
    // that its line is complete.
    EXPECT_NE(main.find("entry 49 of the session before the cut\n"), std::string::npos) << "drained entries were lost";
    EXPECT_NE(store_file::read(logFolder() + "/Moorwick_Trace.txt").value_or("").find("a trace line\n"), std::string::npos);
}

// A protection record is written before any flag is set: a cut at any step
// leaves the folder's record complete or absent, never damaged, and once
// protection returned its record survives.
TEST_F(StoresPowerCut, AnUpdateProtectionRecordIsCompleteOrAbsentAfterACut) {
    AppTransferStore transfers(transferFolder());
    // Asks a new protection store each time and gives back the bare folder names, sorted so that
    // two answers can be compared whatever order the inventory has.
    auto recordedFolders = [&] {
        AppUpdateProtectionStore protection(transfers);
        auto inventory = protection.inventory();
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(inventory.issues.empty()) << inventory.issues.front().detail;
        std::vector<std::string> folders;
        // Keeps what follows the last slash: a path ending in "/Applications/First.app" becomes
        // "First.app".
        for (const auto& record : inventory.records) folders.push_back(record.path.substr(record.path.rfind('/') + 1));
        std::sort(folders.begin(), folders.end());
        return folders;
    };
    auto protectedFolder = [&](const std::string& name) {
        std::string folder = applicationsFolder() + "/" + name;
        // Creates the bundle folder along with its Contents, so that there is something to
        // protect; under killedAt this happens within the writer as well.
        user_paths::createDirectories(folder + "/Contents");
        AppUpdateProtectionStore(transfers).protect(folder);
    };
    protectedFolder("First.app");
    ASSERT_EQ(test::cutHomePower(), "");
    ASSERT_EQ(recordedFolders(), std::vector<std::string>{"First.app"}) << "a returned protection lost its record";

    for (const char* step : writeSteps) {
        SCOPED_TRACE(step);
        // Read afresh in each round, because the protection killed in the round before may or may
        // not have left its record.
        auto before = recordedFolders();
        // Gives each step a folder of its own from the part after the dot:
        // "durable-write.before-rename" becomes "After-before-rename.app". A step name without a
        // dot would break this.
        std::string name = std::string("After-") + (std::strrchr(step, '.') + 1) + ".app";
        ASSERT_TRUE(test::killedAt(step, [&] { protectedFolder(name); })) << "the write did not reach " << step;
        ASSERT_EQ(test::cutHomePower(), "");
        auto after = recordedFolders();
        auto withNew = before;
        withNew.push_back(name);
        // The new name belongs in front of older ones at times: "After-created.app" sorts before
        // "First.app", though it was appended last.
        std::sort(withNew.begin(), withNew.end());
        // Comparing whole lists also shows that the records of earlier folders came through the
        // cut, not just that the new one is whole or absent.
        EXPECT_TRUE(after == before || after == withNew);
    }
}

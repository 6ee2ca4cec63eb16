/*
 * Builds a home folder on disk, asks the scanner for a batch plan and checks which data folders it
 * gives to which application. Home supplies the Library, the journal and the answers about mounts
 * and volumes, and its build method runs a new scanner over them. A plan holds the rows of each
 * application in targetsByAppID and the folders to measure in uniqueTargets, where rows with the
 * same measurement key share one entry. The last test also measures a plan and checks that a
 * second pass is answered from the size cache on disk.
 */
#include "data/discovery/AppDataBatchPlan.hpp"

#include "apps/model/AppItem.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "data/summary/AppDataRowSizeSummary.hpp"
#include "records/DataPathTopology.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Plan = DataDirScanner::AppDataBatchPlan;

namespace {

// dir comes first because the paths after it are built from it. Tests change the folders, the
// journal and the two sets, then call build, which reads them as they stand at that moment.
struct Home {
    TempDir dir;
    // Standardized once here, so paths joined from it can be compared as plain text with those the
    // scanner reports.
    std::string home = journal_path::standardized(dir / "home");
    std::string library = home + "/Library";
    std::string support = library + "/Application Support";
    std::string containers = library + "/Containers";
    std::string journal = support + "/Moorwick/container-mounts.plist";
    ContainerMountStore store{journal};
    std::set<std::string> mountPoints;
    // A volume counts as connected unless its UUID is listed here.
    std::set<std::string> offlineVolumes;

    Home() {
        // The tests put links and files straight into some of these folders, and writeJournal
        // needs the Moorwick one, so they must exist first.
        for (const char* sub : {"Application Support/Moorwick", "Containers", "Group Containers", "Caches", "Logs"})
            std::filesystem::create_directories(library + "/" + sub);
    }
    static void folder(const std::string& path) { std::filesystem::create_directories(path); }
    void writeJournal(const Document& document) const {
        writeFile(journal, document.encoded().serialize(plist::Format::binary), 0600);
    }
    // Makes the bundle on disk as well as the AppItem, because the scanner reads the identifier
    // from the bundle. Passing nullopt leaves an empty folder, an application that can be matched
    // by its name alone.
    AppItem app(const std::string& name, const std::optional<std::string>& identifier) {
        AppItem a;
        a.name = name;
        a.path = dir / ("Applications/" + name + ".app");
        a.bundlePath = a.path;
        if (identifier) makeBundle(a.path, BundleSpec{*identifier});
        else folder(a.path);  // no Info.plist: no identity
        return a;
    }
    // The callbacks capture this object, and the scanner that holds them ends with the call.
    // Without an external root no folder is looked for on a drive.
    Plan build(const std::vector<AppItem>& apps, const std::optional<std::string>& externalRoot = std::nullopt) {
        DataDirScanner::Options options;
        options.homeDir = home;
        options.mountStore = &store;
        // Paths are standardized before the lookup, so entries in mountPoints must be in that
        // spelling too.
        options.isMountPoint = [this](const std::string& path) {
            return mountPoints.count(journal_path::standardized(path)) != 0;
        };
        options.isVolumeOnline = [this](const std::string& uuid) { return !offlineVolumes.count(uuid); };
        options.isVolumeLocked = [](const std::string&) { return false; };
        DataDirScanner scanner(options);
        return scanner.buildAppDataBatchPlan(apps, externalRoot);
    }
};

// at() throws for an application the plan doesn't know, so an empty result means that it was
// planned and has no folders. The paths are sorted because their order in the plan is not being
// tested; expected lists must be in byte order, with Notebook before Notes.
std::vector<std::string> targetPaths(const Plan& plan, const AppItem& app) {
    std::vector<std::string> out;
    for (const auto& target : plan.targetsByAppID.at(app.id())) out.push_back(target.item.path);
    std::sort(out.begin(), out.end());
    return out;
}

// The bundle may be nullopt or an empty string. Neither names an application, and the journal test
// below uses one of each.
ContainerMountRecord containerMount(const std::string& mountPoint, std::optional<std::string> bundle,
                                    const std::string& volume) {
    ContainerMountRecord m = mountRecord(mountPoint, volume);
    m.bundleIdentifier = std::move(bundle);
    m.dataDirType = "Containers";
    return m;
}

}  // namespace

TEST(AppDataBatchPlan, MapsEveryApplicationToItsFoldersFromOnePassOverTheLibrary) {
    Home h;
    const AppItem notes = h.app("Notes", "com.example.Notes");
    const AppItem notebook = h.app("Notebook", "com.example.notebook");
    const AppItem broken = h.app("Broken", std::nullopt);
    AppItem suite = h.app("Suite", "com.example.suite");
    // A folder of applications is not one application, so the plan must leave it out altogether
    // instead of giving it an empty list.
    suite.isFolder = true;
    // The container is named in another letter case than the identifier.
    Home::folder(h.containers + "/com.example.notes/Data/Library");
    Home::folder(h.support + "/Notes/Cache");
    Home::folder(h.library + "/Caches/com.example.Notes");
    Home::folder(h.support + "/Notebook");
    // Broken has no identifier, so this folder can be found only through the application's name.
    Home::folder(h.library + "/Logs/Broken");
    // A folder both profiles accept ("Notes" is a part of its name, and so is "Notebook").
    Home::folder(h.support + "/Notebook Notes");
    // A link into the user's own folders inside the container is no data of the application.
    Home::folder(h.home + "/Downloads");
    ASSERT_EQ(::symlink((h.home + "/Downloads").c_str(),
                        (h.containers + "/com.example.notes/Data/Downloads").c_str()), 0);

    // Notes stands before Notebook in the list, which makes it the first to claim the folder that
    // both of them match.
    const Plan plan = h.build({notes, suite, notebook, broken});
    EXPECT_EQ(plan.targetsByAppID.size(), 3u);
    EXPECT_FALSE(plan.targetsByAppID.count(suite.id()));
    EXPECT_EQ(targetPaths(plan, notes),
              (std::vector<std::string>{h.support + "/Notebook Notes", h.support + "/Notes",
                                        h.library + "/Caches/com.example.Notes", h.containers + "/com.example.notes"}));
    EXPECT_EQ(targetPaths(plan, notebook),
              (std::vector<std::string>{h.support + "/Notebook", h.support + "/Notebook Notes"}));
    EXPECT_EQ(targetPaths(plan, broken), (std::vector<std::string>{h.library + "/Logs/Broken"}));
    // Without an identity the search for Broken's folders may have missed some, so it is marked
    // even though one was found.
    EXPECT_EQ(plan.readIssueAppIDs, (std::set<std::string>{broken.id()}));

    // The shared folder is one folder to measure, the first claimant's row.
    const std::string sharedKey = h.support + "/Notebook Notes|plain";
    ASSERT_TRUE(plan.uniqueTargets.count(sharedKey));
    EXPECT_EQ(plan.uniqueTargets.at(sharedKey).associatedAppName, "Notes");
    // Notes has four rows, Notebook two and Broken one, seven in all. The shared folder is counted
    // once, which leaves six to measure.
    EXPECT_EQ(plan.uniqueTargets.size(), 6u);
    for (const auto& [app, targets] : plan.targetsByAppID)
        for (const auto& target : targets) {
            // The key is the measured path plus the kind of measurement. For a local folder the
            // measured path is the row's own path.
            EXPECT_EQ(target.measurementKey, target.item.path + "|plain");
            EXPECT_FALSE(target.isMigrated);
            EXPECT_EQ(target.item.status, DataDirStatus::local);
        }
}

TEST(AppDataBatchPlan, JournalRecordsAttachByIdentifierOrTheApplicationsOwnContainer) {
    Home h;
    const AppItem notes = h.app("Notes", "com.example.notes");
    const AppItem other = h.app("Other", "com.example.other");
    // An identifier that would name another application's container if it
    // were joined into a path unchecked.
    const AppItem sneaky = h.app("Sneaky", "../Containers/com.example.notes");
    // Creating these two folders also creates the container around them, which is itself one of
    // the rows expected for Notes.
    const std::string own = h.containers + "/com.example.notes/Data/Library/Mounted";
    const std::string foreign = h.containers + "/com.example.notes/Data/Library/Foreign";
    Home::folder(own);
    Home::folder(foreign);
    // Only the first folder is mounted; the second has a record but no volume in place, and the
    // rest of the test turns on that difference.
    h.mountPoints.insert(own);

    Document document;
    // Neither record names an application. They can reach Notes only because their mount points
    // lie inside the container named after its identifier.
    document.mounts = {containerMount(own, std::nullopt, volumeX), containerMount(foreign, std::string(), volumeY)};
    h.writeJournal(document);
    // A rejected journal would also leave Other and Sneaky without folders, so the test first
    // makes sure that the records are valid.
    ASSERT_FALSE(h.store.recordsForInspection().validationError);
    const Plan plan = h.build({notes, other, sneaky});

    // Both folders lie inside the container, which is measured whole; the
    // mounted one is a volume of its own and keeps its own measurement.
    EXPECT_EQ(targetPaths(plan, notes), (std::vector<std::string>{h.containers + "/com.example.notes", own}));
    EXPECT_TRUE(targetPaths(plan, other).empty());
    // Joined unchecked, the identifier would give Containers/../Containers/com.example.notes,
    // which is the container of Notes.
    EXPECT_TRUE(targetPaths(plan, sneaky).empty());
    for (const auto& target : plan.targetsByAppID.at(notes.id()))
        if (target.item.path == own) {
            EXPECT_EQ(target.item.status, DataDirStatus::mounted);
            EXPECT_TRUE(target.isMigrated);
            // The suffix differs from that of a plain folder, so the size of the mounted volume
            // can't be mixed up with a plain measurement of the same path.
            EXPECT_EQ(target.measurementKey, own + "|mount");
        }
    // The record whose mount point is not mounted is paused, under both spellings.
    EXPECT_TRUE(plan.pausedMountDirectories.count(foreign));
    EXPECT_FALSE(plan.pausedMountDirectories.count(own));
}

// Covers two ways in which data can be on the drive: a folder there with nothing at its local
// place, and a link whose journal record disagrees with where it points.
TEST(AppDataBatchPlan, ManagedLinksShowTheirRecordedDestinationAndExternalFoldersWaitToBeLinkedBack) {
    Home h;
    const AppItem notes = h.app("Notes", "com.example.notes");
    const std::string external = h.dir / "External";
    // A folder on the drive whose local place is empty: waiting to be linked back.
    Home::folder(external + "/Application Support/Notes");
    // One whose local place holds something that matched no rule: left alone.
    Home::folder(external + "/Application Support/Notes Archive");
    // The local place is taken, though not by a folder, so linking back would collide with this
    // file. That is why no row is offered for it.
    writeFile(h.support + "/Notes Archive", "a file, not a folder");
    // A link the journal recorded, now pointing somewhere else.
    const std::string linked = h.library + "/Caches/com.example.notes";
    // The folder is real, so the link isn't broken; it simply leads to a place other than the
    // recorded one.
    Home::folder(h.dir / "Elsewhere");
    ASSERT_EQ(::symlink((h.dir / "Elsewhere").c_str(), linked.c_str()), 0);

    Document document;
    document.schemaVersion = 8;
    ManagedDataLinkRecord link;
    link.operationID = opA;
    link.originalPath = linked;
    // This destination is recorded but never created on the drive, so the path reported below can
    // come only from the journal.
    link.destinationPath = external + "/Caches/com.example.notes";
    link.destinationIdentity = identity(300);
    link.appName = "Notes";
    link.bundleIdentifier = "com.example.notes";
    link.dataDirType = "Caches";
    link.createdAt = at(1);
    document.managedLinks = {link};
    h.writeJournal(document);

    const Plan plan = h.build({notes}, external);
    // Indexed by the local path, which is the row's path even when the data itself lies on the
    // drive.
    std::map<std::string, DataDirScanner::AppDataMeasurementTarget> byPath;
    for (const auto& target : plan.targetsByAppID.at(notes.id())) byPath[target.item.path] = target;
    ASSERT_TRUE(byPath.count(h.support + "/Notes"));
    // Nothing exists at the local path of this row. The measurement key names the folder on the
    // drive instead, because that is where the bytes are.
    const auto& waiting = byPath.at(h.support + "/Notes");
    EXPECT_EQ(waiting.item.status, DataDirStatus::awaitingReconnect);
    EXPECT_EQ(waiting.item.linkedDestination, external + "/Application Support/Notes");
    EXPECT_EQ(waiting.measurementKey, external + "/Application Support/Notes|plain");
    EXPECT_TRUE(waiting.isMigrated);
    EXPECT_FALSE(byPath.count(h.support + "/Notes Archive"));

    ASSERT_TRUE(byPath.count(linked));
    const auto& managed = byPath.at(linked);
    EXPECT_TRUE(managed.item.hasManagedLinkRecord);
    // The row shows where the data ought to be, not Elsewhere, where the link now leads.
    EXPECT_EQ(managed.item.linkedDestination, external + "/Caches/com.example.notes");
    // The link doesn't match its record, so it must not pass for a sound one. The exact status is
    // left open here.
    EXPECT_NE(managed.item.status, DataDirStatus::linked);
    EXPECT_TRUE(managed.isMigrated);
}

TEST(AppDataBatchPlan, AJournalThatCannotBeReadMarksEveryResolvedApplicationIncomplete) {
    Home h;
    const AppItem notes = h.app("Notes", "com.example.notes");
    // The text can't be parsed as a journal. The application itself resolves without trouble, so
    // the read issue comes from the journal alone.
    writeFile(h.journal, "not a journal", 0600);
    Plan plan = h.build({notes});
    EXPECT_EQ(plan.readIssueAppIDs, (std::set<std::string>{notes.id()}));
    // The log says why, with the journal's own failure.
    AppLogger::shared().drain();
    // The logger is drained before the file is read, so that messages still on their way are in
    // it.
    const std::string log = readFile(AppLogger::shared().logFilePath());
    const auto entry = log.find("批量计划：挂载记录无法读取");
    ASSERT_NE(entry, std::string::npos) << log;
    // The search starts at the plan's own message, so an earlier mention of the store elsewhere in
    // the log can't satisfy it.
    EXPECT_NE(log.find("Moorwick.ContainerMountStore", entry), std::string::npos) << log.substr(entry);

    // An empty list still reads the journal for its paused mounts and cache rules.
    ::unlink(h.journal.c_str());
    // With the file removed the journal is merely absent, which is no read issue.
    plan = h.build({});
    EXPECT_TRUE(plan.targetsByAppID.empty() && plan.uniqueTargets.empty() && plan.readIssueAppIDs.empty());

    // A cancelled build is empty.
    auto cancellation = TaskCancellation::make();
    // Cancelled before the build begins, so the result does not depend on how far a build gets
    // before it notices.
    cancellation->cancel();
    TaskContext context;
    context.cancellation = cancellation;
    // The cancelled context stays current until the end of the test, so this case has to come
    // last; any build after it would come back empty too.
    TaskContextScope scope(context);
    plan = h.build({notes});
    EXPECT_TRUE(plan.targetsByAppID.empty() && plan.uniqueTargets.empty());
}

// Two rows can share a measurement key and still differ in status. Each application keeps its own
// view in targetsByAppID, but uniqueTargets has one entry for the key and must settle on one
// status.
TEST(AppDataBatchPlan, AFolderClaimedTwiceIsMeasuredAsTheClaimantThatSeesItsVolumeMissing) {
    Home h;
    const AppItem alpha = h.app("Alpha", "com.example.alpha");
    const AppItem beta = h.app("Beta", "com.example.beta");
    // Alpha's folder waits on the drive to be linked back; the same folder is
    // the mount point of Beta's data volume, which is not connected.
    const std::string external = h.home + "/Drive";
    // With the drive as external root, this is where Alpha's Application Support folder would have
    // been moved. Its local place is empty, so Alpha sees a folder that waits to be linked back.
    const std::string folder = external + "/Application Support/Alpha";
    Home::folder(folder);
    ContainerMountRecord record = mountRecord(folder, volumeX);
    record.bundleIdentifier = "com.example.beta";
    record.dataDirType = "Application Support";
    Document document;
    document.mounts = {record};
    h.writeJournal(document);
    // The volume is offline and its mount point isn't in mountPoints, so Beta sees the same folder
    // as a missing volume.
    h.offlineVolumes.insert(volumeX);

    const std::string key = folder + "|plain";
    // Both orders are built, because an entry that simply kept the first claimant, or the last,
    // would pass in one order and fail in the other.
    for (const auto& apps : {std::vector<AppItem>{alpha, beta}, std::vector<AppItem>{beta, alpha}}) {
        const Plan plan = h.build(apps, external);
        ASSERT_EQ(plan.targetsByAppID.at(alpha.id()).size(), 1u);
        EXPECT_EQ(plan.targetsByAppID.at(alpha.id())[0].item.status, DataDirStatus::awaitingReconnect);
        EXPECT_EQ(plan.targetsByAppID.at(alpha.id())[0].measurementKey, key);
        ASSERT_EQ(plan.targetsByAppID.at(beta.id()).size(), 1u);
        EXPECT_EQ(plan.targetsByAppID.at(beta.id())[0].measurementKey, key);
        // Whichever comes first, the folder is measured as the missing volume.
        ASSERT_TRUE(plan.uniqueTargets.count(key));
        EXPECT_EQ(plan.uniqueTargets.at(key).status, DataDirStatus::volumeMissing) << apps.front().name;
        // Two rows with one key give one folder to measure.
        EXPECT_EQ(plan.uniqueTargets.size(), 1u);
    }
}

// Measures the same plan twice on unchanged folders. The numbers show that sizes are added up
// through subfolders, and the count of updates shows where the second answer came from.
TEST(AppDataBatchPlan, ThePlanMeasuredGivesEachApplicationItsBytesAndASecondPassReadsTheCache) {
    Home h;
    const AppItem notes = h.app("Notes", "com.example.notes");
    const AppItem paint = h.app("Paint", "com.example.paint");
    Home::folder(h.support + "/Notes/deep");
    writeFile(h.support + "/Notes/a", std::string(100, 'a'));
    // One file at the top and one in a subfolder give Notes 100 + 23 = 123 bytes.
    writeFile(h.support + "/Notes/deep/b", std::string(23, 'b'));
    Home::folder(h.containers + "/com.example.paint/Data/Library/Caches");
    // The container is measured whole, so a file this deep still counts towards Paint.
    writeFile(h.containers + "/com.example.paint/Data/Library/Caches/c", std::string(7, 'c'));
    const Plan plan = h.build({notes, paint});
    auto store = ToolDirectorySizeCacheStore::atPath(h.dir / "sizes.json");

    // Keeps each update as a batch of its own, since the test checks both the final sums and how
    // many updates were sent.
    auto measure = [&] {
        std::vector<std::map<std::string, AppDataRowSizeSummary>> updates;
        DataDirScanner::measureAppDataBatch(plan, {notes, paint}, {paint.id()}, false, *store,
                                            [](const std::string&) { return false; },
                                            [&](const auto& batch) { updates.push_back(batch); });
        return updates;
    };
    // This cache is shared by the whole process, so it is emptied to keep sizes left by earlier
    // tests out of the result.
    MemoryDirectorySizeCache::shared().removeAll();
    auto updates = measure();
    ASSERT_FALSE(updates.empty());
    // An application may appear in several updates, first with a provisional summary. Later ones
    // overwrite earlier ones, so what remains is the final state of each.
    std::map<std::string, AppDataRowSizeSummary> last;
    for (const auto& batch : updates)
        for (const auto& [key, summary] : batch) last[key] = summary;
    EXPECT_EQ(last.at(notes.id()), (AppDataRowSizeSummary{123, 0, false, false, false}));
    EXPECT_EQ(last.at(paint.id()), (AppDataRowSizeSummary{7, 0, false, false, false}));

    // Nothing changed: the first update is final, from the persistent cache alone.
    MemoryDirectorySizeCache::shared().removeAll();
    updates = measure();
    // The memory cache was emptied again, so the known sizes can come only from sizes.json. A
    // folder that had to be measured again would bring a further update.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].at(notes.id()).localBytes, 123);
    EXPECT_FALSE(updates[0].at(notes.id()).isCalculating);
}

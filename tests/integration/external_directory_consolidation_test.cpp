// Gathering data folders and shortcuts left in category folders of earlier
// names: what an inspection finds on a real external folder and journal, and
// what a run does with it through a data-folder mover that really copies,
// re-links and removes.
#include "integration/layout/ExternalDirectoryConsolidationService.hpp"
#include "core/log/AppLogger.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
namespace fs = std::filesystem;
using Service = ExternalDirectoryConsolidationService;
using Readme = ExternalDirectoryReadmeService;
using Slot = ExternalDirectorySlot;

namespace {

// Does not follow links, so a folder that was swapped for a link is reported by the link's own
// presence.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Returns an empty string for anything that is not a readable link. A comparison with an expected
// target then fails as a normal check instead of throwing.
std::string linkTarget(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// A mover that does what the real one promises, in the simplest way: the
// copy is made and the link re-pointed; the old copy goes at cleanup. A
// folder can be told to fail in one of the ways the run tells apart.
struct CopyingMover : DataDirMover {
    // The first value is the neutral one, so a path that was never given a fault gets none from
    // the map by default.
    enum class Fault { none, writers, occupied, refused, cleanupRefused, cancelled };
    std::map<std::string, Fault> faults;  // by local path
    std::vector<std::string> normalized;
    std::vector<FileCopyProgress> progress;

    std::optional<std::string> normalizeRetainingOriginal(const std::string& local, const std::string& current,
                                                          const std::string& target, const std::string&,
                                                          std::optional<DataDirType>, const ProgressHandler&,
                                                          const std::optional<std::string>&) override {
        // All faults thrown here come before the disk is touched, so the link and the old copy
        // stay as they were. The cleanupRefused fault passes through and takes effect only in the
        // cleanup step.
        switch (faults[local]) {
        case Fault::writers: throw DataOperationSafetyFailure::writers(local, {"Helper (42)"});
        case Fault::occupied: throw DataOperationSafetyFailure::occupied(local);
        case Fault::cancelled: throw CancellationError();
        case Fault::refused: throw Error("Test.Mover", 1, "此目录与已有迁移或保留副本重叠，请先处理原迁移：%@", {local});
        default: break;
        }
        // Only the parent is created, because the recursive copy makes the target folder itself.
        fs::create_directories(fs::path(target).parent_path());
        fs::copy(current, target, fs::copy_options::recursive);
        // Removes the link and not the folder it leads to. It has to go first, since a new link
        // cannot be created under a name that is taken.
        fs::remove(local);
        fs::create_directory_symlink(target, local);
        normalized.push_back(local);
        lastOld[local] = current;
        // The operation ID carries the local path, so cleanup can recover it by dropping the three
        // characters of "OP-".
        return "OP-" + local;
    }
    // No records are returned and the check below accepts everything, so the only cleanup failure
    // in these tests is the one asked for through faults.
    std::vector<DataTransferRecord> retainedLineage(const std::string&) override { return {}; }
    void verifyAutomaticCleanup(const std::vector<DataTransferRecord>&, bool) override {}
    void cleanupRetainedLineage(const std::string& operationID) override {
        const std::string local = operationID.substr(3);
        // At this point the link already leads to the new copy. Throwing before the removal leaves
        // two copies on disk, which is the state the run has to report.
        if (faults[local] == Fault::cleanupRefused) throw Error("Test.Mover", 2, "无法证明旧副本未改变");
        fs::remove_all(lastOld[local]);
    }
    std::map<std::string, std::string> lastOld;
};

// The path members and the store are initialised from dir and must stay below it. Everything the
// service asks about from outside, such as running applications, saved pairs and scan results, is
// a plain field that a test can set.
struct Consolidation : ::testing::Test {
    test::TempDir dir;
    UserDefaults defaults{dir / "defaults.plist"};
    std::string home = dir / "Home";
    std::string root = dir / "Ext";
    ContainerMountStore store{dir / "Moorwick/container-mounts.plist"};
    std::shared_ptr<CopyingMover> mover = std::make_shared<CopyingMover>();
    std::vector<AppRunningState::RunningApplication> running;
    std::vector<CustomDirConfig> pairs;
    std::vector<Service::ToolFolderItem> scanned;
    std::vector<ManagedDataLinkRecord> links;

    // Each call builds a new service, but the callables read the fixture's fields when they are
    // invoked. A change to running between inspection and run is therefore noticed.
    Service service() {
        return Service(home, store, mover, [this] { return running; }, [this] { return pairs; },
                       [this](const std::string&) { return scanned; });
    }

    void SetUp() override {
        test::makeDirectories(home);
        test::makeDirectories(root);
    }

    // A local folder of the home folder linked to `external`, which holds one file.
    std::string linkedFolder(const std::string& localName, const std::string& external) {
        test::makeDirectories(external);
        // The content names the local folder, so a test can tell after a move that the right data
        // arrived.
        test::writeFile(external + "/data.bin", "bytes of " + localName);
        const std::string local = home + "/" + localName;
        // Needed for nested names such as Library/Caches/com.x, whose parents do not exist in the
        // empty home folder.
        test::makeDirectories(fs::path(local).parent_path().string());
        EXPECT_EQ(::symlink(external.c_str(), local.c_str()), 0);
        return local;
    }
    // Appends one link and writes the whole journal again with all links recorded so far, so it
    // can be called repeatedly within a test.
    void record(const std::string& local, const std::string& external, const std::string& type,
                const std::string& app = "", std::optional<std::string> bundle = std::nullopt) {
        ManagedDataLinkRecord link;
        // Pads the running number to the twelve characters of a UUID's last group: the first
        // record ends in eleven zeros and "0", the eleventh in ten zeros and "10".
        link.operationID = "AAAAAAAA-0000-4000-8000-" + std::string(12 - std::to_string(links.size()).size(), '0') +
                           std::to_string(links.size());
        link.originalPath = local;
        link.destinationPath = external;
        // The second number grows with each record, so no two links claim the same identity.
        link.destinationIdentity = DataPathIdentity{1, 100 + links.size(), std::nullopt};
        link.appName = app;
        link.bundleIdentifier = std::move(bundle);
        link.dataDirType = type;
        links.push_back(link);
        ContainerMountStore::Document document;
        document.schemaVersion = 8;
        document.managedLinks = links;
        ::mkdir((dir / "Moorwick").c_str(), 0700);
        test::writeFile(store.filePath(), document.encoded().serialize(plist::Format::binary), 0600);
    }
    // Keeps the order of the plan, so comparing the result also checks the sorting. The tests
    // compare these IDs with local paths.
    static std::vector<std::string> ids(const std::vector<Service::LinkCandidate>& candidates) {
        std::vector<std::string> out;
        for (const auto& c : candidates) out.push_back(c.id);
        return out;
    }
};

TEST_F(Consolidation, InspectionFindsOnlyLinksLeftInOldFoldersOfTheirSlot) {
    // Giving a slot a new name is what turns its default folder into an old one. Without these two
    // calls, Moorwick_Tools and Moorwick_Custom would be current folders and nothing would need
    // moving.
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("Mine", Slot::custom, defaults));
    const std::string oldTools = root + "/Moorwick_Tools";
    const std::string oldCustom = root + "/Moorwick_Custom";
    test::makeDirectories(root + "/DevTools");

    // Candidates: tool folders (one recorded, one only scanned) and a custom folder.
    const auto npm = linkedFolder(".npm", oldTools + "/.npm");
    record(npm, oldTools + "/.npm", "工具目录", "Node", "org.node");
    const auto cargo = linkedFolder(".cargo", oldTools + "/.cargo");
    // This folder has no journal record, so it can become a candidate only through the scan, which
    // also supplies the name used for sorting.
    scanned.push_back({"Cargo 缓存", cargo, "已链接", std::nullopt, std::nullopt, oldTools + "/.cargo"});
    const auto notes = linkedFolder("Notes", oldCustom + "/Notes");
    record(notes, oldCustom + "/Notes", "自定义", "Alpha Notes");
    // The scan also reports the recorded folder: the journal's candidate stays.
    scanned.push_back({"npm 缓存", npm, "已链接", std::nullopt, std::nullopt, oldTools + "/.npm"});

    // Never candidates.
    const auto caches = linkedFolder("Library/Caches/com.x", oldTools + "/com.x");
    // The link leads into the old tools folder, but its recorded type belongs neither to the tools
    // slot nor to the custom slot.
    record(caches, oldTools + "/com.x", "Caches", "X");
    const auto outside = linkedFolder(".gradle", dir / "Elsewhere/DevTools/.gradle");
    // The folder has the right name but lies outside the external root that is being inspected.
    record(outside, dir / "Elsewhere/DevTools/.gradle", "工具目录");
    const auto chosen = linkedFolder(".m2", root + "/UserChosen/.m2");
    // Inside the root, but in a folder whose name was never one of the slot's own, so it counts as
    // the user's choice.
    record(chosen, root + "/UserChosen/.m2", "工具目录");
    // The alias looks like another old folder, yet it leads to the current one. Data reached
    // through it is already in the right place.
    ASSERT_EQ(::symlink((root + "/DevTools").c_str(), (root + "/Moorwick_Tools_alias").c_str()), 0);
    const auto viaAlias = linkedFolder(".bun", root + "/DevTools/.bun");
    ::unlink(viaAlias.c_str());
    // Points the local link at the same data through the alias instead of the direct path made by
    // linkedFolder.
    ASSERT_EQ(::symlink((root + "/Moorwick_Tools_alias/.bun").c_str(), viaAlias.c_str()), 0);
    record(viaAlias, root + "/Moorwick_Tools_alias/.bun", "工具目录");
    const auto paired = linkedFolder("Paired", oldCustom + "/Paired");
    record(paired, oldCustom + "/Paired", "自定义");
    const auto pairedByDestination = linkedFolder("Other", oldCustom + "/Other");
    record(pairedByDestination, oldCustom + "/Other", "自定义");
    // The first pair protects its folder by local path. The second has a different local path, but
    // its base plus the last component, Moorwick_Custom and Other, equals the recorded
    // destination, so that folder is protected too.
    pairs = {{"P1", paired, dir / "Somewhere", 0, CustomDirConfig::Carrier::link},
             {"P2", dir / "Home/Renamed/Other", oldCustom, 0, std::nullopt}};
    const auto gone = home + "/.conda";  // recorded, but no link there any more
    record(gone, oldTools + "/.conda", "工具目录");

    // The slash at the end is dropped, so the plan's root and the paths built from it contain no
    // doubled separator.
    const auto plan = service().inspect(root + "/", defaults);
    EXPECT_EQ(plan.externalRoot, root);
    EXPECT_EQ(ids(plan.readyLinks), (std::vector<std::string>{notes, cargo, npm}))
        << "sorted by display name: Alpha Notes, Cargo 缓存, Node";
    EXPECT_TRUE(plan.runningLinks.empty());
    ASSERT_EQ(plan.readyLinks.size(), 3u);
    const auto& node = plan.readyLinks[2];
    // The target is the root, the slot's current name and the folder's last component:
    // Moorwick_Tools/.npm becomes DevTools/.npm.
    EXPECT_EQ(node.targetExternalPath, root + "/DevTools/.npm");
    EXPECT_EQ(node.currentExternalPath, oldTools + "/.npm");
    EXPECT_EQ(node.type, DataDirType::dotFolder);
    EXPECT_EQ(plan.readyLinks[0].targetExternalPath, root + "/Mine/Notes");
    EXPECT_EQ(plan.readyLinks[0].slot, Slot::custom);
    // Only the two folders that hold candidates or other old data are listed. The alias is left
    // out, and neither folder is empty, as the next check shows.
    EXPECT_EQ(plan.legacyDirectories, (std::vector<std::string>{oldCustom, oldTools}));
    EXPECT_TRUE(plan.emptyLegacyDirectories.empty());

    // The bundle identifier matches the one recorded for .npm, so that candidate moves from the
    // ready list to the running list. The other two have no identifier to match and stay ready.
    running = {{std::nullopt, std::string("org.node")}};
    const auto again = service().inspect(root, defaults);
    ASSERT_EQ(again.runningLinks.size(), 1u);
    EXPECT_EQ(again.runningLinks[0].runningAppName, "Node");
    EXPECT_EQ(ids(again.readyLinks), (std::vector<std::string>{notes, cargo}));
}

TEST_F(Consolidation, OnlyFoldersOfAuxiliaryFilesAreEmptyOldFolders) {
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("Mine", Slot::custom, defaults));
    const std::string old = root + "/Moorwick_Custom";
    const std::string readme = Readme::content(Readme::DirectoryKind::custom());
    // Only a store file and an unchanged read-me may be present in a folder that counts as empty.
    // Contents, kind and size all matter: a read-me with 70000 extra spaces, a link to a genuine
    // one and a FIFO with its name are each refused. Opening the FIFO for an ordinary read would
    // wait for a writer and hang the test.
    struct Case {
        const char* what;
        std::function<void()> fill;
        bool empty;
    } cases[] = {
        {"nothing", [] {}, true},
        {"store file and read-me", [&] { test::writeFile(old + "/.DS_Store", "x"), test::writeFile(old + "/README.md", readme); }, true},
        {"one more file", [&] { test::writeFile(old + "/README.md", readme), test::writeFile(old + "/notes.txt", "mine"); }, false},
        {"a sub-folder", [&] { test::makeDirectories(old + "/sub"); }, false},
        {"an oversized read-me", [&] { test::writeFile(old + "/README.md", readme + std::string(70000, ' ')); }, false},
        {"a link to a read-me", [&] {
             test::writeFile(dir / "readme-elsewhere", readme);
             ::symlink((dir / "readme-elsewhere").c_str(), (old + "/README.md").c_str());
         }, false},
        {"a FIFO", [&] { ::mkfifo((old + "/README.md").c_str(), 0600); }, false},
    };
    for (const auto& c : cases) {
        // Every row starts from a new folder, since files left by one row would decide the result
        // of the next.
        fs::remove_all(old);
        test::makeDirectories(old);
        c.fill();
        const auto plan = service().inspect(root, defaults);
        EXPECT_EQ(plan.emptyLegacyDirectories == std::vector<std::string>{old}, c.empty) << c.what;
    }

    // The pair's base is written with a slash at the end and must still be recognised as this
    // folder, which is otherwise empty and would be offered for removal.
    pairs = {{"P", dir / "Home/x", old + "/", 0, std::nullopt}};
    fs::remove_all(old);
    test::makeDirectories(old);
    EXPECT_TRUE(service().inspect(root, defaults).emptyLegacyDirectories.empty())
        << "a custom pair's base folder is never an empty old folder";
}

TEST_F(Consolidation, UnreadableSavedPairsKeepEveryCustomFolderWhereItIs) {
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("Mine", Slot::custom, defaults));
    const std::string oldTools = root + "/Moorwick_Tools";
    const std::string oldCustom = root + "/Moorwick_Custom";
    const auto npm = linkedFolder(".npm", oldTools + "/.npm");
    record(npm, oldTools + "/.npm", "工具目录");
    const auto notes = linkedFolder("Notes", oldCustom + "/Notes");
    record(notes, oldCustom + "/Notes", "自定义");
    // With readable pairs this folder would be offered as empty. While they are unreadable it
    // might be the base of one of them, so it has to be left out of the plan.
    test::makeDirectories(root + "/自定义");  // an empty old folder of the custom slot

    // The pairs are read from the defaults, where the value is damaged.
    const std::string damaged = R"([{"id":"5A0C1E2F-3B4D-4E5F-8A9B-0C1D2E3F4A5B","localPath":")" + notes + R"(","createdAt":1}])";
    // The stored record has no externalBasePath, which makes the whole list unreadable. This must
    // not be taken for "no pairs", because the Notes folder would then lose its protection.
    defaults.set(CustomDirConfig::defaultsKey, plist::Value(plist::Data(damaged.begin(), damaged.end())));
    // The empty callable in place of the pairs makes the service load them from the defaults
    // passed to inspect.
    const Service fromDefaults(home, store, mover, [this] { return running; }, {},
                               [this](const std::string&) { return scanned; });
    const auto plan = fromDefaults.inspect(root, defaults);
    EXPECT_EQ(ids(plan.readyLinks), std::vector<std::string>{npm}) << "tool folders are still offered";
    // The old custom folder is not even listed, so a run based on this plan has no reason to
    // examine it.
    EXPECT_EQ(plan.legacyDirectories, std::vector<std::string>{oldTools});
    EXPECT_TRUE(plan.emptyLegacyDirectories.empty());
    EXPECT_THROW(CustomDirConfig::loadSavedConfigs(defaults), CustomDirConfigsDamaged);
    EXPECT_THROW(CustomDirConfig::matchesSavedConfig(dir / "x", std::nullopt, std::nullopt, defaults),
                 CustomDirConfigsDamaged);
    // Saving is refused as well, because a new list would overwrite the only copy of the damaged
    // value.
    EXPECT_THROW(CustomDirConfig::saveConfigs(defaults, {}), CustomDirConfigsDamaged);
    const auto value = defaults.object(CustomDirConfig::defaultsKey);
    const auto* stored = value ? value->dataValue() : nullptr;
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), damaged) << "the damaged value stays as it was";
    // The log is written in the background, so it is drained before the file is searched.
    AppLogger::shared().drain();
    EXPECT_NE(test::readFile(AppLogger::shared().logFilePath()).find("CUSTOM-DIR-CONFIGS-DAMAGED"), std::string::npos);

    // Readable again: the custom link is a candidate as before.
    defaults.remove(CustomDirConfig::defaultsKey);
    // The damaged value has to be removed explicitly. After that an empty list can be saved, and
    // it really does mean that there are no pairs.
    CustomDirConfig::saveConfigs(defaults, {});
    EXPECT_EQ(ids(fromDefaults.inspect(root, defaults).readyLinks), (std::vector<std::string>{npm, notes}));
}

TEST_F(Consolidation, WithoutAScanOfItsOwnTheServiceFindsLinkedToolFoldersThroughTheDataFolderScanner) {
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    const std::string oldTools = root + "/Moorwick_Tools";
    // Linked by the program, but with no record in the journal.
    const auto npm = linkedFolder(".npm", oldTools + "/.npm");
    // The marker repeats both ends of the link and the data type. It takes the place of the
    // journal record in showing that the program made this link.
    const DataDirScanner::ManagedLinkMetadata marker{1, DataDirScanner::managedLinkIdentifier, npm, oldTools + "/.npm",
                                                     data_dir_type::rawValue(DataDirType::dotFolder)};
    // Written inside the external folder itself, so it is found by following the link from the
    // home folder.
    test::writeFile(oldTools + "/.npm/" + DataDirScanner::managedLinkMarkerFileName,
                    marker.encoded().serialize(plist::Format::binary));

    // The last constructor argument is left out here, so the service falls back to the scanner
    // instead of the fixture's list.
    const auto plan = Service(home, store, mover, [this] { return running; }, [this] { return pairs; })
                          .inspect(root, defaults);
    ASSERT_EQ(ids(plan.readyLinks), std::vector<std::string>{npm});
    EXPECT_EQ(plan.readyLinks[0].targetExternalPath, root + "/DevTools/.npm");
    EXPECT_EQ(plan.readyLinks[0].slot, Slot::tools);
    EXPECT_EQ(plan.legacyDirectories, std::vector<std::string>{oldTools});
}

TEST_F(Consolidation, ARootThatIsNoFolderGivesTheEmptyPlan) {
    test::writeFile(dir / "file", "x");
    // An ordinary file and a missing path are treated alike: the plan carries the root it was
    // given and nothing else, and no error is thrown.
    for (const std::string& r : {dir / "file", dir / "missing"}) {
        const auto plan = service().inspect(r, defaults);
        EXPECT_EQ(plan, Service::ConsolidationPlan{r});
    }
}

TEST_F(Consolidation, ATokenChangesWithTheNamesAndTheRoot) {
    // The token combines a number, the root and the current slot names. Two captures with equal
    // inputs compare equal, so a difference means that one of them has changed.
    const auto first = Service::InspectionToken::capture(1, root, defaults);
    // The shortcuts slot was never renamed, so the token holds its default name rather than
    // leaving it out.
    EXPECT_EQ(first.targetNames.at(Slot::shortcuts), "Moorwick_Shortcuts");
    EXPECT_EQ(first, Service::InspectionToken::capture(1, root, defaults));
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    EXPECT_NE(first, Service::InspectionToken::capture(1, root, defaults)) << "a rename makes a running inspection stale";
}

TEST_F(Consolidation, ARunMovesReadyFoldersAndRemovesTheOldFoldersItEmptied) {
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    const std::string oldTools = root + "/Moorwick_Tools";
    const auto npm = linkedFolder(".npm", oldTools + "/.npm");
    record(npm, oldTools + "/.npm", "工具目录", "Node", "org.node");
    const auto bun = linkedFolder(".bun", oldTools + "/.bun");
    record(bun, oldTools + "/.bun", "工具目录", "Bun", "sh.bun");
    test::writeFile(oldTools + "/README.md", Readme::content(Readme::DirectoryKind::tools()));
    const std::string oldShortcuts = root + "/应用数据目录";  // an earlier name of the shortcuts folder
    test::makeDirectories(oldShortcuts);
    // The store file alone does not count as content, so this folder is offered for cleaning
    // although it is not strictly empty.
    test::writeFile(oldShortcuts + "/.DS_Store", "x");

    auto plan = service().inspect(root, defaults);
    ASSERT_EQ(plan.readyLinks.size(), 2u);
    EXPECT_EQ(plan.shortcutItemCount, 0);
    // The old tools folder is not listed yet, since it still holds two data folders besides its
    // read-me.
    EXPECT_EQ(plan.emptyLegacyDirectories, std::vector<std::string>{oldShortcuts});

    // The plan still lists Bun as ready. The run therefore has to ask again which applications are
    // running before it touches a folder.
    running = {{std::nullopt, std::string("sh.bun")}};  // started after the inspection
    std::vector<FileCopyProgress> progress;
    // The progress handler goes to the service. The mover in these tests ignores the one it
    // receives, so what is collected here comes from the service itself.
    const auto report = service().consolidate(plan, defaults, [&](const FileCopyProgress& p) { progress.push_back(p); });

    EXPECT_EQ(report.consolidatedCount, 1);
    EXPECT_EQ(linkTarget(npm), root + "/DevTools/.npm");
    // Read through the local path, so the check covers both the new link and the data behind it.
    EXPECT_EQ(test::readFile(npm + "/data.bin"), "bytes of .npm");
    EXPECT_FALSE(exists(oldTools + "/.npm")) << "the verified old copy is removed";
    ASSERT_EQ(report.skippedLinks.size(), 1u);
    EXPECT_EQ(report.skippedLinks[0].runningAppName, "Bun");
    EXPECT_EQ(linkTarget(bun), oldTools + "/.bun") << "a running application's folder is not touched";
    EXPECT_EQ(report.cleanedDirectories, std::vector<std::string>{oldShortcuts})
        << "an empty old shortcut folder goes through the shortcut relocation";
    EXPECT_EQ(report.keptDirectories, std::vector<std::string>{oldTools}) << "it still holds the running app's data";
    EXPECT_TRUE(exists(oldTools + "/.bun/data.bin"));
    // One folder was moved, so there is one event, and it announces the cleaning step without any
    // byte count.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].stage, DataTransferStage::cleaning);
    EXPECT_FALSE(progress[0].showsByteProgress);
    EXPECT_EQ(report.summaryMessage(),
              "已整理 1 个数据目录\n已清理 1 个空旧目录\n已跳过 1 个正在运行的关联应用（Bun），关闭后可再次整理。");

    // Once the application has quit, a second pass finishes the job.
    running.clear();
    // A new inspection is needed because the first plan still names .npm at its old place.
    const auto second = service().consolidate(service().inspect(root, defaults), defaults);
    EXPECT_EQ(second.consolidatedCount, 1);
    // After the last data folder has left, only the read-me remains, and the old folder can go.
    EXPECT_EQ(second.cleanedDirectories, std::vector<std::string>{oldTools});
    EXPECT_FALSE(exists(oldTools));
}

TEST_F(Consolidation, FailuresOfTheMoverAreSortedIntoSkippedAndFailed) {
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    const std::string oldTools = root + "/Moorwick_Tools";
    using Fault = CopyingMover::Fault;
    // The names begin with A to E, so sorting by display name keeps the order of the table and the
    // expected lists can be written out directly.
    struct Case {
        const char* name;
        Fault fault;
    } cases[] = {{"A-writers", Fault::writers},   {"B-occupied", Fault::occupied},
                 {"C-refused", Fault::refused},   {"D-cleanup", Fault::cleanupRefused},
                 {"E-plain", Fault::none}};
    for (const auto& c : cases) {
        const auto local = linkedFolder(c.name, oldTools + "/" + c.name);
        record(local, oldTools + "/" + c.name, "工具目录", c.name);
        mover->faults[local] = c.fault;
    }
    const auto report = service().consolidate(service().inspect(root, defaults), defaults);

    // The two are D-cleanup and E-plain. For both, the link already leads to the new folder, and
    // for D only the removal of the old copy was refused.
    EXPECT_EQ(report.consolidatedCount, 2) << "a cleanup that cannot be proved still counts as consolidated";
    std::vector<std::string> skipped;
    // The suffix appears only if the run named a running application. The expected list has none,
    // because these two were skipped on the mover's word and not by the check for running
    // applications.
    for (const auto& s : report.skippedLinks) skipped.push_back(s.displayName + (s.runningAppName ? "+running" : ""));
    EXPECT_EQ(skipped, (std::vector<std::string>{"A-writers", "B-occupied"}));
    ASSERT_EQ(report.failures.size(), 1u);
    // Only a plain Error from the mover counts as a failure, and the message starts with the
    // display name so the user can tell which folder it concerns.
    EXPECT_TRUE(report.failures[0].starts_with("C-refused: ")) << report.failures[0];
    EXPECT_EQ(linkTarget(home + "/C-refused"), oldTools + "/C-refused") << "a refused move leaves the link as it was";
    EXPECT_TRUE(exists(oldTools + "/D-cleanup/data.bin")) << "an unproved old copy stays";
    // The folders of the refused and skipped entries are still inside, and so is the old copy of
    // D-cleanup.
    EXPECT_EQ(report.keptDirectories, std::vector<std::string>{oldTools});
    // The summary gives names for the skipped entries but only a number for the failed ones.
    EXPECT_EQ(report.summaryMessage(),
              "已整理 2 个数据目录\n已跳过 2 个正在运行的关联应用（A-writers、B-occupied），关闭后可再次整理。\n"
              "有 1 项未能整理，已保留原样。");
}

TEST_F(Consolidation, CancellingBeforeTheFirstFolderStillExaminesOldFolders) {
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    const std::string oldTools = root + "/Moorwick_Tools";
    const auto npm = linkedFolder(".npm", oldTools + "/.npm");
    record(npm, oldTools + "/.npm", "工具目录");
    const auto plan = service().inspect(root, defaults);

    TaskContext context;
    context.cancellation = TaskCancellation::make();
    // Cancelled before the run starts, so the first folder must not even reach the mover.
    context.cancellation->cancel();
    Service::ConsolidationReport report;
    {
        // The scope ends with the block, which takes the cancelled context away again. The second
        // half of the test needs a run that is not cancelled from the outset.
        TaskContextScope scope(context);
        report = service().consolidate(plan, defaults);
    }
    EXPECT_EQ(report.consolidatedCount, 0);
    EXPECT_TRUE(report.skippedLinks.empty() && report.failures.empty());
    EXPECT_TRUE(mover->normalized.empty());
    // Examining the old folder still takes place after the cancellation, so the report says that
    // it was kept.
    EXPECT_EQ(report.keptDirectories, std::vector<std::string>{oldTools});
    EXPECT_EQ(report.summaryMessage(), "没有需要整理的旧目录。");

    // Cancelled while the mover works on the first folder: the rest is left alone, nothing counts as failed.
    const auto bun = linkedFolder(".bun", oldTools + "/.bun");
    record(bun, oldTools + "/.bun", "工具目录");
    const auto cancelledPlan = service().inspect(root, defaults);
    // The order matters: .bun comes first and is the one that gets cancelled, so an untouched .npm
    // proves that the loop stopped there.
    ASSERT_EQ(ids(cancelledPlan.readyLinks), (std::vector<std::string>{bun, npm}));
    mover->faults[bun] = CopyingMover::Fault::cancelled;
    report = service().consolidate(cancelledPlan, defaults);
    EXPECT_EQ(report.consolidatedCount, 0);
    // A cancellation is neither a failure nor a skipped application, so both lists have to stay
    // empty.
    EXPECT_TRUE(report.failures.empty() && report.skippedLinks.empty());
    EXPECT_TRUE(mover->normalized.empty()) << "no folder after the cancelled one is moved";
    EXPECT_EQ(report.keptDirectories, std::vector<std::string>{oldTools});
}

TEST_F(Consolidation, OldFoldersAreRemovedOnlyWhileTheyAreOldAndHoldNothingOfTheUser) {
    const std::string oldTools = root + "/Moorwick_Tools";
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    test::makeDirectories(oldTools);
    test::writeFile(oldTools + "/README.md", Readme::content(Readme::DirectoryKind::tools()));
    const std::string oldCustom = root + "/自定义";  // the custom slot's earliest name, holding a user's file
    test::makeDirectories(oldCustom);
    // The name is not valid UTF-8. The file must still be noticed as the user's and must not be
    // lost while names are read or converted.
    test::writeFile(oldCustom + "/\xff\xfe odd name", "the user's");
    auto plan = service().inspect(root, defaults);
    EXPECT_EQ(plan.emptyLegacyDirectories, std::vector<std::string>{oldTools});
    plan.legacyDirectories.push_back(oldCustom);  // as a plan made before the user put the file there

    // The user takes the old name back before the run.
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName(std::nullopt, Slot::tools, defaults));
    auto report = service().consolidate(plan, defaults);
    EXPECT_TRUE(exists(oldTools + "/README.md")) << "a slot's current folder is never removed";
    EXPECT_TRUE(report.cleanedDirectories.empty());
    // The folder that became current again is reported neither as cleaned nor as kept. It no
    // longer has anything to do with the run.
    EXPECT_EQ(report.keptDirectories, std::vector<std::string>{oldCustom});
    EXPECT_EQ(test::readFile(oldCustom + "/\xff\xfe odd name"), "the user's");
    EXPECT_EQ(report.summaryMessage(), "没有需要整理的旧目录。") << "kept folders are not mentioned";

    // An old folder swapped for a link to a folder of read-me files: the link's target is not emptied.
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", Slot::tools, defaults));
    // The plan knows only the path. The folder now found there is a link, and its target holds
    // nothing but a read-me, so a check that followed the link would take it for removable.
    fs::rename(oldTools, dir / "real-tools");
    ASSERT_EQ(::symlink((dir / "real-tools").c_str(), oldTools.c_str()), 0);
    report = service().consolidate(plan, defaults);
    EXPECT_TRUE(exists(dir / "real-tools/README.md"));
    // The link itself also stays, since exists does not look at its target.
    EXPECT_TRUE(exists(oldTools));
}

TEST(DataDirMoverCompletion, OneLocalPathIsCompletedOnceAtATime) {
    struct ReentrantMover : DataDirMover {
        // Runs inside normalizeRetainingOriginal, which lets a test act while the path is still
        // being completed.
        std::function<void()> during;
        int cleanups = 0;
        std::optional<std::string> normalizeRetainingOriginal(const std::string&, const std::string&, const std::string&,
                                                              const std::string&, std::optional<DataDirType>,
                                                              const ProgressHandler&,
                                                              const std::optional<std::string>&) override {
            if (during) during();
            return std::string("OP");
        }
        // With no records and a check that accepts everything, completion goes straight on to the
        // cleanup that is being counted.
        std::vector<DataTransferRecord> retainedLineage(const std::string&) override { return {}; }
        void verifyAutomaticCleanup(const std::vector<DataTransferRecord>&, bool) override {}
        void cleanupRetainedLineage(const std::string&) override { ++cleanups; }
    } mover;
    // Stays empty if the nested call throws nothing, so the comparison below fails in that case as
    // well.
    std::optional<int> nestedCase;
    mover.during = [&] {
        EXPECT_EQ(mover.completingPaths(), std::set<std::string>{"/Users/tester/.npm"});
        try {
            // The same path with a slash at the end has to be recognised as already in progress.
            // If it were let through, the hook would call itself again without end.
            mover.normalizeAndComplete("/Users/tester/.npm/", "/a", "/b", "/", {});
        } catch (const DataOperationSafetyFailure& failure) {
            nestedCase = static_cast<int>(failure.failureCase());
        }
    };
    mover.normalizeAndComplete("/Users/tester/.npm", "/a", "/b", "/", {});
    EXPECT_EQ(nestedCase, static_cast<int>(DataOperationSafetyFailure::Case::occupied));
    // The outer call cleans up once. The nested one was turned away before it got that far.
    EXPECT_EQ(mover.cleanups, 1);
    EXPECT_TRUE(mover.completingPaths().empty());

    mover.during = [] { throw Error("Test.Mover", 1, "失败"); };
    // The path has to be released on failure too. Otherwise every later attempt in this process
    // would be refused as occupied.
    EXPECT_THROW(mover.normalizeAndComplete("/Users/tester/.npm", "/a", "/b", "/", {}), Error);
    EXPECT_TRUE(mover.completingPaths().empty()) << "a failed normalization gives the path back";
}

TEST(CustomDirConfigs, OneDamagedRecordMakesTheSavedListUnreadable) {
    const std::string good =
        R"({"id":"5A0C1E2F-3B4D-4E5F-8A9B-0C1D2E3F4A5B","localPath":"/Users/tester/x","externalBasePath":"/Volumes/E","createdAt":1})";
    // Builds the second record with a free choice of ID and remaining fields, so each row can
    // damage one thing while the first record stays valid.
    const auto second = [](const std::string& id, const std::string& rest) {
        return R"({"id":")" + id + R"(","localPath":"/y",)" + rest + "}";
    };
    const std::string otherID = "0B6E5A1C-77D2-4C8E-9F10-2A3B4C5D6E7F";
    // A lower-case UUID and a missing carrier are accepted. A missing base path, an unknown
    // carrier, an ID that is no UUID and a UUID in braces each spoil the whole list, even though
    // the record before them is good.
    struct Case {
        std::string json;
        std::optional<size_t> count;  // none: unreadable, which is not an empty list
    } cases[] = {
        {"[" + good + "]", 1},
        {"[" + good + "," + second(otherID, R"("externalBasePath":"/z","createdAt":2,"carrier":"volume")") + "]", 2},
        {"[" + good + "," + second("0b6e5a1c-77d2-4c8e-9f10-2a3b4c5d6e7f", R"("externalBasePath":"/z","createdAt":2)") + "]",
         2},
        {"[" + good + "," + second(otherID, R"("createdAt":2)") + "]", std::nullopt},
        {"[" + good + "," + second(otherID, R"("externalBasePath":"/z","createdAt":2,"carrier":"disk")") + "]",
         std::nullopt},
        {"[" + good + "," + second("B", R"("externalBasePath":"/z","createdAt":2)") + "]", std::nullopt},
        {"[" + good + "," + second("{" + otherID + "}", R"("externalBasePath":"/z","createdAt":2)") + "]", std::nullopt},
        {"{}", std::nullopt},
        {"not json", std::nullopt},
        {"[]", 0},
    };
    for (const auto& c : cases) {
        const auto decoded = CustomDirConfig::decodeList(c.json);
        // Turns the list into its size but keeps "unreadable" apart from 0, so "{}" and "[]"
        // cannot pass for each other.
        EXPECT_EQ(decoded ? std::optional<size_t>(decoded->size()) : std::nullopt, c.count) << c.json;
    }

    test::TempDir dir;
    UserDefaults defaults{dir / "d.plist"};
    const std::string list = "[" + good + "]";
    defaults.set(CustomDirConfig::defaultsKey, plist::Value(plist::Data(list.begin(), list.end())));
    const auto saved = CustomDirConfig::loadSavedConfigs(defaults);
    ASSERT_EQ(saved.size(), 1u);
    // The destination is the base path plus the last component of the local path: /Volumes/E and
    // /Users/tester/x give /Volumes/E/x.
    EXPECT_EQ(saved[0].externalDestinationPath(), "/Volumes/E/x");
    // A match on either side is enough. The first call matches by local path despite the slash at
    // its end, the second by destination alone, and the third by neither.
    EXPECT_TRUE(CustomDirConfig::matchesSavedConfig("/Users/tester/x/", std::nullopt, std::nullopt, defaults));
    EXPECT_TRUE(CustomDirConfig::matchesSavedConfig("/elsewhere", std::string("/Volumes/E/x"), std::nullopt, defaults));
    EXPECT_FALSE(CustomDirConfig::matchesSavedConfig("/elsewhere", std::string("/Volumes/E/y"), std::nullopt, defaults));
}

}  // namespace

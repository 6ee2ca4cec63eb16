/*
 * Checks that application lists and sizes kept on disk come back only when they still apply, and
 * that a damaged, foreign or unwritable file leads to an empty result and not to an exception.
 * List saves are queued, so the tests call drain() before they look at the file, and often open a
 * second store on the same folder to read what was written. A stored list belongs to its pane and
 * to the ordered folders and volume identities in its source. Sizes live in a separate store and
 * are joined to the rows when a list is loaded. The last test listens for the mount and unmount
 * events of a disk.
 */
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Pane = AppListCacheStore::Pane;
namespace status = app_status;

namespace {

// The name is the part after the last slash. Without a slash rfind gives npos, adding 1 wraps to
// 0, and the whole string becomes the name.
AppItem item(const std::string& path, const std::string& rowStatus = status::local) {
    AppItem row;
    row.name = path.substr(path.rfind('/') + 1);
    row.path = path;
    row.bundlePath = path;
    row.status = rowStatus;
    return row;
}

// Nanoseconds let two writes within one second be told apart: 2 s and 5 ns become 2000000005. A
// file that cannot be examined gives -1.
int64_t modificationNanoseconds(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
}

}  // namespace

TEST(AppListCache, RestoresOnlyForTheSameFoldersOnTheSameVolumes) {
    TempDir dir;
    makeDirectories(dir / "A");
    makeDirectories(dir / "B");
    auto source = AppListCacheStore::Source::make({dir / "A", dir / "B"});
    ASSERT_TRUE(source.isIdentified()) << "the world's internal volume has a UUID";
    AppListCacheStore store(dir / "cache");

    AppItem linked = item(dir / "A/Linked.app", status::linked);
    AppItem plain = item(dir / "A/Plain.app");
    // A roundabout path to the same bundle, so that a store which tidied paths would be caught by
    // the comparison below.
    plain.bundlePath = dir / "A/Sub/../Plain.app";
    AppUpdateInspection inspection;
    inspection.key = {1, dir / "A/Plain.app", "com.example.plain", "1.0", "100", 5, 77};
    plain.updateInspection = inspection;
    store.save({linked, plain}, Pane::local, source, {});
    store.drain();

    // The last value of an entry tells whether the size was measured on a local portal. It is true
    // for both, which suits the linked row and not the plain one.
    std::map<std::string, AppSizeCacheStore::Entry> sizes{
        {dir / "A/Linked.app", {"1 KB", 1000, std::nullopt, true}},
        {dir / "A/Plain.app", {"2 KB", 2000, std::nullopt, true}},
    };
    AppListCacheStore fresh(dir / "cache");
    auto rows = fresh.load(Pane::local, source, sizes);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size, "1 KB") << "a portal's size fits a linked local row";
    EXPECT_FALSE(rows[1].size) << "a portal's size never fits a plain local row";
    EXPECT_EQ(rows[1].bundlePath, dir / "A/Sub/../Plain.app") << "the bundle path is kept as it was";
    EXPECT_EQ(rows[1].updateInspection, inspection);
    EXPECT_TRUE(rows[0].cachedBadgeLayout);
    EXPECT_TRUE(fresh.load(Pane::external, source, sizes).empty());

    auto reversed = AppListCacheStore::Source::make({dir / "B", dir / "A"});
    EXPECT_TRUE(fresh.load(Pane::local, reversed, sizes).empty()) << "the same folders in another order";
    // Folder A is identified on its own, so /dev alone is enough to leave the whole source
    // unidentified.
    auto unidentified = AppListCacheStore::Source::make({dir / "A", "/dev"});
    EXPECT_FALSE(unidentified.isIdentified());
    EXPECT_TRUE(fresh.load(Pane::local, unidentified, sizes).empty());

    const std::string file = store.filePath(Pane::local);
    const int64_t written = modificationNanoseconds(file);
    // These rows carry the size and badge layout that load() filled in, while the next call passes
    // the original rows without them. Neither call may write, so such values do not count as a
    // change to the list.
    fresh.save(rows, Pane::local, source, {});
    fresh.save({linked, plain}, Pane::local, source, {});
    fresh.drain();
    EXPECT_EQ(modificationNanoseconds(file), written) << "saving what is stored writes nothing";
    // This list differs from the stored one, so an unchanged file shows that the source stopped
    // the save and not the comparison with what is stored.
    fresh.save({plain}, Pane::local, unidentified, {});
    fresh.drain();
    EXPECT_EQ(modificationNanoseconds(file), written) << "a list of unidentified folders is never saved";
}

TEST(AppListCache, ForeignOrDamagedFilesRestoreNothingAndAreReplaced) {
    TempDir dir;
    makeDirectories(dir / "A");
    auto source = AppListCacheStore::Source::make({dir / "A"});
    AppListCacheStore seed(dir / "cache");
    seed.save({item(dir / "A/X.app")}, Pane::external, source, {});
    seed.drain();
    auto stored = nlohmann::json::parse(readFile(seed.filePath(Pane::external)));
    // Rows and source stay as they were, so the version number alone must make the load come back
    // empty.
    stored["version"] = 2;
    writeFile(seed.filePath(Pane::external), stored.dump());
    AppListCacheStore store(dir / "cache");
    EXPECT_TRUE(store.load(Pane::external, source, {}).empty());
    // The row is the one already in the altered file, yet the save must still write, or the
    // foreign version would stay in place.
    store.save({item(dir / "A/X.app")}, Pane::external, source, {});
    store.drain();
    EXPECT_EQ(nlohmann::json::parse(readFile(store.filePath(Pane::external)))["version"], 1);

    // The version is right this time, but the folder list is empty and the row has nothing but a
    // name.
    writeFile(store.filePath(Pane::local), R"({"version":1,"source":{"directories":[]},"rows":[{"name":"x"}]})");
    EXPECT_TRUE(AppListCacheStore(dir / "cache").load(Pane::local, source, {}).empty());

    // A Caches folder that cannot be written: logged, nothing thrown.
    makeDirectories(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0500);
    AppListCacheStore locked(dir / "locked/cache");
    // drain() belongs inside the check because the write is queued and could fail after save() has
    // returned.
    EXPECT_NO_THROW({
        locked.save({item(dir / "A/X.app")}, Pane::local, source, {});
        locked.drain();
    });
    struct stat st{};
    EXPECT_NE(::stat(locked.filePath(Pane::local).c_str(), &st), 0);
}

TEST(AppListCache, AReattachedDiskKeepsItsListAndANewVolumeAtTheSamePathDoesNot) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no world disks here";
    for (const std::string backing : {"ext4", "btrfs"}) {
        SCOPED_TRACE(backing);
        TempDir dir;
        const std::string name = "List Disk " + backing;
        const std::string volume = "/Volumes/" + name;
        worldHost({"disk", "attach", name, "--size", backing == "btrfs" ? "256M" : "64M", "--backing", backing});
        makeDirectories(volume + "/Library");
        auto source = AppListCacheStore::Source::make({volume + "/Library"});
        ASSERT_TRUE(source.isIdentified());
        AppListCacheStore store(dir / "cache");
        store.save({item(volume + "/Library/X.app", status::unlinked)}, Pane::external, source, {});
        store.drain();

        detachWorldDisk(name);
        EXPECT_FALSE(AppListCacheStore::Source::make({volume + "/Library"}).isIdentified()) << "the drive is away";
        // Attaching by name alone brings back the disk made above, with the same volume. The reply
        // also supplies the container and volume identifiers used below.
        auto disk = nlohmann::json::parse(worldHost({"disk", "attach", name}));
        auto again = AppListCacheStore::Source::make({volume + "/Library"});
        EXPECT_EQ(again, source) << "a re-attached disk keeps its identity";
        EXPECT_EQ(store.load(Pane::external, again, {}).size(), 1u);

        // Another volume at the same place: the list belongs to the old one.
        const std::string container = disk["container"]["identifier"];
        // The new volume goes into the same container under the same name, so the mount path stays
        // the same and only the volume's identity tells the two apart. Library has to be made
        // again because the new volume starts empty.
        worldHost({"volume", "delete", disk["volumes"][0]["uuid"]});
        worldHost({"volume", "add", container, name});
        makeDirectories(volume + "/Library");
        auto replaced = AppListCacheStore::Source::make({volume + "/Library"});
        ASSERT_TRUE(replaced.isIdentified());
        EXPECT_NE(replaced, source);
        EXPECT_TRUE(store.load(Pane::external, replaced, {}).empty());
        worldHost({"disk", "eject", name});
    }
}

TEST(AppSizeCache, LoadsWhatWasSavedAndStartsAfreshFromAnythingElse) {
    TempDir dir;
    AppSizeCacheStore store(dir / "Caches/Moorwick/app-sizes.json");
    // The file does not exist yet; that reads as an empty cache of version 1 and not as an error.
    auto empty = store.load();
    EXPECT_EQ(empty.version, 1);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_FALSE(empty.updatedAt);

    const auto when = std::chrono::system_clock::now();
    store.save({{"/Applications/A.app", {"12 MB", 12000000, when, false}},
                {"/Applications/B.app", {"0 KB", 0, std::nullopt, true}}},
               when);
    auto loaded = store.load();
    ASSERT_EQ(loaded.entries.size(), 2u);
    EXPECT_FALSE(loaded.entries["/Applications/B.app"].mtime) << "an entry without mtime";
    // The time is stored as seconds in a floating-point number, so it may not come back to the
    // last tick; a loss below a millisecond is accepted.
    EXPECT_LT(std::chrono::abs(*loaded.entries["/Applications/A.app"].mtime - when), std::chrono::milliseconds(1));
    EXPECT_TRUE(loaded.updatedAt);
    // Reading the file directly waits for nothing. It works here because the load() above has
    // already let the queued save finish.
    auto stored = nlohmann::json::parse(readFile(store.filePath()));
    // The stored value is Unix time minus 978307200 seconds, so a moment at Unix second 978307201
    // would be stored as 1.
    EXPECT_NEAR(stored["updatedAt"].get<double>(),
                std::chrono::duration<double>(when.time_since_epoch()).count() - 978307200.0, 0.001)
        << "dates count from 2001";

    store.save({}, when);
    EXPECT_TRUE(store.load().entries.empty()) << "a load waits for the saves queued before it";
    EXPECT_TRUE(nlohmann::json::parse(readFile(store.filePath()))["entries"].empty());

    writeFile(store.filePath(), R"({"version":3,"entries":[]})");
    EXPECT_TRUE(store.load().entries.empty());
    writeFile(store.filePath(), R"({"version":1,"entries":{"/A.app":{"size":"1 KB","bytes":1}}})");
    EXPECT_TRUE(store.load().entries.empty()) << "an entry without isLocalPortal spoils the file";
}

// By default nlohmann's dump() throws on a string that is not valid UTF-8, so a single such name
// could lose the entire list. The store has to bring back the exact bytes and still write valid
// JSON.
TEST(AppListCache, NamesThatAreNotUtf8AreStoredByteForByteAndReadable) {
    TempDir dir;
    // A Latin-1 "é", a lone continuation byte and a cut-short sequence.
    const std::vector<std::string> names{"Caf\xe9.app", "Odd\x80Name.app", "Cut\xe4\xb8.app"};
    makeDirectories(dir / "A");
    auto source = AppListCacheStore::Source::make({dir / "A"});
    ASSERT_TRUE(source.isIdentified());
    std::vector<AppItem> rows{item(dir / "A/Plain.app")};
    std::map<std::string, AppSizeCacheStore::Entry> sizes{{dir / "A/Plain.app", {"1 KB", 1000, std::nullopt, false}}};
    for (const auto& name : names) {
        rows.push_back(item(dir / ("A/" + name)));
        sizes[dir / ("A/" + name)] = {"2 KB", 2000, std::nullopt, false};
    }
    AppListCacheStore lists(dir / "cache");
    lists.save(rows, Pane::local, source, {});
    lists.drain();
    AppSizeCacheStore sizeStore(dir / "cache/app-sizes.json");
    sizeStore.save(sizes, std::chrono::system_clock::now());

    auto restored = AppListCacheStore(dir / "cache").load(Pane::local, source, sizes);
    ASSERT_EQ(restored.size(), rows.size()) << "one name that is not UTF-8 kept the whole list from being saved";
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(restored[i].name, rows[i].name);
        EXPECT_EQ(restored[i].path, rows[i].path);
        EXPECT_EQ(restored[i].bundlePath, rows[i].bundlePath);
        EXPECT_TRUE(restored[i].size) << rows[i].name;
    }
    sizeStore.load();  // waits for the save
    auto restoredSizes = AppSizeCacheStore(dir / "cache/app-sizes.json").load().entries;
    EXPECT_EQ(restoredSizes.size(), sizes.size());
    for (const auto& [path, entry] : sizes) EXPECT_TRUE(restoredSizes.count(path)) << path;
    // What an older reader or a person sees of the names: readable text.
    auto stored = nlohmann::json::parse(readFile(lists.filePath(Pane::local)));
    // Row 0 is Plain.app, so index 1 is the first odd name. Its byte e9 shows as ef bf bd, the
    // UTF-8 form of the replacement character U+FFFD.
    EXPECT_EQ(stored["rows"][1]["name"], "Caf\xef\xbf\xbd.app");
}

// The rows a scan makes carry what the scan read of each bundle (its real
// path and its texts in the update inspection, its badges): a bundle named
// with bytes that are not UTF-8 must not keep the list from being saved.
TEST(AppListCache, ScannedBundlesNamedWithBytesThatAreNotUtf8AreSavedAndRestoredExactly) {
    TempDir dir;
    const std::string apps = dir / "Applications";
    makeBundle(apps + "/Plain.app", {"com.example.plain"});
    makeBundle(apps + "/Caf\xe9.app", {"com.example.latin1"});
    // The version text holds a bad byte as well as the name, so the texts in the inspection are
    // put to the test too.
    makeBundle(apps + "/Odd\x80\xfe.app", {"com.example.odd", std::string("2.\xff")});
    // A scanner that records its inspections, as the main window's does.
    auto rows = AppScanner(std::nullopt, AppScanner::UpdateInspections{}).scanLocalApps(apps, {}, std::nullopt, {});
    ASSERT_EQ(rows.size(), 3u);
    // Without this check, a scan that recorded no inspections would let the loop below pass on
    // names and paths alone.
    ASSERT_TRUE(std::any_of(rows.begin(), rows.end(), [](const AppItem& r) { return r.updateInspection.has_value(); }))
        << "the scan reads the bundles";
    auto source = AppListCacheStore::Source::make({apps});
    ASSERT_TRUE(source.isIdentified());
    AppListCacheStore lists(dir / "cache");
    lists.save(rows, Pane::local, source, {});
    lists.drain();
    auto restored = AppListCacheStore(dir / "cache").load(Pane::local, source, {});
    ASSERT_EQ(restored.size(), rows.size()) << "the list cache was not written";
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(restored[i].name, rows[i].name);
        EXPECT_EQ(restored[i].path, rows[i].path);
        // This has to be an ASSERT, because the lines after it dereference the restored
        // inspection.
        ASSERT_EQ(restored[i].updateInspection.has_value(), rows[i].updateInspection.has_value()) << rows[i].name;
        if (rows[i].updateInspection) {
            EXPECT_EQ(restored[i].updateInspection->key, rows[i].updateInspection->key) << rows[i].name;
        }
    }
}

TEST(WorkspaceVolumeEvents, AttachingAndPullingADiskAreHeard) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no world disks here";
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> heard;
    auto& center = workspace::notificationCenter();
    // Events may arrive on another thread, so the list is guarded by the mutex. The locals are
    // captured by reference, which is why both observers are removed before the test ends.
    auto record = [&](const std::string& name) {
        std::lock_guard guard(lock);
        heard.push_back(name);
        changed.notify_all();
    };
    auto mountToken = center.addObserver(workspace::notification::didMount, record);
    auto unmountToken = center.addObserver(workspace::notification::didUnmount, record);
    auto waitFor = [&](const char* name) {
        std::unique_lock guard(lock);
        // The predicate searches everything heard so far, so an event that arrives before the wait
        // begins is still found. After 60 seconds without it the wait returns false, and the test
        // fails instead of hanging.
        return changed.wait_for(guard, std::chrono::seconds(60), [&] {
            return std::find(heard.begin(), heard.end(), name) != heard.end();
        });
    };
    attachWorldDisk("Event Disk");
    EXPECT_TRUE(waitFor(workspace::notification::didMount));
    detachWorldDisk("Event Disk");
    EXPECT_TRUE(waitFor(workspace::notification::didUnmount));
    center.removeObserver(mountToken);
    center.removeObserver(unmountToken);
}

/*
 * Drives the Dock shortcut service over an in-memory tile list, then checks the real preference
 * store and the reload scheduler separately. The fixture's store counts writes and lets a test
 * change the list just before a read, which is how other writers and lost writes are imitated. A
 * redirect reads the list, works out new tiles, reads again to see that nothing changed, writes
 * once, and reads back to confirm. A reload is requested only after tiles were changed. Errors are
 * told apart by ShortcutError codes.
 */
#include "integration/dock/DockPreferences.hpp"
#include "integration/dock/DockReloadScheduler.hpp"
#include "integration/dock/DockShortcutService.hpp"

#include "platform/files/FileURLText.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/files/Bookmark.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace moorwick;
using E = DockShortcutService::ShortcutError;

namespace {

// Builds a tile with entries that a redirect must treat differently: file-mod-date has to
// disappear, while file-label and GUID have to survive. Throughout these tests type 15 goes with a
// file URL and type 0 with a plain path.
plist::Value fileTile(const std::string& location, std::optional<std::string> identifier = std::nullopt,
                      int64_t type = 15) {
    plist::Dictionary data{{"file-data", plist::Dictionary{{"_CFURLString", location}, {"_CFURLStringType", type}}},
                           {"file-label", "label"},
                           {"file-mod-date", int64_t{3600}}};
    // Without an identifier the key is left out altogether, which is not the same as an empty
    // string.
    if (identifier) data.emplace("bundle-identifier", *identifier);
    return plist::Dictionary{{"tile-type", "file-tile"}, {"tile-data", data}, {"GUID", int64_t{42}}};
}

// Bundles are folders, so the URL ends in a slash. Comparisons with redirected tiles depend on it.
std::string url(const std::string& path) { return file_url_text::fromPath(path) + "/"; }

const plist::Value& tileData(const plist::Value& tile) { return *tile.find("tile-data"); }
// Dereferences each lookup without checking, so it is meant for file tiles only and not for
// spacers.
std::string location(const plist::Value& tile) {
    return *tileData(tile).find("file-data")->string("_CFURLString");
}

// Holds the list in memory together with counters, so a test can tell "nothing to change" from
// "the same list written again".
struct Dock : ::testing::Test {
    test::TempDir dir;
    std::optional<plist::Value> list;
    int writes = 0;
    int reloads = 0;
    bool managed = false;
    // Runs before each read: what another writer of the list does meanwhile.
    std::function<void(int read)> beforeRead;
    // Counts reads only while beforeRead is set. A test that relies on read numbers has to reset
    // it first.
    int reads = 0;

    DockShortcutService service() {
        // The callables capture the fixture, so changing list, managed or beforeRead affects a
        // service that was created earlier.
        DockShortcutService::Store store{[this]() {
                                             if (beforeRead) beforeRead(++reads);
                                             return list;
                                         },
                                         [this](const plist::Array& tiles) {
                                             ++writes;
                                             list = plist::Value(tiles);
                                         },
                                         [this] { return managed; }};
        return DockShortcutService(store, dock_preferences::fileSystemBookmarks(), {}, [this] { ++reloads; });
    }
    std::string app(const std::string& path, const std::string& identifier) {
        test::makeBundle(path, {identifier});
        return path;
    }
};

TEST_F(Dock, RedirectsTilesOfAMovedApplicationOnceAndVerifies) {
    const std::string from = dir / "Applications/Foo.app";
    const std::string to = app(dir / "Ext/Foo.app", "com.example.foo");
    // Two tiles refer to the moved application, one by URL and one by plain path. The spacer and
    // the other application between and after them must come through untouched.
    list = plist::Value(plist::Array{fileTile(url(from), "com.example.foo"),
                                     plist::Dictionary{{"tile-type", "spacer-tile"}},
                                     fileTile(from, std::nullopt, 0),
                                     fileTile(url(dir / "Applications/Other.app"), "com.example.other")});
    auto dock = service();
    EXPECT_TRUE(dock.needsRedirect(from, to, false));
    EXPECT_EQ(dock.redirectShortcuts(from, to, false), 2);
    EXPECT_EQ(writes, 1) << "both tiles reach the list in one write";
    EXPECT_EQ(reloads, 1);
    const auto& tiles = *list->arrayValue();
    // Index 1 is the spacer, which has no tile data to look at.
    for (size_t i : {0, 2}) {
        EXPECT_EQ(location(tiles[i]), url(to));
        // The third tile began as a plain path with type 0, so both its text and its type have to
        // change to the URL form.
        EXPECT_EQ(tileData(tiles[i]).find("file-data")->integer("_CFURLStringType"), 15);
        EXPECT_EQ(*tileData(tiles[i]).find("bundle-identifier")->stringValue(), "com.example.foo");
        // The stored bookmark has to lead to the new place too, since a correct URL beside an old
        // bookmark would leave the tile pointing two ways.
        EXPECT_EQ(bookmark::resolve(*tileData(tiles[i]).find("book")->dataValue()), to);
        EXPECT_FALSE(tileData(tiles[i]).find("file-mod-date")) << "cached dates are dropped";
        EXPECT_EQ(*tileData(tiles[i]).find("file-label")->stringValue(), "label") << "other keys stay";
        EXPECT_EQ(tiles[i].integer("GUID"), 42);
    }
    EXPECT_EQ(location(tiles[3]), url(dir / "Applications/Other.app"));

    // The tiles now name the destination with the right identifier, so the same request finds no
    // work, writes nothing and asks for no reload.
    EXPECT_FALSE(dock.needsRedirect(from, to, false));
    EXPECT_EQ(dock.redirectShortcuts(from, to, false), 0);
    EXPECT_EQ(writes, 1) << "current tiles are not written again";
    EXPECT_EQ(reloads, 1);
}

TEST_F(Dock, SuiteFoldersAndTheirApplications) {
    const std::string from = dir / "Applications/Suite";
    const std::string to = dir / "Ext/Apps/Suite";
    // The viewer lies two levels below the suite, so the redirect must keep the rest of the path:
    // Suite/Tools/Viewer.app becomes Ext/Apps/Suite/Tools/Viewer.app.
    app(to + "/Tools/Viewer.app", "com.example.viewer");
    app(dir / "Applications/Foo.app", "com.example.foo");
    list = plist::Value(plist::Array{fileTile(url(from + "/Tools/Viewer.app")),
                                     fileTile(url(dir / "Applications/Foo.app/Contents/Library/Bar.APP"))});
    auto dock = service();
    EXPECT_EQ(dock.redirectShortcuts(from, to, false), 1);
    EXPECT_EQ(location(list->arrayValue()->at(0)), url(to + "/Tools/Viewer.app"));
    // The suite was a plain folder, so tiles below it followed the move. Here the source is itself
    // an application, and only a tile for that bundle would count.
    EXPECT_EQ(dock.redirectShortcuts(dir / "Applications/Foo.app", dir / "Ext/Foo.app", false), 0)
        << "a tile inside an application bundle is not the bundle's";
}

TEST_F(Dock, IdentityRules) {
    const std::string from = dir / "Applications/Foo.app";
    const std::string to = app(dir / "Ext/Foo.app", "com.example.foo");
    auto dock = service();

    list = plist::Value(plist::Array{fileTile(url(from))});
    // Kept for comparison, because the refusal must leave the list exactly as it was and not
    // partly redirected.
    auto before = list;
    try {
        dock.redirectShortcuts(from, to, true);
        ADD_FAILURE() << "a tile without identifier must not be taken when identity is required";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), static_cast<int>(E::invalidBundleIdentifier));
    }
    EXPECT_EQ(list, before) << "nothing written";
    // The same tile is accepted once identity is not required. The path alone is then enough to
    // match.
    EXPECT_EQ(dock.redirectShortcuts(from, to, false), 1);

    // A tile already at the destination that names the stub is repaired, with or without the flag.
    list = plist::Value(plist::Array{fileTile(url(to), "com.example.foo.moorwick.stub")});
    // The location is already right, so only the identifier gives the tile away. It is replaced by
    // the one in the bundle at the destination.
    EXPECT_EQ(dock.redirectShortcuts(from, to, true), 1);
    EXPECT_EQ(*tileData(list->arrayValue()->at(0)).find("bundle-identifier")->stringValue(), "com.example.foo");

    const std::string stubbed = app(dir / "Ext/Stubbed.app", "com.example.s.moorwick.stub");
    // The bundle now has two identifiers: the stub's from makeBundle and the plain one in a
    // property list at its top level. The redirect must fail rather than settle for the second.
    test::writePlist(stubbed + "/Info.plist", plist::Dictionary{{"CFBundleIdentifier", "com.example.s"}});
    list = plist::Value(plist::Array{fileTile(url(dir / "Applications/Stubbed.app"))});
    EXPECT_THROW(dock.redirectShortcuts(dir / "Applications/Stubbed.app", stubbed, false), Error)
        << "the first identifier found decides, even a stub's";
}

TEST_F(Dock, MalformedListsAndBadURLsAreRefusedWithoutWriting) {
    const std::string from = dir / "Applications/Foo.app";
    const std::string to = app(dir / "Ext/Foo.app", "com.example.foo");
    // Each tile breaks one rule of the format: a missing type, a Boolean where a number belongs, a
    // URL on another host, a path that is not absolute, and a bookmark that is not data.
    struct Case {
        const char* what;
        plist::Value tile;
    } cases[] = {
        {"no tile type", plist::Dictionary{{"tile-data", plist::Dictionary{}}}},
        {"Boolean type", plist::Dictionary{{"tile-type", "file-tile"},
                                           {"tile-data", plist::Dictionary{{"file-data", plist::Dictionary{
                                                                                             {"_CFURLString", url(from)},
                                                                                             {"_CFURLStringType", true}}}}}}},
        {"foreign host", fileTile("file://server/Applications/Foo.app/")},
        {"relative path", fileTile("Applications/Foo.app", std::nullopt, 0)},
        {"book not data", plist::Dictionary{{"tile-type", "file-tile"},
                                            {"tile-data", plist::Dictionary{{"book", "text"},
                                                                            {"file-data", plist::Dictionary{
                                                                                              {"_CFURLString", url(from)},
                                                                                              {"_CFURLStringType", int64_t{15}}}}}}}},
    };
    auto dock = service();
    for (const auto& c : cases) {
        // A good tile for the moved application comes first. One malformed neighbour is enough to
        // refuse the whole list, so the good tile must not be redirected either.
        list = plist::Value(plist::Array{fileTile(url(from), "com.example.foo"), c.tile});
        const auto before = list;
        try {
            dock.redirectShortcuts(from, to, false);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), static_cast<int>(E::malformedPreferences)) << c.what;
        }
        EXPECT_EQ(list, before) << c.what;
    }
    // An explicit localhost is accepted, unlike the foreign host above, and the missing slash at
    // the end does not prevent the match.
    list = plist::Value(plist::Array{fileTile("file://localhost" + from)});
    EXPECT_EQ(dock.redirectShortcuts(from, to, false), 1) << "localhost is this machine";
    // A source path with a parent reference is refused instead of being resolved to the path it
    // would lead to.
    EXPECT_THROW(dock.redirectShortcuts(dir / "Applications/../Foo.app", to, false), Error);
    list.reset();
    EXPECT_EQ(dock.redirectShortcuts(from, to, false), 0) << "no list, nothing to do";
    EXPECT_FALSE(dock.needsRedirect(from, to, false));
    // The one write belongs to the localhost tile. None of the refused lists, nor the missing one,
    // added another.
    EXPECT_EQ(writes, 1);
}

TEST_F(Dock, OtherWritersManagedListsAndFailedVerification) {
    const std::string from = dir / "Applications/Foo.app";
    const std::string to = app(dir / "Ext/Foo.app", "com.example.foo");
    auto dock = service();
    const plist::Value start = plist::Array{fileTile(url(from), "com.example.foo")};

    // The Dock rewrites its list before every write: three attempts, then give up.
    list = start;
    // Adds a spacer before every read, so the second look of each attempt differs from the first
    // and the list never holds still long enough to be written.
    beforeRead = [this](int) {
        auto tiles = *list->arrayValue();
        tiles.push_back(plist::Dictionary{{"tile-type", "spacer-tile"}});
        list = plist::Value(tiles);
    };
    try {
        dock.redirectShortcuts(from, to, false);
        ADD_FAILURE() << "a list that keeps changing must not be overwritten";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), static_cast<int>(E::concurrentModification));
    }
    // Giving up must happen before a write, since writing would discard the spacers added by the
    // other side.
    EXPECT_EQ(writes, 0);

    // One change meanwhile: the redirect starts over from the newer list and keeps it.
    list = start;
    // Read 1 takes the list and read 2 checks it again, so this change falls between them. The
    // next attempt starts at read 3, finds the list stable and writes it.
    beforeRead = [this](int read) {
        if (read == 2) list->mutableArray()->push_back(plist::Dictionary{{"tile-type", "spacer-tile"}});
    };
    // The attempts above have already advanced the counter. Without the reset, read 2 would never
    // come round and this case would test nothing.
    reads = 0;
    EXPECT_EQ(dock.redirectShortcuts(from, to, false), 1);
    EXPECT_EQ(list->arrayValue()->size(), 2u) << "the other writer's change survives";

    list = start;
    beforeRead = {};
    // Only the permission changes here. Asking whether a redirect is needed just reads, so it
    // still answers, while the redirect itself has to write and throws.
    managed = true;
    EXPECT_TRUE(dock.needsRedirect(from, to, false)) << "a managed list is still inspected";
    EXPECT_THROW(dock.redirectShortcuts(from, to, false), Error);
    managed = false;

    // The stored list differs from what was written.
    int written = writes;
    // Reads before the write see the true list. The first read after it finds the old list back in
    // place, as if the write had been lost, so confirmation must fail.
    beforeRead = [&, this](int) {
        if (writes > written) list = start;
    };
    try {
        dock.redirectShortcuts(from, to, false);
        ADD_FAILURE() << "an unconfirmed write must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), static_cast<int>(E::verificationFailed));
    }
}

TEST(DockPreferences, ManagedStateAndTheUsersDomainFile) {
    test::TempDir dir;
    test::makeDirectories(dir / "user");
    test::makeDirectories(dir / "managed");
    // User and managed domains both live in the temporary folder, which keeps the real Dock
    // settings out of the test. The store shares this object, so values set below are visible to
    // it at once.
    auto preferences = std::make_shared<ApplicationPreferences>("com.apple.dock", dir / "user", dir / "managed");
    auto store = dock_preferences::store(preferences);
    EXPECT_FALSE(store.read()) << "no list yet";
    EXPECT_FALSE(store.isManaged());

    // A Boolean true or the number 1 locks the contents, but the text "true" does not. A key that
    // is present with false or 0 does not lock them either.
    struct Case {
        const char* key;
        plist::Value value;
        bool managed;
    } cases[] = {
        {"contents-immutable", true, true}, {"contents-immutable", int64_t{1}, true},
        {"contents-immutable", "true", false}, {"static-only", false, false}, {"static-only", int64_t{0}, false},
    };
    for (const auto& c : cases) {
        preferences->setValue(c.key, c.value);
        EXPECT_EQ(store.isManaged(), c.managed) << c.key;
        // Cleared after each row, because a leftover key could make the next row look managed.
        preferences->setValue(c.key, std::nullopt);
    }
    store.write({fileTile("file:///Applications/A.app/")});
    ASSERT_TRUE(store.read());
    EXPECT_EQ(store.read()->arrayValue()->size(), 1u);

    // The administrator's list is empty, yet its mere presence in the managed domain is enough to
    // lock the user's list.
    test::writePlist(dir / "managed/com.apple.dock.plist", plist::Dictionary{{"persistent-apps", plist::Array{}}});
    EXPECT_TRUE(store.isManaged()) << "an administrator forces the list";
    try {
        store.write({});
        ADD_FAILURE() << "a forced list must not be written";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), static_cast<int>(E::managedPreferences));
    }
}

TEST(DockReload, ABurstOfRequestsRestartsOnce) {
    // Atomic because the callback may run on another thread while the test polls the count.
    std::atomic<int> runs{0};
    // A delay long enough that the burst below always falls inside it.
    DockReloadScheduler scheduler(2.0, [&] { ++runs; });
    // All three requests arrive within the two-second delay, so they share a single run.
    for (int i = 0; i < 3; ++i) scheduler.schedule();
    // Waits for the pending state to clear as well as for the count. Otherwise the next request
    // might still join the run that is just ending.
    ASSERT_TRUE(test::eventually([&] { return runs.load() == 1 && !scheduler.isPending(); }));
    scheduler.schedule();
    ASSERT_TRUE(test::eventually([&] { return runs.load() == 2; })) << "a later request restarts again";
}

}  // namespace

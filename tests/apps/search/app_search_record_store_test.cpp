// The portal records: one JSON file changed only by whole-file rewrites that
// happen only when something changed, re-pairing a portal with another
// external copy only by an explicit operation, and judging a portal's
// presence from folder listings, so a dangling link still counts.
#include "apps/search/AppSearchRecordStore.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Presence = AppSearchRecordStore::Presence;

namespace {

// lstat does not follow links, so a dangling link exists too; a failure of any kind counts as
// absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct Records {
    TempDir dir;
    // Members are initialized in the order they are declared: `file` needs `dir`, and `store`
    // needs `file`, so the three must stay in this order.
    std::string file = dir / "Support/app-search-records.json";
    AppSearchRecordStore store{file};
    std::string local = dir / "Applications";
    std::string external = dir / "External";

    // Support is left out on purpose of the folders made here: the first test expects it to stay
    // absent, and tests that write the records file by hand make it first.
    Records() {
        makeDirectories(local);
        makeDirectories(external);
    }
    // A stub portal declaring `target` in the given way.
    std::string stub(const std::string& name, const plist::Dictionary& info) {
        const std::string path = local + "/" + name;
        makeDirectories(path + "/Contents");
        writeFile(path + "/Contents/Info.plist", plist::Value(info).serialize(plist::Format::xml));
        return path;
    }
    // The copy has no Info.plist, so a target identifier found in a record can only have come from
    // the portal.
    std::string copy(const std::string& name) {
        makeDirectories(external + "/" + name + "/Contents");
        return external + "/" + name;
    }
};

}  // namespace

TEST(AppSearchRecordStore, NoFileIsAnEmptyListAndAChangeOfNothingWritesNothing) {
    Records r;
    EXPECT_TRUE(r.store.loadRecords().empty());
    // None of these calls finds a record to change, which is the case where the store must leave
    // the disk alone.
    r.store.setExpectedPresence(r.local + "/Editor.app", false);
    r.store.markRestored(r.local + "/Editor.app", true);
    r.store.reconcileLocalPresence();
    EXPECT_FALSE(exists(r.dir / "Support")) << "no folder is made for a change that changed nothing";
}

TEST(AppSearchRecordStore, RecordingPairsAPortalOnlyAnExplicitOperationReplaces) {
    Records r;
    const std::string portal = r.stub("Editor.app", {{"CFBundleIdentifier", plist::Value("com.example.editor.moorwick.stub")}});
    const std::string first = r.copy("Editor.app");
    const std::string second = r.copy("Editor 2.app");

    // The fourth argument is the expected local entry; the last tells an explicit operation (true)
    // from a scan (false).
    r.store.record("Editor", portal, first, true, true);
    auto records = r.store.loadRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].localPath, portal);
    EXPECT_EQ(records[0].externalPath, first);
    EXPECT_FALSE(records[0].lifecycle) << "a new record has no lifecycle, even from an explicit operation";
    // The stub declares com.example.editor.moorwick.stub, which is recorded as com.example.editor.
    EXPECT_EQ(records[0].targetBundleIdentifier, "com.example.editor") << "the stub suffix is taken off";
    // Compared with a fresh query instead of a fixed value, so it also holds where the volume has
    // no UUID and both sides are empty.
    EXPECT_EQ(records[0].volumeUUID, volume_facts::volumeUUID(first));

    // A scan that finds the portal leading elsewhere changes only the name.
    r.store.record("Editor Renamed", portal, second, true, false);
    records = r.store.loadRecords();
    EXPECT_EQ(records[0].name, "Editor Renamed");
    EXPECT_EQ(records[0].externalPath, first);

    // A move re-pairs it; the target is replaced, also by an absent one.
    writeFile(portal + "/Contents/Info.plist", plist::Value(plist::Dictionary{}).serialize(plist::Format::xml));
    // Gives the record a lifecycle and a remaining flag, so that the move below has something to
    // replace: migrated, and no flag.
    r.store.markRestored(portal, true);
    // The trailing "/./" must be gone from the stored path, or the same copy could be kept under
    // two spellings.
    r.store.record("Editor", portal, second + "/./", true, true);
    records = r.store.loadRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].externalPath, second) << "paths are kept standardized";
    EXPECT_EQ(records[0].lifecycle, AppSearchLifecycle::migrated);
    EXPECT_FALSE(records[0].remainingExternal);
    // The Info.plist just emptied names no target, and the identifier recorded earlier must not
    // linger.
    EXPECT_FALSE(records[0].targetBundleIdentifier);
}

TEST(AppSearchRecordStore, AKnownVolumeThatDiffersKeepsTheRecordFromAScan) {
    Records r;
    // This key names the target outright, with no suffix to take off. The scan below could
    // therefore fill in an identifier, and must not.
    const std::string portal = r.stub("Editor.app", {{"MoorwickTargetBundleIdentifier", plist::Value("com.example.editor")}});
    const std::string copy = r.copy("Editor.app");
    auto observed = volume_facts::volumeUUID(copy);
    // With no UUID observed there is no known volume to differ from the stored one.
    if (!observed) GTEST_SKIP() << "the test folder's volume has no UUID";
    // The stored entry expects no local entry and has no identifier, while the scan brings true
    // and a portal that declares one. Either value taken over would show in the comparison of the
    // whole record.
    AppSearchRecord stored{"Editor", portal, copy, std::string("11111111-2222-3333-4444-555555555555"), false,
                           AppSearchLifecycle::restored, true, std::nullopt};
    makeDirectories(r.dir / "Support");
    writeFile(r.file, AppSearchRecordStore::encode({stored}));
    r.store.record("Editor Again", portal, copy, true, false);
    auto records = r.store.loadRecords();
    ASSERT_EQ(records.size(), 1u);
    AppSearchRecord expected = stored;
    expected.name = "Editor Again";
    EXPECT_EQ(records[0], expected) << "another volume's copy of the same path is not this record's";
}

TEST(AppSearchRecordStore, TheFileKeepsItsKeysInOrderAndRefusesAnUnknownLifecycle) {
    AppSearchRecord a{"Editor", "/Applications/Editor.app", "/Volumes/Ext/Editor.app", std::nullopt, true,
                      AppSearchLifecycle::restored, false, "com.example.editor"};
    const std::string text = AppSearchRecordStore::encode({a});
    // The absent volume UUID leaves no key behind, whereas a false remainingExternal is written;
    // absent and false stay distinct.
    EXPECT_EQ(text, "[{\"name\":\"Editor\",\"localPath\":\"/Applications/Editor.app\",\"externalPath\":"
                    "\"/Volumes/Ext/Editor.app\",\"expectsLocalEntry\":true,\"lifecycle\":\"restored\","
                    "\"remainingExternal\":false,\"targetBundleIdentifier\":\"com.example.editor\"}]");
    EXPECT_EQ(AppSearchRecordStore::decode(text), std::vector<AppSearchRecord>{a});

    Records r;
    makeDirectories(r.dir / "Support");
    std::string damaged = text;
    // Both words have eight letters and the JSON stays well formed, so only the unknown value can
    // be the reason for refusal.
    damaged.replace(damaged.find("restored"), 8, "archived");
    writeFile(r.file, damaged);
    EXPECT_THROW(r.store.loadRecords(), Error);
    // A change must load the list before it writes; treating the unreadable file as empty would
    // replace every record in it.
    EXPECT_THROW(r.store.setExpectedPresence("/Applications/Editor.app", false), Error);
    EXPECT_EQ(readFile(r.file), damaged) << "a damaged file is neither repaired nor reset";
    // An object in place of the list, a record without its required fields, and a name of the
    // wrong type.
    for (const char* bad : {"{}", "[{\"name\":\"x\"}]", "[{\"name\":1,\"localPath\":\"/a\",\"externalPath\":\"/b\","
                                                      "\"expectsLocalEntry\":true}]"})
        EXPECT_THROW(AppSearchRecordStore::decode(bad), Error) << bad;
}

TEST(AppSearchRecordStore, KeptOwnersAndModesReadBackAndAPathLeavingTheApplicationIsRefused) {
    AppSearchRecord a{"Editor", "/Applications/Editor.app", "/Volumes/Ext/Editor.app", std::nullopt, true,
                      AppSearchLifecycle::migrated, std::nullopt, std::nullopt};
    // The paths inside ownership and modes are relative to the application, and only items that
    // differ from the general values are listed.
    a.ownership = AppBundleOwnership{{501, 80}, {{"Contents/Info.plist", {501, 20}}}, false};
    a.modes = AppBundleModes{0755, 0755, 0644, {{"Contents/MacOS/Editor", 0755}, {"Contents/Private", 0700}}, false,
                             std::string(64, 'a')};
    const std::string text = AppSearchRecordStore::encode({a});
    EXPECT_EQ(AppSearchRecordStore::decode(text), std::vector<AppSearchRecord>{a});

    // A valid record left open; each text below closes it, so the refusal comes from the part
    // added.
    const std::string record = R"([{"name":"x","localPath":"/a.app","externalPath":"/b.app","expectsLocalEntry":true,)";
    // Modes are decimal in the file: 493 is 0755, 420 is 0644, and 4096 is one past 07777, the
    // highest permission value. 4294967296 is 2 to the 32nd, one more than 32 bits hold. The
    // refused paths climb out with "..", start at the root or have an empty component; the rest
    // lack a gid or the digest, or give a number for a flag.
    for (const char* bad : {R"("ownership":{"uid":501,"gid":80,"differing":{"../x":{"uid":0,"gid":0}}}}])",
                            R"("ownership":{"uid":501,"gid":80,"differing":{"/etc":{"uid":0,"gid":0}}}}])",
                            R"("ownership":{"uid":501,"gid":80,"differing":{"a//b":{"uid":0,"gid":0}}}}])",
                            R"("ownership":{"uid":501,"gid":4294967296}}])", R"("ownership":{"uid":501}}])",
                            R"("ownership":{"uid":501,"gid":80,"truncated":1}}])",
                            R"("modes":{"root":493,"folders":493,"others":420,"itemsDigest":"d","differing":{"../x":420}}}])",
                            R"("modes":{"root":493,"folders":493,"others":420,"itemsDigest":"d","differing":{"a":4096}}}])",
                            R"("modes":{"root":4096,"folders":493,"others":420,"itemsDigest":"d"}}])",
                            R"("modes":{"root":493,"folders":493,"others":420}}])"})
        EXPECT_THROW(AppSearchRecordStore::decode(record + bad), Error) << bad;
}

TEST(AppSearchRecordStore, RetargetRefusesRecordsThatChangedSinceTheSnapshot) {
    Records r;
    const std::string copy = r.copy("Editor.app");
    const std::string portal = r.stub("Editor.app", {});
    r.store.record("Editor", portal, copy, true, true);
    const auto snapshot = r.store.loadRecords();
    // Changes a field that retarget does not set itself, which shows that the snapshot is compared
    // beyond the paths.
    r.store.setExpectedPresence(portal, false);
    try {
        r.store.retarget(copy, r.external + "/Moorwick.noindex/Editor.app", snapshot);
        ADD_FAILURE() << "a changed record was retargeted";
    } catch (const Error& e) {
        // The domain is checked so that an error from elsewhere, such as a failed read, does not
        // pass for the refusal.
        EXPECT_EQ(e.domain(), "Moorwick.SearchExclusion");
    }
    EXPECT_EQ(r.store.loadRecords()[0].externalPath, copy);
    // The same call with a fresh list goes through, although nothing was ever created at the new
    // path: retarget rewrites records and does not ask for the copy.
    r.store.retarget(copy, r.external + "/Moorwick.noindex/Editor.app", r.store.loadRecords());
    EXPECT_EQ(r.store.loadRecords()[0].externalPath, r.external + "/Moorwick.noindex/Editor.app");
}

TEST(AppSearchRecordStore, PresenceComesFromTheListingsAndUnclearAnswersChangeNothing) {
    Records r;
    EXPECT_EQ(AppSearchRecordStore::observedLocalPresence("/"), Presence::undetermined);
    EXPECT_EQ(AppSearchRecordStore::observedLocalPresence("/Volumes/Anything"), Presence::undetermined);
    const std::string dangling = r.local + "/Gone.app";
    // The link's target is never made, so following the link would report the entry as absent.
    ASSERT_EQ(::symlink((r.external + "/nowhere.app").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(AppSearchRecordStore::observedLocalPresence(dangling), Presence::present);
    EXPECT_EQ(AppSearchRecordStore::observedLocalPresence(r.local + "/Missing.app"), Presence::absent);
    // Suite does not exist either, so the search goes up to Applications, whose listing has no
    // Suite.
    EXPECT_EQ(AppSearchRecordStore::observedLocalPresence(r.local + "/Suite/Missing.app"), Presence::absent)
        << "the first existing folder decides";
    makeDirectories(r.local + "/Locked/Inner");
    ASSERT_EQ(::chmod((r.local + "/Locked").c_str(), 0), 0);
    // Asked instead of assumed, because root reads a folder of mode 0; the checks that need a
    // refusal are then left out.
    const bool refused = ::access((r.local + "/Locked").c_str(), R_OK) != 0;
    if (refused)
        EXPECT_EQ(AppSearchRecordStore::observedLocalPresence(r.local + "/Locked/Inner"), Presence::undetermined);

    const std::string copy = r.copy("Editor.app");
    // Gone and Missing are recorded with the opposite of what the disk shows, so reconciling has
    // to flip both: false to true, and true to false. Inner starts at false and must keep it.
    r.store.record("Gone", dangling, copy, false, true);
    r.store.record("Missing", r.local + "/Missing.app", copy, true, true);
    if (refused) r.store.record("Inner", r.local + "/Locked/Inner", copy, false, true);
    r.store.reconcileLocalPresence();
    for (const auto& record : r.store.loadRecords()) {
        if (record.name == "Gone") EXPECT_TRUE(record.expectsLocalEntry);
        if (record.name == "Missing") EXPECT_FALSE(record.expectsLocalEntry);
        if (record.name == "Inner") EXPECT_FALSE(record.expectsLocalEntry) << "undetermined leaves it";
    }
    ::chmod((r.local + "/Locked").c_str(), 0755);
}

/*
 * Tests how a Homebrew cask's application link and settings are rerouted when its application
 * moves to an external volume, and how they are put back. The fixture writes a small Caskroom by
 * hand; homebrew_cask::load turns a cask folder into an installation, and redirect changes its
 * link and the appdir in config.json together. SystemHomebrewCaskRouting works on top of that: it
 * keeps a record per application and a link on the volume, called the entry, through which the
 * cask reaches the application. Tests that need a real volume are skipped where no disk can be
 * attached.
 */
#include "integration/homebrew/HomebrewCask.hpp"
#include "integration/homebrew/SystemHomebrewCaskRouting.hpp"

#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using nlohmann::json;

namespace {

// Returns the link's text without resolving it, or an empty string when the path is missing or not
// a link. readlink adds no terminator, so the length has to come from its result.
std::string linkOf(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Looks at the path itself, so a link that leads nowhere still counts as present.
bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A cask folder as Homebrew leaves it; each field may be bent to make a cask
// Homebrew would not let the program route.
struct CaskSpec {
    // The defaults together describe a cask that load accepts, so a test case needs to change just
    // the one field it is about.
    std::string token = "foo";
    std::string version = "1.0";
    // The empty "zap" entry beside the application is part of the accepted shape, whereas a "pkg"
    // entry in the same place makes the cask unroutable.
    json uninstallArtifacts = json::array({json{{"app", json::array({"Foo.app"})}}, json{{"zap", json::array()}}});
    // Resetting this leaves the "artifacts" key out of the definition altogether, which is
    // different from an empty list.
    std::optional<json> definitionArtifacts = json::array({json{{"app", json::array({"Foo.app"})}}});
    json urlSpecs = json::object();
    json config;  // set by the fixture when null
    std::optional<std::string> receiptVersion;  // when the receipt names another version than the folders
    // How many dated folders are written under the version's metadata; each stands for one install
    // record.
    int metadataEntries = 1;
    bool flightBlocks = false;
};

struct Homebrew : ::testing::Test {
    // Must stay the first member: the two paths below are initialised from it, and members are
    // initialised in the order they are declared.
    test::TempDir dir;
    std::string caskroom = dir / "Caskroom";
    std::string appdir = dir / "Applications";

    // Writes the definition, receipt, settings and application link, and returns the cask's
    // folder. The spec is taken by value because a null config is filled in here. No application
    // bundle is made, so the link leads nowhere until a test creates one.
    std::string makeCask(CaskSpec spec = {}) {
        const std::string cask = caskroom + "/" + spec.token;
        const std::string meta = cask + "/.metadata";
        test::makeDirectories(cask + "/" + spec.version);
        for (int i = 0; i < spec.metadataEntries; ++i) {
            // The index ends the dated folder's name: two entries give 20261200 and 20261201, each
            // with its own copy of the definition.
            const std::string casks = meta + "/" + spec.version + "/2026120" + std::to_string(i) + "/Casks";
            test::makeDirectories(casks);
            json definition{{"token", spec.token}, {"url_specs", spec.urlSpecs}};
            if (spec.definitionArtifacts) definition["artifacts"] = *spec.definitionArtifacts;
            test::writeFile(casks + "/" + spec.token + ".json", definition.dump());
        }
        // Only the receipt takes receiptVersion. With "1/0" the folders are still named 1.0, so
        // the odd version reaches load without disturbing the paths built here.
        test::writeFile(meta + "/INSTALL_RECEIPT.json",
                        json{{"source", {{"version", spec.receiptVersion.value_or(spec.version)}}},
                             {"uninstall_flight_blocks", spec.flightBlocks},
                             {"uninstall_artifacts", spec.uninstallArtifacts}}
                            .dump());
        // By default appdir is set through "env" and "explicit" is an empty object. A redirect
        // then has a place to add its own appdir, and a restore has to remove that key again
        // instead of writing an old value back.
        if (spec.config.is_null())
            spec.config = json{{"default", {{"appdir", "/Applications"}}}, {"env", {{"appdir", appdir}}}, {"explicit", json::object()}};
        test::writeFile(meta + "/config.json", spec.config.dump());
        test::makeLink(cask + "/" + spec.version + "/Foo.app", appdir + "/Foo.app");
        return cask;
    }
    // Parses the file anew on each call, so expectations see what is on disk and not what an
    // earlier load remembered.
    json config(const std::string& cask) { return json::parse(test::readFile(cask + "/.metadata/config.json")); }
};

TEST_F(Homebrew, OnlySimpleSingleApplicationCasksAreRoutable) {
    // Each bent case must come back from load as an empty optional; an exception would fail the
    // test, since a cask that cannot be routed is an ordinary answer here.
    struct Case {
        const char* what;
        std::function<void(CaskSpec&)> bend;
        bool routable;
    } cases[] = {
        {"the sample shape", [](CaskSpec&) {}, true},
        {"no artifacts in the definition", [](CaskSpec& s) { s.definitionArtifacts.reset(); }, true},
        {"two applications",
         [](CaskSpec& s) { s.uninstallArtifacts.push_back(json{{"app", json::array({"Bar.app"})}}); }, false},
        {"another artifact kind", [](CaskSpec& s) { s.uninstallArtifacts.push_back(json{{"pkg", json::array()}}); }, false},
        {"version with a slash", [](CaskSpec& s) { s.receiptVersion = "1/0"; }, false},
        {"version ..", [](CaskSpec& s) { s.receiptVersion = ".."; }, false},
        {"two install records", [](CaskSpec& s) { s.metadataEntries = 2; }, false},
        {"only_path", [](CaskSpec& s) { s.urlSpecs = json{{"only_path", "x"}}; }, false},
        {"definition names another app",
         [](CaskSpec& s) { s.definitionArtifacts = json::array({json{{"app", json::array({"Other.app"})}}}); }, false},
        {"no explicit settings", [this](CaskSpec& s) { s.config = json{{"env", {{"appdir", appdir}}}}; }, false},
        {"uninstall flight blocks", [](CaskSpec& s) { s.flightBlocks = true; }, false},
    };
    for (const auto& c : cases) {
        // Without this, files of an earlier case would leak into the next: the second dated folder
        // from "two install records" would make every later cask unroutable, whatever that case is
        // about.
        test::shell("rm -rf '" + caskroom + "'");
        CaskSpec spec;
        c.bend(spec);
        const std::string cask = makeCask(spec);
        EXPECT_EQ(homebrew_cask::load(cask).has_value(), c.routable) << c.what;
    }

    // The pair holds the name inside the cask and the name it is installed under, which a "target"
    // option changes from Foo.app to Bar.app. An option that is not known, such as "x" below,
    // yields no result rather than being ignored.
    EXPECT_EQ(homebrew_cask::singleApp(json::array({json{{"app", json::array({"Foo.app", json{{"target", "Bar.app"}}})}}})),
              std::make_pair(std::string("Foo.app"), std::string("Bar.app")));
    EXPECT_FALSE(homebrew_cask::singleApp(
        json::array({json{{"app", json::array({"Foo.app", json{{"target", "Bar.app"}, {"x", "y"}}})}}})));

    test::shell("rm -rf '" + caskroom + "'");
    const std::string cask = makeCask();
    ::unlink((cask + "/.metadata/config.json").c_str());
    // Written out as try and catch because the error's code matters as well as its type.
    try {
        homebrew_cask::load(cask);
        ADD_FAILURE() << "a missing settings file is an error, not an unroutable cask";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(ENOENT));
    }
}

TEST_F(Homebrew, RedirectRoutesAndRestoresAndRefusesWhatItCannotProve) {
    const std::string cask = makeCask();
    const std::string original = appdir + "/Foo.app";
    // No bundle is made at either path in this test; what is checked is the link and the settings.
    const std::string routed = dir / "Route/Foo.app";
    auto installation = homebrew_cask::load(cask);
    ASSERT_TRUE(installation);
    EXPECT_EQ(installation->installedTarget(), original);

    // The fifth argument gives the direction: false points the cask at the routed path, true,
    // further down, brings it back to the original.
    homebrew_cask::redirect(*installation, original, routed, std::nullopt, false, std::nullopt);
    EXPECT_EQ(linkOf(installation->source), routed);
    // appdir names the folder that holds the application, hence the parent of the routed path and
    // not the path itself.
    EXPECT_EQ(config(cask)["explicit"]["appdir"], dir / "Route");
    EXPECT_EQ(config(cask)["env"]["appdir"], appdir) << "other settings stay";

    // An installation carries the settings as they were when loaded, and redirect refuses when the
    // file has changed since. The redirect above rewrote that file, so a fresh load is needed
    // before the next call.
    installation = homebrew_cask::load(cask);
    const std::string before = test::readFile(cask + "/.metadata/config.json");
    homebrew_cask::redirect(*installation, original, routed, std::nullopt, false, std::nullopt);
    EXPECT_EQ(test::readFile(cask + "/.metadata/config.json"), before) << "a repeated redirect changes nothing";

    homebrew_cask::redirect(*installation, original, routed, std::nullopt, true, std::nullopt);
    EXPECT_EQ(linkOf(installation->source), original);
    EXPECT_TRUE(config(cask)["explicit"].is_object());
    EXPECT_FALSE(config(cask)["explicit"].contains("appdir")) << "the absent original value is restored as absent";

    // Homebrew rewrote its settings after the load: nothing is changed.
    installation = homebrew_cask::load(cask);
    // Assigning env.appdir keeps the value it already had; the added note is what makes the file
    // differ from the loaded one. Even a change that has nothing to do with routing therefore
    // blocks the redirect.
    auto changed = config(cask);
    changed["env"]["appdir"] = appdir;
    changed["note"] = "rewritten";
    test::writeFile(cask + "/.metadata/config.json", changed.dump());
    EXPECT_THROW(homebrew_cask::redirect(*installation, original, routed, std::nullopt, false, std::nullopt), Error);
    EXPECT_EQ(linkOf(installation->source), original);

    // The user chose a third application folder.
    changed["explicit"]["appdir"] = dir / "Elsewhere";
    test::writeFile(cask + "/.metadata/config.json", changed.dump());
    // Loading after the write rules out the stale-settings refusal tested above, so the error must
    // come from the third folder. Its code is checked for the same reason.
    installation = homebrew_cask::load(cask);
    try {
        homebrew_cask::redirect(*installation, original, routed, std::nullopt, false, std::nullopt);
        ADD_FAILURE() << "a cask set to another folder must not be routed";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), cocoa_code::fileWriteFileExists);
    }
}

// A relocated cask application on an external volume, its stub portal at
// the place Homebrew installed it, and the routing between them.
TEST_F(Homebrew, RoutingFollowsTheApplicationOutIntoTheLibraryAndBack) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string volume = test::attachWorldDisk("Brew Disk");
    const std::string uuid = *volume_facts::volumeUUID(volume);
    const std::string cask = makeCask();
    const std::string local = appdir + "/Foo.app";
    const std::string external = volume + "/Apps/Foo.app";
    test::makeBundle(external, {"com.example.foo"});
    // Rebuilds the portal at the local path for a given target. The portal names its target three
    // ways: the real bundle identifier, the volume's UUID and the path in real_app_path.txt.
    // Removing the old bundle first keeps nothing of a previous portal or application.
    auto stub = [&](const std::string& target) {
        test::shell("rm -rf '" + local + "'");
        test::BundleSpec spec{"com.example.foo.moorwick.stub"};
        spec.executable = "launcher";
        spec.extraKeys = {{"MoorwickTargetBundleIdentifier", "com.example.foo"}, {"MoorwickTargetVolumeUUID", uuid}};
        test::makeBundle(local, spec);
        test::writeFile(local + "/Contents/Resources/real_app_path.txt", target + "\n");
    };
    stub(external);

    SystemHomebrewCaskRouting routing({{caskroom}, dir / "records", [](const std::string&) {}});
    // The inventory is passed as a callback so that it can be skipped when a registration already
    // exists, which the second call below verifies.
    routing.registerPair(local, external, [&] { return routing.inventory(); });
    auto record = routing.savedRegistration(local);
    ASSERT_TRUE(record) << "the cask application was not registered";
    const std::string entry = SystemHomebrewCaskRouting::entry(*record);
    // The entry sits one folder below the volume's root, so "../Apps" leads to the Apps folder.
    // Being relative, it holds even if the volume is mounted under another name. The cask's link
    // goes to entry/Foo.app and from there to Apps/Foo.app on the volume.
    EXPECT_EQ(linkOf(entry), "../Apps");
    EXPECT_EQ(linkOf(cask + "/1.0/Foo.app"), entry + "/Foo.app");
    EXPECT_EQ(config(cask)["explicit"]["appdir"], entry);

    const std::string recordBytes = test::readFile(routing.recordPath(local));
    // The return type is spelled out because an empty braced list alone gives the lambda nothing
    // to deduce it from.
    routing.registerPair(local, external, [&]() -> std::vector<HomebrewCaskInstallation> {
        ADD_FAILURE() << "an existing registration needs no inventory";
        return {};
    });
    EXPECT_EQ(test::readFile(routing.recordPath(local)), recordBytes);

    // Into the non-indexed library: the record and the cask follow, the old entry goes.
    const std::string hidden = volume + "/Apps/Moorwick.noindex/Foo.app";
    test::makeDirectories(volume + "/Apps/Moorwick.noindex");
    // The application is moved first and the portal rewritten next, so that registerPair finds a
    // portal that already names the new place.
    ASSERT_EQ(::rename(external.c_str(), hidden.c_str()), 0);
    stub(hidden);
    routing.registerPair(local, hidden, [&] { return routing.inventory(); });
    record = routing.savedRegistration(local);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->external, hidden);
    EXPECT_EQ(linkOf(cask + "/1.0/Foo.app"), SystemHomebrewCaskRouting::entry(*record) + "/Foo.app");
    EXPECT_FALSE(lexists(entry)) << "the entry no record uses is removed";
    // Passes by returning; an exception would fail the test.
    routing.verifyRestoreSource(local, hidden);

    // A copy that turns up anywhere else is refused.
    test::makeBundle(volume + "/Other/Foo.app", {"com.example.foo"});
    stub(volume + "/Other/Foo.app");
    // Bundle identifier, volume and portal all match here, yet the new location is refused, and
    // the record must keep naming the library copy.
    EXPECT_THROW(routing.registerPair(local, volume + "/Other/Foo.app", [&] { return routing.inventory(); }), Error);
    EXPECT_EQ(routing.savedRegistration(local)->external, hidden);

    // Moved back: the cask points at the place Homebrew installed it, the record and the entries go.
    test::shell("rm -rf '" + local + "'");
    test::makeBundle(local, {"com.example.foo"});
    // Called once the real application is back at the local path in place of the portal. Restoring
    // drops the appdir that routing had added, and with the last entry gone its folder on the
    // volume goes too.
    routing.restore(local, hidden);
    EXPECT_EQ(linkOf(cask + "/1.0/Foo.app"), local);
    EXPECT_FALSE(config(cask)["explicit"].contains("appdir"));
    EXPECT_FALSE(routing.savedRegistration(local));
    EXPECT_FALSE(lexists(volume + "/.moorwick-brew"));
}

TEST_F(Homebrew, UnreadableRecordsAreSkippedAndPortalsOfUninstalledCasksRetired) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string volume = test::attachWorldDisk("Retire Disk");
    const std::string uuid = *volume_facts::volumeUUID(volume);
    const std::string cask = makeCask();
    const std::string local = appdir + "/Foo.app";
    const std::string external = volume + "/Foo.app";
    test::makeBundle(external, {"com.example.foo"});
    test::BundleSpec spec{"com.example.foo.moorwick.stub"};
    spec.executable = "launcher";
    spec.extraKeys = {{"MoorwickTargetBundleIdentifier", "com.example.foo"}, {"MoorwickTargetVolumeUUID", uuid}};
    test::makeBundle(local, spec);
    test::writeFile(local + "/Contents/Resources/real_app_path.txt", external + "\n");

    std::vector<std::string> recycled;
    // Paths handed to the callback are collected, so the test can show that a refused retirement
    // recycles nothing.
    SystemHomebrewCaskRouting routing({{caskroom}, dir / "records", [&](const std::string& p) { recycled.push_back(p); }});
    routing.registerPair(local, external, [&] { return routing.inventory(); });
    auto record = routing.savedRegistration(local);
    ASSERT_TRUE(record);
    EXPECT_EQ(linkOf(SystemHomebrewCaskRouting::entry(*record)), "..") << "an application at the volume root";

    // A byte-for-byte copy of a good record, so the file name is the sole reason to reject it.
    test::writeFile(dir / "records/renamed.json", test::readFile(routing.recordPath(local)));
    EXPECT_EQ(routing.registrations().size(), 1u) << "a record under another file name is corrupt and skipped";

    // Retirement is tried in three states: cask present, cask and external application gone but
    // the portal still there, and portal gone too. Only the last one succeeds and drops the
    // record.
    EXPECT_FALSE(routing.retireUninstalled(*record)) << "the cask is still installed";
    test::shell("rm -rf '" + cask + "' '" + external + "'");
    EXPECT_FALSE(routing.retireUninstalled(*record)) << "an unsigned portal is not proven to be ours";
    EXPECT_TRUE(recycled.empty());
    test::shell("rm -rf '" + local + "'");
    EXPECT_TRUE(routing.retireUninstalled(*record)) << "nothing left at the portal's place";
    EXPECT_FALSE(routing.savedRegistration(local));
}

}  // namespace

// Homebrew's files are outside input: one nested far deeper than Homebrew
// ever writes is refused as malformed when it is read, before a redirect
// could copy or write back a value whose every level costs a stack frame.
TEST_F(Homebrew, ARecordNestedFarTooDeepIsRefusedAsMalformed) {
    // As many closing as opening brackets, so the text is well formed and depth is the one thing
    // wrong with it.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        const char* file;
        std::string bytes;
    } cases[] = {
        {"config.json", "{\"explicit\":{},\"deep\":" + deep + "}"},
        {"INSTALL_RECEIPT.json", "{\"source\":{\"version\":\"1.0\"},\"deep\":" + deep + "}"},
        {"config.json", "{\"explicit\":{},\"text\":\"" + std::string(200, '[') + "\",\"shallow\":[[[[]]]]}"},
    };
    // Refusal is decided by position: the first two cases must fail and later ones must load, so a
    // new refused case also needs this bound changed.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        test::shell("rm -rf '" + caskroom + "'");
        const std::string cask = makeCask();
        // Replaces one of the files makeCask just wrote; the other stays valid, so an error can be
        // put down to the file named in the case.
        test::writeFile(cask + "/.metadata/" + c.file, c.bytes);
        const bool refused = i < 2;
        try {
            const auto installation = homebrew_cask::load(cask);
            EXPECT_FALSE(refused) << c.file << " was read";
            EXPECT_TRUE(installation) << "brackets inside a text are no nesting";
        } catch (const Error& e) {
            EXPECT_TRUE(refused) << c.file << ": " << e.what();
            EXPECT_EQ(e.code(), 3840) << c.file;
        }
    }
}

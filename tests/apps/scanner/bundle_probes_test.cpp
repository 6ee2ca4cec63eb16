/*
 * Checks what the scanner reads from bundles built in a temporary folder: where the property list
 * is found, which marks tell store, iOS, Electron and self-updating applications apart, and how
 * sizes are counted. A scanner keeps what it has read, so a test that changes a bundle after
 * probing it needs a new scanner to see the change. The size cases also cover links, stubs and
 * folder chains at and beyond the depth limit.
 */
#include "apps/scanner/AppScanner.hpp"
#include "platform/portable/FolderDepth.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/FolderChain.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class BundleProbes : public ::testing::Test {
protected:
    TempDir dir;
    AppScanner scanner{std::nullopt, std::nullopt, [](const std::string&) { return std::optional<bool>(); }};
    std::string at(const std::string& name) { return dir / name; }
};

}  // namespace

TEST_F(BundleProbes, InfoPlistIsFoundInWrappersButNeverOutsideTheBundle) {
    makeBareBundle(at("Missing.app"));
    EXPECT_FALSE(scanner.readInfoPlist(at("Missing.app")));
    makeBundle(at("Missing.app/Contents/Later"), {"x"});  // appears after the first read
    EXPECT_FALSE(scanner.readInfoPlist(at("Missing.app"))) << "the scan's cache answers the second time";

    makeDirectories(at("IOS.app/Wrapper/Game.app"));
    writePlist(at("IOS.app/Wrapper/Game.app/Info.plist"),
               plist::Value(plist::Dictionary{{"CFBundleIdentifier", "com.example.game"}}));
    EXPECT_EQ(scanner.readBundleIdentifier(at("IOS.app")), "com.example.game");
    makeDirectories(at("IOS.app/Wrapper/Second.app"));
    // The fixture's scanner has already answered for IOS.app while it held one application. A new
    // one has nothing cached and sees both, and with two candidates it picks neither.
    AppScanner fresh{std::nullopt, std::nullopt, {}};
    EXPECT_FALSE(fresh.infoPlistPath(at("IOS.app"))) << "two applications in the wrapper";

    makeBundle(at("Elsewhere/Real.app"), {"com.example.real"});
    makeDirectories(at("Linked.app/Contents"));
    makeLink(at("Linked.app/Contents/Info.plist"), at("Elsewhere/Real.app/Contents/Info.plist"));
    // A linked property list in Contents is accepted even though its target lies in another
    // bundle, and the path returned is the link's own, not the target's.
    EXPECT_EQ(fresh.infoPlistPath(at("Linked.app")), at("Linked.app/Contents/Info.plist"));
    makeDirectories(at("Top.app"));
    makeLink(at("Top.app/Info.plist"), at("Elsewhere/Real.app/Contents/Info.plist"));
    EXPECT_FALSE(fresh.infoPlistPath(at("Top.app"))) << "a top-level property list linked out of the bundle";
    makeDirectories(at("Out.app"));
    // The link leads to a complete bundle with a readable property list, so the refusal comes from
    // its lying outside Out.app.
    makeLink(at("Out.app/WrappedBundle"), at("Elsewhere/Real.app"));
    EXPECT_FALSE(fresh.infoPlistPath(at("Out.app")));
}

TEST_F(BundleProbes, StoreIOSElectronAndUpdaterMarks) {
    makeBundle(at("Store.app"), {"com.example.store"});
    // An empty receipt folder is enough for the store mark; it needs no receipt file inside.
    makeDirectories(at("Store.app/Contents/_MASReceipt"));
    auto store = scanner.detectAppStoreAndIOSApp(at("Store.app"));
    EXPECT_TRUE(store.isAppStore);
    EXPECT_FALSE(store.isIOS);
    makeBundle(at("Family.app"), {"com.example.family", "1", "1", {{"UIDeviceFamily", plist::Array{}}}});
    EXPECT_FALSE(scanner.detectAppStoreAndIOSApp(at("Family.app")).isIOS) << "an empty device family";
    // This bundle has no receipt folder, so its store mark follows from the iOS mark alone.
    makeBundle(at("Phone.app"), {"com.example.phone", "1", "1", {{"UIDeviceFamily", plist::Array{plist::Value(1)}}}});
    auto phone = scanner.detectAppStoreAndIOSApp(at("Phone.app"));
    EXPECT_TRUE(phone.isIOS && phone.isAppStore) << "every iOS application counts as a store application";

    makeBundle(at("Electron.app"), {"com.example.electron"});
    makeDirectories(at("Electron.app/Contents/Frameworks/Electron Framework.framework"));
    // A name like this would count as an updater elsewhere. In an Electron application it does
    // not, while the Squirrel framework added below does.
    makeDirectories(at("Electron.app/Contents/Frameworks/updater-helper"));
    auto electron = scanner.detectElectronAndSparkle(at("Electron.app"));
    EXPECT_TRUE(electron.isElectron);
    EXPECT_FALSE(electron.isSparkle) << "the name rule is skipped for Electron applications";
    makeDirectories(at("Electron.app/Contents/Frameworks/Squirrel.framework"));
    EXPECT_TRUE(scanner.detectElectronAndSparkle(at("Electron.app")).isSparkle);

    auto frameworks = scanner.inspectedFrameworks(at("Electron.app"));
    EXPECT_TRUE(frameworks.selfUpdater && frameworks.needsLock);
    makeBundle(at("Plain.app"), {"com.example.plain"});
    // An executable with an updater-like name makes the application a self-updater, but unlike the
    // Squirrel framework above it does not call for a lock.
    writeFile(at("Plain.app/Contents/MacOS/PlainUpgrade"), "x", 0755);
    EXPECT_TRUE(scanner.hasCustomUpdater(at("Plain.app")));
    frameworks = scanner.inspectedFrameworks(at("Plain.app"));
    EXPECT_TRUE(frameworks.selfUpdater);
    EXPECT_FALSE(frameworks.needsLock);
}

TEST_F(BundleProbes, SizesCountVisibleFilesAndFollowPortalsOnlyWhenAsked) {
    makeDirectories(at("Tree.app/Contents/.hidden"));
    writeFile(at("Tree.app/Contents/a"), std::string(1000, 'a'));
    writeFile(at("Tree.app/Contents/b"), std::string(234, 'b'));
    writeFile(at("Tree.app/.DS_Store"), std::string(5000, 'x'));
    writeFile(at("Tree.app/Contents/.hidden/c"), std::string(7000, 'c'));
    using Mode = AppScanner::AppSizeMode;
    // Only a and b count: 1000 + 234 = 1234. Counting .DS_Store would give 6234, and going into
    // .hidden would give 8234.
    EXPECT_EQ(scanner.calculateDirectorySize(at("Tree.app"), Mode::resolvedApplication), 1234);
    EXPECT_EQ(scanner.calculateDirectorySize(at("Tree.app/Contents/a"), Mode::localEntry), 1000);
    EXPECT_EQ(scanner.calculateDirectorySize(at("Nothing.app"), Mode::localEntry), 0);

    makeLink(at("Link.app"), at("Tree.app"));
    EXPECT_EQ(scanner.calculateDirectorySize(at("Link.app"), Mode::resolvedApplication), 1234);
    // A symbolic link's size is the length of the path stored in it, so the expected value is the
    // length of the target's path and not the 1234 bytes behind it.
    EXPECT_EQ(scanner.calculateDirectorySize(at("Link.app"), Mode::localEntry),
              static_cast<int64_t>(at("Tree.app").size())) << "the link itself";
    makeLink(at("Dangling.app"), at("Gone.app"));
    // A link to nothing counts as 0, not as the length of its stored path as for the working link
    // above.
    EXPECT_EQ(scanner.calculateDirectorySize(at("Dangling.app"), Mode::localEntry), 0);
    makeStubPortal(at("Stub.app"), at("Tree.app"), "com.example.stub");
    // A stub is a real folder and not a link, so its target has to be read from what the stub
    // records.
    EXPECT_EQ(AppScanner::resolveSizeCalculationPath(at("Stub.app")), at("Tree.app"));
}

// An application holding a chain of folders deeper than a walk enters is
// measured without the folders past the deepest, instead of running the
// measuring thread's stack out; one as deep as a walk enters is measured whole.
TEST_F(BundleProbes, SizeOfAnApplicationHoldingAFolderChainTooDeepToWalkLeavesItsBottomOut) {
    constexpr size_t deepest = folder_depth::deepestFolderLevel;
    // A low limit on open files would make the chain fail for a reason unrelated to the depth
    // rule, so the test is skipped instead.
    if (fs_calls::openFileLimit() < 2 * deepest) GTEST_SKIP() << "too few open files allowed for the chain";
    struct Row {
        size_t folders;  // the bundle and the folders inside it, one in the other
        int64_t size;
    };
    // The last two rows fix the boundary. At exactly the deepest level the 7 bytes of "bottom!"
    // are counted, 1000 + 7 = 1007; one folder more and they are left out, giving 1000. The first
    // row goes far past the limit to show that depth alone can't exhaust the stack.
    for (const Row& row : {Row{16 * deepest, 1000}, Row{deepest + 1, 1000}, Row{deepest, 1007}}) {
        SCOPED_TRACE(row.folders);
        // The folder count in the name gives each row its own bundle, so neither files nor cached
        // results carry over from the row before.
        const std::string app = at("Deep" + std::to_string(row.folders) + ".app");
        makeDirectories(app + "/Contents");
        writeFile(app + "/Contents/a", std::string(1000, 'a'));
        // The bundle and Contents are the first two.
        ASSERT_NO_FATAL_FAILURE(test::addFolderChain(app + "/Contents", row.folders - 2, "bottom!"));
        EXPECT_EQ(scanner.calculateDirectorySize(app, AppScanner::AppSizeMode::localEntry), row.size);
    }
}

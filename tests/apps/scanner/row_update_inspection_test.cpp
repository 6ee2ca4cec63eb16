/*
 * Checks what the scanner concludes about a single bundle and the portals around it, on bundles
 * built in a temporary folder. The inspection tests pass the recorded results of one scanner to
 * the next, as successive scans do, and change either the record or the disk in between to see
 * which of the two was used. The remaining tests cover how a stub is matched to its application
 * and which private folder beside an application is accepted.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppUpdateRoute::Kind;

namespace {

// A row as it stands before inspection. The name is what follows the last slash, so
// "/tmp/x/Notes.app" gives "Notes.app"; without a slash `npos + 1` wraps to 0 and the whole path
// is the name.
AppItem rowFor(const std::string& path) {
    AppItem row;
    row.name = path.substr(path.rfind('/') + 1);
    row.path = path;
    row.bundlePath = path;
    row.status = app_status::local;
    return row;
}

}  // namespace

TEST(RowUpdateInspection, ReusesAnInspectionOnlyWhileTheBundleIsUnchanged) {
    TempDir dir;
    makeBundle(dir / "Notes.app", {"com.example.notes", "1.0"});
    AppScanner first(std::nullopt, AppScanner::UpdateInspections{}, {});
    AppItem row = rowFor(dir / "Notes.app");
    first.inspectUpdate(row, row.path, std::nullopt, true);
    ASSERT_TRUE(row.updateInspection);
    EXPECT_EQ(row.updateRoute.kind(), Kind::unknown);

    // The next scanner starts from the previous list's inspections. A
    // recorded mechanism the disk would no longer give shows it was reused.
    auto previous = *first.cachedUpdates();
    // Sparkle is written into the record although the bundle has no such framework. If the next
    // scanner reports sparkle, the answer can only have come from the record.
    previous.begin()->second.mechanism = AppUpdateRoute::Mechanism::known(AppUpdateRoute::sparkle());
    AppScanner second(std::nullopt, previous, {});
    AppItem again = rowFor(dir / "Notes.app");
    second.inspectUpdate(again, again.path, std::nullopt, true);
    EXPECT_EQ(again.updateRoute.kind(), Kind::sparkle) << "a matching key reuses the recorded mechanism";

    // A new version in place: detected afresh and recorded anew.
    makeBundle(dir / "Notes.app", {"com.example.notes", "2.0"});
    // `previous` still holds the altered entry for version 1.0 while the bundle is now 2.0. An
    // unknown route therefore proves that the old entry was dropped and the disk read again.
    AppScanner third(std::nullopt, previous, {});
    AppItem updated = rowFor(dir / "Notes.app");
    third.inspectUpdate(updated, updated.path, std::nullopt, true);
    EXPECT_EQ(updated.updateRoute.kind(), Kind::unknown);
    // Inspections are filed under the bundle's path, so the new one takes the place of the old.
    EXPECT_EQ(third.cachedUpdates()->at(dir / "Notes.app").key.version, "2.0");

    // `nullopt` turns recording off, unlike the empty set used above, which merely starts with
    // nothing recorded.
    AppScanner none(std::nullopt, std::nullopt, {});
    AppItem plain = rowFor(dir / "Notes.app");
    none.inspectUpdate(plain, plain.path, std::nullopt, true);
    EXPECT_FALSE(plain.updateInspection) << "without inspections nothing is recorded";
    EXPECT_EQ(plain.bundleIsLocked, false) << "the route and lock state are still applied";

    // The folder flag alone makes this a suite row. The full copy taken before the call lets the
    // comparison catch a change in any compared field.
    AppItem suite = rowFor(dir.path());
    suite.isFolder = true;
    AppItem before = suite;
    none.inspectUpdate(suite, dir.path(), std::nullopt, true);
    EXPECT_EQ(suite, before) << "a suite row is left as it is";

    // A bundle without an identity but with a framework inside: the framework is noticed, yet the
    // route remains unknown.
    makeBareBundle(dir / "Broken.app");
    makeDirectories(dir / "Broken.app/Contents/Frameworks/Sparkle.framework");
    AppItem broken = rowFor(dir / "Broken.app");
    none.inspectUpdate(broken, broken.path, std::nullopt, true);
    EXPECT_TRUE(broken.isSparkleApp) << "frameworks are read even without an identity";
    EXPECT_EQ(broken.updateRoute.kind(), Kind::unknown);
}

TEST(RowUpdateInspection, FrameworksSeenThroughAPortalAreNeverRecordedForTheRealApplication) {
    TempDir dir;
    makeBundle(dir / "Real.app", {"com.example.real", "1.0"});
    makeStubPortal(dir / "Stub.app", dir / "Real.app", "com.example.real.portal");
    // The framework is placed in the stub, not in the real application, so the two give different
    // answers.
    makeDirectories(dir / "Stub.app/Contents/Frameworks/Sparkle.framework");
    AppScanner scanner(std::nullopt, AppScanner::UpdateInspections{}, {});
    AppItem row = rowFor(dir / "Stub.app");
    scanner.inspectUpdate(row, row.path, std::nullopt, true);
    EXPECT_TRUE(row.isSparkleApp) << "the row shows what its bundle holds";
    ASSERT_TRUE(row.updateInspection);
    // The row may show the stub's framework, but the record must leave the field empty; otherwise
    // a later scan could credit the real application with Sparkle.
    EXPECT_FALSE(row.updateInspection->frameworks);

    // Unlike a stub, a link has no contents of its own: what is read through it is the real
    // bundle, so its frameworks may be recorded.
    makeLink(dir / "Link.app", dir / "Real.app");
    AppItem linked = rowFor(dir / "Link.app");
    scanner.inspectUpdate(linked, linked.path, std::nullopt, true);
    ASSERT_TRUE(linked.updateInspection);
    EXPECT_TRUE(linked.updateInspection->frameworks) << "a link to the real application counts as the application";
}

TEST(PortalIdentity, AStubMatchesItsApplicationByIdentifierAndVolume) {
    TempDir dir;
    makeBundle(dir / "Editor.app", {"com.example.editor"});
    // The stub's identifier is the application's own with ".moorwick.stub" added, and that is what
    // ties the two together.
    BundleSpec stub{"com.example.editor.moorwick.stub"};
    makeBundle(dir / "Stub.app", stub);
    EXPECT_TRUE(AppPortalMaintenance::targetIdentityMatches(dir / "Stub.app", dir / "Editor.app"));
    // Added after Stub.app was written, so only Elsewhere.app carries the volume key. The
    // identifier is the same as before, which leaves the volume as the reason for the mismatch.
    stub.extraKeys["MoorwickTargetVolumeUUID"] = "00000000-0000-0000-0000-000000000000";
    makeBundle(dir / "Elsewhere.app", stub);
    EXPECT_FALSE(AppPortalMaintenance::targetIdentityMatches(dir / "Elsewhere.app", dir / "Editor.app"));
    // Differs from the application's identifier only in the capital E, so the comparison must
    // respect case.
    makeBundle(dir / "Cased.app", {"com.example.Editor.moorwick.stub"});
    EXPECT_FALSE(AppPortalMaintenance::targetIdentityMatches(dir / "Cased.app", dir / "Editor.app"));
    EXPECT_FALSE(AppPortalMaintenance::preparedTauriIdentifier(dir / "Stub.app", dir / "Editor.app", std::nullopt))
        << "a stub without Tauri launch support";
}

TEST(TauriTemporaryDirectory, OnlyTheUsersOwnPrivateFolderBesideTheApplication) {
    TempDir dir;
    makeBundle(dir / "Board.app", {"com.example.board"});
    // With `false` the folder is looked for but not created, and none exists yet.
    EXPECT_FALSE(TauriUpdateSupport::temporaryDirectory(dir / "Board.app", "com.example.board", false));
    auto created = TauriUpdateSupport::temporaryDirectory(dir / "Board.app", "com.example.board", true);
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, dir.path() + "/.moorwick-tmp-" + std::to_string(::getuid()) + "-com.example.board");
    // Asking again accepts the folder made by the first call and returns the same path.
    EXPECT_EQ(TauriUpdateSupport::temporaryDirectory(dir / "Board.app", "com.example.board", true), created);
    ::chmod(created->c_str(), 0755);
    EXPECT_FALSE(TauriUpdateSupport::temporaryDirectory(dir / "Board.app", "com.example.board", true))
        << "a folder others may read is refused, not repaired";
    // An identifier becomes part of a folder name, so it is checked first: 181 characters are too
    // many, and an underscore or a space is refused.
    for (const std::string bad : {std::string(181, 'a'), std::string("com_example"), std::string("com example")})
        EXPECT_FALSE(TauriUpdateSupport::temporaryDirectory(dir / "Board.app", bad, true)) << bad;
    // A link already holds the exact name the folder would get. It is refused rather than followed
    // into /tmp.
    makeLink(dir.path() + "/.moorwick-tmp-" + std::to_string(::getuid()) + "-com.example.linked", "/tmp");
    EXPECT_FALSE(TauriUpdateSupport::temporaryDirectory(dir / "Board.app", "com.example.linked", true));
}

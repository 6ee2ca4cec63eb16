// Recognising portals on disk: every kind with and without knowing the
// external application, the markers, the stub's two ways of naming its
// target, and the look-alikes that are no portal of the target.
#include "tests/apps/relocation/PortalFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppMigrationService::LocalPortalKind;

namespace {

// Writes the property list that marks a folder or bundle as a portal; externalPath names its
// target. The parent folder is made first, so the marker can go into a place that does not exist
// yet.
void writeMarker(const std::string& path, const std::string& externalPath) {
    makeDirectories(path.substr(0, path.rfind('/')));
    writePlist(path, plist::Value(plist::Dictionary{{"externalPath", plist::Value(externalPath)}}));
}

}  // namespace

TEST(PortalKinds, RawValuesAreTheStoredFormAndLogNamesAreNot) {
    // Each kind has to survive the way to its stored text and back, or a saved portal would be
    // read as another kind or as none.
    for (Kind kind : {Kind::wholeAppSymlink, Kind::deepContentsWrapper, Kind::stubPortal, Kind::folderMirror,
                      Kind::transparentHybrid})
        EXPECT_EQ(AppMigrationService::portalKind(AppMigrationService::rawValue(kind)), kind);
    EXPECT_FALSE(AppMigrationService::portalKind("whole_app_symlink")) << "a log name is no stored kind";
    EXPECT_STREQ(AppMigrationService::logName(Kind::stubPortal), "stub_portal");
}

// Builds one item of every kind in the local folder, then asks about each twice: with a target,
// which the item must really lead to, and without one, where its form alone decides.
TEST(PortalKinds, EachKindIsRecognisedForItsTargetAndWithoutOne) {
    PortalFixture f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    const std::string other = f.makeApp(f.external, "Other.app", "com.example.other");
    makeDirectories(f.external + "/Suite");

    // A relative link: read from the local folder it leads to the external Editor.app, so it must
    // match the absolute target in the table.
    makeLink(f.local + "/Link.app", "../External/Editor.app");
    makeDirectories(f.local + "/Wrapper.app");
    // The bundle folder itself is real and only its Contents is a link, which sets this kind apart
    // from a link to the whole application.
    makeLink(f.local + "/Wrapper.app/Contents", app + "/Contents");
    makeStubPortal(f.local + "/Stub.app", app, "com.example.editor.moorwick.stub");
    // The apostrophe has to survive the shell quoting in the launcher script; read naively, the
    // path would end after "It".
    makeScriptStubPortal(f.local + "/Script.app", f.external + "/It's.app", "com.example.it.moorwick.stub");
    makeDirectories(f.local + "/Suite");
    writeMarker(f.local + "/Suite/.moorwick-folder-portal.plist", f.external + "/Suite");
    makeBundle(f.local + "/Hybrid.app", {"com.example.editor"});
    // The marker is all that tells this bundle from an ordinary one: Real.app below is built the
    // same way without it and is no portal.
    writeMarker(f.local + "/Hybrid.app/Contents/.moorwick-hybrid-portal.plist", app);
    // An older form: a real bundle in which only the MacOS folder is a link. The real folder is
    // moved aside to free its name, and the result still counts as a whole-application link.
    makeBundle(f.local + "/Legacy.app", {"com.example.editor"});
    ::rename((f.local + "/Legacy.app/Contents/MacOS").c_str(), (f.local + "/Legacy.app/Contents/MacOS.old").c_str());
    makeLink(f.local + "/Legacy.app/Contents/MacOS", app + "/Contents/MacOS");
    makeBundle(f.local + "/Real.app", {"com.example.real"});

    // Where the columns differ, as for Stub.app with the other application, the item is a portal
    // but not one of that target.
    struct Case {
        const char* item;
        std::string target;
        std::optional<Kind> withTarget;
        std::optional<Kind> withoutTarget;
    } cases[] = {
        {"Link.app", app, Kind::wholeAppSymlink, Kind::wholeAppSymlink},
        {"Wrapper.app", app, Kind::deepContentsWrapper, Kind::deepContentsWrapper},
        {"Stub.app", app, Kind::stubPortal, Kind::stubPortal},
        {"Stub.app", other, std::nullopt, Kind::stubPortal},
        {"Script.app", f.external + "/It's.app", Kind::stubPortal, Kind::stubPortal},
        {"Suite", f.external + "/Suite", Kind::folderMirror, Kind::folderMirror},
        {"Suite", f.external + "/Other Suite", std::nullopt, Kind::folderMirror},
        {"Hybrid.app", app, Kind::transparentHybrid, Kind::transparentHybrid},
        {"Hybrid.app", other, std::nullopt, Kind::transparentHybrid},
        {"Legacy.app", app, Kind::wholeAppSymlink, Kind::wholeAppSymlink},
        {"Legacy.app", other, std::nullopt, Kind::wholeAppSymlink},
        {"Real.app", app, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string item = f.local + "/" + c.item;
        EXPECT_EQ(AppMigrationService::localPortalKind(item, c.target), c.withTarget) << c.item << " for " << c.target;
        EXPECT_EQ(AppMigrationService::localPortalKind(item), c.withoutTarget) << c.item;
    }
}

TEST(PortalKinds, AStubTargetMatchesThroughLinkedParentsButNotAnotherName) {
    PortalFixture f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    makeStubPortal(f.local + "/Stub.app", app, "com.example.editor.moorwick.stub");
    // A second way to the external folder: Alias/Editor.app and External/Editor.app are the same
    // place, so the stub must match both, although its stored text names just one.
    makeLink(f.dir / "Alias", f.external);
    EXPECT_EQ(AppMigrationService::localPortalKind(f.local + "/Stub.app", f.dir / "Alias/Editor.app"), Kind::stubPortal);
    EXPECT_FALSE(AppMigrationService::localPortalKind(f.local + "/Stub.app", f.external + "/editor.app"))
        << "names compare exactly";
    EXPECT_FALSE(AppMigrationService::samePortalTarget("External/Editor.app", app)) << "a relative text names nothing";
}

TEST(PortalKinds, AnEmptyTargetFileFallsBackToTheLauncherScript) {
    PortalFixture f;
    const std::string app = f.external + "/Editor.app";
    makeStubPortal(f.local + "/Compiled.app", app, "com.example.editor.moorwick.stub");
    // Line breaks alone count as no path, so recognition goes on to the launcher and looks for a
    // target there.
    writeFile(f.local + "/Compiled.app/Contents/Resources/real_app_path.txt", "\n\n");
    EXPECT_FALSE(AppMigrationService::localPortalKind(f.local + "/Compiled.app", app)) << "a compiled launcher names nothing";

    makeScriptStubPortal(f.local + "/Script.app", app, "com.example.editor.moorwick.stub");
    // Two assignments with different paths show which one is used: the first names the
    // application, the second a place elsewhere.
    writeFile(f.local + "/Script.app/Contents/MacOS/launcher",
              "#!/bin/bash\nREAL_APP='" + app + "'\nREAL_APP='/elsewhere/Editor.app'\n", 0755);
    EXPECT_EQ(AppMigrationService::localPortalKind(f.local + "/Script.app", app), Kind::stubPortal)
        << "only the first REAL_APP line counts";
    // The path is the same as before and only the quotes differ, so the refusal comes from the
    // quoting: just the single-quoted form is read.
    writeFile(f.local + "/Script.app/Contents/MacOS/launcher", "#!/bin/bash\nREAL_APP=\"" + app + "\"\n", 0755);
    EXPECT_FALSE(AppMigrationService::localPortalKind(f.local + "/Script.app", app)) << "a double-quoted value";
}

TEST(PortalKinds, LinkDestinationsResolveAgainstTheLinksFolder) {
    PortalFixture f;
    makeLink(f.local + "/App.app", "../Ext/App.app");
    // The link lies in Applications, so ".." climbs to the fixture's folder and the result is its
    // Ext/App.app. Nothing exists there, which shows that the destination need not be present.
    EXPECT_EQ(AppMigrationService::resolveSymlinkDestination(f.local + "/App.app"), f.dir.path() + "/Ext/App.app");
    writeFile(f.local + "/file", "x");
    // An ordinary file has no destination, so the answer is empty rather than the file's own path.
    EXPECT_FALSE(AppMigrationService::resolveSymlinkDestination(f.local + "/file"));
}

TEST(PortalKinds, StubStorageMustBeRealFoldersAndFiles) {
    PortalFixture f;
    const std::string app = f.external + "/Editor.app";
    makeStubPortal(f.local + "/Stub.app", app, "com.example.editor.moorwick.stub");
    EXPECT_TRUE(AppMigrationService::hasRealStubStorage(f.local + "/Stub.app"));
    ::rename((f.local + "/Stub.app/Contents/Resources").c_str(), (f.dir / "Resources-elsewhere").c_str());
    // The same files remain reachable through the link, so their content cannot be the cause of
    // the refusal; it is the linked folder in place of a real one.
    makeLink(f.local + "/Stub.app/Contents/Resources", f.dir / "Resources-elsewhere");
    EXPECT_FALSE(AppMigrationService::hasRealStubStorage(f.local + "/Stub.app"));
}

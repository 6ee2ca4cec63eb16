// Building portals: a macOS stub that presents itself like the real
// application, carries its target and a valid signature; an iOS stub script;
// the other kinds; and what a failed build leaves behind (nothing).
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"

#include <fstream>
#include <ftw.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppMigrationService::LocalPortalKind;

namespace {

// The code of the error a step throws (of the wrapped error for a general one).
int errorCode(const std::function<void()>& step, std::string* domain = nullptr) {
    try {
        step();
    } catch (const Error& e) {
        // Only one level is unwrapped, and only for an error of the general domain that really has
        // an underlying one; any other error is reported as it is. The reference is valid only
        // inside this handler, so the domain is copied out. A result of 0 means that the step
        // threw no Error.
        const Error& inner = e.domain() == BrackwellError::domain && e.underlying() ? *e.underlying() : e;
        if (domain) *domain = inner.domain();
        return inner.code();
    }
    return 0;
}

std::vector<std::string> lsregisterRequests() {
    std::vector<std::string> lines;
    // A missing file simply yields no lines. The log is not cleared here and may hold requests of
    // other tests, so callers search for their own path instead of counting.
    std::ifstream in("/private/tmp/lsregister-requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The bytes of the regular files of a tree, links not followed.
int64_t bytesUnder(const std::string& root) {
    // nftw takes a plain function pointer, so the lambda cannot capture anything; a static
    // variable can be used without a capture. It is set back to zero on each call, and calls must
    // not overlap.
    static int64_t total;
    total = 0;
    ::nftw(root.c_str(), [](const char*, const struct stat* st, int, struct FTW*) {
        // File lengths are added up, not allocated blocks. Folders and links add nothing, so a
        // link to a large external file does not count towards the portal's size.
        if (S_ISREG(st->st_mode)) total += st->st_size;
        return 0;
    }, 16, FTW_PHYS);
    return total;
}

// The names of an ELF file's sections (empty when it is no 64-bit ELF file).
std::vector<std::string> elfSectionNames(const std::string& path) {
    const std::string bytes = readFile(path);
    // Puts a little-endian number together byte by byte: 34 12 (hex) gives 0x1234. Bytes past the
    // end of the file count as zero, so a truncated file is never read out of range.
    auto number = [&](size_t at, size_t size) {
        uint64_t value = 0;
        for (size_t i = 0; i < size && at + i < bytes.size(); ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return value;
    };
    if (bytes.size() < 64 || bytes.compare(0, 4, "\x7f" "ELF") != 0 || bytes[4] != 2) return {};
    // These are the ELF-64 header's fields for the section table: where it starts, how long one
    // entry is, how many there are, and which entry describes the section holding the names.
    const uint64_t table = number(0x28, 8), entrySize = number(0x3a, 2), count = number(0x3c, 2), namesIndex = number(0x3e, 2);
    // Everything the loop reads from the table must lie inside the file. A table at 1000 with 30
    // entries of 64 bytes needs 2920 bytes. A count of 0 also ends here, as no index is below it.
    if (namesIndex >= count || table + count * entrySize > bytes.size()) return {};
    const uint64_t names = number(table + namesIndex * entrySize + 0x18, 8);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < count; ++i) {
        // An entry starts with a 4-byte offset into the names section, where names are stored one
        // after another, each ending in a zero byte. Building a string from that address stops at
        // this zero, or at the string's own terminator for the last name. Offsets beyond the file
        // are left out.
        const uint64_t at = names + number(table + i * entrySize, 4);
        if (at < bytes.size()) out.emplace_back(bytes.c_str() + at);
    }
    return out;
}

}  // namespace

TEST(StubPortals, AMacOSStubPresentsTheApplicationAndLeadsToIt) {
    PortalFixture f;
    // The apostrophe is deliberate: it would break a path that went through a shell without
    // quoting, and the target file must hold it exactly as it is.
    const std::string app = f.makeApp(f.external, "Editor's App.app", "com.example.editor", "2.1", "210");
    const std::string stub = f.local + "/Editor's App.app";
    // No kind is passed, so it is chosen by createLocalPortal: a stub for this ".app", as the
    // check below shows, and a link for a name without that extension.
    f.service().createLocalPortal(stub, app, std::nullopt, std::string("OP-1"));

    EXPECT_EQ(readFile(stub + "/Contents/Resources/real_app_path.txt"), app) << "the path as it is, no newline, no quoting";
    EXPECT_EQ(AppMigrationService::localPortalKind(stub, app), Kind::stubPortal);
    const plist::Value info = readPlist(stub + "/Contents/Info.plist");
    // The stub must not share the real application's identifier, or the system would hold two
    // applications under one. The target's own identifier is kept under a separate key.
    EXPECT_EQ(info.string("CFBundleIdentifier"), "com.example.editor.moorwick.stub");
    EXPECT_EQ(info.string("MoorwickTargetBundleIdentifier"), "com.example.editor");
    EXPECT_EQ(info.string("CFBundleExecutable"), "launcher");
    EXPECT_EQ(info.boolean("LSUIElement"), true);
    EXPECT_EQ(info.integer("MoorwickPortalFormatVersion"), 8);
    EXPECT_EQ(info.string("CFBundleShortVersionString"), "2.1");
    EXPECT_FALSE(info.find("SUFeedURL")) << "the stub carries no updater";
    EXPECT_FALSE(info.find("NSPrincipalClass"));
    EXPECT_EQ(info.string("MoorwickTargetVolumeUUID"), volume_facts::volumeUUID(app));
    const plist::Array* resources = info.find("MoorwickPresentationResources")->arrayValue();
    ASSERT_TRUE(resources);
    std::vector<std::string> names;
    for (const auto& v : *resources) names.push_back(*v.stringValue());
    // The list is compared in order as well as in content, so the resource names have to be
    // written sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"AppIcon.icns", "Assets.car", "Document.icns"}));
    EXPECT_EQ(readFile(stub + "/Contents/Resources/AppIcon.icns"), "icns-of-2.1");
    const plist::Value names_en = readPlist(stub + "/Contents/Resources/en.lproj/InfoPlist.strings");
    EXPECT_EQ(names_en.string("CFBundleDisplayName"), "Editor en");
    EXPECT_FALSE(names_en.find("NSCameraUsageDescription")) << "only the names are carried over";
    EXPECT_EQ(readFile(stub + "/Contents/PkgInfo"), "APPL????");
    const plist::Value documentType = (*info.find("CFBundleDocumentTypes")->arrayValue())[0];
    EXPECT_FALSE(documentType.find("NSDocumentClass"));
    // The document type names its icon without an extension. It still finds one, because
    // Document.icns is among the presentation resources listed above.
    EXPECT_EQ(documentType.string("CFBundleTypeIconFile"), "Document");

    std::optional<codesigning::StaticCode> code;
    ASSERT_EQ(codesigning::StaticCode::create(stub, code), codesigning::status::ok);
    EXPECT_EQ(code->checkValidity(25).status, codesigning::status::ok) << "the stub's signature verifies";
    struct stat st {};
    // lstat looks at the entry itself, so a link standing in the stub's place would not pass with
    // the mode of its target. The mask leaves only the permission bits.
    ASSERT_EQ(::lstat(stub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(leftovers(f.local).empty());
    bool registered = false;
    // The whole log is searched, since the request for this stub need not be the last line.
    for (const auto& line : lsregisterRequests()) registered |= line.find(stub) != std::string::npos;
    EXPECT_TRUE(registered) << "the new stub is registered with LaunchServices";
}

TEST(StubPortals, AnUnreadableVolumeLeavesNoCopiedVolumeUUID) {
    PortalFixture f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    plist::Value info = readPlist(app + "/Contents/Info.plist");
    // A recognisable false value is planted in the real application's property list. A stub that
    // merely copied that list would carry it along.
    info.set("MoorwickTargetVolumeUUID", "00000000-1111-2222-3333-444444444444");
    writePlist(app + "/Contents/Info.plist", info);
    const std::string stub = f.local + "/Editor.app";
    f.service().createMacOSStubPortal(stub, app, false);
    auto written = readPlist(stub + "/Contents/Info.plist").string("MoorwickTargetVolumeUUID");
    EXPECT_NE(written, "00000000-1111-2222-3333-444444444444") << "the real application's own value is never kept";
    // Both sides can be empty. On a volume without a readable UUID the key must be missing,
    // otherwise it must hold the UUID of the volume the application is on, so the test is valid in
    // either case.
    EXPECT_EQ(written, volume_facts::volumeUUID(app));
}

TEST(StubPortals, AFailedBuildLeavesNoStageAndTouchesNothing) {
    PortalFixture f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    // The destination is taken by an ordinary file. The build has to stop with EEXIST and leave
    // the file's content alone instead of replacing it.
    writeFile(f.local + "/Editor.app", "someone's file");
    std::string domain;
    EXPECT_EQ(errorCode([&] { f.service().createMacOSStubPortal(f.local + "/Editor.app", app, true); }, &domain), EEXIST);
    EXPECT_EQ(readFile(f.local + "/Editor.app"), "someone's file");
    EXPECT_TRUE(leftovers(f.local).empty());

    ::unlink((app + "/Contents/PkgInfo").c_str());
    writeFile(f.dir / "outside", "APPL????");
    // The file outside has the same content that a proper PkgInfo has. Only its location is wrong,
    // so the refusal comes from the link leaving the bundle and not from what it reads.
    makeLink(app + "/Contents/PkgInfo", f.dir / "outside");
    EXPECT_EQ(errorCode([&] { f.service().createMacOSStubPortal(f.local + "/Other.app", app, true); }), 258)
        << "a PkgInfo leading out of the bundle is refused";
    EXPECT_FALSE(lexists(f.local + "/Other.app"));
    EXPECT_TRUE(leftovers(f.local).empty());

    ::unlink((f.resources + "/Gantrel").c_str());
    // PkgInfo still leads outside here, yet the code is 260 and not 258: the missing Gantrel file
    // is noticed before the build gets to PkgInfo. Each attempt uses a new name, so no earlier one
    // can get in its way.
    EXPECT_EQ(errorCode([&] { f.service().createMacOSStubPortal(f.local + "/Third.app", app, true); }), 260);
    EXPECT_TRUE(leftovers(f.local).empty());
}

TEST(StubPortals, AHungRegistrationIsEndedAtTheTimeLimit) {
    PortalFixture f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    ::setenv("MOORWICK_TOOL_TIME_LIMIT", "2", 1);
    ::setenv("MOORWICK_STANDIN_HANG", "lsregister", 1);
    // Both variables must be set before this call, as they make lsregister hang and limit the wait
    // to 2. They are removed right after it so that later tests in the same process do not inherit
    // a hanging tool.
    f.service().createLocalPortal(f.local + "/Editor.app", app, Kind::stubPortal, std::nullopt);
    ::unsetenv("MOORWICK_STANDIN_HANG");
    ::unsetenv("MOORWICK_TOOL_TIME_LIMIT");
    EXPECT_EQ(AppMigrationService::localPortalKind(f.local + "/Editor.app", app), Kind::stubPortal)
        << "the portal stands; only its registration was given up";
}

TEST(StubPortals, ExtendedAttributesAreStrippedExceptTheSystemsOwn) {
    TempDir dir;
    writeFile(dir / "file", "x");
    auto set = [&](const std::string& name) { return xattr::set(dir / "file", name, "v", 1); };
    // The first attribute doubles as a probe: if the file system takes none, there is nothing to
    // test. Once it has succeeded, the two that follow must succeed too.
    if (set("com.apple.FinderInfo") != 0) GTEST_SKIP() << "no user attributes on this file system";
    ASSERT_EQ(set("com.apple.quarantine"), 0);
    ASSERT_EQ(set("com.apple.provenance"), 0);
    // The folder is passed, while the attributes sit on the file inside it, so stripping has to go
    // down into the tree.
    AppMigrationService::stripExtendedAttributes(dir.path(), true);
    auto names = xattr::names(dir / "file");
    // The system promises no order for attribute names, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"com.apple.provenance", "com.apple.quarantine"}));
}

TEST(StubPortals, AnIOSStubIsAScriptThatOpensTheWrapperOrExplains) {
    PortalFixture f;
    const std::string app = f.external + "/Pocket's Quest.app";
    makeDirectories(app + "/WrappedBundle/PocketQuest.app");
    writeFile(app + "/WrappedBundle/PocketQuest.app/AppIcon60x60@2x.png", tinyPNG());
    // A second candidate with a different name and a larger file. The zero bytes follow the
    // complete image, so it can still be read as a PNG; the check on the icon below does not
    // depend on which of the two is taken.
    writeFile(app + "/WrappedBundle/PocketQuest.app/appicon-large.png", tinyPNG() + std::string(4096, '\0'));
    // The inner application has no property list in this test, so the identifier, title and
    // version expected in the stub come from this metadata. "com.example.pocket" turns into
    // "com.example.pocket.moorwick.stub", and 3.2 is also used as CFBundleVersion.
    writePlist(app + "/WrappedBundle/iTunesMetadata.plist",
               plist::Value(plist::Dictionary{{"softwareVersionBundleId", plist::Value("com.example.pocket")},
                                              {"title", plist::Value("Pocket Quest")},
                                              {"bundleShortVersionString", plist::Value("3.2")}}));
    const std::string stub = f.local + "/Pocket's Quest.app";
    f.service().createStubPortal(stub, app, true);

    const plist::Value info = readPlist(stub + "/Contents/Info.plist");
    EXPECT_EQ(info.string("CFBundleIdentifier"), "com.example.pocket.moorwick.stub");
    EXPECT_EQ(info.string("CFBundleName"), "Pocket Quest");
    EXPECT_EQ(info.string("CFBundleVersion"), "3.2");
    EXPECT_EQ(readFile(stub + "/Contents/PkgInfo"), "APPL????");
    const std::string script = readFile(stub + "/Contents/MacOS/launcher");
    // A single-quoted shell string cannot contain an apostrophe. The quote is closed, an escaped
    // apostrophe added and the quote opened again, so Pocket's is written as Pocket'\''s and the
    // shell reads the original path.
    EXPECT_NE(script.find("REAL_APP='" + f.external + "/Pocket'\\''s Quest.app'"), std::string::npos) << script;
    EXPECT_NE(script.back(), '\n') << "no line feed after the last line";
    EXPECT_EQ(AppMigrationService::localPortalKind(stub, app), Kind::stubPortal);
    // An iOS stub keeps its target in the script alone. Recognising it as a stub portal, as the
    // line above does, therefore cannot depend on the path file that a macOS stub has.
    EXPECT_FALSE(lexists(stub + "/Contents/Resources/real_app_path.txt"));
    const std::string icon = readFile(stub + "/Contents/Resources/AppIcon.icns");
    EXPECT_EQ(icon.substr(0, 4), "icns") << "the icon was converted by the image tool";
    EXPECT_TRUE(leftovers(f.local).empty());

    // With the wrapper gone (a pulled drive) the script runs the launcher's storage-missing dialog.
    const std::string moved = f.dir / "gone";
    ::rename(app.c_str(), moved.c_str());
    ProcessCommandRunner runner;
    auto result = runner.run("/bin/bash", {stub + "/Contents/MacOS/launcher"}, 60);
    // The output is examined only when the real launcher was not built. With a built launcher this
    // step shows merely that the script can be run.
    if (!builtLauncher()) EXPECT_NE(result.stdoutText().find("--storage-missing"), std::string::npos);
}

TEST(StubPortals, AnIOSApplicationWithoutAnyIdentifierIsRefusedWithoutAStage) {
    PortalFixture f;
    const std::string app = f.external + "/Nameless.app";
    // The inner folder holds no property list and no metadata lies beside it, so there is nothing
    // to derive the stub's identifier from.
    makeDirectories(app + "/Wrapper/Inner.app");
    EXPECT_NE(errorCode([&] { f.service().createIOSStubPortal(f.local + "/Nameless.app", app); }), 0);
    EXPECT_FALSE(lexists(f.local + "/Nameless.app"));
    EXPECT_TRUE(leftovers(f.local).empty());
    // The link's target does not exist, so a check that follows links would call the place free.
    // It counts as taken, and the build is refused.
    makeLink(f.local + "/Dangling.app", f.dir / "nowhere");
    EXPECT_EQ(errorCode([&] { f.service().createIOSStubPortal(f.local + "/Dangling.app", app); }), 516);
}

TEST(StubPortals, TheOtherKindsAreALinkAndAContentsWrapper) {
    PortalFixture f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    f.service().createLocalPortal(f.local + "/Linked.app", app, Kind::wholeAppSymlink, std::nullopt);
    EXPECT_EQ(linkTarget(f.local + "/Linked.app"), app);
    f.service().createLocalPortal(f.local + "/Wrapped.app", app, Kind::deepContentsWrapper, std::nullopt);
    // The wrapper is a folder of its own in which only Contents is a link, unlike the first kind,
    // where the application's path itself is the link.
    EXPECT_EQ(linkTarget(f.local + "/Wrapped.app/Contents"), app + "/Contents");
    // Building a second time meets the wrapper from the first. It is refused even though it leads
    // to the same application, so replacing a portal is left to the caller.
    EXPECT_EQ(errorCode([&] {
                  f.service().createLocalPortal(f.local + "/Wrapped.app", app, Kind::deepContentsWrapper, std::nullopt);
              }),
              EEXIST);
    EXPECT_TRUE(leftovers(f.local).empty());
    f.service().createLocalPortal(f.local + "/Hybrid.app", app, Kind::transparentHybrid, std::nullopt);
    EXPECT_EQ(AppMigrationService::localPortalKind(f.local + "/Hybrid.app", app), Kind::stubPortal)
        << "a hybrid is never built; a stub stands in its place";
    // Nothing is created at the external path in this test, so making the link does not require
    // its target to exist.
    f.service().createLocalPortal(f.local + "/Plain", f.external + "/Plain", std::nullopt, std::nullopt);
    EXPECT_EQ(linkTarget(f.local + "/Plain"), f.external + "/Plain") << "no .app extension: a link";
}

TEST(FolderMirrors, AMirrorHoldsStubsLinksAndItsMarker) {
    PortalFixture f;
    const std::string suite = f.external + "/Suite";
    f.makeApp(suite, "Editor.app", "com.example.editor");
    makeDirectories(suite + "/Docs");
    writeFile(suite + "/.config", "hidden");
    const std::string mirror = f.local + "/Suite";
    f.service().createLocalPortal(mirror, suite, Kind::folderMirror, std::nullopt);

    EXPECT_EQ(AppMigrationService::localPortalKind(mirror, suite), Kind::folderMirror);
    EXPECT_EQ(AppMigrationService::localPortalKind(mirror + "/Editor.app", suite + "/Editor.app"), Kind::stubPortal);
    EXPECT_EQ(linkTarget(mirror + "/Docs"), suite + "/Docs");
    // A hidden entry of the suite gets no counterpart in the mirror. Whoever compares the two
    // sides must not take it for a missing one.
    EXPECT_FALSE(lexists(mirror + "/.config"));
    // The marker records which external folder the mirror belongs to, so the folder can be told
    // from an ordinary one that happens to hold links and stubs.
    const plist::Value marker = readPlist(mirror + "/.moorwick-folder-portal.plist");
    EXPECT_EQ(marker.string("externalPath"), suite);
    EXPECT_EQ(marker.string("kind"), "folderMirror");
    EXPECT_EQ(marker.integer("version"), 1);
    EXPECT_TRUE(leftovers(f.local).empty());
    // Called bare, so an exception fails the test: stubs, links and the marker are all entries the
    // mirror may hold. The next check adds a single file and expects the opposite.
    AppMigrationService::requireOnlyManagedFolderEntries(mirror, suite);

    writeFile(mirror + "/notes.txt", "mine");
    EXPECT_NE(errorCode([&] { AppMigrationService::requireOnlyManagedFolderEntries(mirror, suite); }), 0)
        << "a file of the user's keeps the mirror from being removed";
}

TEST(FolderMirrors, MissingEntriesAreAddedAndConflictsRefused) {
    PortalFixture f;
    const std::string suite = f.external + "/Suite";
    f.makeApp(suite, "Editor.app", "com.example.editor");
    const std::string mirror = f.local + "/Suite";
    f.service().createFolderMirrorPortal(mirror, suite);
    // The suite grows after its mirror was built. Adding the missing entries has to create a stub
    // and a link for the two new items while Editor.app, already present, causes no conflict.
    f.makeApp(suite, "Viewer.app", "com.example.viewer");
    writeFile(suite + "/readme.txt", "new");
    f.service().addMissingFolderEntries(mirror, suite);
    EXPECT_EQ(AppMigrationService::localPortalKind(mirror + "/Viewer.app", suite + "/Viewer.app"), Kind::stubPortal);
    EXPECT_EQ(linkTarget(mirror + "/readme.txt"), suite + "/readme.txt");

    f.makeApp(suite, "Third.app", "com.example.third");
    // Third.app now exists on both sides, locally as a real application and not as a portal. That
    // is a conflict: the call fails and the local identifier stays as it was.
    f.makeApp(mirror, "Third.app", "com.example.local-third");
    EXPECT_EQ(errorCode([&] { f.service().addMissingFolderEntries(mirror, suite); }), 6)
        << "a real local application is never replaced";
    EXPECT_EQ(readPlist(mirror + "/Third.app/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.local-third");
    EXPECT_TRUE(leftovers(f.local).empty());

    makeLink(f.local + "/Dangling", f.dir / "nowhere");
    // As with the iOS stub, a link leading nowhere still occupies its place, so no mirror is built
    // over it.
    EXPECT_EQ(errorCode([&] { f.service().createFolderMirrorPortal(f.local + "/Dangling", suite); }), 516);
    EXPECT_TRUE(leftovers(f.local).empty());
}

TEST(FolderMirrors, SnapshotsRecordPortalsIntoASuite) {
    PortalFixture f;
    const std::string suite = f.external + "/Suite";
    const std::string editor = f.makeApp(suite, "Editor.app", "com.example.editor");
    f.makeApp(suite, "Viewer.app", "com.example.viewer");
    // The link lies directly in the applications folder, outside any mirror, and leads to one
    // application within the suite. Viewer.app has no portal, so only one snapshot is expected
    // although the suite holds two applications.
    makeLink(f.local + "/Editor.app", editor);
    auto snapshots = AppMigrationService::folderPortalSnapshots(suite, f.local);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].localPath, f.local + "/Editor.app");
    EXPECT_EQ(snapshots[0].kind, Kind::wholeAppSymlink);
}

TEST(StubPortals, OpeningAMovedApplicationsStubStartsTheRealApplication) {
    PortalFixture f;
    if (!builtLauncher()) GTEST_SKIP() << "the stub launcher was not built";
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor");
    const std::string moved = f.external + "/Editor.app";
    const std::string started = f.dir / "started";
    // The application notes where it was started from, then stays a moment as a running application does.
    writeFile(app + "/Contents/MacOS/Editor",
              "#!/bin/sh\nprintf '%s' \"$0\" > '" + started + ".part' && mv '" + started + ".part' '" + started +
                  "'\nexec sleep 1\n",
              0755);
    AppItem a;
    a.name = "Editor.app";
    a.path = app;
    a.status = "本地";
    ASSERT_TRUE(f.service().moveAndLink(a, moved, {}).isSwitchComplete);

    // What the portal costs the internal disk: its launcher comes stripped.
    const long kilobytes = static_cast<long>(bytesUnder(app) / 1024);
    std::printf("portal size: %ld KiB\n", kilobytes);
    RecordProperty("portal_kib", static_cast<int>(kilobytes));
    // An empty list would mean that the launcher is no 64-bit ELF file. Requiring names first
    // keeps the counts below from passing merely because there was nothing to search.
    const auto sections = elfSectionNames(app + "/Contents/MacOS/launcher");
    ASSERT_FALSE(sections.empty()) << "the portal's launcher is the built program";
    // A sanitized build's launcher carries the sanitizer's runtime and keeps
    // its symbols for the reports: what it costs says nothing of a shipped one.
#ifdef MOORWICK_LAUNCHER_STRIPPED
    EXPECT_LT(kilobytes, 1024) << "a portal of a 25 KB application should not cost megabytes";
    for (const char* kept : {".symtab", ".debug_info", ".debug_line"})
        EXPECT_EQ(std::count(sections.begin(), sections.end(), kept), 0) << kept << " is shipped in every portal";
#endif

    // What the system does when the person opens the stub: run its executable.
    auto result = ProcessCommandRunner().run(app + "/Contents/MacOS/launcher", {}, 120);
    EXPECT_EQ(result.status, 0) << result.stderrText();
    bool seen = false;
    // The launcher's exit status does not tell whether the application has got as far as writing
    // its file, so the file is polled for: 6000 rounds of 20 milliseconds, at most about two
    // minutes. The loop ends as soon as the file is there.
    for (int i = 0; i < 6000 && !seen; ++i) {
        seen = lexists(started);
        if (!seen) ::usleep(20000);
    }
    ASSERT_TRUE(seen) << "the real application was not started";
    EXPECT_EQ(readFile(started), moved + "/Contents/MacOS/Editor") << "the copy on the external side runs";
}

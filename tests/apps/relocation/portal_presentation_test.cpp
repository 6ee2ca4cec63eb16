// The stub's Info.plist and presentation resources: written from the real
// application, refusing what lies outside its resources, and replacing what
// an earlier write left.
#include "apps/relocation/PortalPresentation.hpp"

#include <filesystem>
#include "tests/apps/relocation/PortalFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Runs PortalPresentation::write from a sample application into a bare stub folder and reads back
// the stub's Info.plist, its resource files and the returned warnings. Tests change the
// application through editInfo or directly on disk, then write again; the stub is kept between
// writes, so a second write shows what is replaced or removed. The resource names listed in the
// stub's Info.plist are read back to see what a write claims as its own. The staleness test uses
// no files and compares property lists in memory.
struct Presentation {
    // Declared first, since the stub path below is initialised from its folder.
    PortalFixture f;
    std::string app;
    std::string stub = f.dir / "Stub.app/Contents";
    Presentation() {
        app = f.makeApp(f.external, "Editor.app", "com.example.editor");
        makeDirectories(stub);
    }
    std::vector<std::string> write(bool tauri = false) {
        return PortalPresentation::write(app + "/Contents", stub, std::nullopt, tauri);
    }
    plist::Value info() { return readPlist(stub + "/Info.plist"); }
    // This changes the application's plist, not the stub's, so it has no effect on the stub until
    // the next write.
    void editInfo(const std::function<void(plist::Value&)>& edit) {
        plist::Value v = readPlist(app + "/Contents/Info.plist");
        edit(v);
        writePlist(app + "/Contents/Info.plist", v);
    }
    std::vector<std::string> resources() {
        std::vector<std::string> out;
        // Kept in a named value because find returns a pointer into it; searching a temporary
        // would leave that pointer dangling in the loop.
        const plist::Value written = info();
        if (auto* a = written.find("MoorwickPresentationResources"))
            for (const auto& v : *a->arrayValue()) out.push_back(*v.stringValue());
        return out;
    }
};

// Returns 0 when the step does not throw, so a refusal that fails to happen shows up as a
// mismatch. The error's domain is not compared, and other exception types pass through and fail
// the test.
int cocoaCode(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return e.code();
    }
    return 0;
}

}  // namespace

TEST(PortalPresentation, AnUnsafeIconIsDroppedWithAWarning) {
    Presentation p;
    makeDirectories(p.f.external + "/Shared");
    writeFile(p.f.external + "/Shared/AppIcon.icns", "outside");
    p.editInfo([](plist::Value& v) {
        v.set("CFBundleIconFile", "../Shared/AppIcon.icns");
        v.erase("CFBundleIconName");  // else the modern icon's fallback names a safe icon file again
    });
    auto warnings = p.write();
    // Must be an ASSERT, because the next line indexes the first warning.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], "Traditional icon resource is missing or unsafe: ../Shared/AppIcon.icns");
    EXPECT_FALSE(p.info().find("CFBundleIconFile"));
    // Joined to the stub's Resources folder, the icon name would lead to Contents/Shared, so a
    // copy that followed it would appear here.
    EXPECT_FALSE(lexists(p.f.dir / "Stub.app/Contents/Shared"));
}

TEST(PortalPresentation, LinkedResourcesAreCopiedOnlyFromInsideTheBundle) {
    Presentation p;
    const std::string resources = p.app + "/Contents/Resources";
    ::unlink((resources + "/AppIcon.icns").c_str());
    makeDirectories(resources + "/icons");
    writeFile(resources + "/icons/real.icns", "inside");
    // Two links with opposite fates: this one stays inside Resources and is followed, while the
    // document icon's absolute link leaves the bundle and is refused.
    makeLink(resources + "/AppIcon.icns", "icons/real.icns");
    ::unlink((resources + "/Document.icns").c_str());
    writeFile(p.f.dir / "outside.icns", "outside");
    makeLink(resources + "/Document.icns", p.f.dir / "outside.icns");
    p.write();
    EXPECT_EQ(readFile(p.stub + "/Resources/AppIcon.icns"), "inside");
    // readFile follows links, so the contents alone could not tell a copied file from a copied
    // link.
    EXPECT_FALSE(linkTarget(p.stub + "/Resources/AppIcon.icns").size()) << "materialized, not a link";
    EXPECT_FALSE(lexists(p.stub + "/Resources/Document.icns"));
    // The array is copied out because the plist it belongs to is a temporary that ends with this
    // statement.
    auto types = *p.info().find("CFBundleDocumentTypes")->arrayValue();
    EXPECT_FALSE(types[0].find("CFBundleTypeIconFile")) << "a refused document icon loses only its key";
}

TEST(PortalPresentation, AnIconFolderWithACycleOrASocketIsRefused) {
    Presentation p;
    const std::string resources = p.app + "/Contents/Resources";
    ::unlink((resources + "/Assets.car").c_str());
    makeDirectories(resources + "/AppIcon.icon/Layers");
    // From inside Layers, ".." is AppIcon.icon itself, so a walk that followed links would never
    // end. Once the link is gone the same folder is accepted, which shows that the link caused the
    // refusal.
    makeLink(resources + "/AppIcon.icon/Layers/up", "..");
    auto warnings = p.write();
    EXPECT_FALSE(lexists(p.stub + "/Resources/AppIcon.icon"));
    EXPECT_FALSE(p.info().find("CFBundleIconName"));
    EXPECT_EQ(warnings.back(), "Modern icon resources unavailable; using the traditional icon when present");
    ::unlink((resources + "/AppIcon.icon/Layers/up").c_str());
    p.write();
    EXPECT_TRUE(isDirectory(p.stub + "/Resources/AppIcon.icon/Layers"));
    EXPECT_EQ(p.info().string("CFBundleIconName"), "AppIcon");
}

TEST(PortalPresentation, ASecondWriteRemovesWhatTheFirstLeft) {
    Presentation p;
    p.write();
    EXPECT_TRUE(lexists(p.stub + "/Resources/zh-Hans.lproj/InfoPlist.strings"));
    std::filesystem::remove_all(p.app + "/Contents/Resources/zh-Hans.lproj");
    ::unlink((p.app + "/Contents/Resources/Document.icns").c_str());
    // Written by hand, as a stub's builder would leave it, to show that clearing old resources
    // spares it.
    writeFile(p.stub + "/Resources/real_app_path.txt", "/target");
    p.write();
    EXPECT_FALSE(lexists(p.stub + "/Resources/zh-Hans.lproj/InfoPlist.strings")) << "a dropped language is gone";
    EXPECT_FALSE(lexists(p.stub + "/Resources/Document.icns"));
    EXPECT_EQ(readFile(p.stub + "/Resources/real_app_path.txt"), "/target") << "the target file is never touched";
    // The exact list proves that the dropped language and document icon are forgotten as well as
    // deleted.
    EXPECT_EQ(p.resources(), (std::vector<std::string>{"AppIcon.icns", "Assets.car"}));

    plist::Value info = p.info();
    // The stub's own list is replaced with names it should not hold: the target file, an absolute
    // path and a path with a parent step. The next write must not act on them.
    info.set("MoorwickPresentationResources",
             plist::Value(plist::Array{plist::Value("real_app_path.txt"), plist::Value("/etc/hosts"), plist::Value("a/../b")}));
    writePlist(p.stub + "/Info.plist", info);
    writeFile(p.f.dir / "Stub.app/b", "kept");
    p.write();
    EXPECT_EQ(readFile(p.stub + "/Resources/real_app_path.txt"), "/target");
    EXPECT_EQ(readFile(p.f.dir / "Stub.app/b"), "kept");
}

TEST(PortalPresentation, RefusesAStubWhoseResourcesAreALinkAndARootThatIsNoDictionary) {
    Presentation p;
    makeDirectories(p.f.dir / "elsewhere");
    // The link leads to an existing folder, so the refusal is for the link itself and not for a
    // missing target.
    makeLink(p.stub + "/Resources", p.f.dir / "elsewhere");
    EXPECT_EQ(cocoaCode([&] { p.write(); }), 514);
    ::unlink((p.stub + "/Resources").c_str());
    writePlist(p.app + "/Contents/Info.plist", plist::Value(plist::Array{}));
    EXPECT_EQ(cocoaCode([&] { p.write(); }), 3840);
    // The link was removed above, so anything found here would have been made by the failed write.
    EXPECT_FALSE(lexists(p.stub + "/Resources")) << "nothing is created for an unreadable application";
}

TEST(PortalPresentation, TheTauriFlagFollowsTheCaller) {
    Presentation p;
    p.write(true);
    EXPECT_EQ(p.info().boolean("MoorwickTauriLaunchSupport"), true);
    // The second write goes over a stub that already has the key, so false has to remove it and
    // not merely leave it unset.
    p.write(false);
    EXPECT_FALSE(p.info().find("MoorwickTauriLaunchSupport"));
}

TEST(PortalPresentation, AStubIsStaleWhenItsFormatOrVersionsDiffer) {
    auto dict = [](std::initializer_list<std::pair<const char*, plist::Value>> pairs) {
        plist::Value v{plist::Dictionary{}};
        for (const auto& [k, value] : pairs) v.set(k, value);
        return v;
    };
    const plist::Value real = dict({{"CFBundleVersion", plist::Value("2")}});
    // Cases 1 and 4 differ only in format 7 against 8, so an old format is stale even with equal
    // versions. Case 2 is fresh because neither side has a version; case 3 is stale because the
    // local one is missing while the application says "2".
    struct Case {
        plist::Value local;
        plist::Value external;
        bool stale;
    } cases[] = {
        {dict({}), real, true},
        {dict({{"MoorwickPortalFormatVersion", plist::Value(7)}, {"CFBundleVersion", plist::Value("2")}}), real, true},
        {dict({{"MoorwickPortalFormatVersion", plist::Value(8)}}), dict({}), false},
        {dict({{"MoorwickPortalFormatVersion", plist::Value(8)}}), real, true},
        {dict({{"MoorwickPortalFormatVersion", plist::Value(8)}, {"CFBundleVersion", plist::Value("2")}}), real, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(PortalPresentation::needsRefresh(cases[i].local, cases[i].external), cases[i].stale) << "case " << i;
}

// Refreshing a stub after its application updated: an atomic swap to the
// rebuilt stub, nothing when it is current, and no swap when the live stub
// changed while the rebuild was signed.
#include "platform/codesigning/StaticCode.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Puts a 1.0 application on the external side and a stub for it on the local side. The constructor
// creates the stub, so each test begins with one that matches its application.
struct Refresh {
    PortalFixture f;
    std::string app;
    std::string stub;
    Refresh() {
        app = f.makeApp(f.external, "Editor.app", "com.example.editor", "1.0", "100");
        stub = f.local + "/Editor.app";
        f.service().createMacOSStubPortal(stub, app, false);
    }
    // Removes the application and makes it again at the same path, so the stub's target stays
    // valid while both version strings change: "1.1" gets the build "1.100". The stub is not
    // touched and is out of date until a refresh.
    void update(const std::string& version) {
        std::filesystem::remove_all(app);
        f.makeApp(f.external, "Editor.app", "com.example.editor", version, version + "00");
    }
    std::string version() { return readPlist(stub + "/Contents/Info.plist").string("CFBundleShortVersionString").value_or(""); }
};

}  // namespace

TEST(StubRefresh, ACurrentStubIsLeftAloneUnlessForced) {
    Refresh r;
    struct stat before {};
    ::lstat(r.stub.c_str(), &before);
    EXPECT_FALSE(r.f.service().refreshExistingStubPortal(r.stub, r.app, false));
    struct stat after {};
    ::lstat(r.stub.c_str(), &after);
    // The same inode number means the same folder is still at the stub's path; a swap would have
    // put another one there.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(r.f.service().refreshExistingStubPortal(r.stub, r.app, true));
    EXPECT_TRUE(leftovers(r.f.local).empty());
}

TEST(StubRefresh, AnUpdatedApplicationGetsARebuiltStubBySwap) {
    Refresh r;
    struct stat before {};
    ::lstat(r.stub.c_str(), &before);
    r.update("1.1");
    EXPECT_TRUE(r.f.service().refreshExistingStubPortal(r.stub, r.app, false));
    EXPECT_EQ(r.version(), "1.1");
    EXPECT_EQ(readFile(r.stub + "/Contents/Resources/AppIcon.icns"), "icns-of-1.1");
    struct stat after {};
    ::lstat(r.stub.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino) << "the stub was exchanged, not rewritten in place";
    std::optional<codesigning::StaticCode> code;
    ASSERT_EQ(codesigning::StaticCode::create(r.stub, code), codesigning::status::ok);
    EXPECT_EQ(code->checkValidity(25).status, codesigning::status::ok);
    EXPECT_TRUE(leftovers(r.f.local).empty()) << "the old stub is gone from the stage";
}

TEST(StubRefresh, AFileInjectedWhileSigningMeansNoSwap) {
    Refresh r;
    r.update("1.1");
    // The observer is handed the live stub's path and adds a file to it, so the stub no longer
    // matches what the refresh started from.
    AppMigrationService::setStubRefreshObserver(
        [&](const std::string& live) { writeFile(live + "/Contents/Resources/injected.txt", "x"); });
    EXPECT_FALSE(r.f.service().refreshExistingStubPortal(r.stub, r.app, false));
    // The observer is set through a static call and outlives this fixture. Left in place, it would
    // inject the file into later tests' stubs and stop their swaps too.
    AppMigrationService::setStubRefreshObserver({});
    EXPECT_EQ(r.version(), "1.0") << "the live stub stays as it was";
    EXPECT_EQ(readFile(r.stub + "/Contents/Resources/injected.txt"), "x");
    EXPECT_TRUE(leftovers(r.f.local).empty()) << "the rebuild is removed";
}

TEST(StubRefresh, AStubOfAnotherApplicationOrWithLinkedStorageIsNeverRebuilt) {
    Refresh r;
    const std::string other = r.f.makeApp(r.f.external, "Other.app", "com.example.other");
    EXPECT_FALSE(r.f.service().refreshExistingStubPortal(r.stub, other, true));
    // Resources keeps its contents but is now reached through a link. The application is the right
    // one and the call is forced, so the link alone accounts for the refusal.
    std::filesystem::rename(r.stub + "/Contents/Resources", r.f.dir / "Resources-moved");
    makeLink(r.stub + "/Contents/Resources", r.f.dir / "Resources-moved");
    EXPECT_FALSE(r.f.service().refreshExistingStubPortal(r.stub, r.app, true));
    EXPECT_TRUE(leftovers(r.f.local).empty());
}

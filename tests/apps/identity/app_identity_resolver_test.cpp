/*
 * Builds small application bundles, links, portals and wrapper folders in a temporary directory
 * and checks what the resolver, the launcher script reader and the signing queries make of them.
 * The fixture turns a resolve result into either an identity or an issue and records a test
 * failure when the other kind comes back. Success cases compare sources, paths and identifiers,
 * while refusal cases compare the reason and the end of the reported path. The last tests check
 * that a launcher path survives being written and read back, and that portals forming a loop end
 * in an error.
 */
#include "apps/identity/AppIdentityResolver.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/PortalLauncherScript.hpp"
#include "core/signing/SigningError.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Reason = AppIdentityIssue::Reason;

namespace {

class AppIdentityResolverTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string at(const std::string& name) { return dir / name; }

    // Records a non-fatal failure when the resolver reports an issue, then still returns an empty
    // identity, so the expectations that follow can run without dereferencing an empty optional.
    ResolvedAppIdentity resolved(const std::string& path) {
        auto result = AppIdentityResolver::resolve(path);
        if (auto issue = AppIdentityResolver::issue(result))
            ADD_FAILURE() << path << ": " << AppIdentityIssue::rawValue(issue->reason) << " at " << issue->url;
        auto identity = AppIdentityResolver::identity(result);
        return identity ? *identity : ResolvedAppIdentity{};
    }
    // The mirror of resolved(): here a path that resolves is the failure, and the default issue
    // only keeps the caller running.
    AppIdentityIssue issue(const std::string& path) {
        auto result = AppIdentityResolver::resolve(path);
        auto found = AppIdentityResolver::issue(result);
        if (!found) ADD_FAILURE() << path << " resolved";
        return found ? *found : AppIdentityIssue{};
    }
    // An iOS wrapper "outer" holding Wrapper/<inner>.app with a root-level Info.plist.
    void makeWrapper(const std::string& outer, const std::string& identifier) {
        // No WrappedBundle link is made here. Callers that want the link route add it themselves;
        // otherwise the resolver has to look through Wrapper for a child.
        makeDirectories(outer + "/Wrapper/Inner.app");
        writePlist(outer + "/Wrapper/Inner.app/Info.plist",
                   plist::Value(plist::Dictionary{{"CFBundleIdentifier", identifier},
                                                  {"CFBundleShortVersionString", "3.2"}}));
    }
};

}  // namespace

TEST_F(AppIdentityResolverTest, PlainBundlesPortalsAndWrappers) {
    // The identifier has blanks and a newline around it and the build version goes in as an
    // integer, so the expectations below cover both trimming and the conversion of 42 to text.
    makeBundle(at("Plain.app"), {" com.example.plain \n", "1.2", std::nullopt, {{"CFBundleVersion", 42}}});
    auto plain = resolved(at("Plain.app"));
    EXPECT_EQ(plain.source, AppIdentitySource::macOSBundle);
    EXPECT_EQ(plain.identityBundlePath, plain.realAppPath);
    EXPECT_EQ(plain.bundleIdentifier, "com.example.plain") << "trimmed";
    EXPECT_EQ(plain.buildVersion, "42") << "a numeric build version reads as its decimal text";

    makeLink(at("Link.app"), at("Plain.app"));
    EXPECT_EQ(resolved(at("Link.app")).realAppPath, plain.realAppPath);
    makeStubPortal(at("Stub.app"), at("Plain.app"), "com.example.plain");
    EXPECT_EQ(resolved(at("Stub.app")).realAppPath, plain.realAppPath);

    makeDirectories(at("Can't Stop.app"));
    makeBundle(at("Can't Stop.app/Real.app"), {"com.example.quote"});
    // The stub carries an identifier of its own ending in .moorwick.stub. Getting
    // com.example.quote back shows that the identity was read from the target.
    makeScriptStubPortal(at("Script.app"), at("Can't Stop.app/Real.app"), "com.example.quote.moorwick.stub");
    EXPECT_EQ(resolved(at("Script.app")).bundleIdentifier, "com.example.quote")
        << "a quote written the shell's way inside the launcher's path";

    makeWrapper(at("Wrapped.app"), "com.example.ios");
    // The link target is relative to Wrapped.app. Its presence makes the source wrappedBundle; the
    // same folders without it give wrapperChild further down.
    makeLink(at("Wrapped.app/WrappedBundle"), "Wrapper/Inner.app");
    auto wrapped = resolved(at("Wrapped.app"));
    EXPECT_EQ(wrapped.source, AppIdentitySource::wrappedBundle);
    EXPECT_EQ(wrapped.identityBundlePath, wrapped.realAppPath + "/Wrapper/Inner.app");
    EXPECT_EQ(wrapped.shortVersion, "3.2");

    makeWrapper(at("Child.app"), "com.example.child");
    // Together with Inner.app this puts two .app folders in Wrapper. If the hidden one counted,
    // the result would be ambiguousWrapper, as it is for two visible ones in the next test.
    makeDirectories(at("Child.app/Wrapper/.Hidden.app"));
    EXPECT_EQ(resolved(at("Child.app")).source, AppIdentitySource::wrapperChild) << "a hidden .app is not seen";
}

TEST_F(AppIdentityResolverTest, RefusalsNameThePlaceAndTheReason) {
    makeWrapper(at("Two.app"), "com.example.two");
    makeDirectories(at("Two.app/Wrapper/Second.app"));
    makeDirectories(at("Empty.app/Wrapper"));
    makeBareBundle(at("Bare.app"));
    makeDirectories(at("Cycle.app"));
    makeLink(at("Cycle.app/WrappedBundle"), "WrappedBundle");
    makeDirectories(at("Dangling.app"));
    makeLink(at("Dangling.app/WrappedBundle"), "Wrapper/Gone.app");
    // Escape.app, LinkedPlist.app and TopLink.app below all point into this bundle. It is valid,
    // so a refusal comes from where it lies and not from what it contains.
    makeBundle(at("Elsewhere/Outside.app"), {"com.example.outside"});
    makeDirectories(at("Escape.app"));
    makeLink(at("Escape.app/WrappedBundle"), at("Elsewhere/Outside.app"));
    makeWrapper(at("StubInside.app"), "com.example.thing.MOORWICK.Stub");
    makeBundle(at("Garbled.app"), {"x"});
    // Replaces the good property list with one cut off in the middle. The file exists, so the
    // reason is invalidInfoPlist and not missingInfoPlist.
    writeFile(at("Garbled.app/Contents/Info.plist"), "<plist><dict><key>");
    makeStubPortal(at("Orphan.app"), "/Volumes/Gone/Orphan.app", "com.example.orphan");
    makeWrapper(at("LinkedPlist.app"), "com.example.unused");
    ::unlink(at("LinkedPlist.app/Wrapper/Inner.app/Info.plist").c_str());
    // makeWrapper wrote a regular file here, which had to be removed before a link could take its
    // name.
    makeLink(at("LinkedPlist.app/Wrapper/Inner.app/Info.plist"), at("Elsewhere/Outside.app/Contents/Info.plist"));

    struct Case {
        const char* bundle;
        Reason reason;
        // Only the end of the path is compared, because the temporary directory in front of it is
        // not known beforehand.
        const char* urlEnd;
    } cases[] = {
        {"Two.app", Reason::ambiguousWrapper, "Two.app/Wrapper"},
        {"Empty.app", Reason::missingInfoPlist, "Empty.app/Wrapper"},
        {"Bare.app", Reason::missingInfoPlist, "Bare.app"},
        {"Cycle.app", Reason::wrapperCycle, "Cycle.app/WrappedBundle"},
        {"Dangling.app", Reason::wrappedBundleUnavailable, "Dangling.app/WrappedBundle"},
        {"Escape.app", Reason::outsideWrapper, "Escape.app/WrappedBundle"},
        {"StubInside.app", Reason::invalidIdentifier, "Inner.app/Info.plist"},
        {"Garbled.app", Reason::invalidInfoPlist, "Garbled.app/Contents/Info.plist"},
        {"Orphan.app", Reason::realAppUnavailable, "Orphan.app"},
        {"LinkedPlist.app", Reason::outsideWrapper, "Inner.app/Info.plist"},
    };
    for (const auto& c : cases) {
        auto found = issue(at(c.bundle));
        EXPECT_EQ(found.reason, c.reason) << c.bundle << " gave " << AppIdentityIssue::rawValue(found.reason);
        const std::string end = c.urlEnd;
        // The length is checked first: with a path shorter than the expected end, the subtraction
        // would wrap around and compare() would throw out_of_range.
        EXPECT_TRUE(found.url.size() >= end.size() && found.url.compare(found.url.size() - end.size(), end.size(), end) == 0)
            << c.bundle << " names " << found.url;
    }

    // At the top level the bundle's own property list is read wherever it links.
    makeDirectories(at("TopLink.app/Contents"));
    // The same property list that LinkedPlist.app is refused for is accepted here; the difference
    // is its place, at the top level and not inside a wrapper.
    makeLink(at("TopLink.app/Contents/Info.plist"), at("Elsewhere/Outside.app/Contents/Info.plist"));
    EXPECT_EQ(resolved(at("TopLink.app")).bundleIdentifier, "com.example.outside");

    std::set<std::string> visited;
    makeBundle(at("Stubby.app"), {"com.example.a.Moorwick.STUB"});
    try {
        // readBundle reports a refusal by throwing the issue, while resolve() hands it back inside
        // its result, hence the try block. Depth 0 and an empty visited set stand for the start of
        // a walk.
        AppIdentityResolver::readBundle(at("Stubby.app"), at("Stubby.app"), std::nullopt, 0, visited);
        ADD_FAILURE() << "a stub identifier was accepted";
    } catch (const AppIdentityIssue& e) {
        EXPECT_EQ(e.reason, Reason::invalidIdentifier);
    }
}

TEST_F(AppIdentityResolverTest, WrapperChainsDeeperThanNineLevelsAreRefused) {
    // Level k holds WrappedBundle -> L<k+1>.app; the last level has the property list.
    auto chain = [&](const std::string& name, int levels) {
        std::string base = at(name);
        makeDirectories(base);
        std::string current = base;
        // With levels = 2 this makes base/WrappedBundle -> L1.app and base/L1.app/WrappedBundle ->
        // L2.app, and the property list lands in base/L1.app/L2.app.
        for (int k = 1; k <= levels; ++k) {
            makeDirectories(current + "/L" + std::to_string(k) + ".app");
            makeLink(current + "/WrappedBundle", "L" + std::to_string(k) + ".app");
            current += "/L" + std::to_string(k) + ".app";
        }
        writePlist(current + "/Info.plist", plist::Value(plist::Dictionary{{"CFBundleIdentifier", "com.example.deep"}}));
    };
    chain("Eight.app", 8);
    chain("Nine.app", 9);
    // A chain of eight links resolves and one of nine is refused, so the pair pins the limit from
    // both sides.
    EXPECT_EQ(resolved(at("Eight.app")).source, AppIdentitySource::wrappedBundle);
    EXPECT_EQ(issue(at("Nine.app")).reason, Reason::wrapperDepthExceeded);
}

// Blanks around the assignment are allowed, and the sequence '\'' stands for one quote. An
// unquoted value, an empty one, a stray quote or a word before the name gives no path. In the
// third script the unquoted line spoils the result although a well-formed line follows.
TEST(PortalLauncherScript, OneReaderForEveryShapeOfTheTargetLine) {
    struct Case {
        const char* script;
        std::optional<std::string> path;
    } cases[] = {
        {"#!/bin/sh\n  REAL_APP='/Volumes/X/A.app'\t\nopen \"$REAL_APP\"\n", "/Volumes/X/A.app"},
        {"REAL_APP='/Volumes/X/It'\\''s.app'\n", "/Volumes/X/It's.app"},
        {"REAL_APP=/Volumes/X/A.app\nREAL_APP='/Volumes/X/B.app'\n", std::nullopt},
        {"REAL_APP=''\n", std::nullopt},
        {"REAL_APP='/a'b'\n", std::nullopt},
        {"echo REAL_APP='/a'\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(portal_launcher_script::realAppPath(c.script), c.path) << c.script;
    const std::string path = "/Volumes/My Disk/O'Neil's.app";
    EXPECT_EQ(portal_launcher_script::realAppPath(portal_launcher_script::assignmentLine(path) + "\n"), path);
}

TEST_F(AppIdentityResolverTest, SignerFollowsPortalsAndRefusesLoops) {
    makeBundle(at("Real.app"), {"com.example.real"});
    makeDirectories(at("Hybrid.app"));
    // Hybrid.app is a real folder whose Contents is a link, so the application has to be found
    // from where Contents points.
    makeLink(at("Hybrid.app/Contents"), at("Real.app/Contents"));
    EXPECT_EQ(CodeSigningQueries::resolveAppPath(at("Hybrid.app")), at("Real.app"));
    makeStubPortal(at("A.app"), at("B.app"), "com.example.a");
    makeStubPortal(at("B.app"), at("A.app"), "com.example.b");
    EXPECT_THROW(CodeSigningQueries::resolveAppPath(at("A.app")), CodeSigningQueries::SigningError);
    // Real.app does exist beside this portal, so the target is refused for being relative and not
    // for being absent.
    makeStubPortal(at("Relative.app"), "Real.app", "com.example.rel");
    EXPECT_THROW(CodeSigningQueries::resolveAppPath(at("Relative.app")), CodeSigningQueries::SigningError);
    EXPECT_EQ(CodeSigningQueries::bundleIdentifier(at("A.app")), "com.example.a") << "a portal answers with its own identifier";
    EXPECT_FALSE(CodeSigningQueries::bundleIdentifier(at("Nothing.app")));
}

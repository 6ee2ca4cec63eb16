/*
 * Checks how running processes, each with an optional path and an optional bundle identifier, are
 * matched to applications, portals and list rows on disk. The processes form a snapshot that
 * leaves stub processes out, and an application counts as running when either its path or its
 * identifier is found there. Most cases supply just one of the two, so a match shows which side
 * produced it.
 */
#include "apps/running/AppRunningState.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
using Running = AppRunningState::RunningApplication;

namespace {

class AppRunningStateTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string at(const std::string& name) { return dir / name; }
    bool running(const std::string& path, const std::vector<Running>& apps) {
        return AppRunningState::isRunning(path, AppRunningState::Snapshot(apps));
    }
};

}  // namespace

TEST_F(AppRunningStateTest, StubProcessesAreIgnoredAndBothPathFormsMatch) {
    makeBundle(at("Real.app"), {"com.example.real"});
    makeLink(at("Alias.app"), at("Real.app"));
    // The identifier is padded and its stub suffix is in capitals, so the suffix has to be
    // recognised after trimming and without regard to case. The second process has no identifier
    // and can't add one.
    AppRunningState::Snapshot snapshot({{at("Alias.app"), " com.example.real.MOORWICK.STUB "},
                                        {at("Real.app"), std::nullopt}});
    EXPECT_TRUE(snapshot.bundleIdentifiers.empty()) << "a stub's process is left out entirely";
    EXPECT_TRUE(running(at("Alias.app"), {{at("Real.app"), std::nullopt}}));
    EXPECT_TRUE(running(at("Real.app"), {{at("Alias.app"), std::nullopt}}));
    EXPECT_TRUE(running(at("Real.app"), {{std::nullopt, "com.example.real"}}));
    EXPECT_FALSE(running(at("Real.app"), {{std::nullopt, "com.example.REAL"}})) << "identifiers compare exactly";
    EXPECT_FALSE(running(at("Real.app"), {}));
}

TEST_F(AppRunningStateTest, PortalsWithAMissingVolumeAnswerFromTheirOwnSide) {
    // A stub whose external volume is gone: no path can match, the identifier it records does.
    makeStubPortal(at("Stub.app"), "/Volumes/Gone/Editor.app", "com.example.editor.moorwick.stub",
                   std::string("com.example.editor"));
    // The target path does not exist, so this match rests on the identifier recorded in the stub,
    // not on the stub's own identifier with its suffix.
    EXPECT_TRUE(running(at("Stub.app"), {{std::nullopt, "com.example.editor"}}));
    EXPECT_TRUE(running(at("Stub.app"), {{std::string("/Volumes/Gone/Editor.app"), std::nullopt}}));
    EXPECT_FALSE(running(at("Stub.app"), {{at("Stub.app"), std::nullopt}}))
        << "the stub's own place is never taken for the application";

    makeScriptStubPortal(at("Quote.app"), "/Volumes/Gone/It's.app", "com.example.Quote.moorwick.stub");
    // No separate target identifier is given here, so it is derived by cutting the suffix:
    // "com.example.Quote.moorwick.stub" gives "com.example.Quote". The apostrophe in the path must
    // come back intact.
    auto offline = AppRunningState::offlinePortalTarget(at("Quote.app"));
    EXPECT_EQ(offline.targetPath, "/Volumes/Gone/It's.app");
    EXPECT_EQ(offline.targetBundleIdentifier, "com.example.Quote") << "letter case kept";

    makeStubPortal(at("Ping.app"), at("Pong.app"), "com.example.ping");
    makeStubPortal(at("Pong.app"), at("Ping.app"), "com.example.pong");
    // Ping leads to Pong and Pong back to Ping, where the walk ends because that path was already
    // seen.
    EXPECT_EQ(AppRunningState::offlinePortalTarget(at("Ping.app")).targetPath, at("Ping.app"))
        << "two portals pointing at each other stop after the first repetition";
}

TEST_F(AppRunningStateTest, RowsAreMarkedAtTheirBundleThenTheirPathAndSuitesByAnyMember) {
    makeBundle(at("Suite/One.app"), {"com.example.one"});
    makeBundle(at("Suite/Two.app"), {"com.example.two"});
    makeBundle(at("Suite/Deeper/Three.app"), {"com.example.three"});
    makeBundle(at("Container/Inner.app"), {"com.example.inner"});
    AppItem suite;
    suite.path = at("Suite");
    suite.isFolder = true;
    AppItem container;
    container.path = at("Container");
    container.bundlePath = at("Container/Inner.app");
    // The suite's own path matches nothing; its row is marked because Two.app lies directly inside
    // it. The container holds only Inner.app, so it stays unmarked.
    auto rows = AppRunningState::applyingRunningState({suite, container}, {{std::nullopt, "com.example.two"}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].isRunning);
    EXPECT_FALSE(rows[1].isRunning);
    rows = AppRunningState::applyingRunningState({suite, container}, {{std::nullopt, "com.example.three"}});
    EXPECT_FALSE(rows[0].isRunning) << "an application two levels down is not a member";
    // Only the inner bundle's path is running, so the match has to come from bundlePath and not
    // from the row's path.
    rows = AppRunningState::applyingRunningState({container}, {{at("Container/Inner.app"), std::nullopt}});
    EXPECT_TRUE(rows[0].isRunning);
}

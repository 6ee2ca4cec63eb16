/*
 * Redirects a tile in the user's Dock preferences and follows the effect through to a restarted
 * Dock process. The service rewrites the list and calls the scheduler, which later runs
 * restartDock. The Dock's starts and ends are read back from a file of JSON lines, so the test
 * polls that file instead of watching the process, and it checks the stored list last.
 */
#include "integration/dock/DockPreferences.hpp"
#include "integration/dock/DockReloadScheduler.hpp"
#include "integration/dock/DockShortcutService.hpp"

#include "platform/files/FileURLText.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/processes/ChildProcess.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;

namespace {

const char* dockPath = "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock";
const char* requests = "/private/tmp/dock-requests.jsonl";

// Each line is a JSON object whose "arguments" array describes one event. A file that does not
// exist yet gives an empty list, so callers can poll before the first event is written.
std::vector<std::vector<std::string>> dockEvents() {
    std::vector<std::vector<std::string>> events;
    std::ifstream in(requests);
    for (std::string line; std::getline(in, line);)
        events.push_back(nlohmann::json::parse(line).at("arguments").get<std::vector<std::string>>());
    return events;
}

// Only the first argument is looked at, because a start may carry further arguments after it.
size_t starts() {
    size_t n = 0;
    for (const auto& e : dockEvents()) n += e.at(0) == "started";
    return n;
}

// A redirect of the user's real Dock list ends the running Dock, and the
// Dock the system starts again reads the rewritten list.
TEST(DockRestart, ARedirectRestartsTheUsersDockOnce) {
    struct stat st {};
    if (::stat(dockPath, &st) != 0) GTEST_SKIP() << "no Dock stand-in in this world";
    ::unlink(requests);
    test::TempDir dir;
    const std::string from = dir / "Local/Foo.app";
    const std::string to = dir / "Ext/Foo.app";
    // Only the destination bundle is created. The tile written below still points to the old path,
    // as it would after a move.
    test::makeBundle(to, {"com.example.foo"});
    ApplicationPreferences dock("com.apple.dock");
    dock.setValue("persistent-apps",
                  plist::Value(plist::Array{plist::Dictionary{
                      {"tile-type", "file-tile"},
                      {"tile-data", plist::Dictionary{{"file-data", plist::Dictionary{
                                                                        {"_CFURLString", file_url_text::fromPath(from) + "/"},
                                                                        {"_CFURLStringType", int64_t{15}}}}}}}}));

    ChildProcess::Options options;
    options.captureOutput = false;
    options.captureError = false;
    ChildProcess keeper = ChildProcess::start(dockPath, {"--keep"}, options);
    // The first start has to be seen before the redirect. Otherwise the count of 2 below could not
    // be put down to the restart.
    ASSERT_TRUE(test::eventually([] { return starts() == 1; })) << "the Dock did not start";

    DockReloadScheduler scheduler(DockReloadScheduler::defaultDelay, &DockReloadScheduler::restartDock);
    DockShortcutService service(dock_preferences::currentUser(), dock_preferences::fileSystemBookmarks(), {},
                                [&] { scheduler.schedule(); });
    EXPECT_EQ(service.redirectShortcuts(from, to, false), 1);
    EXPECT_TRUE(test::eventually([] { return starts() == 2; })) << "the Dock was not restarted";
    // Waits until the scheduler has nothing pending before the events are examined and the
    // scheduler goes out of scope.
    EXPECT_TRUE(test::eventually([&] { return !scheduler.isPending(); }));
    const auto events = dockEvents();
    // The expected order is started, ended, started. The size is asserted first because the lines
    // below index into the list directly.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], (std::vector<std::string>{"ended", "0"})) << "the Dock ends on its termination signal";
    EXPECT_EQ(events[2], (std::vector<std::string>{"started", "1"}));
    // The list is read again through a new store rather than taken from the service, so this
    // checks what was really saved.
    EXPECT_EQ(dock_preferences::currentUser().read()->arrayValue()->at(0).find("tile-data")->find("file-data")->string(
                  "_CFURLString"),
              file_url_text::fromPath(to) + "/");

    // The process started by this test is told to end here, since it would otherwise keep running
    // after the checks.
    keeper.signal(SIGTERM);
    keeper.supervise({});
}

}  // namespace

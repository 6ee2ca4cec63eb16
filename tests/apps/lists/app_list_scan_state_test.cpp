/*
 * Checks the in-memory side of the application lists: which scan may change the preview, how a
 * finished move edits the local and external rows, and which mount events reach a listener. The
 * scan state compares a request's id with that of its current one, so results of a cancelled or
 * replaced scan fall away. A transfer changes both lists in place and returns the ids it touched.
 * The volume observer hands its deliveries to an executor, here a plain queue that the test
 * empties by hand, so that late deliveries can be staged.
 */
#include "apps/lists/AppLibraryVolumeObserver.hpp"
#include "apps/lists/AppListScanState.hpp"
#include "apps/model/AppStatus.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace moorwick;
namespace status = app_status;
using Request = AppListScanState::Request;

namespace {

AppItem row(const std::string& path, const std::string& rowStatus = status::local) {
    AppItem item;
    item.name = path.substr(path.rfind('/') + 1);
    item.path = path;
    item.bundlePath = path;
    item.status = rowStatus;
    return item;
}

// Gives the rows' names in list order, not their ids; pendingIDs in the state holds full paths.
std::vector<std::string> ids(const std::vector<AppItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
}

}  // namespace

TEST(AppListScanState, OnlyTheCurrentRequestChangesThePreview) {
    AppListScanState state;
    state.request = Request::make(std::nullopt, {}, false);
    state.isScanning = true;
    state.restoredRows = {row("/L/A.app"), row("/L/B.app"), row("/L/C.app")};
    state.restoredRows[0].bundleIsLocked = true;
    state.resetPreview();
    // This tests that the optional is empty, not that it holds false.
    EXPECT_FALSE(state.preview[0].bundleIsLocked) << "restored lock states are unknown until checked";

    const Request current = *state.request;
    Request stale = current;
    // Everything but the id matches the current request, so the id alone makes this one stale.
    stale.id = "other";
    state.publishPreview({row("/L/D.app")}, stale);
    EXPECT_EQ(ids(state.preview), (std::vector<std::string>{"A.app", "B.app", "C.app"}));

    // Rows the scan has found come first, then the restored ones it has not reached, in their old
    // order. B is in both lists but appears once, which leaves A and C pending.
    state.publishPreview({row("/L/B.app"), row("/L/D.app")}, current);
    EXPECT_EQ(ids(state.preview), (std::vector<std::string>{"B.app", "D.app", "A.app", "C.app"}));
    EXPECT_EQ(state.pendingIDs, (std::set<std::string>{"/L/A.app", "/L/C.app"}));

    AppItem refreshedA = row("/L/A.app", status::linked);
    AppItem refreshedB = row("/L/B.app", status::linked);
    // Both rows are offered as linked. Index 2 is A, still pending, so it takes the update; index
    // 0 is B, already found by the scan, so it does not.
    state.publishCachedUpdates({{"/L/A.app", refreshedA}, {"/L/B.app", refreshedB}}, current);
    EXPECT_EQ(state.preview[2].status, status::linked) << "a pending restored row is refreshed";
    EXPECT_EQ(state.preview[0].status, status::local) << "a row the scan found is left alone";

    state.finish(stale);
    EXPECT_TRUE(state.isScanning) << "an older scan's end changes nothing";
    state.finish(current);
    EXPECT_FALSE(state.isScanning);
    EXPECT_TRUE(state.preview.empty());
}

TEST(AppListScanState, CancellingKeepsTheFoldersButNeverTheRequest) {
    AppListScanState state;
    state.cancelInFlight();
    EXPECT_FALSE(state.request) << "idle: nothing changes";
    state.request = Request::make(std::string("/Volumes/X/Apps"), {"/Custom"}, true);
    state.isScanning = true;
    const Request old = *state.request;
    // Cancelling swaps in a new id, which cuts off the old scan, and keeps the folders. The forced
    // size refresh asked for above does not carry over.
    state.cancelInFlight();
    ASSERT_TRUE(state.request);
    EXPECT_NE(state.request->id, old.id);
    EXPECT_EQ(state.request->externalDirectory, old.externalDirectory);
    EXPECT_EQ(state.request->customPaths, old.customPaths);
    EXPECT_FALSE(state.request->forceSizeRefresh);
    // The state is set to scanning again, so the late rows have to be refused for their old id and
    // not because nothing is running.
    state.isScanning = true;
    state.publishPreview({row("/L/A.app")}, old);
    EXPECT_TRUE(state.preview.empty()) << "the cancelled scan's late rows are dropped";
}

TEST(AppListTransfer, MovesUpdateBothListsInPlace) {
    AppItem container = row("/Applications/Box");
    container.bundlePath = "/Applications/Box/Inner.app";
    container.containerKind = AppContainerKind::singleAppContainer;
    container.size = "5 MB";
    container.sizeBytes = 5000000;
    std::vector<AppItem> local{container}, external{row("/Volumes/X/Box", status::unlinked)};
    // The part of the bundle path below the row's path moves along: /Applications/Box/Inner.app
    // becomes /Volumes/X/Box/Inner.app.
    auto touched = AppListTransfer(AppListTransfer::MovedOut{container, "/Volumes/X/Box", false}).apply(local, external);
    EXPECT_EQ(touched, (std::set<std::string>{"/Applications/Box", "/Volumes/X/Box"}));
    ASSERT_EQ(external.size(), 1u) << "the existing external row is replaced";
    EXPECT_EQ(external[0].bundlePath, "/Volumes/X/Box/Inner.app");
    EXPECT_EQ(external[0].status, status::linked);
    EXPECT_FALSE(local[0].size) << "the old place now holds a portal";

    AppItem outside = row("/Applications/Odd");
    outside.bundlePath = "/Elsewhere/Odd.app";
    // The bundle does not lie below the row's own path, so it has no matching place at the
    // destination and the result has no bundle path.
    EXPECT_FALSE(AppListTransfer::relocated(outside, "/Volumes/X/Odd").bundlePath);

    AppItem suite = row("/Volumes/X/Suite", status::linked);
    suite.bundlePath.reset();
    suite.isFolder = true;
    std::vector<AppItem> ext{suite, row("/Volumes/X/Suite/One.app"), row("/Volumes/X/Other.app")};
    std::vector<AppItem> loc{row("/Applications/Suite", status::linked)};
    // With false as the third value the external row goes away, and One.app goes with it because
    // it lies inside the Suite folder. Other.app is only a neighbour and stays. With true, as for
    // Kept.app below, the external row remains and becomes unlinked.
    touched = AppListTransfer(AppListTransfer::MovedBack{suite, "/Applications/Suite", false, {"/Applications/Suite"}})
                  .apply(loc, ext);
    EXPECT_TRUE(touched.count("/Volumes/X/Suite/One.app"));
    EXPECT_EQ(ids(ext), (std::vector<std::string>{"Other.app"}));
    ASSERT_EQ(loc.size(), 1u);
    EXPECT_EQ(loc[0].status, status::local);

    std::vector<AppItem> ext2{row("/Volumes/X/Kept.app", status::linked)};
    std::vector<AppItem> loc2;
    AppListTransfer(AppListTransfer::MovedBack{ext2[0], "/Applications/Kept.app", true, {}}).apply(loc2, ext2);
    ASSERT_EQ(ext2.size(), 1u);
    EXPECT_EQ(ext2[0].status, status::unlinked);

    std::vector<AppItem> loc3, ext3{row("/Volumes/X/Linked.app", status::unlinked)};
    ext3[0].size = "1 MB";
    AppListTransfer(AppListTransfer::LinkedIn{ext3[0], "/Applications/Linked.app"}).apply(loc3, ext3);
    ASSERT_EQ(loc3.size(), 1u);
    EXPECT_FALSE(loc3[0].size) << "a linked-in row has no size until measured";
    EXPECT_EQ(ext3[0].status, status::linked);
}

TEST(AppLibraryVolumeObserver, DeliversOnlyToTheCurrentObservation) {
    NotificationCenter center;
    std::deque<std::function<void()>> mainQueue;
    auto drain = [&] {
        while (!mainQueue.empty()) {
            // The task is taken off the queue before it runs, so a task that queues more work does
            // not disturb the loop.
            auto task = std::move(mainQueue.front());
            mainQueue.pop_front();
            task();
        }
    };
    std::vector<std::string> heard;
    auto observer = std::make_unique<AppLibraryVolumeObserver>(center, [&](std::function<void()> t) {
        mainQueue.push_back(std::move(t));
    });
    observer->stop();
    EXPECT_FALSE(observer->isObserving());

    observer->start([&](bool mounted) { heard.push_back(std::string("A") + (mounted ? "+" : "-")); });
    center.post(workspace::notification::didMount);
    EXPECT_TRUE(heard.empty()) << "never called from inside the post";
    drain();
    center.post(workspace::notification::didUnmount);
    drain();
    EXPECT_EQ(heard, (std::vector<std::string>{"A+", "A-"}));

    // This delivery is queued while A is listening but has not run yet. After the restart the
    // queue also holds one for B, and only that one may get through.
    center.post(workspace::notification::didMount);
    observer->start([&](bool mounted) { heard.push_back(std::string("B") + (mounted ? "+" : "-")); });
    center.post(workspace::notification::didMount);
    drain();
    EXPECT_EQ(heard, (std::vector<std::string>{"A+", "A-", "B+"})) << "a delivery queued before the restart is dropped";

    // The queued task outlives the observer, so running it must neither reach the released object
    // nor call the listener.
    center.post(workspace::notification::didUnmount);
    observer.reset();
    drain();
    EXPECT_EQ(heard.size(), 3u) << "a released observer delivers nothing";
}

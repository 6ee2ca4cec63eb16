// Start-up of the main window over 300 generated applications: how soon the
// cached lists are on screen, how long the full scan takes, and the longest
// time the event loop was kept from running meanwhile. A disabled test: run
// it by hand inside a world (docs/benchmarks.md), never in the timed suite.
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace moorwick;
using namespace moorwick::test;

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "ui-bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

struct StartupRun {
    double firstRowsSeconds = -1;  // from appear() to rows on screen
    double scanSeconds = 0;        // from appear() to both scans finished
    double longestStallMs = 0;     // the longest gap between two ticks of a 5 ms timer
    size_t localRows = 0;
};

StartupRun startWindow(ContentViewServices services) {
    StartupRun run;
    ContentView view(std::move(services));
    view.resize(1200, 800);
    view.show();
    QApplication::processEvents();

    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        run.longestStallMs = std::max(run.longestStallMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    QObject::connect(&view, &ContentView::panesRebuilt, [&] {
        if (run.firstRowsSeconds < 0 && view.parts().localPane->model()->rowCount() > 0)
            run.firstRowsSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    });
    clock.start();
    sinceTick.start();
    ticker.start();
    view.appear();
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        const auto& s = view.state();
        if (!s.localScanState.isScanning && !s.externalScanState.isScanning && !s.localApps.empty()) break;
    }
    run.scanSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    // Let the last rebuilds and icons arrive while the ticker still measures.
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settle) QApplication::processEvents(QEventLoop::AllEvents, 20);
    ticker.stop();
    run.localRows = view.state().localApps.size();
    return run;
}

}  // namespace

TEST(MainWindowStartupBenchmark, DISABLED_ThreeHundredApplications) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    app();
    int apps = 300;
    if (const char* count = std::getenv("MOORWICK_BENCH_APPS")) apps = std::atoi(count);
    const std::string volume = attachWorldDisk("Bench Disk", "256M");
    worldHost({"populate", "--apps", std::to_string(apps), "--external", volume});

    TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    defaults.set(main_window_keys::externalDrivePath, volume + "/Moorwick Library");
    AppListCacheStore listCache(dir / "lists");
    AppSizeCacheStore sizeCache(dir / "sizes.json");
    AppOperationState operations;
    ContentViewServices services;
    services.taskCenter = &MigrationTaskCenter::shared();
    services.operationState = &operations;
    services.defaults = &defaults;
    services.listCache = &listCache;
    services.sizeCache = &sizeCache;
    services.runningApplications = [] { return AppRunningState::workspaceApplications(); };

    StartupRun first = startWindow(services);
    listCache.drain();
    sizeCache.load();  // waits for the queued save
    StartupRun second = startWindow(services);
    StartupRun third = startWindow(services);

    std::printf("| start | rows | cached rows on screen | full scan | longest event-loop stall |\n");
    std::printf("|---|---|---|---|---|\n");
    auto row = [](const char* what, const StartupRun& r) {
        std::printf("| %s | %zu | %.3f s | %.3f s | %.1f ms |\n", what, r.localRows, r.firstRowsSeconds, r.scanSeconds,
                    r.longestStallMs);
    };
    row("first (no cache)", first);
    row("second (cached lists)", second);
    row("third (cached lists)", third);
    EXPECT_GE(second.localRows, static_cast<size_t>(apps));
    EXPECT_LT(second.firstRowsSeconds, second.scanSeconds) << "the cached lists come before the scan ends";
    EXPECT_LT(second.longestStallMs, 100.0);
    EXPECT_LT(third.longestStallMs, 100.0);
}

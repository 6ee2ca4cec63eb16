// moorwick-window-data-bench HOME [--files N]
//
// The data page's interface thread while it scans a large Library: the page
// (its panes and the screen's model, with the program's own scanners, size
// walks and journal) is shown offscreen on the app-data tab over HOME's
// applications (laid out by `moorwick-data-scan-bench layout`); it measures
// every application's data, then the largest application is chosen and its
// folders are scanned and listed. A 5 ms timer runs all along: the longest
// gap between two of its ticks is the longest time the window could take no
// input and paint nothing. The size caches start empty, so every folder is
// walked. Its last line is "files=N longest-stall-ms=N" (N: the files the
// layout wrote, as given).
#include "core/l10n/LanguageManager.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/data-directories/DataDirsView.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

using namespace moorwick;

namespace {

std::vector<AppItem> applicationsIn(const std::string& folder) {
    std::vector<AppItem> apps;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        std::fprintf(stderr, "moorwick-window-data-bench: cannot list %s\n", folder.c_str());
        std::exit(1);
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) continue;
        AppItem app;
        app.name = name;
        app.path = folder + "/" + name;
        app.bundlePath = app.path;
        app.bundleIsLocked = false;
        apps.push_back(std::move(app));
    }
    ::closedir(dir);
    std::sort(apps.begin(), apps.end(), [](const AppItem& a, const AppItem& b) { return a.path < b.path; });
    return apps;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "usage: %s HOME [--files N]\n", argv[0]);
        return 2;
    }
    const std::string home = args[0];
    long long files = 0;
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--files") files = std::atoll(args[++i].c_str());
    QApplication application(argc, argv);

    UserDefaults defaults("/nonexistent/moorwick-window-data-bench.plist");
    defaults.keepInMemoryOnly();
    LanguageManager languages(defaults);
    LanguageManager::setSharedOverride(&languages);
    auto toolSizes = ToolDirectorySizeCacheStore::atPath(home + "/.bench-window-tool-sizes.json");
    auto appSizes = ToolDirectorySizeCacheStore::atPath(home + "/.bench-window-app-sizes.json");
    appSizes->removeAll();
    MemoryDirectorySizeCache::shared().removeAll();

    DataDirsScreen::Services services;
    services.defaults = &defaults;
    services.homeDirectory = home;
    services.toolSizeCache = toolSizes.get();
    services.appDataSizeCache = appSizes.get();
    services.isInstalled = [] { return true; };
    DataDirsScreen::Host host;
    host.resolveRealAppPath = [](const AppItem& app) { return app.bundlePath.value_or(app.path); };
    DataDirsView view(host, services, true);
    auto& screen = view.screen();
    const auto apps = applicationsIn(home + "/Applications");
    screen.setLocalApps(apps);
    screen.setSelectedTab(DataDirsTab::appDirs);
    view.resize(1100, 700);

    enum class Phase { measuring, listing, done } phase = Phase::measuring;
    bool sawMeasuring = false;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0, longest = 0, longestAt = 0, listingStarted = 0;
    std::string chosen;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - lastTick > longest) {
            longest = now - lastTick;
            longestAt = now;
        }
        lastTick = now;
        const auto& s = screen.state();
        if (phase == Phase::measuring) {
            sawMeasuring = sawMeasuring || s.isBatchSizingApps;
            if (!sawMeasuring || s.isBatchSizingApps) return;
            // The application with the most data, as a person would pick it from the list ordered by size.
            const auto ordered = data_dirs_listing::orderedAppList(s);
            if (ordered.empty()) {
                phase = Phase::done;
                application.quit();
                return;
            }
            chosen = ordered.front().name;
            std::fprintf(stderr, "measured %zu applications in %.1f s; listing %s\n", apps.size(), now / 1000.0,
                         chosen.c_str());
            listingStarted = now;
            phase = Phase::listing;
            screen.selectApp(ordered.front());
            return;
        }
        if (phase == Phase::listing && !s.isScanning && !s.libraryItems.empty()) {
            std::fprintf(stderr, "listed %zu folders of %s in %.1f s\n", s.libraryItems.size(), chosen.c_str(),
                         (now - listingStarted) / 1000.0);
            phase = Phase::done;
            application.quit();
        }
    });
    // A run that never ends is a failure, not a figure.
    QTimer::singleShot(30 * 60 * 1000, &application, [&] {
        std::fprintf(stderr, "moorwick-window-data-bench: the scans did not end within 30 minutes\n");
        application.exit(1);
    });
    view.show();
    lastTick = clock.elapsed();
    ticker.start();
    const int code = application.exec();
    ticker.stop();
    screen.waitForWorkers();
    LanguageManager::setSharedOverride(nullptr);
    std::printf("longest stall at %.1f s of %.1f s\n", longestAt / 1000.0, clock.elapsed() / 1000.0);
    std::printf("files=%lld longest-stall-ms=%lld\n", files, static_cast<long long>(longest));
    return code == 0 && phase == Phase::done ? 0 : 1;
}

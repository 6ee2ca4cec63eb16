// moorwick-scan-bench --cold|--warm [--cache DIR] [--runs N] FOLDER
// One full scan of an Applications folder as the main window runs it, timed.
//   --cold: a fresh scanner without earlier inspections (the first scan after
//           launch); the list is saved to the list cache in DIR.
//   --warm: the list restored from DIR's cache seeds the scanner with its
//           inspections, as the window does, then the scan runs N times.
// Prints the wall time of each scan, the rows found and the peak memory.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/scanner/AppScanner.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

using namespace moorwick;

int main(int argc, char** argv) {
    bool warm = false, cold = false;
    int runs = 1;
    std::string cache = "/tmp/moorwick-scan-bench-cache";
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cold") cold = true;
        else if (a == "--warm") warm = true;
        else if (a == "--cache" && i + 1 < argc) cache = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else folder = a;
    }
    if (folder.empty() || cold == warm || runs < 1) {
        std::fprintf(stderr, "usage: %s --cold|--warm [--cache DIR] [--runs N] FOLDER\n", argv[0]);
        return 2;
    }
    AppListCacheStore store(cache);
    const auto source = AppListCacheStore::Source::make({folder});
    AppScanner::UpdateInspections inspections;
    const auto loading = std::chrono::steady_clock::now();
    if (warm) {
        for (const auto& row : store.load(AppListCacheStore::Pane::local, source, {}))
            if (row.updateInspection) inspections[row.id()] = *row.updateInspection;
        std::printf("list restored: %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count());
    }
    std::vector<AppItem> rows;
    for (int run = 0; run < runs; ++run) {
        const auto started = std::chrono::steady_clock::now();
        AppScanner scanner(std::nullopt, inspections);
        rows = scanner.scanLocalApps(folder, {}, std::nullopt, AppRunningState::workspaceApplications());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%s scan %d: %.3f s, %zu rows, %zu inspections reused\n", warm ? "warm" : "cold", run + 1, seconds,
                    rows.size(), inspections.size());
        if (auto recorded = scanner.cachedUpdates()) inspections = *recorded;
    }
    if (cold) {
        store.save(rows, AppListCacheStore::Pane::local, source, {});
        store.drain();
    }
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}

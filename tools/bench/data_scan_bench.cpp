// moorwick-data-scan-bench layout HOME [--apps N] [--files N]
// moorwick-data-scan-bench scan HOME [--cache FILE] [--fresh]
//
// The benchmark of the data screen's application list: how long finding the
// data folders of every application and measuring them takes.
//   layout: lays out HOME/Applications with N applications and their data
//           folders in HOME/Library (Application Support, Caches, Logs,
//           WebKit, sandbox and group containers), N files spread over them,
//           some applications much larger than others.
//   scan:   one batch plan over HOME's Library and its measurement, as the
//           screen runs them, with the persistent size cache in FILE.
//           --fresh empties that cache first (a first visit); without it the
//           sizes of unchanged folders come from the cache (a later visit).
// The scan prints its wall time, what it found and its peak memory; its last
// line is "seconds=S bytes=N apps=N folders=N peak-mib=N".
#include "apps/model/AppItem.hpp"
#include "data/discovery/AppDataBatchPlan.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/sizes/BatchSizeMeasurement.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "data/summary/AppDataRowSizeSummary.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace moorwick;

namespace {

// Takes the reason from errno, so it must be called straight after the failed system call. It ends
// the process with status 1, so callers need no error path of their own.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "moorwick-data-scan-bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Makes one level only, so the parent must exist. A path that already exists is accepted, which
// lets a layout run again over the same HOME.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

// Makes each parent in turn, cutting the path before every slash. The search starts at 1 so that a
// leading slash does not yield an empty path: "/a/b/c" makes "/a" and "/a/b" in the loop, and the
// last call makes "/a/b/c" itself.
void makeFolders(const std::string& path) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) makeFolder(path.substr(0, at));
    makeFolder(path);
}

// An existing file is truncated and written anew. A write that stores fewer bytes than asked ends
// the run just as a failed one does, so the sizes laid out are exact.
void writeFile(const std::string& path, const char* bytes, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    if (size > 0 && ::write(fd, bytes, size) != static_cast<ssize_t>(size)) die("write " + path);
    ::close(fd);
}

// Names of one word of six letters (consonant, vowel three times): no name
// holds another, so no application's folders match another application.
std::string appWord(size_t index) {
    static const char consonants[] = "bdfgklmnprstvz";
    static const char vowels[] = "aeiou";
    // 14 consonants times 5 vowels give 70 syllables, so three of them make 343,000 different
    // words. Changing either letter table means changing this product too.
    constexpr size_t syllables = 14 * 5;
    // 7919 shares no factor with 343,000, so indexes below 343,000 all give different codes, and
    // neighbouring indexes give words that look unrelated. From 343,000 on the words repeat.
    size_t code = (index * 7919 + 13) % (syllables * syllables * syllables);
    std::string word;
    for (int i = 0; i < 3; ++i) {
        // Reads the code as three base-70 digits, lowest first. Index 0 has code 13: 13 / 5 picks
        // "f" and 13 % 5 picks "o", then two zero digits add "ba" twice, which makes "Fobaba" with
        // the capital. Index 1 has code 7932, with digits 22, 43 and 1, and gives "Kipobe".
        const size_t s = code % syllables;
        code /= syllables;
        word += consonants[s / 5];
        word += vowels[s % 5];
    }
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

// Undoes the capital that appWord set, so the word must begin with an ASCII capital: "Fobaba"
// becomes "com.moorwick-bench.fobaba". The layout names the caches, containers and preferences by
// this identifier, and it has to equal the one in the application's Info.plist.
std::string bundleIdentifier(const std::string& word) {
    std::string lower = word;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    return "com.moorwick-bench." + lower;
}

void makeApplication(const std::string& applications, const std::string& word) {
    const std::string contents = applications + "/" + word + ".app/Contents";
    makeFolders(contents + "/MacOS");
    // The word goes into the XML without escaping, which holds because appWord yields letters
    // only. CFBundleExecutable has to name the same file that is written under MacOS below.
    const std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                              "<plist version=\"1.0\"><dict>"
                              "<key>CFBundleIdentifier</key><string>" +
                              bundleIdentifier(word) + "</string><key>CFBundleName</key><string>" + word +
                              "</string><key>CFBundleExecutable</key><string>" + word +
                              "</string><key>CFBundleShortVersionString</key><string>1.0</string>"
                              "</dict></plist>\n";
    writeFile(contents + "/Info.plist", plist.data(), plist.size());
    const std::string script = "#!/bin/sh\nexit 0\n";
    writeFile(contents + "/MacOS/" + word, script.data(), script.size());
}

// `count` files in folders of at most 100 files, ten folders to a level.
size_t fillFolder(const std::string& root, size_t count, size_t seed) {
    // Must stay at least as long as the largest file size below, 1,400 bytes, since writeFile
    // reads that many bytes from it.
    static char buffer[1500];
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<char>('a' + i % 26);
    makeFolders(root);
    size_t written = 0;
    // With a count of 250 this fills d0/e0 and d0/e1 with 100 files each and d0/e2 with 50. A
    // count of 0 leaves just the empty root.
    for (size_t folder = 0; written < count; ++folder) {
        const std::string dir = root + "/d" + std::to_string(folder / 10) + "/e" + std::to_string(folder % 10);
        // makeFolder does not create parents, so the d folder is made when its first e folder is
        // due, at folder 0, 10, 20 and so on.
        if (folder % 10 == 0) makeFolder(root + "/d" + std::to_string(folder / 10));
        makeFolder(dir);
        for (size_t i = 0; i < 100 && written < count; ++i, ++written) {
            // Small files, as most data folders hold, sized 1 to 1,400 bytes.
            const size_t size = 1 + (seed * 2654435761u + written * 40503u) % 1400;
            writeFile(dir + "/f" + std::to_string(i), buffer, size);
        }
    }
    return written;
}

// Lays out the same tree for the same numbers, as names, shares and file sizes follow from the
// indexes alone. Nothing is deleted, so files of an earlier, larger layout in the same HOME stay
// there.
int layout(const std::string& home, size_t apps, size_t files) {
    const std::string applications = home + "/Applications";
    const std::string library = home + "/Library";
    makeFolders(applications);
    for (const char* sub : {"Application Support", "Caches", "Logs", "WebKit", "Containers", "Group Containers",
                            "Preferences", "HTTPStorages", "Application Scripts", "Saved Application State"})
        makeFolders(library + "/" + sub);
    // Weights 1 to 16: a few applications hold most of the files, as on a real disk.
    std::vector<size_t> weights(apps);
    size_t totalWeight = 0;
    for (size_t i = 0; i < apps; ++i) totalWeight += weights[i] = 1 + (i * 7) % 16;
    size_t written = 0;
    for (size_t i = 0; i < apps; ++i) {
        const std::string word = appWord(i);
        const std::string id = bundleIdentifier(word);
        makeApplication(applications, word);
        // Shares are rounded down and the last application takes what remains, so the shares add
        // up to exactly the files asked for. With 3 applications and 100 files the weights are 1,
        // 8 and 15 of 24, and the shares 4, 33 and 63. This needs written to be current before
        // each turn.
        const size_t share = i + 1 == apps ? files - written : files * weights[i] / totalWeight;
        std::vector<std::string> folders = {library + "/Application Support/" + word, library + "/Caches/" + id};
        // Every application has the two folders above; these four depend on the index, so the
        // number of folders ranges from two to six. Index 0 and every 60th after it have all six.
        if (i % 3 == 0) folders.push_back(library + "/Containers/" + id + "/Data/Library/Application Support");
        if (i % 4 == 0) folders.push_back(library + "/Logs/" + word);
        if (i % 5 == 0) folders.push_back(library + "/Group Containers/group." + id);
        if (i % 6 == 0) folders.push_back(library + "/WebKit/" + id);
        for (size_t f = 0; f < folders.size(); ++f) {
            // The last folder takes the remainder here too: a share of 63 over two folders splits
            // into 31 and 32. A share smaller than the number of folders goes wholly to the last
            // one and leaves the others empty.
            const size_t part = f + 1 == folders.size() ? share - share / folders.size() * f : share / folders.size();
            // There are at most six folders to an application, so i * 31 + f is a different seed
            // for each folder and the file sizes vary between them.
            written += fillFolder(folders[f], part, i * 31 + f);
        }
        const std::string prefs = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>\n";
        writeFile(library + "/Preferences/" + id + ".plist", prefs.data(), prefs.size());
    }
    std::printf("laid out %zu applications and %zu files in %s\n", apps, written, home.c_str());
    return 0;
}

std::vector<AppItem> listApplications(const std::string& applications) {
    std::vector<AppItem> apps;
    DIR* dir = ::opendir(applications.c_str());
    if (!dir) die("list " + applications);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The length test drops "." and ".." and a bare ".app", and it keeps size() - 4 from
        // wrapping below zero in the comparison.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) continue;
        AppItem app;
        app.name = name.substr(0, name.size() - 4);
        app.path = applications + "/" + name;
        app.bundlePath = app.path;
        apps.push_back(std::move(app));
    }
    ::closedir(dir);
    // readdir promises no order, so sorting by path gives each scan the same list.
    std::sort(apps.begin(), apps.end(), [](const AppItem& a, const AppItem& b) { return a.path < b.path; });
    return apps;
}

int scan(const std::string& home, const std::string& cacheFile, bool fresh) {
    auto store = ToolDirectorySizeCacheStore::atPath(cacheFile);
    // Both the stored sizes and those held in memory are emptied, before the clock starts, so that
    // clearing them is not part of the time.
    if (fresh) {
        store->removeAll();
        MemoryDirectorySizeCache::shared().removeAll();
    }
    const auto apps = listApplications(home + "/Applications");
    // Listing the applications is already done here, so the time covers the plan and the
    // measurement. The plan time is read from this same start and is part of the final seconds.
    const auto started = std::chrono::steady_clock::now();
    DataDirScanner::Options options;
    options.homeDir = home;
    DataDirScanner scanner(options);
    const auto plan = scanner.buildAppDataBatchPlan(apps, std::nullopt);
    const double planned = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::map<std::string, AppDataRowSizeSummary> summaries;
    size_t updates = 0;
    // The measurement as the screen runs it, with the time each walk took added up.
    std::atomic<int64_t> walkNanoseconds{0};
    batch_size_measurement::Seams seams;
    // Passes its arguments on unchanged and only adds timing. The sum is atomic so that walks on
    // different threads can add to it; where walks overlap, it can exceed the wall time.
    seams.measure = [&](const DataDirItem& row, bool useCache, const std::set<std::string>& paused, bool allowWrite) {
        const auto began = std::chrono::steady_clock::now();
        auto result = measureDataDirectorySize(row, useCache, paused, allowWrite);
        walkNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
                               .count();
        return result;
    };
    batch_size_measurement::run(plan, apps, {}, false, *store, scanner.mountPointTest(),
                                [&](const std::map<std::string, AppDataRowSizeSummary>& batch) {
                                    ++updates;
                                    // A later summary replaces the earlier one for the same key,
                                    // so the totals below count each key once, at its latest
                                    // state. The map and the counter have no lock, so this relies
                                    // on the updates arriving one at a time.
                                    for (const auto& [key, summary] : batch) summaries[key] = summary;
                                },
                                seams);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int64_t bytes = 0;
    size_t calculating = 0, incomplete = 0;
    // Adding the flags as 0 or 1 counts the rows that are still calculating or incomplete.
    for (const auto& [key, summary] : summaries) {
        bytes += summary.localBytes + summary.migratedBytes;
        calculating += summary.isCalculating;
        incomplete += summary.isIncomplete;
    }
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("plan %.3f s, %zu folders to measure for %zu applications; walks %.3f s in all; %zu updates; "
                "%zu still counting, %zu incomplete\n",
                planned, plan.uniqueTargets.size(), plan.targetsByAppID.size(), walkNanoseconds.load() / 1e9, updates,
                calculating, incomplete);
    // Here apps counts the keys that received a summary, while the line above counts the
    // applications in the plan.
    std::printf("seconds=%.3f bytes=%lld apps=%zu folders=%zu peak-mib=%.0f\n", seconds,
                static_cast<long long>(bytes), summaries.size(), plan.uniqueTargets.size(), usage.ru_maxrss / 1024.0);
    // A row still calculating after the run gives exit status 1, so the figures of an unfinished
    // measurement can be told apart; incomplete rows do not change the status.
    return calculating == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [&] {
        std::fprintf(stderr,
                     "usage: %s layout HOME [--apps N] [--files N]\n"
                     "       %s scan HOME [--cache FILE] [--fresh]\n",
                     argv[0], argv[0]);
        return 2;
    };
    if (args.size() < 2) return usage();
    const std::string mode = args[0], home = args[1];
    size_t apps = 300, files = 1'000'000;
    // The default lies in HOME, so repeated scans of one HOME share their sizes while different
    // ones keep apart.
    std::string cache = home + "/.bench-size-cache.json";
    bool fresh = false;
    for (size_t i = 2; i < args.size(); ++i) {
        // An option that takes a value matches only if another argument follows, so a trailing
        // "--apps" falls through to the usage text. A value that is no number reads as 0.
        if (args[i] == "--apps" && i + 1 < args.size()) apps = std::strtoull(args[++i].c_str(), nullptr, 10);
        else if (args[i] == "--files" && i + 1 < args.size()) files = std::strtoull(args[++i].c_str(), nullptr, 10);
        else if (args[i] == "--cache" && i + 1 < args.size()) cache = args[++i];
        else if (args[i] == "--fresh") fresh = true;
        else return usage();
    }
    // Zero applications lead to the usage text and status 2, while zero files are allowed and give
    // applications with empty data folders.
    if (mode == "layout" && apps > 0) return layout(home, apps, files);
    if (mode == "scan") return scan(home, cache, fresh);
    return usage();
}

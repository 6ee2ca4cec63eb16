// Moving a large application out to an external disk and back, timed beside
// a move by hand of the same bundle between the same volumes (`cp -a`, `sync`
// of both file systems, `rm -rf` of the original), with the time and the
// bytes read by each phase of the move; and the process's anonymous memory
// over many moves of one bundle. The benchmarks are disabled tests: run them
// by hand inside a world (scripts/bench-app-move, scripts/bench-move-memory,
// docs/benchmarks.md), never in the timed suite. The bound on what repeated
// moves keep runs in the suite, with a smaller bundle.
//
// Environment: MOORWICK_MOVE_BENCH_QUICK=1 for a sample of about 200 MiB
// instead of 2 GiB; MOORWICK_MOVE_BENCH_ORDER=hand-first to time each move by
// hand before the program's move of the same direction (the program first
// otherwise); MOORWICK_MOVE_BENCH_LOCAL=home to keep the local folder in the
// home folder (a volume of the benchmark's own with the world's --home-image)
// instead of the temporary folder; MOORWICK_MOVE_BENCH_MOVES=N for the number
// of moves the memory benchmark makes (10 by default).
#include "core/jobs/DataTransferProgress.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/processes/ProcessMemory.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/BenchmarkRun.hpp"
#include "tests/support/IncompressibleFiller.hpp"
#include "tests/support/PhaseReads.hpp"
#include "tests/support/TransferPhaseName.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <random>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// How much of each part an application of makeLargeBundle holds.
struct BundleShape {
    int executableMiB;
    int engineMiB;
    int packs;
    int packMiB;
    int folders;  // of 100 small files each

    static BundleShape full() { return {64, 512, 40, 32, 300}; }
    static BundleShape quick() { return {8, 64, 8, 16, 30}; }
    static BundleShape of(bool quick) { return quick ? BundleShape::quick() : full(); }
};

// An application shaped like a large desktop application, signed deep: a
// large framework (nested code, signed on its own), an executable, resource
// packs and tens of thousands of small files. About 2 GiB in 30,400 entries,
// or 200 MiB in 3,100 for a quick run. Returns the bytes of its files.
int64_t makeLargeBundle(const std::string& app, const BundleShape& shape) {
    IncompressibleFiller fill;
    std::mt19937 random(11);
    int64_t total = 0;
    auto file = [&](const std::string& path, int64_t size, unsigned mode = 0644) {
        fill.write(path, size, mode);
        total += size;
    };
    const std::string framework = app + "/Contents/Frameworks/Engine.framework";
    shell("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources' '" + framework +
          "/Versions/A/Resources'");
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.Large</string>"
              "<key>CFBundleExecutable</key><string>Large</string></dict></plist>");
    writeFile(framework + "/Versions/A/Resources/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.Engine</string>"
              "<key>CFBundleExecutable</key><string>Engine</string></dict></plist>");
    ::symlink("A", (framework + "/Versions/Current").c_str());
    ::symlink("Versions/Current/Engine", (framework + "/Engine").c_str());
    ::symlink("Versions/Current/Resources", (framework + "/Resources").c_str());
    file(app + "/Contents/MacOS/Large", int64_t(shape.executableMiB) << 20, 0755);
    file(framework + "/Versions/A/Engine", int64_t(shape.engineMiB) << 20, 0755);
    for (int i = 0; i < shape.packs; ++i)
        file(app + "/Contents/Resources/pack" + std::to_string(i) + ".bin", int64_t(shape.packMiB) << 20);
    for (int folder = 0; folder < shape.folders; ++folder) {
        std::string dir = app + "/Contents/Resources/app/node_modules/m" + std::to_string(folder);
        shell("mkdir -p '" + dir + "'");
        for (int n = 0; n < 100; ++n) file(dir + "/f" + std::to_string(n) + ".js", 512 + random() % 8192);
    }
    codesigning::SigningRequest deep;
    deep.deep = true;
    codesigning::signCode(app, deep);
    return total;
}

// The benchmarks' external disk, attached in the world: its Applications
// folder, or "" when it could not be attached.
std::string attachBenchDisk(const char* host, bool quick) {
    ProcessCommandRunner runner;
    auto attached = runner.run(host, {"disk", "attach", "Bench Disk", "--size", quick ? "2G" : "7G"}, 600);
    EXPECT_EQ(attached.status, 0) << attached.stderrText();
    if (attached.status != 0) return {};
    std::string external = "/Volumes/Bench Disk/Applications";
    shell("mkdir -p '" + external + "'");
    return external;
}

// The benchmarks' application at the fixture's place (in the home folder
// when MOORWICK_MOVE_BENCH_LOCAL=home); returns the bytes of its files.
int64_t placeBenchApplication(Fixture& f, bool quick) {
    if (environmentIs("MOORWICK_MOVE_BENCH_LOCAL", "home")) {
        f.local = std::string(std::getenv("HOME")) + "/Bench Applications";
        f.app = f.local + "/Sample.app";
    }
    shell("mkdir -p '" + f.local + "'");
    return makeLargeBundle(f.app, BundleShape::of(quick));
}

double mebibytes(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The process's anonymous memory after each of `moves` moves of the bundle
// at `fixture.app`, out and back in turn, each run as the task center runs
// a job (in an operation with its progress); it ends where it started.
std::vector<int64_t> anonymousMemoryOverMoves(Fixture& fixture, int moves,
                                              const std::function<void()>& afterEach = {}) {
    std::vector<int64_t> after;
    for (int move = 0; move < moves; ++move) {
        const AppTransferRequest request = move % 2 == 0 ? fixture.out() : fixture.back();
        DataTransferProgress progress;
        AppTransferResult result =
            progress.track([&](const auto& handler) { return fixture.transaction().start(request, handler); });
        EXPECT_TRUE(result.isSwitchComplete) << "move " << move + 1;
        EXPECT_TRUE(result.pendingTasks.empty()) << "move " << move + 1;
        if (!result.isSwitchComplete) break;
        auto anonymous = process_memory::residentAnonymousBytes();
        EXPECT_TRUE(anonymous) << "the system tells the process's anonymous memory";
        after.push_back(anonymous.value_or(0));
        if (afterEach) afterEach();
    }
    if (moves % 2 == 1) {
        EXPECT_TRUE(fixture.transaction().start(fixture.back()).isSwitchComplete);
    }
    return after;
}

// What the allocator holds (MiB of blocks in use in its pools, of blocks
// mapped apart, of free blocks, given back to the system or not) and the
// threads the process runs, beside its anonymous memory: tells memory still
// used from memory freed but kept, and from a thread still running.
std::string allocatorAndThreads() {
    const struct mallinfo2 info = ::mallinfo2();
    int threads = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
    char text[160];
    std::snprintf(text, sizeof text, "%.1f | %.1f | %.1f | %d",
                  mebibytes(static_cast<int64_t>(info.uordblks)), mebibytes(static_cast<int64_t>(info.hblkhd)),
                  mebibytes(static_cast<int64_t>(info.fordblks)), threads);
    return text;
}

}  // namespace

TEST(AppTransferBenchmark, DISABLED_MoveOutAndBackBesideCopySyncAndRemove) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host) GTEST_SKIP() << "needs a sandbox world for its external disk";
    const bool quick = environmentIs("MOORWICK_MOVE_BENCH_QUICK", "1");
    const bool handFirst = environmentIs("MOORWICK_MOVE_BENCH_ORDER", "hand-first");
    // The allocator as the program's main sets it, before any thread.
    process_memory::limitAllocatorPools();
    const std::string external = attachBenchDisk(host, quick);
    ASSERT_FALSE(external.empty());
    Fixture f(external, false);
    const int64_t size = placeBenchApplication(f, quick);
    const std::string syncBoth = "sync -f '" + f.local + "' '" + f.external + "'";
    shell(syncBoth);

    // The program's move of one direction, its phases sampled; its
    // processor time leaves out the sampler's own. Each side starts with
    // what it moves on storage, not cached: the world's memory (page cache
    // included) holds less than the application, its copy and the hand's
    // spare, so either side could otherwise find the other's files cached.
    PhaseReads outPhases, backPhases;
    auto move = [&](const AppTransferRequest& request, PhaseReads& phases) {
        EXPECT_TRUE(PhaseReads::dropCachedPages(request.app.path));
        DataTransferProgress progress;
        PhaseReads::Totals cost = PhaseReads::costOf([&] {
            PhaseReads::Sampler sampler(phases, [&] { return transferPhaseName(progress.snapshot()); });
            AppTransferResult result = progress.track([&](const auto& handler) { return f.transaction().start(request, handler); });
            EXPECT_TRUE(result.isSwitchComplete);
            EXPECT_TRUE(result.pendingTasks.empty());
        });
        cost.cpuSeconds -= phases.samplerSeconds();
        return cost;
    };
    // A move by hand between the same volumes: a spare copy made beforehand
    // (not timed) is copied across, both file systems flushed, and the spare
    // removed; the result is removed afterwards (not timed).
    auto byHand = [&](const std::string& from, const std::string& spare, const std::string& to) {
        EXPECT_EQ(shell("cp -a '" + from + "' '" + spare + "' && " + syncBoth), 0);
        EXPECT_TRUE(PhaseReads::dropCachedPages(spare));
        PhaseReads::Totals cost = PhaseReads::costOf([&] {
            EXPECT_EQ(shell("cp -a '" + spare + "' '" + to + "' && " + syncBoth + " && rm -rf '" + spare + "'"), 0);
        });
        EXPECT_TRUE(isDirectory(to));
        EXPECT_EQ(shell("rm -rf '" + to + "' && " + syncBoth), 0);
        return cost;
    };

    PhaseReads::Totals out, back, handOut, handBack;
    if (handFirst) handOut = byHand(f.app, f.local + "/Spare.app", f.external + "/Hand.app");
    out = move(f.out(), outPhases);
    ASSERT_TRUE(isDirectory(f.moved));
    // The original's place holds the portal now: the spare comes from the moved bundle.
    if (!handFirst) handOut = byHand(f.moved, f.local + "/Spare.app", f.external + "/Hand.app");
    if (handFirst) handBack = byHand(f.moved, f.external + "/Spare.app", f.local + "/Hand.app");
    back = move(f.back(), backPhases);
    ASSERT_TRUE(isDirectory(f.app));
    if (!handFirst) handBack = byHand(f.app, f.external + "/Spare.app", f.local + "/Hand.app");

    std::printf("sample: %.1f MiB of files, order: %s first\n", static_cast<double>(size) / 1048576.0,
                handFirst ? "by hand" : "program");
    std::printf("| Direction | Phase | Time | Read (x size) | From storage | Processor |\n|---|---|---:|---:|---:|---:|\n");
    outPhases.print("out", size);
    backPhases.print("back", size);
    std::printf("timeline out: %s\ntimeline back: %s\n", outPhases.timeline().c_str(), backPhases.timeline().c_str());
    // Both sides' time, bytes read, bytes fetched from storage and
    // processor time (user and system, commands included).
    auto row = [&](const char* direction, const PhaseReads::Totals& t, const PhaseReads::Totals& hand) {
        std::printf("| %s | move %.2f s | by hand %.2f s | ratio %.2f | read %.2fx | from storage %.1f MiB | "
                    "by hand read %.2fx | by hand from storage %.1f MiB | cpu %.2f s | by hand cpu %.2f s |\n",
                    direction, t.seconds, hand.seconds, t.seconds / hand.seconds,
                    static_cast<double>(t.readBytes) / static_cast<double>(size),
                    static_cast<double>(t.storageBytes) / 1048576.0,
                    static_cast<double>(hand.readBytes) / static_cast<double>(size),
                    static_cast<double>(hand.storageBytes) / 1048576.0, t.cpuSeconds, hand.cpuSeconds);
    };
    row("out", out, handOut);
    row("back", back, handBack);
    // How the reading is counted: a copy the kernel makes within one file
    // system counts as read by the process, beside the hashing of the same
    // bytes from the page cache.
    std::printf("read: bytes returned by the process's read calls and in-kernel copies (rchar), page cache "
                "included, and the bytes it hashed through mappings; local folder and drive on %s\n",
                PhaseReads::kernelCopiesBetween(f.local, f.external)
                    ? "one file system (the kernel copies large files: their data counts twice)"
                    : "two file systems (no kernel copy: every byte read passes through the program)");
    // read-x and cpu-x: the larger of the two directions.
    std::printf("out-ratio=%.2f back-ratio=%.2f read-x=%.2f cpu-x=%.2f\n", out.seconds / handOut.seconds,
                back.seconds / handBack.seconds,
                static_cast<double>(std::max(out.readBytes, back.readBytes)) / static_cast<double>(size),
                std::max(out.cpuSeconds / handOut.cpuSeconds, back.cpuSeconds / handBack.cpuSeconds));
}

// One process moving the same large application out and back many times, as
// the window does in one session: its anonymous memory (RssAnon) after each
// move, beside the memory before the first and what the allocator holds.
TEST(AppTransferBenchmark, DISABLED_AnonymousMemoryOverRepeatedMoves) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host) GTEST_SKIP() << "needs a sandbox world for its external disk";
    const bool quick = environmentIs("MOORWICK_MOVE_BENCH_QUICK", "1");
    const char* movesText = std::getenv("MOORWICK_MOVE_BENCH_MOVES");
    const int moves = movesText ? std::max(1, std::atoi(movesText)) : 10;
    const std::string external = attachBenchDisk(host, quick);
    ASSERT_FALSE(external.empty());
    Fixture f(external, false);
    const int64_t size = placeBenchApplication(f, quick);
    shell("sync -f '" + f.local + "' '" + f.external + "'");
    process_memory::limitAllocatorPools();
    const int64_t before = process_memory::residentAnonymousBytes().value_or(0);
    std::vector<std::string> details;
    const auto after = anonymousMemoryOverMoves(f, moves, [&] { details.push_back(allocatorAndThreads()); });
    std::printf("sample: %.1f MiB of files, anonymous memory before the first move: %.1f MiB\n", mebibytes(size),
                mebibytes(before));
    std::printf("| Move | Direction | Anonymous memory after (MiB) | In use in pools | Mapped apart | Free in pools | "
                "Threads |\n|---:|---|---:|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < after.size(); ++i)
        std::printf("| %zu | %s | %.1f | %s |\n", i + 1, i % 2 == 0 ? "out" : "back", mebibytes(after[i]),
                    details[i].c_str());
    std::string all;
    for (auto bytes : after) all += (all.empty() ? "" : " ") + std::to_string(static_cast<int>(mebibytes(bytes) + 0.5));
    std::printf("anonymous-mib=%s\n", all.c_str());
}

// What a move allocates on its many threads is given back when it ends:
// once the first moves have warmed the process up (its caches, its threads'
// pools), further moves of the same application leave the anonymous memory
// where it was, instead of adding a few MiB with each.
TEST(AppTransferMemory, RepeatedMovesOfOneApplicationKeepNoMoreMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed blocks in a quarantine of its own
    // and has no pools to limit or trim: what it holds says nothing of ours.
    GTEST_SKIP() << "memory is the address sanitizer's to keep in this build";
#endif
    // As the program's main does, before the moves start their threads.
    process_memory::limitAllocatorPools();
    Fixture f({}, false);
    shell("mkdir -p '" + f.local + "' '" + f.external + "'");
    // 2,000 small files, a framework and packs large enough for the kernel's
    // copy and the hashing beside it.
    makeLargeBundle(f.app, {4, 16, 4, 4, 20});
    constexpr int warmUp = 2, moves = 8, extraRounds = 2;
    auto after = anonymousMemoryOverMoves(f, moves);
    ASSERT_EQ(after.size(), size_t{moves});
    const int64_t settled = after[warmUp - 1];
    // A few MiB of slack for what a move leaves in the log's buffers and the
    // allocator's own bookkeeping.
    constexpr int64_t slack = int64_t{6} << 20;
    // On a loaded machine a worker can still hold its pool when a move is
    // measured, lifting a few moves in a row; a leak lifts every move after
    // it for good. So what counts is the lower of the last two moves, and a
    // lift gets up to two more out-and-back rounds to come down.
    auto lastTwo = [&] { return std::min(after[after.size() - 1], after[after.size() - 2]); };
    for (int round = 0; round < extraRounds && lastTwo() - settled >= slack; ++round) {
        const auto more = anonymousMemoryOverMoves(f, 2);
        ASSERT_EQ(more.size(), size_t{2});
        after.insert(after.end(), more.begin(), more.end());
    }
    std::string all;
    for (auto bytes : after) all += " " + std::to_string(mebibytes(bytes));
    EXPECT_LT(lastTwo() - settled, slack)
        << "anonymous memory after each move, MiB:" << all;
}

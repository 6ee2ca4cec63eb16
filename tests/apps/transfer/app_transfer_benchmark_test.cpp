// Moving a large application out to an external disk and back, timed beside
// `cp -a` followed by `sync` of the same bundle. A disabled test: run it by
// hand inside a world (see docs/benchmarks.md), never in the timed suite.
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// `sync -f` flushes the file systems of the two folders only: a global sync
// would wait for every other disk of the machine.
std::string syncBoth(const Fixture& f) { return "sync -f '" + f.local + "' '" + f.external + "'"; }

double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An application shaped like a large desktop application: one big
// framework binary, a few medium resources and thousands of small files.
void makeLargeBundle(const std::string& app) {
    std::mt19937 random(7);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(random());
        return s;
    };
    shell("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources' '" + app + "/Contents/Frameworks/Engine.framework/Versions/A'");
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.Large</string>"
              "<key>CFBundleExecutable</key><string>Large</string></dict></plist>");
    writeFile(app + "/Contents/MacOS/Large", bytes(8 << 20), 0755);
    writeFile(app + "/Contents/Frameworks/Engine.framework/Versions/A/Engine", bytes(256 << 20), 0755);
    for (int i = 0; i < 8; ++i) writeFile(app + "/Contents/Resources/pack" + std::to_string(i) + ".bin", bytes(16 << 20));
    for (int folder = 0; folder < 40; ++folder) {
        std::string dir = app + "/Contents/Resources/app/node_modules/m" + std::to_string(folder);
        shell("mkdir -p '" + dir + "'");
        for (int file = 0; file < 100; ++file)
            writeFile(dir + "/f" + std::to_string(file) + ".js", bytes(512 + (random() % 8192)));
    }
    codesigning::SigningRequest deep;
    deep.deep = true;
    codesigning::signCode(app, deep);
}

}  // namespace

TEST(AppTransferBenchmark, DISABLED_MoveOutAndBackBesideCopyAndSync) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host) GTEST_SKIP() << "needs a sandbox world for its external disk";
    ProcessCommandRunner runner;
    auto attached = runner.run(host, {"disk", "attach", "Bench Disk", "--size", "4G"}, 600);
    ASSERT_EQ(attached.status, 0) << attached.stderrText();
    std::string external = "/Volumes/Bench Disk/Applications";
    shell("mkdir -p '" + external + "'");

    Fixture f(external, false);
    shell("mkdir -p '" + f.local + "'");
    makeLargeBundle(f.app);
    shell(syncBoth(f));
    double out = seconds([&] { f.transaction().start(f.out()); });
    double back = seconds([&] { f.transaction().start(f.back()); });
    ASSERT_TRUE(isDirectory(f.app));
    shell(syncBoth(f));
    double copyOut = seconds([&] { shell("cp -a '" + f.app + "' '" + f.moved + "' && " + syncBoth(f)); });
    double copyBack = seconds([&] { shell("cp -a '" + f.moved + "' '" + f.local + "/Copy.app' && " + syncBoth(f)); });
    std::printf("transfer out %.2f s, back %.2f s; cp -a + sync out %.2f s, back %.2f s\n", out, back, copyOut, copyBack);
}

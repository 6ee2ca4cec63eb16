// A benchmark, not a timed test: it is disabled in normal runs. Run it with
//   build/tests/core_copier_copier_benchmark_test --gtest_also_run_disabled_tests
// It copies one generated tree (many small files, a few large ones) with the
// file copier and with `cp -a`, and prints both times and their ratio.
#include "core/copier/FileCopier.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace moorwick;

namespace {

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;
constexpr int kLargeFiles = 3;
constexpr int64_t kLargeFileBytes = 64 << 20;

void generateTree(const std::string& root) {
    std::string small(4096, 's');
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = root + "/d" + std::to_string(f);
        ASSERT_EQ(test::shell("mkdir -p '" + folder + "'"), 0);
        for (int i = 0; i < kFilesPerFolder; ++i)
            test::writeFile(folder + "/f" + std::to_string(i), small.substr(0, 512 + (i * 37) % 3584));
    }
    std::string block(1 << 20, 'L');
    for (int i = 0; i < kLargeFiles; ++i) {
        int fd = ::open((root + "/large" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (int64_t written = 0; written < kLargeFileBytes; written += static_cast<int64_t>(block.size()))
            ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ::close(fd);
    }
}

// The time of `body`, with what was written before it flushed from the
// volume of `folder` first, so that the copy does not pay for it.
double seconds(const std::string& folder, const std::function<void()>& body) {
    test::flushVolumesOf({folder});
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(FileCopierBenchmark, DISABLED_CopierAgainstCpArchive) {
    test::TempDir dir;
    const auto source = dir / "source";
    generateTree(source);
    const int runs = 3;
    double copier = 0, cp = 0;
    for (int run = 0; run < runs; ++run) {
        const auto a = dir / ("copier" + std::to_string(run));
        const auto b = dir / ("cp" + std::to_string(run));
        copier += seconds(dir.path(), [&] { FileCopier().copyDirectory(source, a, std::nullopt, false); });
        cp += seconds(dir.path(), [&] { ASSERT_EQ(test::shell("cp -a '" + source + "' '" + b + "'"), 0); });
        test::shell("rm -rf '" + a + "' '" + b + "'");
    }
    std::printf("tree: %d small files in %d folders, %d files of %lld MiB\n", kFolders * kFilesPerFolder, kFolders,
                kLargeFiles, static_cast<long long>(kLargeFileBytes >> 20));
    std::printf("file copier: %.3f s, cp -a: %.3f s (mean of %d), ratio copier/cp: %.2f\n", copier / runs, cp / runs,
                runs, copier / cp);
}

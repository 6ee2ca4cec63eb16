// moorwick-size-bench [--runs N] FOLDER
// The size of one folder as the application list reads it (a local entry:
// hidden objects and other volumes left out), timed, beside a plain nftw walk
// of the same folder summing the same sizes: the least any size walk costs.
// Prints the wall time of every run, then the median of each.
#include "apps/scanner/AppScanner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace moorwick;

namespace {

int64_t plainTotal = 0;

int addPlain(const char*, const struct stat* st, int, struct FTW*) {
    if (S_ISREG(st->st_mode) || S_ISLNK(st->st_mode)) plainTotal += st->st_size;
    return FTW_CONTINUE;
}

int64_t plainWalk(const std::string& folder) {
    plainTotal = 0;
    ::nftw(folder.c_str(), addPlain, 64, FTW_PHYS | FTW_MOUNT | FTW_ACTIONRETVAL);
    return plainTotal;
}

template <typename Walk>
double timed(Walk walk, int64_t& total) {
    const auto started = std::chrono::steady_clock::now();
    total = walk();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else folder = a;
    }
    if (folder.empty() || runs < 1) {
        std::fprintf(stderr, "usage: %s [--runs N] FOLDER\n", argv[0]);
        return 2;
    }
    AppScanner scanner;
    std::vector<double> ours, plain;
    for (int run = 0; run < runs; ++run) {
        int64_t size = 0, reference = 0;
        ours.push_back(timed([&] { return scanner.calculateDirectorySize(folder, AppScanner::AppSizeMode::localEntry); }, size));
        plain.push_back(timed([&] { return plainWalk(folder); }, reference));
        std::printf("run %d: size walk %.3f s (%lld bytes), nftw %.3f s (%lld bytes)\n", run + 1, ours.back(),
                    static_cast<long long>(size), plain.back(), static_cast<long long>(reference));
    }
    std::printf("median: size walk %.3f s, nftw %.3f s\n", median(ours), median(plain));
    return 0;
}

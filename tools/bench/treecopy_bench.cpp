// moorwick-treecopy-bench [--profile strictData|appBundle] [--verify-destination]
//                         [--verify-source] [--width N] SOURCE DESTINATION
// Runs one verified tree copy from SOURCE to DESTINATION (which must not
// exist) and prints the wall time, the entries and the bytes copied.
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "core/fs/TreeCopyError.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

using namespace moorwick;

// Options may stand before, between or after the two paths, since whatever is not taken as an
// option is collected in order: the first is the source, the second the destination. The exit
// status is 0 for a finished copy, 1 for a copy that threw and 2 for a wrong command line.
int main(int argc, char** argv) {
    TreeCopyProfile profile = TreeCopyProfile::strictData;
    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    // Each re-check is measured only when asked for.
    options.verifyDestinationAfterCopy = false;
    options.verifySourceAfterCopy = false;
    std::optional<int> width;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value matches only if an argument follows it. A trailing one
        // lands among the paths, so "A B --width" gives three paths and ends in the usage text.
        if (a == "--profile" && i + 1 < argc) {
            std::string p = argv[++i];
            profile = p == "appBundle" ? TreeCopyProfile::appBundle : TreeCopyProfile::strictData;
        } else if (a == "--verify-destination") {
            options.verifyDestinationAfterCopy = true;
        } else if (a == "--verify-source") {
            options.verifySourceAfterCopy = true;
        } else if (a == "--width" && i + 1 < argc) {
            width = std::atoi(argv[++i]);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        std::fprintf(stderr,
                     "usage: %s [--profile strictData|appBundle] [--verify-destination] [--verify-source] "
                     "[--width N] SOURCE DESTINATION\n",
                     argv[0]);
        return 2;
    }
    // Declared outside the if so that the binding lives until main returns and covers the whole
    // copy; without --width it stays empty and nothing is bound.
    std::optional<TaskBinding<int>> binding;
    if (width) binding.emplace(&TaskContext::concurrentSmallFileCopies, *width);
    // Started before the session is built, so its construction counts in the seconds printed.
    auto start = std::chrono::steady_clock::now();
    try {
        TreeCopySession session(profile);
        // One session around the copy, so that its phase times can be printed.
        DataTransferSession::run([&] {
            auto baseline = session.copy(paths[0], paths[1], options);
            // Read straight after the copy, so neither the printing nor the end of the transfer
            // session is timed.
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // No newline yet: the phase values join this same line. A copy that throws never gets
            // here and leaves standard output empty.
            std::printf("entries=%zu bytes=%lld seconds=%.3f", baseline.entries.size(),
                        static_cast<long long>(baseline.logicalBytes()), seconds);
            for (const auto& [phase, value] : DataTransferSession::current()->measurements())
                if (phase != "hashReadBytes") std::printf(" %s=%.3f", phase.c_str(), value);
            std::printf("\n");
        });
        return 0;
    } catch (const TreeCopyError& e) {
        std::fprintf(stderr, "%s\n", e.errorDescription().c_str());
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", localizedDescription(e).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    // Reached only from a handler above, after its message went to standard error.
    return 1;
}

/*
 * Narrows the holders of a bundle down to the processes that write to it or run from it, each with
 * a few sample paths.
 */
#include "apps/transfer/AppBundleHolders.hpp"

#include "core/locks/TreeHolders.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace moorwick::app_bundle_holders {

std::vector<WriterProcess> of(const std::string& bundle) {
    struct stat st{};
    // lstat does not follow a link, so a dangling link still counts as present. Failures other
    // than ENOENT go on to the look itself.
    if (::lstat(bundle.c_str(), &st) != 0 && errno == ENOENT) return {};
    std::vector<WriterProcess> out;
    for (const auto& holder : tree_holders::holders(bundle)) {
        WriterProcess process;
        process.pid = holder.pid;
        process.name = holder.command;
        for (const auto& object : holder.objects) {
            const auto use = tree_holders::useOf(object);
            if (use != tree_holders::Use::writes && use != tree_holders::Use::runs) continue;
            // At most three distinct paths are kept per process; one is enough to list it, and a
            // process that merely reads ends with none and is dropped.
            if (process.paths.size() < 3 &&
                std::find(process.paths.begin(), process.paths.end(), object.path) == process.paths.end())
                process.paths.push_back(object.path);
        }
        if (!process.paths.empty()) out.push_back(std::move(process));
    }
    return out;
}

}  // namespace moorwick::app_bundle_holders

#include "data/sizes/AppDataDetailSizing.hpp"

#include "core/jobs/TaskContext.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/DirectorySizeTraversal.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace moorwick {
namespace {

// A row whose size may come from an enclosing row's walk: a plain local
// folder that nothing managed or paused lies in.
bool sharesWalks(const DataDirItem& item, const AppDataSizeCachePolicy& policy, const std::set<std::string>& paused) {
    return item.status == DataDirStatus::local && !item.linkedDestination && !item.hasManagedLinkRecord &&
           item.weChatSplitMembers.empty() && !item.hasMountTransferRecord && !item.recoveryOperationID &&
           !directoryIncludesPausedMount(item.path, paused) &&
           (policy.uncacheablePaths.empty() || policy.isCacheable(item));
}

const std::string& targetOf(const DataDirItem& item) {
    return item.linkedDestination ? *item.linkedDestination : item.path;
}

}  // namespace

std::vector<std::vector<size_t>> AppDataDetailSizing::groups(const std::vector<size_t>& indices) const {
    std::vector<std::vector<size_t>> result;
    if (indices.size() < 2 || !policy.allowCaching) {
        for (size_t index : indices) result.push_back({index});
        return result;
    }
    struct Candidate {
        std::string text;  // standardized path and "/", so that /x/a is no prefix of /x/a-b
        size_t index;
    };
    std::vector<Candidate> candidates;
    for (size_t index : indices) {
        const DataDirItem& item = items[index];
        if (!sharesWalks(item, policy, paused)) {
            result.push_back({index});
            continue;
        }
        std::string path = journal_path::standardized(item.path);
        // The memory cache answers it without a walk.
        if (!forceRefresh && MemoryDirectorySizeCache::shared().hasEntry(path)) {
            result.push_back({index});
            continue;
        }
        candidates.push_back({path == "/" ? path : path + "/", index});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.text < b.text; });
    const std::string* root = nullptr;
    for (const auto& candidate : candidates) {
        if (root && candidate.text.compare(0, root->size(), *root) == 0) {
            result.back().push_back(candidate.index);
        } else {
            result.push_back({candidate.index});
            root = &candidate.text;
        }
    }
    return result;
}

std::vector<AppDataDetailSizing::RowResult> AppDataDetailSizing::measure(const std::vector<size_t>& group) const {
    std::vector<RowResult> results;
    if (group.empty()) return results;
    const DataDirItem& rootRow = items[group.front()];

    if (!rootRow.weChatSplitMembers.empty()) {
        RowResult row{group.front(), {}, {}, std::nullopt};
        for (const auto& member : rootRow.weChatSplitMembers) {
            const bool cacheable = policy.isCacheable(member);
            DirectorySizeResult measured = measureDataDirectorySize(member, !forceRefresh && cacheable, paused, cacheable);
            row.result.bytes += measured.bytes;
            row.result.readIssues.insert(row.result.readIssues.end(), measured.readIssues.begin(),
                                         measured.readIssues.end());
            row.memberResults.push_back(std::move(measured));
        }
        results.push_back(std::move(row));
        return results;
    }

    std::set<std::string> nested;
    for (size_t i = 1; i < group.size(); ++i) nested.insert(items[group[i]].path);
    std::vector<std::optional<std::string>> expected;
    for (size_t index : group) {
        const DataDirItem& item = items[index];
        expected.push_back(policy.isCacheable(item)
                               ? ToolDirectorySizeCacheStore::identity(item, policy.topologyFingerprint(item))
                               : std::nullopt);
    }
    const uint64_t epoch = MemoryDirectorySizeCache::shared().currentEpoch();
    // What the root's walk measured of the rows inside it.
    std::map<std::string, DirectorySizeResult> subtreeResults;

    for (size_t position = 0; position < group.size(); ++position) {
        if (TaskContext::isTaskCancelled()) return results;
        const size_t index = group[position];
        const DataDirItem& item = items[index];
        if (item.isUserDirectoryLink() || !item.weChatSplitMembers.empty()) {
            results.push_back({index, {}, {}, std::nullopt});
            continue;
        }
        const std::string& target = targetOf(item);
        const std::optional<std::string>& identity = expected[position];
        // Still the folder whose identity was taken before measuring began.
        auto unchanged = [&] {
            return identity && policy.isCacheable(item) &&
                   ToolDirectorySizeCacheStore::identity(item, policy.topologyFingerprint(item)) == identity;
        };
        DirectorySizeWalk walk = [&](const std::string& path, const std::set<std::string>& skipping) {
            if (position == 0 && !nested.empty()) {
                return DirectorySizeTraversal::measure(path, skipping, nested,
                                                       [&](const std::string& subtree, const DirectorySizeResult& r) {
                                                           subtreeResults[subtree] = r;
                                                       })
                    .root;
            }
            if (skipping.empty()) {
                auto found = subtreeResults.find(journal_path::standardized(target));
                if (found != subtreeResults.end() && unchanged()) return found->second;
            }
            return DirectorySizeTraversal::measure(path, skipping).root;
        };
        DirectorySizeResult result =
            measureDirectorySize(target, !forceRefresh && identity.has_value(), paused, {}, identity.has_value(), epoch, walk);
        std::optional<ToolDirectorySizeCacheStore::Entry> entry;
        if (identity && result.readIssues.empty() && !directoryIncludesPausedMount(target, paused) && unchanged())
            entry = ToolDirectorySizeCacheStore::Entry{*identity, journal_path::standardized(item.path),
                                                       canonicalSizePath(target), result.bytes,
                                                       std::chrono::system_clock::now()};
        results.push_back({index, std::move(result), {}, std::move(entry)});
    }
    return results;
}

}  // namespace moorwick

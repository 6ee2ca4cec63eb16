#pragma once
// The one file-tree walk behind every size the program shows for a folder:
// the logical sizes of the regular files below a root, summed in one pass.
// Chosen folders can be left out, and chosen folders inside the root get
// totals of their own from the same pass, so nested rows need no walk of
// their own. Links are never followed, other volumes mounted below the root
// are not entered, and a file reached through several hard links counts once
// per link. Whatever cannot be read becomes a read issue, never a failure: a
// result with issues is an incomplete size.
#include "data/model/DirectorySizeResult.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DirectorySizeTraversal {
public:
    struct Result {
        DirectorySizeResult root;
        // One entry per requested subtree (standardized path), met or not.
        std::map<std::string, DirectorySizeResult> subtrees;
    };

    // Called once for each requested subtree whose walk completed on the
    // root's volume, with its standardized path and its result.
    using SubtreeFinished = std::function<void(const std::string& path, const DirectorySizeResult& result)>;

    // Measures `at` (a folder or a single file). `skippingDirectories`:
    // folders whose contents are not counted (nor reported), and files that
    // are not counted (a data volume's markers); `subtrees`:
    // folders inside the root whose own totals are wanted. Runs on the
    // caller's thread and stops, with a cancellation issue, when the
    // caller's task is cancelled. Never throws.
    static Result measure(const std::string& at, const std::set<std::string>& skippingDirectories = {},
                          const std::set<std::string>& subtrees = {}, const SubtreeFinished& onSubtreeFinished = {});

    // While one lives, the walks of `path` and of folders inside it end as
    // cancelled and none starts there. Made once those under way have let go
    // of their folders (or after `patience`): an unmount the user asked for
    // must not be refused as busy because the program itself is still
    // counting the volume's files for a screen.
    class GivingWay {
    public:
        explicit GivingWay(const std::string& path, std::chrono::milliseconds patience = std::chrono::seconds(2));
        // Every volume of a drive at once, within one patience.
        explicit GivingWay(const std::vector<std::string>& paths,
                           std::chrono::milliseconds patience = std::chrono::seconds(2));
        ~GivingWay();
        GivingWay(const GivingWay&) = delete;
        GivingWay& operator=(const GivingWay&) = delete;

    private:
        std::vector<std::string> paths_;
    };
};

}  // namespace moorwick

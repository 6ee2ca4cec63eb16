#pragma once
// Proving what an interrupted copy left: node by node a prefix of the
// unchanged source, so that it can be resumed or removed.
#include "core/treecopy/TreeCopyBasics.hpp"

namespace moorwick {

class PartialCopyProof : public TreeCopyBasics {
public:
    // MARK: partial copy snapshot

    // Proves that what an interrupted copy left at `at` is, node by node, a
    // prefix of the unchanged source, and returns its snapshot.
    static TreeCopySnapshot partialCopySnapshot(const std::string& at, const std::string& source,
                                                const TreeCopySnapshot& against,
                                                const std::optional<std::string>& sourceVolumeUUID);
};

}  // namespace moorwick

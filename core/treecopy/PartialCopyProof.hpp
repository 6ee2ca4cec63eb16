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

    // The same proof for a copy its transfer refused because the source
    // changed (while it was read, or after): the source is not required to
    // be as recorded. Every node at `at` must still be one the baseline
    // records, of the same kind and with nothing the baseline lacks; a file's
    // bytes must be the first bytes of the source file as it is now, or the
    // recorded bytes of the whole file, or belong to a source node that is no
    // longer what the baseline recorded (gone, replaced, resized, rewritten),
    // whose reading mid-change is what the copy holds. Nothing the source
    // does not account for passes.
    static TreeCopySnapshot partialCopyOfChangedSourceSnapshot(const std::string& at, const std::string& source,
                                                               const TreeCopySnapshot& against);
};

}  // namespace moorwick

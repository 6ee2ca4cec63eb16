#pragma once
// The node steps of the copy, which the copy keeps to itself, as its own
// tests call them one by one.
#include "core/treecopy/TreeCopySession.hpp"

#include <utility>

namespace moorwick {

struct TreeCopySessionInternals {
    using MetadataOwnership = TreeCopySession::MetadataOwnership;
    template <class... Arguments>
    static void applyMetadata(Arguments&&... arguments) {
        TreeCopySession::applyMetadata(std::forward<Arguments>(arguments)...);
    }
    template <class... Arguments>
    static void applyRootMetadata(Arguments&&... arguments) {
        TreeCopySession::applyRootMetadata(std::forward<Arguments>(arguments)...);
    }
    template <class... Arguments>
    static void copyResourceFork(Arguments&&... arguments) {
        TreeCopySession::copyResourceFork(std::forward<Arguments>(arguments)...);
    }
};

}  // namespace moorwick
